#!/usr/bin/env bash
# Times tolvabsp on files of 1,000, 2,000, 4,000 and 8,000 tiny levels (one
# square room each, from bench/tiny_levels.pl: the level generator stops at
# 81 levels), each built into a separate output with -q -j1 on one core
# (taskset, where there is one), and prints one row per file: levels, the
# file's size, the median wall time, its spread (lowest and highest) and the
# peak memory (max RSS from /usr/bin/time, where there is one) beside the
# bound it must stay within: 2 x (the directory + the largest level's
# lumps + the output file) + 16 MiB, read from the output written. With a
# second program, it runs paired (A B A B ...) and prints both.
#
#   bench/many_levels.sh [build dir (default build/default)] [runs (default 3)] [reference tolvabsp]
#
# Other shapes of file: SHAPE holds more options for bench/tiny_levels.pl
# (SHAPE='--gap 4' for bytes between the lumps, '--shared', '--editor'),
# and IN_PLACE=1 rewrites a copy of each file in place instead.
#
# Exit status 0 when the program meets the targets (time(8,000) at most 10
# times time(1,000), 8,000 levels in at most 2 s, and every peak within its
# bound), 1 when one is missed, 2 when something needed is missing or a run
# fails.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/default}
runs=${2:-3}
ref=${3:-}
bin=$(realpath "$build/tolvabsp")
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 2; }
command -v perl >/dev/null || { echo "perl is needed for the generator" >&2; exit 2; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shape=${SHAPE:-}
in_place=${IN_PLACE:-0}

# run PROGRAM WAD [PREFIX...]: one quiet run on one thread, into out.wad
# (a copy of WAD rewritten in place with IN_PLACE=1).
run() {
  local program=$1 wad=$2
  shift 2
  if [ "$in_place" = 1 ]; then
    cp "$wad" "$work/out.wad"
    "$@" "$program" -q -j1 "$work/out.wad"
  else
    "$@" "$program" -q -j1 "$wad" "$work/out.wad"
  fi
}

# seconds PROGRAM WAD: one run's wall time.
seconds() {
  local start end
  if [ "$in_place" = 1 ]; then cp "$2" "$work/out.wad"; fi  # outside the time
  start=$(date +%s.%N)
  if [ "$in_place" = 1 ]; then
    "${pin[@]}" "$1" -q -j1 "$work/out.wad" >/dev/null 2>&1 || { echo "run of $1 on $2 failed" >&2; exit 2; }
  else
    "${pin[@]}" "$1" -q -j1 "$2" "$work/out.wad" >/dev/null 2>&1 || { echo "run of $1 on $2 failed" >&2; exit 2; }
  fi
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# peak PROGRAM WAD: max RSS in KB, or "-".
peak() {
  if [ -x /usr/bin/time ]; then
    run "$1" "$2" /usr/bin/time -f %M 2>&1 >/dev/null | tail -1
  else
    echo -
  fi
}

# bound WAD: the memory bound in KB for the run that wrote WAD.
bound() {
  perl -e '
    open(my $f, "<:raw", $ARGV[0]) or die "$ARGV[0]: $!\n";
    local $/; my $b = <$f>;
    my ($n, $dir) = unpack("x4 l< l<", $b);
    my %lump = map { $_ => 1 } qw(THINGS LINEDEFS SIDEDEFS VERTEXES SEGS SSECTORS NODES SECTORS REJECT BLOCKMAP);
    my ($largest, $level) = (0, -1);
    for my $i (0 .. $n - 1) {
      my ($size, $name) = unpack("x4 l< Z8", substr($b, $dir + 16 * $i, 16));
      if ($lump{$name}) { $level += $size if $level >= 0; }
      else { $largest = $level if $level > $largest; $level = 0; }
    }
    $largest = $level if $level > $largest;
    printf "%d\n", (2 * (16 * $n + $largest + length($b)) + 16 * 1024 * 1024) / 1024;
  ' "$1"
}

# stats TIMES...: "median lowest highest".
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ t[NR] = $1 } END { printf "%.3f %.3f %.3f", t[int((NR + 1) / 2)], t[1], t[NR] }'
}

where="to a separate output"
[ "$in_place" = 1 ] && where="in place"
echo "files: tiny_levels.pl ${shape:-(plain)}, built $where"
printf '%8s %10s %10s %20s %10s %10s' levels bytes median "spread" "peak KB" "bound KB"
[ -n "$ref" ] && printf ' %10s %20s %10s' "ref median" "ref spread" "ref KB"
echo
declare -A median
over=0
for levels in 1000 2000 4000 8000; do
  wad=$work/levels_$levels.wad
  # shellcheck disable=SC2086 # SHAPE is a list of options
  perl "$here/tiny_levels.pl" "$wad" "$levels" $shape
  times=()
  ref_times=()
  for ((k = 0; k < runs; ++k)); do
    times+=("$(seconds "$bin" "$wad")")
    [ -n "$ref" ] && ref_times+=("$(seconds "$ref" "$wad")")
  done
  read -r m lo hi <<<"$(stats "${times[@]}")"
  median[$levels]=$m
  kb=$(peak "$bin" "$wad")
  limit=$(bound "$work/out.wad")
  [ "$kb" = - ] || [ "$kb" -le "$limit" ] || over=1
  printf '%8d %10d %10s %20s %10s %10s' "$levels" "$(stat -c %s "$wad")" "$m" "$lo..$hi" "$kb" "$limit"
  if [ -n "$ref" ]; then
    read -r m lo hi <<<"$(stats "${ref_times[@]}")"
    printf ' %10s %20s %10s' "$m" "$lo..$hi" "$(peak "$ref" "$wad")"
  fi
  echo
done
ratio=$(echo "${median[8000]} / ${median[1000]}" | bc -l)
printf 'time(8000) / time(1000) = %.2f (target at most 10); 8000 levels in %s s (target at most 2)\n' \
  "$ratio" "${median[8000]}"
[ "$over" = 0 ] || echo "a peak is over its bound"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
if (($(echo "$ratio > 10 || ${median[8000]} > 2" | bc -l))) || [ "$over" != 0 ]; then exit 1; fi
exit 0
