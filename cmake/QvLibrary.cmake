# qv_library(NAME DEPS...): one static library per subsystem folder, from every
# .cpp in it. The folder's *_routes.cpp files (the only code that knows HTTP
# requests and statuses) become a second library, NAME_routes, on top of NAME,
# the HTTP vocabulary and the authentication wrappers; the domain library
# itself never links them.
function(qv_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/qvwarden[^/]*_main\\.cpp$")  # executables build their own main
  set(routes ${sources})
  list(FILTER routes INCLUDE REGEX "_routes\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_routes\\.cpp$")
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
  set(layer_deps ${ARGN})
  if(routes)
    add_library(${name}_routes STATIC ${routes})
    if(name STREQUAL "qv_api")
      target_link_libraries(${name}_routes PUBLIC ${name} qv_http)
    else()
      target_link_libraries(${name}_routes PUBLIC ${name} qv_http qv_api)
    endif()
  endif()
  # What the layering check allows this folder to include: itself and its
  # declared dependencies (and, for routes files, the HTTP layers).
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(REPLACE ";" "," layer_deps_text "${layer_deps}")
  set_property(GLOBAL APPEND PROPERTY QV_LAYER_RULES "${folder}=${layer_deps_text}")
endfunction()

# qv_unit_tests(SUBSYSTEM DIR LIBS...): one GoogleTest executable from the
# *_test.cpp files of DIR (tests/unit/<subsystem>).
function(qv_unit_tests subsystem dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  set(target qv_unit_${subsystem})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} qv_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Tests of shared stores hammered from many threads (suite or name with
  # "Concurrent") carry the label the thread-sanitizer run selects instead.
  # (The discovery script flattens a list of labels, so it is one label each.)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Concurrent*"
    PROPERTIES LABELS unit)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "*Concurrent*"
    PROPERTIES LABELS concurrency)
  # Executables holding such tests are what the thread-sanitizer build must
  # compile; found from the sources, so a new one can never be left out.
  foreach(source ${sources})
    file(READ ${source} text)
    string(FIND "${text}" "Concurrent" at)
    if(NOT at EQUAL -1)
      set_property(GLOBAL APPEND PROPERTY QV_CONCURRENCY_TARGETS ${target})
      break()
    endif()
  endforeach()
endfunction()
