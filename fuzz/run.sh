#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for
# SECONDS (default 60) from its seed corpus, as many at a time as there are
# cores (FUZZ_JOBS). Any crash, leak or sanitizer report fails the run.
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(key_file flags relay_list query_escape json_roundtrip)
build=${FUZZ_BUILD:-$root/build-fuzz}

clang=$(bash "$root/scripts/clang.sh")
bash "$root/scripts/setup.sh" "clang-$clang" "libclang-rt-$clang-dev"

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="clang++-$clang" \
  -DTAVRIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target $(printf "fuzz_%s " "${targets[@]}") >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One target runs on one core: FUZZ_JOBS of them (default: one per core) run at a time,
# each still for SECONDS. Each writes its report to a file, shown in order at the end.
run_target() {
  local t=$1 work="$build/corpus/$1" log="$build/fuzz_$1.log" report="$build/fuzz_$1.report"
  mkdir -p "$work" "$build/artifacts"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
       "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} executions in ${seconds}s, no findings" >"$report"
  else
    { echo "fuzz_$t: FAILED (log below)"; tail -n 60 "$log"; } >"$report"
    return 1
  fi
}
max_jobs=${FUZZ_JOBS:-$(nproc)}
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$max_jobs" ]; do wait -n || true; done
  run_target "$t" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[i]}" || status=1
  cat "$build/fuzz_${targets[i]}.report"
done
exit $status
