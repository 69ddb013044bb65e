# qv_library(NAME DEPS...): one static library per subsystem folder, from every .cpp in it.
function(qv_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/qvwarden[^/]*_main\\.cpp$")  # executables build their own main
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    # A subsystem folder not filled yet: an empty interface so dependants link.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# qv_unit_tests(SUBSYSTEM LIBS...): one GoogleTest executable per tests/unit/<subsystem> folder.
function(qv_unit_tests subsystem)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  set(target qv_unit_${subsystem})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} qv_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Tests of shared stores hammered from many threads (suite or name with
  # "Concurrent") carry the label the thread-sanitizer run selects instead.
  # (The discovery script flattens a list of labels, so it is one label each.)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Concurrent*"
    PROPERTIES LABELS unit)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Concurrent*"
    PROPERTIES LABELS concurrency)
endfunction()
