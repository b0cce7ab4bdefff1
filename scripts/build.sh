#!/usr/bin/env bash
# Builds the server into build/ (Release, without tests): configures only when
# build/ is not configured yet, when CMake options are given (for example
# scripts/build.sh -DCMAKE_BUILD_TYPE=Debug), or when build/ was
# configured with tests, then builds what changed. The server
# is build/bin/veltrane, beside it build/bin/veltrane-catalogue.
# build/ is scripts/run.sh's and never holds the tests: -DVELTRANE_TESTS=ON is
# refused. Tests build elsewhere: scripts/test.sh into build-STAGE/, by hand
# into a directory of your own (docs/contributing.md).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$top/build"
for option in "$@"; do
  case "$option" in
    -DVELTRANE_TESTS=OFF | -DVELTRANE_TESTS:BOOL=OFF) ;;
    -DVELTRANE_TESTS*)
      echo "build/ is built without tests; configure another directory for them" \
           "(docs/contributing.md, \"Building\")" >&2
      exit 2 ;;
  esac
done
if [ ! -f "$build/build.ninja" ] || [ $# -gt 0 ] ||
   grep -q '^VELTRANE_TESTS:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF "$@"
fi
# ninja itself: an up-to-date build then costs a few milliseconds (run.sh
# starts the server after it).
ninja -C "$build" --quiet
