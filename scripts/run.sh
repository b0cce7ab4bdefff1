#!/usr/bin/env bash
# The README's run command: installs what is missing (scripts/setup.sh),
# builds what changed (scripts/build.sh), then starts the server on this
# terminal's standard input and output. Everything before the start is
# written to standard error, so standard output carries MCP messages only.
# The catalogue is build/bin/api.json. MCP hosts should start the
# installed binary rather than this script (README, "Install").
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/setup.sh" >&2
"$top/scripts/build.sh" >&2
exec "$top/build/bin/veltrane"
