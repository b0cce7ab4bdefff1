#!/usr/bin/env bash
# Builds the server into build/ (Release, without tests): configures only when
# build/ is not configured yet or when CMake options are given (for example
# scripts/build.sh -DVELTRANE_TESTS=ON), then builds what changed. The server
# is build/bin/veltrane, beside it build/bin/veltrane-catalogue.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$top/build"
if [ ! -f "$build/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF "$@"
fi
# ninja itself: an up-to-date build then costs a few milliseconds (run.sh
# starts the server after it).
ninja -C "$build" --quiet
