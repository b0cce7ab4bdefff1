#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build for a bounded time each.
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS] [TARGET...]
#   BUILD_DIR  a build configured with clang and -DVELTRANE_FUZZ=ON (targets
#              built with `cmake --build BUILD_DIR --target fuzzers`)
#   SECONDS    time per target (default 30)
#   TARGET     names as in fuzz/corpus/ (default: all)
# Each target starts from its seed corpus in fuzz/corpus/NAME and keeps what it
# finds in BUILD_DIR/fuzz/corpus/NAME (the repository's seeds stay as they
# are). A failing input is saved as BUILD_DIR/fuzz/crash-*; the script ends
# with status 1 when any target failed.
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

failed=()
for name in "${targets[@]}"; do
  work="$build/fuzz/corpus/$name"
  log="$build/fuzz/$name.log"
  mkdir -p "$work"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  case "$name" in
    json_reader|record_decoder|message_classifier|response_body)
      options+=(-dict="$top/fuzz/json.dict") ;;
  esac
  if (cd "$build/fuzz" && "./${name}_fuzz" "${options[@]}" "$work" "$top/fuzz/corpus/$name") \
      >"$log" 2>&1; then
    echo "fuzz $name: ok, $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" |
                              grep -o '[0-9]*$') runs in ${seconds} s"
  else
    cat "$log"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
