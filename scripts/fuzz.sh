#!/usr/bin/env bash
# Builds the libFuzzer harnesses under fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, build dir build/fuzz) and runs each one for a
# bounded time, starting from its seeds and regression inputs in
# fuzz/corpus/<harness>/.
#
#   scripts/fuzz.sh [--seconds N] [--build-only] [harness...]
#
# --seconds N   fuzzing time per harness (default 30)
# harness...    only these (default: every fuzz_* harness)
#
# Inputs that found new coverage go to build/fuzz/corpus/<harness>/ and are
# reused by the next run. A crash, sanitizer report or violated property
# leaves its input in build/fuzz/artifacts/<harness>/, prints the end of the
# harness's log (build/fuzz/logs/<harness>.log) and makes the script fail;
# copy a minimised input into fuzz/corpus/<harness>/ to keep it as a
# regression case.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
build_only=0
harnesses=()
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) harnesses+=("$1"); shift ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: --seconds needs a whole number" >&2; exit 2; }

# libFuzzer and the sanitizer runtimes come with clang's runtime package.
bash scripts/deps.sh demo clang libclang-rt-dev

dir=build/fuzz
start=$(date +%s)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Check -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DCMAKE_C_FLAGS=-O1 -DQMX_PYTHON=/usr/bin/python3 \
      -DQMX_FUZZ=ON -DQMX_BUILD_TESTS=OFF -DQMX_BUILD_BENCH=OFF -DQMX_SANITIZE=OFF >/dev/null
cmake --build "$dir" -j"$(nproc 2>/dev/null || echo 2)" --target qmx_fuzz
echo "=== fuzz harnesses built in $(( $(date +%s) - start )) s"
((build_only)) && exit 0

if ((${#harnesses[@]} == 0)); then
  for exe in "$dir"/fuzz/fuzz_*; do
    [ -x "$exe" ] && [ -f "$exe" ] && harnesses+=("$(basename "$exe")")
  done
fi

# Each harness makes its file-system root below TMPDIR; a run that ends in a
# finding leaves it behind, so it lives in the build dir and starts empty.
export TMPDIR="$PWD/$dir/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Per-harness options: inputs long enough to reach the section limit of the
# definition file and the 4096-byte expandable strings of the registry.
options_for() {
  case "$1" in
    fuzz_definition) echo "-max_len=20000" ;;
    fuzz_registry) echo "-max_len=12000" ;;
    *) echo "" ;;
  esac
}

failed=()
for h in "${harnesses[@]}"; do
  exe="$dir/fuzz/$h"
  [ -x "$exe" ] || { echo "fuzz.sh: no harness $h" >&2; failed+=("$h"); continue; }
  mkdir -p "$dir/corpus/$h" "$dir/artifacts/$h" "$dir/logs" "fuzz/corpus/$h"
  log="$dir/logs/$h.log"
  # shellcheck disable=SC2046
  if "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=1536 -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$h/" $(options_for "$h") \
       "$dir/corpus/$h" "fuzz/corpus/$h" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "=== $h: passed, ${runs:-?} inputs (${rate:-?}/s) in ${seconds} s"
  else
    echo "=== $h: FAILED (log $log, input in $dir/artifacts/$h/)"
    grep -v '^"\|# Uses:' "$log" | tail -40
    failed+=("$h")
  fi
done

echo "=== fuzz pass took $(( $(date +%s) - start )) s"
if ((${#failed[@]})); then
  echo "=== fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "=== all fuzz harnesses passed"
