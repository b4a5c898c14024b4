#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ (the fuzz preset) and runs each
# for SECONDS (default 60) on a working copy of its corpus in build/fuzz/.
# An input that fails is saved as build/fuzz/artifacts/<target>-crash-...
# (or leak-, timeout-, oom-); copy it into fuzz/corpus/<target>/ as
# regression-<what it shows>, so that every later run tries it first.
#
# usage: fuzz/run.sh [SECONDS [TARGET...]]    targets: wad patch program check (default: all)
set -u
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(wad patch program check)

if ! command -v clang++ > /dev/null; then
  echo "fuzz: clang++ is not installed (Debian packages clang and libclang-rt-dev)"
  exit 1
fi
cmake --preset fuzz > /dev/null || exit 1
cmake --build --preset fuzz || exit 1

out=build/fuzz
mkdir -p "$out/artifacts"
passed=0
failed=0
for target in "${targets[@]}"; do
  bin=$out/fuzz/fuzz_$target
  work=$out/corpus-$target
  log=$out/fuzz_$target.log
  mkdir -p "$work"
  TIMEFORMAT="%U %S"
  status=0
  { time "$bin" -max_total_time="$seconds" -print_final_stats=1 -max_len=16384 -rss_limit_mb=2048 -timeout=20 \
      -artifact_prefix="$out/artifacts/$target-" "$work" "fuzz/corpus/$target" > "$log" 2>&1 || status=$?; } \
    2> "$out/time-$target"
  read -r user sys < "$out/time-$target"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
  echo "fuzz_$target: ${execs:-0} executions in $seconds s, $cpu s of CPU, corpus $(ls "$work" | wc -l) inputs"
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz_$target FAILED (status $status); the end of $log:"
    tail -40 "$log"
    ls -la "$out/artifacts" | grep -- "$target-" || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
