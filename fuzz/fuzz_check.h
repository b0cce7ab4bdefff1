// FUZZ_CHECK(condition, what): stops the fuzzer with a message when a
// property of the code under test does not hold; libFuzzer then saves the
// input as a crash-* file. Header-only, for the fuzz targets in this folder.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
