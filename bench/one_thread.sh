#!/usr/bin/env bash
# Times tolvabsp with one thread against a reference program, and the cost
# of the progress characters.
#
# One thread: freedoom1.wad and a generated single level of about 16,000
# linedefs (wadgen --seed 1 --levels 1 --lines 16000), each built with
# -q -j1 into a separate output, the two programs paired (A B A B ...) on
# one pinned processor. Prints per program and file the median wall time
# and its spread (lowest..highest), and the ratio of the medians; checks
# that both programs wrote the same bytes.
#
# Progress characters: the program alone on freedoom1.wad into a separate
# output, its standard output to a pipe, without -q paired with -q: with
# -j1 on the pinned processor, and with its default threads unpinned.
#
#   bench/one_thread.sh REFERENCE [build dir (default build/default)] [runs (default 11)]
#   CPU=N bench/one_thread.sh ...   the processor to pin to (default 2)
#   INSTRUCTIONS=1 bench/one_thread.sh ...   also counts the instructions
#       of one run of each program on each file, which a loaded machine
#       does not disturb: with perf where the processor's counters are at
#       hand, else with valgrind (cachegrind, some 50 times slower).
#
# REFERENCE is a reference tolvabsp (the program of an earlier commit).
# Exit status 0 when the targets are met (freedoom1 at most 0.62 and the
# 16k level at most 0.66 times the reference's time; without -q at most
# 1.05 times the -q time), 1 when one is missed, 2 when something needed is
# missing, a run fails or the outputs differ.
set -euo pipefail

ref=${1:?usage: bench/one_thread.sh REFERENCE [build dir] [runs]}
build=${2:-build/default}
runs=${3:-11}
cpu=${CPU:-2}
wad=${WAD:-/usr/share/games/doom/freedoom1.wad}
bin=$(realpath "$build/tolvabsp")
wadgen=$(realpath "$build/tools/wadgen")
ref=$(realpath "$ref")
target_freedoom=0.62
target_16k=0.66
target_progress=1.05

for p in "$bin" "$wadgen" "$ref"; do [ -x "$p" ] || { echo "no program at $p: build first" >&2; exit 2; }; done
[ -f "$wad" ] || { echo "$wad is missing (Debian package freedoom)" >&2; exit 2; }
command -v taskset >/dev/null || { echo "taskset is needed (util-linux)" >&2; exit 2; }
[ -n "${EPOCHREALTIME:-}" ] || { echo "bash 5 or later is needed (EPOCHREALTIME)" >&2; exit 2; }

perf=$(command -v perf || true)
[ -n "$perf" ] && ! "$perf" stat -x, -e task-clock -o /dev/null true 2>/dev/null && perf=
# How instructions are counted when asked for: perf, valgrind, or not at all.
counter=
if [ "${INSTRUCTIONS:-0}" != 0 ]; then
  if [ -n "$perf" ] && "$perf" stat -x, -e instructions -o "${TMPDIR:-/tmp}/one-thread-probe.$$" true 2>/dev/null &&
    grep -qE '^[0-9]+,' "${TMPDIR:-/tmp}/one-thread-probe.$$"; then
    counter=perf
  elif command -v valgrind >/dev/null; then
    counter=valgrind
  else
    echo "INSTRUCTIONS=1: neither perf with processor counters nor valgrind is at hand; not counted" >&2
  fi
  rm -f "${TMPDIR:-/tmp}/one-thread-probe.$$"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/one-thread-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$wadgen" --seed 1 --levels 1 --lines 16000 "$work/level-16k.wad" >"$work/gen.txt"
lines_16k=$(grep -oE '[0-9]+ linedefs' "$work/gen.txt" | cut -d' ' -f1)

