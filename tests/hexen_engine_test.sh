#!/usr/bin/env bash
# A real engine plays Hexen-format levels that the program builds: the
# generator writes a few levels in the Hexen format with polyobjects, the
# program builds them into a separate output, and dsda-doom loads each one
# over freedoom2.wad with -complevel 21 (Doom in the Hexen format), spawns
# the player and its polyobjects and runs a demo of our own making for a
# number of tics, headless. The engine stops with an error on a level it
# refuses (no nodes, a broken tree) and on a polyobject whose lines do not
# close; a control run on the levels as the generator wrote them, without
# nodes, must fail, so that a run that cannot fail proves nothing.
#
# usage: hexen_engine_test.sh TOLVABSP WADGEN [TICS]
# Exits 77 (skipped) when dsda-doom or freedoom2.wad is not installed.
set -u

bin=$(realpath "$1")
gen=$(realpath "$2")
tics=${3:-350}
. "$(dirname "$0")/engine_demo.sh"  # engine_setup, write_demo
engine_setup

# Plays MAPnn of a PWAD; true when the engine ran the whole demo without a
# word about a polyobject. The engine's lines are in $work/engine.log.
play() {  # wad map
  local status=0
  write_demo "$work/demo.lmp" 1 "$2"
  timeout 60 "$engine" -iwad "$iwad" -file "$1" -complevel 21 -nodraw -nosound -timedemo "$work/demo.lmp" \
    > "$work/engine.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] && grep -q "Timed $tics gametics" "$work/engine.log" && ! grep -qi "polyobj" "$work/engine.log"
}

# Seed 22: MAP01's polyobjects are all of the ZDoom family's numbering
# (9300 to 9303), the one dsda-doom spawns in Doom (it passes over Hexen's
# 3000 to 3002 as unknown things), so that the second control's missing
# line is one the engine looks for.
levels=3
if ! "$gen" --seed 22 --levels $levels --lines 400 --map-names --hexen "$work/gen.wad" > /dev/null; then
  echo "FAIL: the generator wrote no Hexen-format levels"
  exit 1
fi
if ! "$bin" -q "$work/gen.wad" "$work/built.wad" > "$work/build.log" 2>&1; then
  echo "FAIL: the program did not build the Hexen-format levels"
  tail -5 "$work/build.log"
  exit 1
fi

failures=0
for ((map = 1; map <= levels; map++)); do
  if ! play "$work/built.wad" $map; then
    echo "FAIL: MAP0$map: the engine stopped"
    grep -v '^ *$' "$work/engine.log" | tail -3
    failures=$((failures + 1))
  fi
done
if play "$work/gen.wad" 1; then
  echo "FAIL: the control run on a level without nodes passed: the test cannot tell a level the engine refuses"
  failures=$((failures + 1))
fi
# The second control: MAP01 built, but the first line listed as part of a
# polyobject (special 5) no longer marked, so that the polyobject lacks it.
entry_of() {  # file name: the directory entry's offset and size
  local count offset i
  count=$(od -An -t d4 -j 4 -N 4 "$1" | tr -d ' ')
  offset=$(od -An -t d4 -j 8 -N 4 "$1" | tr -d ' ')
  for ((i = 0; i < count; i++)); do
    if [ "$(dd if="$1" bs=1 skip=$((offset + i * 16 + 8)) count=8 2> /dev/null | tr -d '\0')" = "$2" ]; then
      od -An -t d4 -j $((offset + i * 16)) -N 8 "$1"
      return
    fi
  done
}
cp "$work/built.wad" "$work/broken.wad"
read -r lines_at lines_size <<< "$(entry_of "$work/broken.wad" LINEDEFS)"  # MAP01's, the first level
listed=$(od -An -t u1 -v -j "$lines_at" -N "$lines_size" "$work/broken.wad" | tr -s ' ' '\n' | grep -v '^$' |
  awk 'NR % 16 == 7 && $1 == 5 { print int((NR - 1) / 16); exit }')
if [ -z "$listed" ]; then
  echo "FAIL: MAP01 has no polyobject of listed lines to take one from"
  failures=$((failures + 1))
else
  printf '\x00' | dd of="$work/broken.wad" bs=1 seek=$((lines_at + listed * 16 + 6)) conv=notrunc 2> /dev/null
  if play "$work/broken.wad" 1; then
    echo "FAIL: the control run on a polyobject that lacks a line passed: the test cannot tell a broken polyobject"
    failures=$((failures + 1))
  elif ! grep -qi "polyobj" "$work/engine.log"; then
    echo "FAIL: the control run on a polyobject that lacks a line failed, but not for the polyobject"
    failures=$((failures + 1))
  fi
fi
echo "hexen_engine_test: $levels Hexen-format levels played for $tics tics, $failures failed"
[ "$failures" -eq 0 ]
