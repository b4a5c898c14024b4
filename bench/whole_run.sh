#!/usr/bin/env bash
# Times tolvabsp on the whole of freedoom1.wad: a copy rebuilt in place, and
# the file rebuilt into a separate output. Each mode runs a few times under
# /usr/bin/time -v; the median wall time and the median peak memory (max
# RSS) are printed against the targets: under 0.6 s for either mode, and
# peak memory under the file's size plus 64 MB.
#
#   bench/whole_run.sh [build dir (default build/default)] [runs (default 5)]
#
# Exit status 0 when both modes meet both targets, 1 when one is missed, 2
# when something needed is missing.
set -euo pipefail

build=${1:-build/default}
runs=${2:-5}
wad=${WAD:-/usr/share/games/doom/freedoom1.wad}
bin="$build/tolvabsp"
target_wall=0.6

[ -x "$bin" ] || { echo "no program at $bin: build first (cmake --workflow --preset default)" >&2; exit 2; }
[ -f "$wad" ] || { echo "$wad is missing (Debian package freedoom)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/whole-run-XXXXXX")
trap 'rm -rf "$work"' EXIT

size_bytes=$(stat -c %s "$wad")
target_kb=$(( size_bytes / 1024 + 64 * 1024 ))

# Prints the wall time in seconds and the max RSS in kB of one run.
measure() {
  local log="$work/time.txt"
  if ! /usr/bin/time -v "$@" >"$work/out.txt" 2>"$log"; then
    echo "run failed: $*" >&2
    tail -5 "$log" >&2
    exit 2
  fi
  awk -F': ' '
    /Elapsed \(wall clock\)/ {
      n = split($2, part, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + part[i]
      wall = s
    }
    /Maximum resident set size/ { rss = $2 }
    END { printf "%.3f %d\n", wall, rss }' "$log"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

missed=0
printf '%s: %d bytes, %d runs per mode; targets: wall < %s s, max RSS < %d kB\n' \
  "$wad" "$size_bytes" "$runs" "$target_wall" "$target_kb"
for mode in in-place separate; do
  : >"$work/walls"
  : >"$work/rsss"
  for _ in $(seq "$runs"); do
    cp "$wad" "$work/in.wad"
    rm -f "$work/out.wad"
    if [ "$mode" = in-place ]; then
      result=$(measure "$bin" "$work/in.wad")
    else
      result=$(measure "$bin" "$work/in.wad" "$work/out.wad")
    fi
    echo "${result% *}" >>"$work/walls"
    echo "${result#* }" >>"$work/rsss"
  done
  wall=$(median <"$work/walls")
  rss=$(printf '%.0f' "$(median <"$work/rsss")")
  verdict=ok
  awk -v w="$wall" -v t="$target_wall" 'BEGIN { exit !(w < t) }' || { verdict=MISSED; missed=1; }
  [ "$rss" -lt "$target_kb" ] || { verdict=MISSED; missed=1; }
  printf '%-9s median wall %6.3f s   median max RSS %8d kB   %s\n' "$mode" "$wall" "$rss" "$verdict"
done
exit "$missed"
