#!/usr/bin/env bash
# Keeps docs/architecture.md (or the Markdown files given) true to the tree:
# every name it writes in backticks must exist. Fails, naming the file, the
# line and the name, when
#  - a path that begins with a folder of the repository (`lib/store/`,
#    `programs/veltrane/main.cpp`) is not in the tree;
#  - a file name (`session.cpp`, `record_block.h`) is the name of no file
#    under lib/, programs/, tests/, fuzz/, scripts/ or bench/ (a `.json`
#    file may instead be one the code names, as `api.json`);
#  - any other text with a slash (`tools/list`) is not in the code;
#  - a name (`refresh`, `kRevisions`, `json::RecordDecoder<ApiText>`) is not
#    a word of the code outside comments, or a qualifier before `::` is not
#    declared as a namespace, class, struct, enum or alias.
# Other spans (options, JSON, values with spaces or `=`) are not checked.
# Run by scripts/test.sh (the gcc stage).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
[ $# -gt 0 ] || set -- docs/architecture.md

# The code without its // comments: what a name must be a word of.
code="$(mktemp)"
trap 'rm -f "$code"' EXIT
find lib programs \( -name "*.h" -o -name "*.cpp" -o -name CMakeLists.txt \) | sort | xargs sed -E "s#(^|[^:\"])//.*#\1#" >"$code"
cat CMakeLists.txt scripts/*.sh >>"$code"
files="$(find lib programs tests fuzz scripts bench -type f -not -path '*/node_modules/*' \
           -printf '%f\n' | sort -u)"

is_word() { grep -qw -- "$1" "$code"; }
is_declared() {
  grep -qE "(namespace ([A-Za-z_]+::)*$1\b|(class|struct|enum|enum class|using) $1\b)" "$code"
}

# check_name NAME: empty when NAME exists, else why not.
check_name() {
  local name="$1" part
  case "$name" in
    lib/* | programs/* | tests/* | fuzz/* | scripts/* | bench/* | docs/* | examples/* | cmake/* | .ci/*)
      [ -e "$name" ] || echo "no such path"
      return ;;
  esac
  if [[ "$name" =~ ^[A-Za-z0-9_.-]+\.(cpp|h|md|sh|py|json|cmake)$ ]]; then
    grep -qxF -- "$name" <<<"$files" && return
    [[ "$name" == *.json ]] && grep -qF -- "$name" "$code" && return
    echo "no file of that name"
    return
  fi
  if [[ "$name" == */* ]]; then
    [[ "$name" =~ ^[A-Za-z0-9_/.-]+$ ]] || return 0
    grep -qF -- "$name" "$code" || echo "not in the code"
    return
  fi
  # Identifiers, possibly qualified, with template arguments or a call's ().
  name="$(sed -E 's/<[^>]*>//g; s/\(\)$//' <<<"$name")"
  [[ "$name" =~ ^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$ ]] || return 0
  local -a parts
  IFS=':' read -r -a parts <<<"${name//::/:}"
  local last="${parts[${#parts[@]}-1]}"
  is_word "$last" || { echo "\`$last\` is not in the code"; return; }
  for part in "${parts[@]:0:${#parts[@]}-1}"; do
    is_declared "$part" || { echo "\`$part\` is declared nowhere"; return; }
  done
}

status=0
for doc in "$@"; do
  line_number=0
  while IFS= read -r line; do
    line_number=$((line_number + 1))
    while [[ "$line" =~ \`([^\`]+)\` ]]; do
      name="${BASH_REMATCH[1]}"
      line="${line#*\`"$name"\`}"
      why="$(check_name "$name")"
      if [ -n "$why" ]; then
        echo "$doc:$line_number: \`$name\`: $why" >&2
        status=1
      fi
    done
  done <"$doc"
done
exit $status
