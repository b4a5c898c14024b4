#!/usr/bin/env bash
# Kill -9 at a random moment: the program rewrites a copy of freedoom1.wad in
# place and is killed after a random delay within its running time, again
# and again. After every kill the file must be the old one or the complete
# new one, with nothing left beside it. A file with a second hard link is
# rewritten through its inode, so there the file may also be part way, but
# only with the complete new file beside it as <name>.tolvabsp-new.
#
# Half the in-place runs rebuild every level; the other half, and all the
# hard-linked runs, rebuild only E4M9, so that writing the file is most of
# the running time and many kills land in it.
#
# usage: kill_test.sh TOLVABSP [IN_PLACE_RUNS [LINKED_RUNS [SEED]]]
# Exits 77 (skipped) when freedoom1.wad is not installed. Stays within a
# minute: the linked runs stop early (at least 20) when time runs short.
set -u

bin=$(realpath "$1")
in_place_runs=${2:-100}
linked_runs=${3:-100}
seed=${4:-$$}
budget_seconds=50
wad=/usr/share/games/doom/freedoom1.wad
kept_suffix=.tolvabsp-new

if [ ! -f "$wad" ]; then
  echo "skipped: $wad is not installed"
  exit 77
fi
RANDOM=$seed
echo "seed $seed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
start_ms=$(now_ms)
fail() {
  echo "FAIL: $*"
  ls -la "$1" 2>/dev/null
  exit 1
}

# The references: the old file, and the new one of each kind of run, with
# its running time (the longer of two runs, so delays cover the whole run).
cp "$wad" "$work/old.wad"
modes=(all e4m9)
declare -A args=([all]="" [e4m9]="-e4m9")
declare -A runtime_ms
mkdir "$work/ref"
for mode in "${modes[@]}"; do
  longest=0
  for _ in 1 2; do
    cp "$work/old.wad" "$work/ref/level.wad"
    t0=$(now_ms)
    # shellcheck disable=SC2086
    (cd "$work/ref" && "$bin" ${args[$mode]} level.wad > /dev/null 2>&1) || fail "$work/ref" "the reference run ($mode) failed"
    t=$(( $(now_ms) - t0 ))
    [ "$t" -gt "$longest" ] && longest=$t
  done
  cp "$work/ref/level.wad" "$work/new-$mode.wad"
  cmp -s "$work/old.wad" "$work/new-$mode.wad" && fail "$work/ref" "the reference run ($mode) changed nothing"
  runtime_ms[$mode]=$longest
  echo "reference run ($mode): $longest ms"
done

# One run in `dir` on level.wad, killed after a random delay in its running time.
# Sets `finished` when the run ended by itself before the kill.
run_and_kill() {
  local dir=$1 mode=$2
  local delay_ms=$(( (RANDOM * 32768 + RANDOM) % (runtime_ms[$mode] + 1) ))
  # shellcheck disable=SC2086
  (cd "$dir" && exec "$bin" ${args[$mode]} level.wad > /dev/null 2>&1) &
  local pid=$!
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -9 "$pid" 2>/dev/null
  local status=0
  { wait "$pid"; status=$?; } 2>/dev/null  # without the shell's "Killed" line
  finished=0
  if [ "$status" -eq 0 ]; then
    finished=1
  elif [ "$status" -ne 137 ]; then
    fail "$dir" "the run ended with status $status"
  fi
}

same() { cmp -s "$1" "$2"; }

# ---- In place: old or new, nothing beside it.
mkdir "$work/in"
cp "$work/old.wad" "$work/in/level.wad"
declare -A in_place_counts=([old]=0 [new]=0 [finished]=0)
for ((i = 0; i < in_place_runs; ++i)); do
  mode=${modes[i % 2]}
  same "$work/in/level.wad" "$work/old.wad" || cp "$work/old.wad" "$work/in/level.wad"
  run_and_kill "$work/in" "$mode"
  listing=$(ls -A "$work/in")
  [ "$listing" = "level.wad" ] || fail "$work/in" "run $i ($mode): files beside the target: $listing"
  if [ "$finished" -eq 1 ]; then
    same "$work/in/level.wad" "$work/new-$mode.wad" || fail "$work/in" "run $i ($mode) finished, but the file is not the new one"
    in_place_counts[finished]=$((in_place_counts[finished] + 1))
  elif same "$work/in/level.wad" "$work/old.wad"; then
    in_place_counts[old]=$((in_place_counts[old] + 1))
  elif same "$work/in/level.wad" "$work/new-$mode.wad"; then
    in_place_counts[new]=$((in_place_counts[new] + 1))
  else
    fail "$work/in" "run $i ($mode): the file is neither the old nor the new one"
  fi
