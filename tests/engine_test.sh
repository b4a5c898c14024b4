#!/usr/bin/env bash
# A real engine plays what the program builds: every level of the given WAD
# files is rebuilt into a separate output, then loaded by dsda-doom, the
# player spawned and a demo of our own making (walking back and forth,
# turning now and then) run for a number of tics, headless. A level the
# engine refuses (an empty subsector, a broken node, a bad index) ends the
# run with an error, which fails the test.
#
# usage: engine_test.sh TOLVABSP [TICS] [WAD ...]
#   the WADs default to the installed freedoom1, freedoom2 and freedm; a WAD
#   that is a PWAD is played over freedoom2.wad (MAPnn) or freedoom1.wad (E#M#).
# ENGINE_TEST_OPTIONS holds further options for the program (e.g. --compress).
# Exits 77 (skipped) when dsda-doom or the IWADs are not installed.
set -u

bin=$(realpath "$1")
tics=${2:-700}
shift 2 2> /dev/null || shift $#
doom=/usr/share/games/doom
engine=$(command -v dsda-doom || echo /usr/games/dsda-doom)
if [ ! -x "$engine" ] || [ ! -f "$doom/freedoom1.wad" ] || [ ! -f "$doom/freedoom2.wad" ]; then
  echo "skipped: dsda-doom or the freedoom IWADs are not installed"
  exit 77
fi
wads=("$@")
[ ${#wads[@]} -gt 0 ] || wads=("$doom/freedoom1.wad" "$doom/freedoom2.wad" "$doom/freedm.wad")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy HOME=$work/home
mkdir -p "$HOME"

. "$(dirname "$0")/engine_demo.sh"  # write_demo

# The level markers of a WAD, from its directory: E#M# and MAPnn names.
level_names() {
  local file=$1 count offset i name
  count=$(od -An -t d4 -j 4 -N 4 "$file" | tr -d ' ')
  offset=$(od -An -t d4 -j 8 -N 4 "$file" | tr -d ' ')
  for ((i = 0; i < count; i++)); do
    name=$(dd if="$file" bs=1 skip=$((offset + i * 16 + 8)) count=8 2> /dev/null | tr -d '\0')
    case $name in
      E[1-9]M[1-9] | MAP[0-9][0-9]) echo "$name" ;;
    esac
  done
}

failures=0
played=0
for wad in "${wads[@]}"; do
  base=$(basename "$wad" .wad)
  built=$work/$base-built.wad
  # shellcheck disable=SC2086  # the options are words of their own
  if ! "$bin" -q ${ENGINE_TEST_OPTIONS:-} "$wad" "$built" > "$work/$base.log" 2>&1; then
    echo "FAIL: the program did not build $wad"
    tail -5 "$work/$base.log"
    failures=$((failures + 1))
    continue
  fi
  kind=$(head -c 4 "$wad")
  for level in $(level_names "$built" | sort -u); do
    if [[ $level == MAP* ]]; then
      episode=1 map=$((10#${level#MAP}))
      iwad=$doom/freedoom2.wad
    else
      episode=${level:1:1} map=${level:3:1}
      iwad=$doom/freedoom1.wad
    fi
    write_demo "$work/demo.lmp" "$episode" "$map"
    if [ "$kind" = IWAD ]; then
      args=(-iwad "$built")
    else
      args=(-iwad "$iwad" -file "$built")
    fi
    out=$work/engine.log
    status=0
    timeout 60 "$engine" "${args[@]}" -nodraw -nosound -timedemo "$work/demo.lmp" > "$out" 2>&1 || status=$?
    played=$((played + 1))
    if [ "$status" -ne 0 ] || ! grep -q "Timed $tics gametics" "$out"; then
      echo "FAIL: $base $level: the engine stopped (status $status)"
      grep -v '^ *$' "$out" | tail -3
      failures=$((failures + 1))
    fi
  done
done
echo "engine_test: $played levels played for $tics tics, $failures failed"
[ "$failures" -eq 0 ]
