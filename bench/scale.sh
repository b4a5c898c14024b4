#!/usr/bin/env bash
# Times tolvabsp on generated single levels of about 1k, 2k, 4k, 8k, 16k, 24k
# and 40k linedefs (the last past the vanilla limits, written in XNOD), each
# built into a separate output, and prints one row per level: linedefs,
# sides (the segs before splitting), segs after splitting,
# the median wall time of the whole program and its peak memory (max RSS
# from /usr/bin/time -v); then the exponent k of time ~ sides^k fitted by
# least squares on log-log over the six levels, and the peak memory.
#
# All levels come from one generator seed, so they share their random
# choices (skew, diagonals, cut walls, pillars, holes). Levels above 12,000
# linedefs take part of their lines from studs (small one-sided pillars),
# which keeps their sides below 32,767.
#
# A program that knows -q runs with it (no progress characters). One that
# knows -jN is timed twice, side by side: with its default threads and with
# -j1. Wall times come from bash's clock around the bare program; the peak
# memory from one more run of each under /usr/bin/time -v.
#
#   bench/scale.sh [build dir (default build/default)] [runs (default 5)]
#   SEED=S bench/scale.sh ...    the generator's seed (default 1)
#
# Exit status 0 when every column meets the targets (the 16k-linedef level
# in at most 0.20 s, exponent at most 1.2), 1 when one is missed, 2 when
# something needed is missing or a run fails.
set -euo pipefail

build=${1:-build/default}
runs=${2:-5}
seed=${SEED:-1}
bin="$build/tolvabsp"
wadgen="$build/tools/wadgen"
sizes=(1000 2000 4000 8000 16000 24000 40000)
target_16k_ms=200
target_exponent=1.2

[ -x "$bin" ] || { echo "no program at $bin: build first (cmake --workflow --preset default)" >&2; exit 2; }
[ -x "$wadgen" ] || { echo "no generator at $wadgen: build first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 2; }
[ -n "${EPOCHREALTIME:-}" ] || { echo "bash 5 or later is needed (EPOCHREALTIME)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/scale-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The options the program knows, from its usage text.
usage=$("$bin" 2>&1 </dev/null || true)
flags=()
grep -qE '^[[:space:]]*-q([[:space:]]|$)' <<<"$usage" && flags+=(-q)
columns=(default)
grep -qE '^[[:space:]]*-j' <<<"$usage" && columns+=(-j1)

# Microseconds since the epoch.
now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$((10#$t))"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run COLUMN IN OUT: one build into a separate output, its stdout in $work/out.txt.
run() {
  local extra=()
  [ "$1" = default ] || extra=("$1")
  rm -f "$3"
  "$bin" "${flags[@]}" "${extra[@]}" "$2" "$3" >"$work/out.txt" 2>"$work/err.txt"
}

# rss COLUMN IN OUT: the max RSS in kB of one build.
rss() {
  local extra=()
  [ "$1" = default ] || extra=("$1")
  rm -f "$3"
  /usr/bin/time -v "$bin" "${flags[@]}" "${extra[@]}" "$2" "$3" >"$work/out.txt" 2>"$work/time.txt" || return 1
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt"
}

fail() {
  echo "run failed: $*" >&2
  tail -5 "$work/err.txt" "$work/out.txt" 2>/dev/null | tr -d '\b' >&2
  exit 2
}

if [ ${#columns[@]} -gt 1 ]; then
  threads="default threads (the program's choice; $(nproc) processors available) and -j1"
else
  threads="one thread (the program does not know -jN)"
fi
printf 'scale: single levels from %s --seed %s, separate output, median of %d runs, options: %s\n' \
  "$wadgen" "$seed" "$runs" "${flags[*]:-none (the program does not know -q)}"
printf 'columns: %s\n' "$threads"

: >"$work/table"
for lines in "${sizes[@]}"; do
  in="$work/level-$lines.wad"
  "$wadgen" --seed "$seed" --levels 1 --lines "$lines" "$in" >"$work/gen.txt" || { cat "$work/gen.txt" >&2; exit 2; }
  made=$(grep -oE '[0-9]+ linedefs' "$work/gen.txt" | cut -d' ' -f1)
  row="$made"
  for col in "${columns[@]}"; do
    : >"$work/ms-$col"
  done
  for col in "${columns[@]}"; do
    kb=$(rss "$col" "$in" "$work/out.wad") || fail "$bin ${flags[*]} $col $in"
    echo "$kb" >"$work/kb-$col"
    sides=$(tr -d '\b' <"$work/out.txt" | grep -aoE '[0-9]+ sides ==>' | head -1 | cut -d' ' -f1)
    segs=$(tr -d '\b' <"$work/out.txt" | grep -aoE '[0-9]+ nodes, [0-9]+ segs' | head -1 | cut -d' ' -f3)
    if [ -z "$sides" ] || [ -z "$segs" ]; then fail "no sides and segs in the output of $bin on $in"; fi
  done
  row="$row $sides $segs"
  for _ in $(seq "$runs"); do
    for col in "${columns[@]}"; do
      start=$(now_us)
      run "$col" "$in" "$work/out.wad" || fail "$bin ${flags[*]} $col $in"
      stop=$(now_us)
      echo $((stop - start)) >>"$work/ms-$col"
    done
  done
  for col in "${columns[@]}"; do
    row="$row $(median <"$work/ms-$col" | awk '{ printf "%.1f", $1 / 1000 }') $(cat "$work/kb-$col")"
  done
  echo "$row" >>"$work/table"
done

header=$(printf '%8s %7s %7s' linedefs sides segs)
for col in "${columns[@]}"; do header="$header$(printf ' %10s %9s' "$col ms" "max RSS kB")"; done
echo "$header"
awk '{ printf "%8d %7d %7d", $1, $2, $3; for (i = 4; i <= NF; i += 2) printf " %10.1f %9d", $i, $(i + 1); printf "\n" }' \
  "$work/table"

missed=0
column=0
for col in "${columns[@]}"; do
  field=$((4 + 2 * column))
  column=$((column + 1))
  # Least squares on (log sides, log ms); the 16k row is the fifth.
  read -r exponent ms16 peak peak_lines < <(awk -v f="$field" '
    { x = log($2); y = log($f); n++; sx += x; sy += y; sxx += x * x; sxy += x * y
      if (NR == 5) ms16 = $f
      if ($(f + 1) > peak) { peak = $(f + 1); peak_lines = $1 } }
    END { printf "%.3f %.1f %d %d\n", (n * sxy - sx * sy) / (n * sxx - sx * sx), ms16, peak, peak_lines }' "$work/table")
  verdict=ok
  awk -v e="$exponent" -v t="$target_exponent" -v m="$ms16" -v tm="$target_16k_ms" \
    'BEGIN { exit !(e <= t && m <= tm) }' || { verdict=MISSED; missed=1; }
  printf '%-8s exponent of time against sides %.2f (target <= %s), 16k level %.1f ms (target <= %d), peak memory %d kB (%d linedefs)   %s\n' \
    "$col" "$exponent" "$target_exponent" "$ms16" "$target_16k_ms" "$peak" "$peak_lines" "$verdict"
done
exit "$missed"
