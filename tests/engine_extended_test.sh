#!/usr/bin/env bash
# dsda-doom plays levels past the vanilla limits as the program writes them:
# a generated level of 40,000 linedefs (more than 32,767 sides and vertices)
# built with the automatic choice (XNOD) and with --compress (ZNOD), and a
# small level that stays in the vanilla format. Each output's NODES must
# start as its format says, then tests/engine_test.sh plays it.
#
# usage: engine_extended_test.sh TOLVABSP WADGEN [TICS]
# Exits 77 (skipped) when dsda-doom or the IWADs are not installed.
set -u

bin=$(realpath "$1")
wadgen=$(realpath "$2")
tics=${3:-300}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first four bytes of a WAD's first NODES lump.
nodes_signature() {
  local file=$1 count offset i name at
  count=$(od -An -t d4 -j 4 -N 4 "$file" | tr -d ' ')
  offset=$(od -An -t d4 -j 8 -N 4 "$file" | tr -d ' ')
  for ((i = 0; i < count; i++)); do
    name=$(dd if="$file" bs=1 skip=$((offset + i * 16 + 8)) count=8 2> /dev/null | tr -d '\0')
    if [ "$name" = NODES ]; then
      at=$(od -An -t d4 -j $((offset + i * 16)) -N 4 "$file" | tr -d ' ')
      dd if="$file" bs=1 skip="$at" count=4 2> /dev/null | tr -c 'A-Z' '?'
      return
    fi
  done
}

"$wadgen" --seed 11 --levels 1 --lines 40000 --map-names "$work/big.wad" > /dev/null || exit 1
"$wadgen" --seed 12 --levels 1 --lines 600 --map-names "$work/small.wad" > /dev/null || exit 1

failures=0
# wad, options, the signature NODES must start with ("" for vanilla)
for case in "big.wad||XNOD" "big.wad|--compress|ZNOD" "small.wad||"; do
  IFS='|' read -r wad options want <<< "$case"
  # shellcheck disable=SC2086
  if ! "$bin" -q $options "$work/$wad" "$work/built.wad" > "$work/log" 2>&1; then
    echo "FAIL: $wad $options: not built"; tail -3 "$work/log"; failures=$((failures + 1)); continue
  fi
  got=$(nodes_signature "$work/built.wad")
  case $want in
    "") [[ $got == XNOD || $got == ZNOD ]] && { echo "FAIL: $wad: extended nodes where vanilla ones fit"; failures=$((failures + 1)); } ;;
    *) [ "$got" = "$want" ] || { echo "FAIL: $wad $options: NODES starts with '$got', not $want"; failures=$((failures + 1)); } ;;
  esac
  ENGINE_TEST_OPTIONS=$options "$here/engine_test.sh" "$bin" "$tics" "$work/$wad"
  status=$?
  [ "$status" -eq 77 ] && exit 77
  [ "$status" -eq 0 ] || failures=$((failures + 1))
done
echo "engine_extended_test: $failures failed"
[ "$failures" -eq 0 ]
