#!/usr/bin/env bash
# Times the Windows build under wine against the Linux build on
# freedoom1.wad, each built into a separate output with -q, paired (Linux,
# wine, Linux, wine ...) on the same cores, and prints the median wall time
# of each, its spread (lowest and highest) and their ratio; then wine's own
# cost of starting a program (the Windows build's --version, timed the same
# way), and whether the two outputs hold the same bytes.
#
#   bench/wine_freedoom1.sh [Linux build dir (default build/default)]
#                           [Windows build dir (default build/windows)] [runs (default 7)]
#   CORES=LIST bench/wine_freedoom1.sh ...   the cores to run on (taskset; default 0,1, as a 2-core machine)
#   WAD=FILE bench/wine_freedoom1.sh ...     another input (default /usr/share/games/doom/freedoom1.wad)
#
# Exit status 0 when the outputs are the same bytes, 1 when they differ,
# 2 when something needed is missing or a run fails.
set -euo pipefail

linux_build=${1:-build/default}
windows_build=${2:-build/windows}
runs=${3:-7}
cores=${CORES:-0,1}
wad=${WAD:-/usr/share/games/doom/freedoom1.wad}
linux=$(realpath "$linux_build/tolvabsp")
windows=$(realpath "$windows_build/tolvabsp.exe")
[ -x "$linux" ] || { echo "no Linux program at $linux" >&2; exit 2; }
[ -f "$windows" ] || { echo "no Windows program at $windows" >&2; exit 2; }
[ -f "$wad" ] || { echo "no input at $wad" >&2; exit 2; }
command -v wine >/dev/null || { echo "wine is needed" >&2; exit 2; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cores")
work=$(mktemp -d)
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$work/wine}
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
wineboot --init > /dev/null 2>&1 || true  # the prefix, made before any run is timed
cp "$wad" "$work/in.wad"

# seconds COMMAND...: one run's wall time, the command's output thrown away.
seconds() {
  local start=$EPOCHREALTIME
  "${pin[@]}" "$@" > /dev/null || { echo "failed: $*" >&2; exit 2; }
  echo "$EPOCHREALTIME - $start" | bc -l
}
# stats: the median, lowest and highest of the numbers on its input.
stats() {
  sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                    printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

wine "$windows" --version > /dev/null  # wineserver up before the first timed run
: > "$work/linux.t"
: > "$work/wine.t"
: > "$work/start.t"
for ((r = 0; r < runs; ++r)); do
  seconds "$linux" -q "$work/in.wad" "$work/linux.wad" >> "$work/linux.t"
  seconds wine "$windows" -q "$work/in.wad" "$work/windows.wad" >> "$work/wine.t"
  seconds wine "$windows" --version >> "$work/start.t"
done
read -r l_med l_lo l_hi < <(stats < "$work/linux.t")
read -r w_med w_lo w_hi < <(stats < "$work/wine.t")
read -r s_med s_lo s_hi < <(stats < "$work/start.t")
echo "input $wad, $runs runs each, paired, on cores $cores (load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf "%-26s %8s %8s %8s\n" "program" "median s" "lowest" "highest"
printf "%-26s %8s %8s %8s\n" "Linux build" "$l_med" "$l_lo" "$l_hi"
printf "%-26s %8s %8s %8s\n" "Windows build under wine" "$w_med" "$w_lo" "$w_hi"
printf "%-26s %8s %8s %8s\n" "wine start (--version)" "$s_med" "$s_lo" "$s_hi"
echo "wine / Linux: $(echo "$w_med / $l_med" | bc -l | xargs printf '%.2f')"
if cmp -s "$work/linux.wad" "$work/windows.wad"; then
  echo "outputs: the same $(stat -c %s "$work/linux.wad") bytes ($(sha256sum < "$work/linux.wad" | cut -c1-16))"
else
  echo "outputs: they differ"
  exit 1
fi
