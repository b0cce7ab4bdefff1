// The real veltrane-catalogue for end-to-end tests: its path (CTest gives it
// in VELTRANE_CATALOGUE_BIN) and a run of it on the api.json of a directory.
// Header-only; plain functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/command.h"

namespace veltrane::test {

inline std::string command_path() {
  const char* bin = std::getenv("VELTRANE_CATALOGUE_BIN");
  if (bin == nullptr || *bin == '\0') {
    ADD_FAILURE() << "VELTRANE_CATALOGUE_BIN is not set";
    return "veltrane-catalogue";
  }
  return bin;
}

// veltrane-catalogue --dir DIR ARGS..., with `input` on its standard input.
inline CommandResult catalogue(const std::string& dir, std::vector<std::string> args,
                               std::string_view input = {}) {
  args.insert(args.begin(), {command_path(), "--dir", dir});
  return run_command(args, input);
}

}  // namespace veltrane::test
