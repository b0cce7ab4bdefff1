#!/usr/bin/env bash
# Installs what is needed, builds, and starts the server on this terminal's
# standard input and output (api.json lives beside build/lib/veltrane/veltrane).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/setup.sh" >&2
"$top/scripts/build.sh" -DVELTRANE_TESTS=OFF >&2
exec "$top/build/lib/veltrane/veltrane"
