#!/usr/bin/env bash
# The Debian IWADs built with --gl and judged by the checker: no GL fault
# beyond the ones listed below, cause by cause (none is left on these
# files). Faults of other kinds are the normal nodes' and judged elsewhere.
#
# usage: gl_iwads_check.sh TOLVABSP WADCHECK
# Exits 77 (skipped) when none of the IWADs is installed.
set -u

bin=$(realpath "$1")
check=$(realpath "$2")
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

status=0
ran=0
for row in "${expected[@]}"; do
  read -r name convex overlap outside other <<<"$row"
  wad="$doom/$name.wad"
  [ -f "$wad" ] || continue
  ran=$((ran + 1))
  if ! "$bin" -q -g "$wad" "$work/$name.wad" >"$work/$name.build" 2>&1; then
    echo "FAIL $name: the build failed"; tail -5 "$work/$name.build"; status=1; continue
  fi
  "$check" "$work/$name.wad" >"$work/$name.check" 2>&1
  rc=$?
  if [ "$rc" -ge 2 ]; then
    echo "FAIL $name: the checker exited $rc"; tail -5 "$work/$name.check"; status=1; continue
  fi
  # The totals of the whole file, after "all levels:".
  totals=$(sed -n '/^all levels:/,$p' "$work/$name.check")
  count() { printf '%s\n' "$totals" | sed -n "s/^  $1: \([0-9]*\)$/\1/p" | head -1; }
  got_convex=$(count "GL subsector not convex"); got_convex=${got_convex:-0}
  got_overlap=$(count "GL subsectors that overlap"); got_overlap=${got_overlap:-0}
  got_outside=$(count "grid point outside the GL subsector of its leaf"); got_outside=${got_outside:-0}
  all_gl=$(printf '%s\n' "$totals" | grep -E '^  (GL |grid point outside the GL)' | grep -v '^  note' |
           sed -n 's/.*: \([0-9]*\)$/\1/p' | awk '{s += $1} END {print s + 0}')
  got_other=$((all_gl - got_convex - got_overlap - got_outside))
  echo "$name: GL faults: not convex $got_convex (at most $convex), overlap $got_overlap (at most $overlap)," \
       "grid point outside $got_outside (at most $outside), other $got_other (at most $other)"
  if [ "$got_convex" -gt "$convex" ] || [ "$got_overlap" -gt "$overlap" ] || [ "$got_outside" -gt "$outside" ] ||
     [ "$got_other" -gt "$other" ]; then
    echo "FAIL $name: more GL faults than listed"
    grep -A4 -E '^  (GL |grid point outside the GL)' "$work/$name.check" | head -40
    status=1
  fi
done
if [ "$ran" -eq 0 ]; then
  echo "skipped: none of freedoom1, freedoom2, freedm is installed"
  exit 77
fi
exit $status
