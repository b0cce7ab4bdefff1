# Instrumentation for every target of the build (sanitizers must cover all
# code of a process, tests and test helpers included, so these flags are
# global on purpose).
#
# VELTRANE_SANITIZE=<list>: compiles and links with -fsanitize=<list>, e.g.
#   "address,undefined" or "thread" (clang is the tested compiler; g++ takes
#   the same flags). Every finding is fatal (-fno-sanitize-recover=all), and
#   frame pointers and line tables are kept for readable stacks.
# VELTRANE_FUZZ=ON: adds libFuzzer's coverage instrumentation to every target
#   (-fsanitize=fuzzer-no-link); fuzz/ links its targets with -fsanitize=fuzzer.
#   Needs clang; combine it with VELTRANE_SANITIZE=address,undefined.
if(VELTRANE_SANITIZE)
  add_compile_options(-fsanitize=${VELTRANE_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VELTRANE_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
endif()

if(VELTRANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTRANE_FUZZ needs clang (libFuzzer): configure with "
                        "-DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
