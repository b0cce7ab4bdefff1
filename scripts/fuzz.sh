#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build for a bounded time each.
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS] [TARGET...]
#   BUILD_DIR  a build configured with clang and -DVELTRANE_FUZZ=ON (targets
#              built with `cmake --build BUILD_DIR --target fuzzers`)
#   SECONDS    time per target (default 30)
#   TARGET     names as in fuzz/corpus/ (default: all)
# Targets run side by side, FUZZ_JOBS at a time (default: one per processor).
# Each starts from its seed corpus in fuzz/corpus/NAME and keeps what it finds
# in BUILD_DIR/fuzz/corpus/NAME (the repository's seeds stay as they are); its
# output goes to BUILD_DIR/fuzz/NAME.log, printed whole when it fails. A
# failing input is saved as BUILD_DIR/fuzz/crash-*; the script then ends with
# status 1.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [SECONDS] [TARGET...]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
seconds="${2:-30}"
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$top"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
jobs="${FUZZ_JOBS:-$(nproc)}"

# fuzz NAME: runs one target; its status is the fuzzer's.
fuzz() {
  local name="$1"
  local work="$build/fuzz/corpus/$name"
  mkdir -p "$work"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  case "$name" in
    json_reader|record_decoder|message_classifier|response_body)
      options+=(-dict="$top/fuzz/json.dict") ;;
    yaml_reader) options+=(-dict="$top/fuzz/yaml.dict") ;;
    openapi_import) options+=(-dict="$top/fuzz/openapi.dict") ;;
  esac
  cd "$build/fuzz"
  "./${name}_fuzz" "${options[@]}" "$work" "$top/fuzz/corpus/$name" >"$name.log" 2>&1
}

# report NAME STATUS: one line for a pass, the whole log for a failure.
report() {
  local log="$build/fuzz/$1.log"
  if [ "$2" -eq 0 ]; then
    echo "fuzz $1: ok, $(grep -m1 -o 'number_of_executed_units: [0-9]*' "$log" |
                         grep -o '[0-9]*$') runs in ${seconds} s"
  else
    cat "$log"
    echo "fuzz $1: FAILED (status $2), log $log"
  fi
}

declare -A running=()  # pid -> target
failed=()
wait_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  report "${running[$pid]}" "$status"
  [ "$status" -eq 0 ] || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for name in "${targets[@]}"; do
  [ -x "$build/fuzz/${name}_fuzz" ] || { echo "fuzz: no target $name in $build/fuzz" >&2; exit 2; }
  while [ ${#running[@]} -ge "$jobs" ]; do wait_one; done
  fuzz "$name" &
  running[$!]="$name"
done
while [ ${#running[@]} -gt 0 ]; do wait_one; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
