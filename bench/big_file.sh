#!/usr/bin/env bash
# Times tolvabsp on a 1 GiB PWAD that holds one level of freedoom1.wad and
# filler lumps (the shape of a resource WAD with a level in it), against
# the system's own copy of the same file followed by a sync of the copy
# (cp + sync), on each folder named (default: /tmp, and the memory file
# system /dev/shm). Two modes: a separate output, and the file rebuilt in
# place. Runs are paired (program, copy, program, copy, ...); the medians
# and the spread of the wall times, their ratio and the peak memory (max
# RSS, /usr/bin/time -v) are printed against the targets: peak <= 32 MiB,
# wall <= 1.2 x cp + sync. The file is made once per folder and removed at
# the end; free room is checked first. Never run by CI.
#
#   bench/big_file.sh [build dir (default build/default)] [pairs (default 5)] [folder ...]
#
# Exit status 0 when every target is met, 1 when one is missed, 2 when
# something needed is missing.
set -euo pipefail

build=${1:-build/default}
pairs=${2:-5}
shift $(( $# < 2 ? $# : 2 ))
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(/tmp /dev/shm)
wad=${WAD:-/usr/share/games/doom/freedoom1.wad}
bin="$build/tolvabsp"
target_kb=$((32 * 1024))
target_ratio=1.2
size_mib=1024

[ -x "$bin" ] || { echo "no program at $bin: build first (cmake --workflow --preset default)" >&2; exit 2; }
[ -f "$wad" ] || { echo "$wad is missing (Debian package freedoom)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 2; }
command -v perl >/dev/null || { echo "perl is missing" >&2; exit 2; }
if [ -n "${CI:-}" ]; then echo "big_file.sh is not for CI: it writes gigabytes" >&2; exit 2; fi

# Writes the 1 GiB PWAD to $1: E1M1 of freedoom1 and its lumps first, then
# 16 MiB filler lumps of a byte pattern (not zeros: no holes) up to the size.
make_file() {
  perl -e '
    use strict; use warnings;
    my ($in, $out, $mib) = @ARGV;
    open(my $f, "<:raw", $in) or die "$in: $!";
    local $/; my $w = <$f>; close $f;
    my ($n, $dir) = unpack("x4 V V", $w);
    my @lumps;
    for my $i (0 .. $n - 1) {
      my ($o, $s, $name) = unpack("V V Z8", substr($w, $dir + 16 * $i, 16));
      if ($name eq "E1M1") { @lumps = ([$name, $o, $s]); next; }
      push @lumps, [$name, $o, $s] if @lumps && @lumps < 11;
    }
    open(my $o, ">:raw", $out) or die "$out: $!";
    print $o "PWAD", pack("V V", 0, 0);
    my $at = 12; my @dir;
    for my $l (@lumps) {
      print $o substr($w, $l->[1], $l->[2]);
      push @dir, [$l->[0], $at, $l->[2]]; $at += $l->[2];
    }
    my $block = join("", map { chr(($_ * 7 + 3) & 255) } 0 .. 65535) x 256;  # 16 MiB
    for (my $k = 0; $at + length($block) <= $mib * 1048576; ++$k) {
      print $o $block;
      push @dir, [sprintf("FILL%04d", $k), $at, length($block)]; $at += length($block);
    }
    print $o pack("V V a8", $_->[1], $_->[2], $_->[0]) for @dir;
    seek($o, 4, 0); print $o pack("V V", scalar(@dir), $at);
    close $o or die "$out: $!";
  ' "$wad" "$1" "$size_mib"
}

# One timed command: prints "wall_seconds max_rss_kb".
timed() {
  local log
  log=$(mktemp)
  /usr/bin/time -v "$@" >/dev/null 2>"$log" || { cat "$log" >&2; rm -f "$log"; return 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; w = s }
              /Maximum resident set size/ { m = $2 } END { printf "%.3f %d\n", w, m }' "$log"
  rm -f "$log"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s..%s", lo, hi }'; }

status=0
for folder in "${folders[@]}"; do
  fs=$(stat -f -c %T "$folder")
  avail=$(df --output=avail -B1M "$folder" | tail -1 | tr -d ' ')
  if [ "$avail" -lt $((size_mib * 3 + 256)) ]; then
    echo "$folder ($fs): $avail MiB free, $((size_mib * 3 + 256)) MiB needed: skipped" >&2
    status=2
    continue
  fi
  work=$(mktemp -d "$folder/big-file-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  make_file "$work/big.wad"
  for mode in separate in-place; do
    progs=() copies=() mems=()
    for ((p = 0; p < pairs; ++p)); do
      if [ "$mode" = separate ]; then
        rm -f "$work/out.wad"
        read -r wall kb < <(timed "$bin" -q "$work/big.wad" "$work/out.wad")
      else
        read -r wall kb < <(timed "$bin" -q "$work/big.wad")
      fi
      progs+=("$wall") mems+=("$kb")
      rm -f "$work/copy.wad"
      read -r wall _ < <(timed sh -c 'cp "$1" "$2" && sync "$2"' sh "$work/big.wad" "$work/copy.wad")
      copies+=("$wall")
    done
    prog=$(printf '%s\n' "${progs[@]}" | median)
    copy=$(printf '%s\n' "${copies[@]}" | median)
    mem=$(printf '%s\n' "${mems[@]}" | median)
    ratio=$(awk -v a="$prog" -v b="$copy" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    verdict=met
    if [ "$mem" -gt "$target_kb" ] || awk -v r="$ratio" -v t="$target_ratio" 'BEGIN { exit !(r > t) }'; then
      verdict=MISSED
      status=$(( status == 2 ? 2 : 1 ))
    fi
    printf '%s (%s), %s: tolvabsp %s s (%s), cp + sync %s s (%s), ratio %s (target <= %s); peak %d KiB (target <= %d): %s\n' \
      "$folder" "$fs" "$mode" "$prog" "$(printf '%s\n' "${progs[@]}" | spread)" "$copy" \
      "$(printf '%s\n' "${copies[@]}" | spread)" "$ratio" "$target_ratio" "$mem" "$target_kb" "$verdict"
  done
  rm -rf "$work"
  trap - EXIT
done
exit "$status"