now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$((10#$t))"; }

# stats FILE: "median lowest highest" of the microsecond times in FILE, in ms.
stats() {
  sort -n "$1" | awk '{ t[NR] = $1 } END { printf "%.1f %.1f %.1f", t[int((NR + 1) / 2)] / 1000, t[1] / 1000, t[NR] / 1000 }'
}

# timed OUT_TIMES PROGRAM ARGS...: one pinned run into a separate output,
# its standard output thrown away; appends the wall time in microseconds,
# and to OUT_TIMES.cpu the processor time (user and system) that perf
# counted, where perf is at hand: on a loaded machine the wall time also
# holds the waits for the processor.
timed() {
  local times=$1 start stop
  shift
  rm -f "$work/out.wad"
  local count=()
  [ -n "$perf" ] && count=("$perf" stat -x, -e task-clock -o "$work/perf.txt")
  start=$(now_us)
  "${count[@]}" taskset -c "$cpu" "$@" "$work/out.wad" >/dev/null 2>"$work/err.txt" ||
    { echo "run failed: $*" >&2; cat "$work/err.txt" >&2; exit 2; }
  stop=$(now_us)
  echo $((stop - start)) >>"$times"
  [ -n "$perf" ] && awk -F, '/task-clock/ { printf "%d\n", $1 * 1000 }' "$work/perf.txt" >>"$times.cpu"
  return 0
}

# piped OUT_TIMES PIN PROGRAM ARGS...: one run into a separate output with
# standard output to a pipe that cat drains; PIN is "pin" or "free".
piped() {
  local times=$1 pin=$2 start stop
  shift 2
  local run=("$@" "$work/out.wad")
  [ "$pin" = pin ] && run=(taskset -c "$cpu" "${run[@]}")
  rm -f "$work/out.wad"
  start=$(now_us)
  "${run[@]}" 2>"$work/err.txt" | cat >/dev/null
  stop=$(now_us)
  echo $((stop - start)) >>"$times"
}

# instructions PROGRAM INPUT: the instructions of one -q -j1 run into a
# separate output, as $counter counts them.
instructions() {
  rm -f "$work/out.wad"
  if [ "$counter" = perf ]; then
    "$perf" stat -x, -e instructions -o "$work/perf.txt" "$1" -q -j1 "$2" "$work/out.wad" >/dev/null 2>&1
    awk -F, '/instructions/ { print $1 }' "$work/perf.txt"
  else
    valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null "$1" -q -j1 "$2" "$work/out.wad" \
      2>&1 >/dev/null | awk '/I *refs:/ { gsub(",", "", $NF); print $NF }'
  fi
}

missed=0
verdict() {  # verdict RATIO TARGET: sets $judged
  if awk -v r="$1" -v t="$2" 'BEGIN { exit !(r <= t) }'; then judged=ok; else judged=MISSED; missed=1; fi
}

echo "one thread: -q -j1 into a separate output, paired on processor $cpu, $runs runs each"
echo "program:   $bin"
echo "reference: $ref"
printf '%-26s %22s %22s %7s %8s\n' file "median (spread) ms" "reference (spread) ms" ratio target
for case in freedoom1 16k; do
  if [ "$case" = freedoom1 ]; then in=$wad name=$(basename "$wad") target=$target_freedoom; else
    in=$work/level-16k.wad name="16k level ($lines_16k lines)" target=$target_16k; fi
  : >"$work/a" && : >"$work/b" && : >"$work/a.cpu" && : >"$work/b.cpu"
  taskset -c "$cpu" "$bin" -q -j1 "$in" "$work/new.wad" >/dev/null
  taskset -c "$cpu" "$ref" -q -j1 "$in" "$work/ref.wad" >/dev/null
  cmp -s "$work/new.wad" "$work/ref.wad" || { echo "the outputs on $name differ" >&2; exit 2; }
  for _ in $(seq "$runs"); do
    timed "$work/a" "$bin" -q -j1 "$in"
    timed "$work/b" "$ref" -q -j1 "$in"
  done
  read -r am alo ahi <<<"$(stats "$work/a")"
  read -r bm blo bhi <<<"$(stats "$work/b")"
  ratio=$(awk -v a="$am" -v b="$bm" 'BEGIN { printf "%.3f", a / b }')
  verdict "$ratio" "$target"
  printf '%-26s %22s %22s %7s %8s   %s\n' "$name" "$am ($alo..$ahi)" "$bm ($blo..$bhi)" "$ratio" "<= $target" "$judged"
  if [ -n "$perf" ]; then
    read -r am alo ahi <<<"$(stats "$work/a.cpu")"
    read -r bm blo bhi <<<"$(stats "$work/b.cpu")"
    printf '%-26s %22s %22s %7s\n' "  processor time" "$am ($alo..$ahi)" "$bm ($blo..$bhi)" \
      "$(awk -v a="$am" -v b="$bm" 'BEGIN { printf "%.3f", a / b }')"
  fi
  if [ -n "$counter" ]; then
    ai=$(instructions "$bin" "$in")
    bi=$(instructions "$ref" "$in")
    printf '%-26s %22s %22s %7s\n' "  instructions ($counter)" "$ai" "$bi" \
      "$(awk -v a="$ai" -v b="$bi" 'BEGIN { printf "%.3f", a / b }')"
  fi
done

echo
echo "progress characters: $(basename "$wad") into a separate output, standard output to a pipe, paired"
printf '%-30s %22s %22s %7s %8s\n' threads "progress (spread) ms" "-q (spread) ms" ratio target
for mode in "-j1 pin" "default free"; do
  read -r jobs pin <<<"$mode"
  opts=()
  [ "$jobs" = default ] || opts=("$jobs")
  : >"$work/a" && : >"$work/b"
  for _ in $(seq "$runs"); do
    piped "$work/a" "$pin" "$bin" "${opts[@]}" "$wad"
    piped "$work/b" "$pin" "$bin" "${opts[@]}" -q "$wad"
  done
  read -r am alo ahi <<<"$(stats "$work/a")"
  read -r bm blo bhi <<<"$(stats "$work/b")"
  ratio=$(awk -v a="$am" -v b="$bm" 'BEGIN { printf "%.3f", a / b }')
  label=$([ "$pin" = pin ] && echo "$jobs on processor $cpu" || echo "default threads, not pinned")
  verdict "$ratio" "$target_progress"
  printf '%-30s %22s %22s %7s %8s   %s\n' "$label" "$am ($alo..$ahi)" "$bm ($blo..$bhi)" "$ratio" "<= $target_progress" "$judged"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
exit "$missed"
