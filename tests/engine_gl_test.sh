#!/usr/bin/env bash
# dsda-doom plays levels built with GL nodes: every level of freedoom2.wad
# and a generated level past the 16-bit limits (GL version 5), each built
# with --gl into a separate output, loaded over freedoom2.wad at
# -complevel 21 (where the engine takes its subsectors from the GL lumps;
# at a vanilla complevel it passes them over), the player spawned and a
# demo of our own making run for a number of tics, headless. Each level's
# GL_VERT must begin as its version says. A control run on MAP01 with its
# GL_SEGS overwritten must fail, so that the runs are known to read the GL
# lumps.
#
# usage: engine_gl_test.sh TOLVABSP WADGEN [TICS]
# Exits 77 (skipped) when dsda-doom or freedoom2.wad is not installed.
set -u

bin=$(realpath "$1")
wadgen=$(realpath "$2")
tics=${3:-350}
. "$(dirname "$0")/engine_demo.sh"  # engine_setup, write_demo
engine_setup

# The offset and size of the first directory entry named $2 after the one
# named $3 (the level's GL marker), as "offset size".
entry_after() {  # file name marker
  local count offset i name seen=0
  count=$(od -An -t d4 -j 4 -N 4 "$1" | tr -d ' ')
  offset=$(od -An -t d4 -j 8 -N 4 "$1" | tr -d ' ')
  for ((i = 0; i < count; i++)); do
    name=$(dd if="$1" bs=1 skip=$((offset + i * 16 + 8)) count=8 2> /dev/null | tr -d '\0')
    [ "$name" = "$3" ] && seen=1
    if [ "$seen" = 1 ] && [ "$name" = "$2" ]; then
      od -An -t d4 -j $((offset + i * 16)) -N 8 "$1"
      return
    fi
  done
}

# Plays MAPnn of a WAD at -complevel 21 (a PWAD over freedoom2.wad); true
# when the whole demo ran.
play() {  # wad map
  local status=0 args
  write_demo "$work/demo.lmp" 1 "$2"
  if [ "$(head -c 4 "$1")" = IWAD ]; then args=(-iwad "$1"); else args=(-iwad "$iwad" -file "$1"); fi
  timeout 60 "$engine" "${args[@]}" -complevel 21 -nodraw -nosound -timedemo "$work/demo.lmp" \
    > "$work/engine.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] && grep -q "Timed $tics gametics" "$work/engine.log"
}

failures=0
played=0
# Builds $1 with --gl into $2 and plays maps 1 to $3, each of whose GL_VERT
# must begin with $4.
build_and_play() {  # input output maps signature
  if ! "$bin" -q --gl "$1" "$2" > "$work/build.log" 2>&1; then
    echo "FAIL: $(basename "$1"): not built"; tail -3 "$work/build.log"; failures=$((failures + 1)); return
  fi
  local map name at
  for ((map = 1; map <= $3; map++)); do
    name=$(printf 'MAP%02d' "$map")
    read -r at _ <<< "$(entry_after "$2" GL_VERT "GL_$name")"
    if [ -z "${at:-}" ] || [ "$(dd if="$2" bs=1 skip="$at" count=4 2> /dev/null)" != "$4" ]; then
      echo "FAIL: $(basename "$1") $name: no GL_VERT beginning $4"; failures=$((failures + 1)); continue
    fi
    played=$((played + 1))
    if ! play "$2" "$map"; then
      echo "FAIL: $(basename "$1") $name: the engine stopped"
      grep -v '^ *$' "$work/engine.log" | tail -3
      failures=$((failures + 1))
    fi
  done
}

build_and_play "$iwad" "$work/freedoom2-gl.wad" 32 gNd2
"$wadgen" --seed 11 --levels 1 --lines 40000 --map-names "$work/big.wad" > /dev/null || exit 1
build_and_play "$work/big.wad" "$work/big-gl.wad" 1 gNd5

# The control: MAP01's GL_SEGS overwritten with 0xFF bytes.
cp "$work/freedoom2-gl.wad" "$work/broken.wad"
read -r at size <<< "$(entry_after "$work/broken.wad" GL_SEGS GL_MAP01)"
head -c "$size" /dev/zero | tr '\0' '\377' | dd of="$work/broken.wad" bs=1 seek="$at" conv=notrunc 2> /dev/null
if play "$work/broken.wad" 1; then
  echo "FAIL: the control run on a broken GL_SEGS passed: the test cannot tell whether the engine reads GL nodes"
  failures=$((failures + 1))
fi
echo "engine_gl_test: $played levels played for $tics tics, $failures failed"
[ "$failures" -eq 0 ]
