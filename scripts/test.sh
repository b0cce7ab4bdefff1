#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/setup.sh"
(cd "$top/tests/interop" && npm ci --no-audit --no-fund --loglevel=error)
"$top/scripts/build.sh" -DVELTRANE_TESTS=ON
cd "$top/build"
ctest --output-on-failure -j "$(nproc)"
