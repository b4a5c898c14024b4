#!/usr/bin/env bash
# Runs under an address space limit (ulimit -v in a subshell) end in success
# or in the one line that says memory or a thread could not be had, with
# status 1 and the file untouched: never an abort. Then inputs whose memory
# a careless reading puts out of proportion are built within a limit near
# what they need:
#   freedoom1.wad in place, limits from starving to ample, 1 to 16 threads
#   (skipped when it is not installed): a success writes what an unlimited
#   run writes;
#   a level saved by an editor with 65,536 sectors and no REJECT, which gets
#   a 512 MiB zero-filled one: built within 64 MiB;
#   2,000 levels whose directory entries all name one level's lumps, built
#   on 8 threads within 160 MiB.
#
# usage: bounded_test.sh TOLVABSP
set -u

bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
gen=$here/../bench/tiny_levels.pl
wad=/usr/share/games/doom/freedoom1.wad
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run LIMIT_KB ARGS...: runs the program under the limit; sets rc and err.
run_limited() {
  local limit=$1
  shift
  (ulimit -v "$limit" && exec "$bin" -q "$@") >out.txt 2>err.txt
  rc=$?
  err=$(cat err.txt)
}

# The line that ends a run that could not get memory or a thread.
clear_line='^[^ ]*: (out of memory|.*) while (reading|looking|starting|building|writing|putting|printing)[^;]*; nothing is written$'

if [ -r "$wad" ]; then
  cp "$wad" reference.wad
  "$bin" -q -j1 reference.wad >/dev/null 2>&1 || fail "freedoom1.wad does not build without a limit"
  for limit in 20000 40000 60000 100000 250000 500000; do
    for threads in 1 2 4 16; do
      cp "$wad" in.wad
      run_limited "$limit" "-j$threads" in.wad
      case "$rc" in
        0)
          cmp -s in.wad reference.wad || fail "limit $limit KB, -j$threads: the file differs from an unlimited run's" ;;
        1)
          [ "$(wc -l <err.txt)" -eq 1 ] && grep -Eq "$clear_line" err.txt ||
            fail "limit $limit KB, -j$threads: status 1 without the one clear line: $err"
          cmp -s in.wad "$wad" || fail "limit $limit KB, -j$threads: status 1, yet the file was changed" ;;
        *)
          fail "limit $limit KB, -j$threads: status $rc: $err" ;;
      esac
    done
  done
  # Ample room: every thread count builds.
  for threads in 1 4 16; do
    cp "$wad" in.wad
    run_limited 500000 "-j$threads" in.wad
    [ "$rc" -eq 0 ] || fail "limit 500000 KB, -j$threads: status $rc: $err"
  done
else
  echo "freedoom1.wad is not installed: its runs are skipped"
fi

# 65,536 sectors, no REJECT: the zero-filled one is a run of zeros.
perl "$gen" sectors.wad 1 --sectors 65536 --editor || exit 1
run_limited 65536 -j1 sectors.wad sectors.out.wad
[ "$rc" -eq 0 ] || fail "65,536 sectors within 64 MiB: status $rc: $err"
reject_bytes=$(( (65536 * 65536 + 7) / 8 ))
size=$(stat -c %s sectors.out.wad 2>/dev/null || echo 0)
[ "$size" -gt "$reject_bytes" ] || fail "65,536 sectors: the output of $size bytes cannot hold the REJECT"
rm -f sectors.out.wad

# 2,000 levels on one level's lumps, a room of 400 linedefs.
perl "$gen" shared.wad 2000 --pieces 100 --shared || exit 1
run_limited 163840 -j8 shared.wad shared.out.wad
[ "$rc" -eq 0 ] || fail "2,000 levels sharing one level's lumps within 160 MiB: status $rc: $err"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all runs ended as they should"