done
echo "in place: $in_place_runs runs; after the kill ${in_place_counts[old]} old, ${in_place_counts[new]} new;" \
  "${in_place_counts[finished]} finished before the kill"

# ---- Hard-linked: old or new, or (any of these or part way) with the
# complete new file beside it; the two names stay one inode.
mkdir "$work/ln"
cp "$work/old.wad" "$work/ln/level.wad"
ln "$work/ln/level.wad" "$work/ln/other.wad"
inode=$(stat -c %i "$work/ln/level.wad")
declare -A linked_counts=([old]=0 [new]=0 [old+copy]=0 [mixed+copy]=0 [new+copy]=0 [finished]=0)
done_linked=0
for ((i = 0; i < linked_runs; ++i)); do
  if [ $(( $(now_ms) - start_ms )) -gt $((budget_seconds * 1000)) ] && [ "$i" -ge 20 ]; then
    break
  fi
  mode=e4m9
  rm -f "$work/ln/level.wad$kept_suffix"
  same "$work/ln/level.wad" "$work/old.wad" || cp "$work/old.wad" "$work/ln/level.wad"  # cp keeps the inode
  run_and_kill "$work/ln" "$mode"
  done_linked=$((done_linked + 1))
  [ "$(stat -c %i "$work/ln/level.wad")" = "$inode" ] || fail "$work/ln" "run $i ($mode): the target has a new inode"
  [ "$(stat -c %h "$work/ln/level.wad")" = 2 ] || fail "$work/ln" "run $i ($mode): the link count changed"
  listing=$(ls -A "$work/ln" | tr '\n' ' ')
  if [ -e "$work/ln/level.wad$kept_suffix" ]; then
    [ "$listing" = "level.wad level.wad$kept_suffix other.wad " ] || fail "$work/ln" "run $i ($mode): files beside the target: $listing"
    same "$work/ln/level.wad$kept_suffix" "$work/new-$mode.wad" || fail "$work/ln" "run $i ($mode): the copy beside the target is not the complete new file"
    [ "$finished" -eq 0 ] || fail "$work/ln" "run $i ($mode) finished, but left the copy beside the target"
    if same "$work/ln/level.wad" "$work/old.wad"; then
      state=old+copy
    elif same "$work/ln/level.wad" "$work/new-$mode.wad"; then
      state=new+copy
    else
      state=mixed+copy
    fi
  else
    [ "$listing" = "level.wad other.wad " ] || fail "$work/ln" "run $i ($mode): files beside the target: $listing"
    if [ "$finished" -eq 1 ]; then
      same "$work/ln/level.wad" "$work/new-$mode.wad" || fail "$work/ln" "run $i ($mode) finished, but the file is not the new one"
      state=finished
    elif same "$work/ln/level.wad" "$work/old.wad"; then
      state=old
    elif same "$work/ln/level.wad" "$work/new-$mode.wad"; then
      state=new
    else
      fail "$work/ln" "run $i ($mode): the file is part way and no complete copy is beside it"
    fi
  fi
  linked_counts[$state]=$((linked_counts[$state] + 1))
done
echo "hard-linked: $done_linked runs; after the kill ${linked_counts[old]} old, ${linked_counts[new]} new," \
  "${linked_counts[old+copy]} old, ${linked_counts[mixed+copy]} part way and ${linked_counts[new+copy]} new" \
  "with the complete copy beside it; ${linked_counts[finished]} finished before the kill"
echo "$(( $(now_ms) - start_ms )) ms"
echo "PASS"
