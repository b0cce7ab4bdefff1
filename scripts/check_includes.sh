#!/usr/bin/env bash
# Keeps each module to the modules below it. Fails, naming the line, when
#  - a file of a module (lib/MODULE/) or of a program (programs/NAME/)
#    includes a header of a module that its row of the table below does not
#    name, or a header by a path that names no module ("api.h" for
#    "record/api.h"); a program may include its own folder's headers by name;
#  - a module's internal header (lib/MODULE/internal/...) is included from
#    outside that module: its own sources (lib/MODULE/), its tests
#    (tests/MODULE/) and the fuzz targets may include it, nothing else;
#  - a folder of lib/ or programs/ has no row.
# Tests and fuzz targets are clients: they may include any module.
# Run by scripts/test.sh (the gcc stage).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

# Each module or program, and the modules it may include besides itself:
# the layers, lowest first.
declare -A may_include=(
  [common]=""
  [json]="common"
  [http]="common"
  [mcp]="common json"
  [home]="common"
  [record]="common json"
  [store]="common json home record"
  [access]="common json http home record"
  [invoke]="common json http mcp record access"
  [tools]="common json http mcp home record store access invoke"
  [import]="common json http record store"
  [programs/veltrane]="common json http mcp home record store access invoke tools"
  [programs/veltrane-catalogue]="common json http mcp home record store access invoke tools import"
)

status=0
fail() {
  echo "$1" >&2
  status=1
}

for dir in lib/*/ programs/*/; do
  dir="${dir%/}"
  unit="${dir#lib/}"
  [ -n "${may_include[$unit]+set}" ] || fail "$dir has no row in the table of scripts/check_includes.sh"
done

# check_unit UNIT DIR: the includes of the files in DIR against UNIT's row.
check_unit() {
  local unit="$1" dir="$2" hit file line header module
  local allowed=" $unit ${may_include[$unit]} "
  while IFS= read -r hit; do
    file="${hit%%:*}"
    line="${hit#*:}"
    line="${line#*:}"
    header="$(sed -E 's#.*include "([^"]+)".*#\1#' <<<"$line")"
    if [[ "$header" != */* ]]; then
      if [[ "$unit" == programs/* && -f "$(dirname "$file")/$header" ]]; then continue; fi
      fail "$file includes \"$header\" without its module: say \"MODULE/$header\""
      continue
    fi
    module="${header%%/*}"
    if [[ "$allowed" != *" $module "* ]]; then
      fail "$file (module $unit) includes $header: $unit may include only ${may_include[$unit]:-nothing but itself}"
    fi
  done < <(grep -rnE '^\s*#\s*include "' "$dir" --include='*.h' --include='*.cpp' || true)
}

for unit in "${!may_include[@]}"; do
  if [[ "$unit" == programs/* ]]; then dir="$unit"; else dir="lib/$unit"; fi
  [ -d "$dir" ] && check_unit "$unit" "$dir"
done

while IFS= read -r hit; do
  file="${hit%%:*}"
  module="$(sed -E 's#.*include "([a-z_]+)/internal/.*#\1#' <<<"$hit")"
  case "$file" in
    lib/"$module"/* | tests/"$module"/* | fuzz/*) ;;
    *) fail "internal header of $module included from $file: ${hit#*:}" ;;
  esac
done < <(grep -rnE '#include "[a-z_]+/internal/' lib programs tests fuzz || true)
exit $status
