#!/usr/bin/env bash
# Fails when a module's internal header (lib/MODULE/internal/...) is included
# from outside that module: its own sources (lib/MODULE/), its tests
# (tests/MODULE/) and the fuzz targets may include it, nothing else.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
status=0
while IFS= read -r hit; do
  file="${hit%%:*}"
  module="$(sed -E 's#.*include "([a-z_]+)/internal/.*#\1#' <<<"$hit")"
  case "$file" in
    lib/"$module"/* | tests/"$module"/* | fuzz/*) ;;
    *) echo "internal header of $module included from $file: ${hit#*:}" >&2; status=1 ;;
  esac
done < <(grep -rnE '#include "[a-z_]+/internal/' lib tests fuzz || true)
exit $status
