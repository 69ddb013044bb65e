# Compiler flags of the fuzz build: every library is instrumented for libFuzzer
# coverage and address/undefined checks; only the fuzz executables link the
# fuzzer's main (see fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QV_BUILD_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=all)
add_link_options(-fsanitize=address,undefined)
# clang before 16 cannot compile libstdc++ 12's <expected> (conditionally
# trivial destructors); scripts/fuzz.sh picks clang++-16. clang 16 compiles it
# but still announces the older concepts value that libstdc++ checks for.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "QV_BUILD_FUZZ needs clang 16 or newer (std::expected from libstdc++)")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
