#!/usr/bin/env bash
# The README's test command, and what CI runs (.ci/run). Installs what the
# tests need (scripts/setup.sh --tests, npm ci for the interop test), then runs
# these stages, each in a build directory of its own (never build/, which is
# scripts/run.sh's), and prints the wall and CPU time of each. Every stage
# builds with -Werror.
#   gcc   the include table (check_includes.sh), the names of
#         docs/architecture.md (check_doc_names.sh) and the length of
#         functions (check_function_length.py); g++, Release;
#         the whole suite, slow tests included, and
#         the cpack archive unpacked and both programs started          (build-gcc/)
#   asan  clang, AddressSanitizer + UndefinedBehaviorSanitizer; the whole
#         suite                                                         (build-asan/)
#   tsan  clang, ThreadSanitizer; the whole suite, so every test program
#         that uses threads and every server the tests start           (build-tsan/)
#   fuzz  clang, libFuzzer + ASan/UBSan; every fuzz target for
#         FUZZ_SECONDS (default 30) seconds, JOBS at a time             (build-fuzz/)
#   package  g++, Release; the .deb that cpack makes, installed in a clean
#         Debian 12 root and used there (tests/package/install.sh)     (build-package/)
# Usage: scripts/test.sh [--jobs N] [STAGE...]   (default: gcc asan tsan fuzz package)
#   --jobs N  processes for builds and fuzzing (default: one per
#             processor); CTest runs 3 N tests at a time, since most of
#             them spend their time waiting on the servers they start
# Every stage runs even when an earlier one failed; the exit status is 1 when
# any failed, 2 for a usage error. Sanitizer reports, from test programs and
# from the servers they start, are collected in BUILD/sanitizer/ and printed;
# any report fails its stage.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage() {
  echo "usage: $0 [--jobs N] [STAGE...]" >&2
  exit 2
}
jobs="$(nproc)"
stages=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) [ $# -ge 2 ] || usage; jobs="$2"; shift 2 ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    -*) usage ;;
    *) stages+=("$1"); shift ;;
  esac
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "--jobs takes a positive number, not \"$jobs\"" >&2; usage; }
# On 2 processors, 6 at a time take the TSan suite from 196 s to 67 s.
test_jobs=$((jobs * 3))
[ ${#stages[@]} -gt 0 ] || stages=(gcc asan tsan fuzz package)
fuzz_seconds="${FUZZ_SECONDS:-30}"
clang=(-DCMAKE_CXX_COMPILER=clang++-14)
# Sanitizer builds: -O1 keeps both the build and the tests quick; asserts stay on.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1)

"$top/scripts/setup.sh" --tests
interop="$top/tests/interop"
if [ ! -f "$interop/node_modules/.package-lock.json" ] ||
   [ "$interop/package-lock.json" -nt "$interop/node_modules/.package-lock.json" ]; then
  (cd "$interop" && npm ci --no-audit --no-fund --loglevel=error)
fi

# configure DIR cmake-option...: configures DIR (Ninja) with the given
# options; warnings are errors in every stage.
configure() {
  local dir="$1"
  shift
  cmake -S "$top" -B "$dir" -G Ninja -DVELTRANE_WERROR=ON "$@" >/dev/null
}

# run_ctest DIR ctest-option...: runs CTest in DIR with sanitizer reports
# going to DIR/sanitizer/; fails when CTest fails or a report was written.
run_ctest() {
  local dir="$1"
  shift
  local reports="$dir/sanitizer"
  rm -rf "$reports" && mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" \
  TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1" \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs" "$@" || status=1
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in $reports:"
    cat "$reports"/*
    status=1
  fi
  return $status
}

# check_package DIR: the TGZ that cpack makes in DIR unpacks into a fresh
# directory, and its bin/veltrane starts there, creating api.json beside itself
# (an empty input then ends it at the handshake); its bin/veltrane-catalogue
# acts on that api.json.
check_package() {
  local dir="$1" unpacked
  (cd "$dir" && cpack -G TGZ >/dev/null)
  unpacked="$(mktemp -d)"
  tar -xzf "$dir"/veltrane-*.tar.gz -C "$unpacked" --strip-components=1
  local output status=0 checked command_status=0
  output="$("$unpacked/bin/veltrane" </dev/null 2>&1)" || status=$?
  checked="$("$unpacked/bin/veltrane-catalogue" check 2>&1)" || command_status=$?
  if [ "$status" -ne 1 ] || [[ "$output" != *"Error: expect initialize request"* ]] ||
     [ "$(cat "$unpacked/bin/api.json")" != "[]" ]; then
    echo "package check failed (status $status): $output" >&2
    rm -rf "$unpacked"
    return 1
  fi
  if [ "$command_status" -ne 0 ] || [ "$checked" != "$(realpath "$unpacked")/bin/api.json: 0 records" ]; then
    echo "package check failed: bin/veltrane-catalogue check (status $command_status): $checked" >&2
    rm -rf "$unpacked"
    return 1
  fi
  rm -rf "$unpacked"
  echo "package check: $(basename "$dir"/veltrane-*.tar.gz) unpacks; veltrane starts and" \
       "veltrane-catalogue checks its api.json"
}

stage_gcc() {
  "$top/scripts/check_includes.sh"
  "$top/scripts/check_doc_names.sh"
  "$top/scripts/check_function_length.py"
  configure "$top/build-gcc" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
    -DVELTRANE_TESTS=ON
  cmake --build "$top/build-gcc" -j "$jobs" --target all json_bench
  local status=0
  run_ctest "$top/build-gcc" || status=1
  check_package "$top/build-gcc" || status=1
  return $status
}

stage_asan() {
  configure "$top/build-asan" "${clang[@]}" "${sanitized[@]}" -DVELTRANE_TESTS=ON \
    -DVELTRANE_SANITIZE=address,undefined
  cmake --build "$top/build-asan" -j "$jobs"
  run_ctest "$top/build-asan"
}

stage_tsan() {
  configure "$top/build-tsan" "${clang[@]}" "${sanitized[@]}" -DVELTRANE_TESTS=ON \
    -DVELTRANE_SANITIZE=thread
  cmake --build "$top/build-tsan" -j "$jobs"
  run_ctest "$top/build-tsan"
}

stage_fuzz() {
  configure "$top/build-fuzz" "${clang[@]}" "${sanitized[@]}" -DVELTRANE_TESTS=OFF \
    -DVELTRANE_FUZZ=ON -DVELTRANE_SANITIZE=address,undefined
  cmake --build "$top/build-fuzz" -j "$jobs" --target fuzzers
  FUZZ_JOBS="$jobs" "$top/scripts/fuzz.sh" "$top/build-fuzz" "$fuzz_seconds"
}

# The Debian package, made by cpack and installed in a Debian 12 root that
# debootstrap makes afresh. That needs root (or sudo without a password):
# without it the stage fails in CI and, elsewhere, checks the package's
# control fields only and says so.
stage_package() {
  local dir="$top/build-package"
  configure "$dir" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
    -DVELTRANE_TESTS=OFF
  cmake --build "$dir" -j "$jobs" --target veltrane veltrane-catalogue
  rm -f "$dir"/veltrane_*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  local deb
  deb="$(echo "$dir"/veltrane_*_"$(dpkg --print-architecture)".deb)"
  dpkg-deb --field "$deb" Package Version Depends
  if [ "$(id -u)" != 0 ]; then
    if sudo -n true 2>/dev/null; then
      sudo -n "$top/tests/package/install.sh" "$deb" "$dir/root"
      return
    fi
    if [ -n "${CI:-}" ]; then
      echo "package: the install check needs root (debootstrap, chroot)" >&2
      return 1
    fi
    echo "package: SKIPPED the install in a Debian 12 root: it needs root (debootstrap, chroot)"
    return 0
  fi
  "$top/tests/package/install.sh" "$deb" "$dir/root"
}

summary=()
failed=0
total_start=$SECONDS
timing="$(mktemp)"
trap 'rm -f "$timing"' EXIT
for stage in "${stages[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "unknown stage: $stage (stages: gcc asan tsan fuzz package)" >&2
    exit 2
  fi
  echo "=== stage $stage"
  # A subshell outside any `if`, so that set -e stops the stage at its first
  # failing step. `time` reports wall and CPU time (the CPU time tells the
  # stage's cost on a machine shared with other work).
  TIMEFORMAT="%0R s wall, CPU %0U s user + %0S s system"
  set +e
  { time { (set -e; "stage_$stage") 2>&3; }; } 3>&2 2>"$timing"
  status=$?
  set -e
  if [ $status -eq 0 ]; then result=passed; else result=FAILED; failed=1; fi
  line="stage $stage: $result, $(cat "$timing")"
  echo "=== $line"
  summary+=("$line")
done
echo "=== summary"
printf '%s\n' "${summary[@]}" "all stages: $((SECONDS - total_start)) s wall"
exit $failed
