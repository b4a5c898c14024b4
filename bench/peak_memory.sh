#!/usr/bin/env bash
# Peak memory (max RSS, /usr/bin/time -v) of tolvabsp on freedoom1.wad with
# 1, 2, 4, 8 threads and with every processor, into a separate output and
# rebuilt in place (a copy), the median of a few runs each, against the
# target: 20 MiB with one thread and 1.5 MiB more for each thread beyond.
#
#   bench/peak_memory.sh [build dir (default build/default)] [runs (default 3)]
#
# Exit status 0 when every row meets the target, 1 when one is missed, 2
# when something needed is missing.
set -euo pipefail

build=${1:-build/default}
runs=${2:-3}
wad=${WAD:-/usr/share/games/doom/freedoom1.wad}
bin="$build/tolvabsp"
[ -x "$bin" ] || { echo "no program at $bin: build first (cmake --workflow --preset default)" >&2; exit 2; }
[ -f "$wad" ] || { echo "$wad is missing (Debian package freedoom)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/peak-memory-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The max RSS in KiB of one run.
peak() {
  /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1
}

status=0
for threads in 1 2 4 8 "$(nproc)"; do
  target_kb=$(( 20 * 1024 + (threads - 1) * 1536 ))
  for mode in separate in-place; do
    kbs=()
    for ((r = 0; r < runs; ++r)); do
      if [ "$mode" = separate ]; then
        kbs+=("$(peak "$bin" -q "-j$threads" "$wad" "$work/out.wad")")
      else
        cp "$wad" "$work/copy.wad"
        kbs+=("$(peak "$bin" -q "-j$threads" "$work/copy.wad")")
      fi
    done
    kb=$(printf '%s\n' "${kbs[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    verdict=met
    if [ "$kb" -gt "$target_kb" ]; then verdict=MISSED; status=1; fi
    printf -- '-j%-3s %-9s peak %6d KiB (target <= %d KiB): %s\n' "$threads" "$mode" "$kb" "$target_kb" "$verdict"
  done
done
exit "$status"
