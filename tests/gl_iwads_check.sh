#!/usr/bin/env bash
# The Debian IWADs built with --gl and judged by the checker: no GL fault
# beyond the ones listed below, cause by cause (none is left on these
# files). Faults of other kinds are the normal nodes' and judged elsewhere.
# Each file is built twice, to a separate output and in place (a copy), both
# are judged, and the GL lumps of the two runs must be the same bytes, level
# by level, though the files are laid out differently. With WADGEN, the
# generated levels listed below are judged the same way, so that a change
# that adds faults there is caught too.
#
# usage: gl_iwads_check.sh TOLVABSP WADCHECK LUMPCMP [WADGEN]
# Exits 77 (skipped) when none of the IWADs is installed.
set -u
if [ $# -ne 3 ] && [ $# -ne 4 ]; then
  echo "usage: gl_iwads_check.sh TOLVABSP WADCHECK LUMPCMP [WADGEN]" >&2; exit 2
fi

bin=$(realpath "$1")
check=$(realpath "$2")
lumpcmp=$(realpath "$3")
wadgen=${4:+$(realpath "$4")}
doom=/usr/share/games/doom
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# file, then the most GL faults of each cause: not convex, overlap, grid
# point outside, any other GL cause.
expected=(
  "freedoom1 0 0 0 0"
  "freedoom2 0 0 0 0"
  "freedm 0 0 0 0"
)
# The generated files: name, the generator's arguments, then the faults as
# above. Those left: slivers (cells of no width) whose way there and back
# ends at a short wall that turns off it, its far end more than a unit off
# the way's line; and walls that rounded partitions left a unit or more
# inside the cell of the leaf beside their own.
generated=(
  "gen-seed1 --seed 1 --levels 3 --lines 2000 6 5 0 0"
)

# Judges one built file: the checker's GL faults cause by cause against the
# most allowed. Prints a line of the counts; returns 1 on a failure.
judge() {  # label file convex overlap outside other
  local label=$1 file=$2 convex=$3 overlap=$4 outside=$5 other=$6 rc totals
  "$check" "$file" >"$file.check" 2>&1
  rc=$?
  if [ "$rc" -ge 2 ]; then
    echo "FAIL $label: the checker exited $rc"; tail -5 "$file.check"; return 1
  fi
  # The totals of the whole file, after "all levels:".
  totals=$(sed -n '/^all levels:/,$p' "$file.check")
  count() { printf '%s\n' "$totals" | sed -n "s/^  $1: \([0-9]*\)$/\1/p" | head -1; }
  local got_convex got_overlap got_outside all_gl got_other
  got_convex=$(count "GL subsector not convex"); got_convex=${got_convex:-0}
  got_overlap=$(count "GL subsectors that overlap"); got_overlap=${got_overlap:-0}
  got_outside=$(count "grid point outside the GL subsector of its leaf"); got_outside=${got_outside:-0}
  all_gl=$(printf '%s\n' "$totals" | grep -E '^  (GL |grid point outside the GL)' | grep -v '^  note' |
           sed -n 's/.*: \([0-9]*\)$/\1/p' | awk '{s += $1} END {print s + 0}')
  got_other=$((all_gl - got_convex - got_overlap - got_outside))
  echo "$label: GL faults: not convex $got_convex (at most $convex), overlap $got_overlap (at most $overlap)," \
       "grid point outside $got_outside (at most $outside), other $got_other (at most $other)"
  if [ "$got_convex" -gt "$convex" ] || [ "$got_overlap" -gt "$overlap" ] || [ "$got_outside" -gt "$outside" ] ||
     [ "$got_other" -gt "$other" ]; then
    echo "FAIL $label: more GL faults than listed"
    grep -A4 -E '^  (GL |grid point outside the GL)' "$file.check" | head -40
    return 1
  fi
  return 0
}

# Builds and judges one file, both ways; returns 1 on a failure.
one_file() {  # name input convex overlap outside other
  local name=$1 wad=$2 convex=$3 overlap=$4 outside=$5 other=$6 status=0
  if ! "$bin" -q -g "$wad" "$work/$name.wad" >"$work/$name.build" 2>&1; then
    echo "FAIL $name: the build failed"; tail -5 "$work/$name.build"; return 1
  fi
  cp "$wad" "$work/$name-in-place.wad"
  if ! "$bin" -q -g "$work/$name-in-place.wad" >"$work/$name-in-place.build" 2>&1; then
    echo "FAIL $name: the build in place failed"; tail -5 "$work/$name-in-place.build"; return 1
  fi
  judge "$name" "$work/$name.wad" "$convex" "$overlap" "$outside" "$other" || status=1
  judge "$name (in place)" "$work/$name-in-place.wad" "$convex" "$overlap" "$outside" "$other" || status=1
  if ! "$lumpcmp" GL_ "$work/$name.wad" "$work/$name-in-place.wad" >"$work/$name.cmp" 2>&1; then
    echo "FAIL $name: the GL lumps built in place differ from those of the separate output"
    head -10 "$work/$name.cmp"; status=1
  fi
  return $status
}

# The files side by side (each build is one process of several threads;
# the checker runs on one), their lines printed in the order of the table.
ran=()
pids=()
for row in "${expected[@]}"; do
  read -r name convex overlap outside other <<<"$row"
  [ -f "$doom/$name.wad" ] || continue
  ran+=("$name")
  one_file "$name" "$doom/$name.wad" "$convex" "$overlap" "$outside" "$other" >"$work/$name.out" 2>&1 &
  pids+=($!)
done
if [ ${#ran[@]} -eq 0 ]; then
  echo "skipped: none of freedoom1, freedoom2, freedm is installed"
  exit 77
fi
for row in "${generated[@]}"; do
  [ -n "$wadgen" ] || break
  read -r name s seed l levels n lines convex overlap outside other <<<"$row"
  ran+=("$name")
  ( if "$wadgen" "$s" "$seed" "$l" "$levels" "$n" "$lines" "$work/$name-input.wad" >/dev/null; then
      one_file "$name" "$work/$name-input.wad" "$convex" "$overlap" "$outside" "$other"
    else
      echo "FAIL $name: the generator failed"; exit 1
    fi ) >"$work/$name.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!ran[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$work/${ran[$i]}.out"
done
exit $status
