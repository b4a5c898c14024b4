#!/usr/bin/env bash
# Kill -9 during a rewrite: the file is always in one of the states the
# README's "Safety of your files" lists for a kill, and the next run does
# what it says for that state. Nothing else is checked (no timing, no count
# of kills that landed here or there), so the machine's load cannot fail it.
#
# The states of the file level.wad, and what the next run does:
#   one link   old          the old file, nothing beside it
#              new          the new file, nothing beside it
#              old+temp     the old file, and beside it .level.wad.tolvabsp-XXXXXX
#                           holding the complete new file (killed between naming
#                           the new file and the rename); the next run removes it
#                           and says so
#   two links  old, new     as above, the two names one inode
#              old+copy     the old file, the complete new one beside it as
#                           level.wad.tolvabsp-new
#              part+copy    the file begins with TOLVABSP-PART, the complete new
#                           one beside it; a run through either name refuses it
#                           and names the copy; cp of the copy over it mends it
#              new+copy     the new file, the copy still beside it
#
# First every system call of a commit that changes a name or the disk is
# made to kill the program in turn (strace's fault injection; skipped
# without strace), on the sample level, which must give each state above;
# then kills at random moments of runs on freedoom1.wad (skipped when it is
# not installed) for as long as the time allows.
#
# usage: kill_test.sh TOLVABSP [SECONDS [SEED]]
# Exits 77 (skipped) when neither strace nor freedoom1.wad is there.
set -u

bin=$(realpath "$1")
budget_seconds=${2:-40}
seed=${3:-$$}
here=$(cd "$(dirname "$0")" && pwd)
sample=$here/../examples/sample.wad
wad=/usr/share/games/doom/freedoom1.wad
copy_suffix=.tolvabsp-new
part_mark=TOLVABSP-PART

have_strace=0
command -v strace > /dev/null && strace -qq -o /dev/null true 2> /dev/null && have_strace=1
if [ "$have_strace" -eq 0 ] && [ ! -f "$wad" ]; then
  echo "skipped: neither strace nor $wad is there"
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
  ls -la "$work/scene" 2>/dev/null
  exit 1
}
same() { cmp -s "$1" "$2"; }

# The scene: level.wad alone ("one") or with the hard link other.wad ("two").
# Sets up the old file; the inode of a linked scene stays the same throughout.
set_up() {
  local links=$1 old=$2
  rm -rf "$work/scene"
  mkdir "$work/scene"
  cp "$old" "$work/scene/level.wad"
  [ "$links" = two ] && ln "$work/scene/level.wad" "$work/scene/other.wad"
  inode=$(stat -c %i "$work/scene/level.wad")
}

# The state of the scene after a kill (see the top), into `state`; fails
# the test when it is none of them.
classify() {
  local links=$1 old=$2 new=$3 what=$4
  local dir=$work/scene file=$work/scene/level.wad
  local -a others=()
  local name
  for name in $(ls -A "$dir"); do
    case $name in
      level.wad | other.wad) ;;
      *) others+=("$name") ;;
    esac
  done
  if [ "$links" = one ]; then
    [ -f "$file" ] || fail "$what: level.wad is gone"
    if [ ${#others[@]} -eq 0 ]; then
      if same "$file" "$old"; then state=old; elif same "$file" "$new"; then state=new; else
        fail "$what: the file is neither the old nor the new one"
      fi
    elif [ ${#others[@]} -eq 1 ] && [[ ${others[0]} =~ ^\.level\.wad\.tolvabsp-[A-Za-z0-9]{6}$ ]]; then
      same "$file" "$old" || fail "$what: a temporary file beside a file that is not the old one"
      same "$dir/${others[0]}" "$new" || fail "$what: the temporary file is not the complete new file"
      state=old+temp
    else
      fail "$what: files beside the target: ${others[*]}"
    fi
    return
  fi
  [ "$(stat -c %i "$file")" = "$inode" ] || fail "$what: the file has a new inode"
  [ "$(stat -c %h "$file")" = 2 ] || fail "$what: the link count changed"
  [ -e "$dir/other.wad" ] || fail "$what: other.wad is gone"
  if [ ${#others[@]} -eq 0 ]; then
    if same "$file" "$old"; then state=old; elif same "$file" "$new"; then state=new; else
      fail "$what: the file is part way and no complete copy is beside it"
    fi
  elif [ ${#others[@]} -eq 1 ] && [ "${others[0]}" = "level.wad$copy_suffix" ]; then
    same "$dir/level.wad$copy_suffix" "$new" || fail "$what: the copy beside the file is not the complete new file"
    if same "$file" "$old"; then
      state=old+copy
    elif same "$file" "$new"; then
      state=new+copy
    elif [ "$(head -c ${#part_mark} "$file")" = "$part_mark" ]; then
      state=part+copy
    else
      fail "$what: the file is part way without the mark at its start"
    fi
  else
    fail "$what: files beside the target: ${others[*]}"
  fi
}

# What the next run does in the states that leave something behind.
follow_up() {
  local old=$1 new=$2 what=$3
  shift 3
  local dir=$work/scene err=$work/err
  case $state in
    old+temp)
      local status=0
      (cd "$dir" && "$bin" -q "$@" level.wad > /dev/null 2> "$err") || status=$?
      [ "$status" -eq 0 ] || fail "$what: the run after old+temp ended with status $status"
      grep -q "tolvabsp-[A-Za-z0-9]*: removed, the temporary file of a run that was killed" "$err" ||
        fail "$what: the run after old+temp did not say it removed the leftover: $(cat "$err")"
      [ "$(ls -A "$dir")" = "level.wad" ] || fail "$what: the leftover is still there after the next run"
      same "$dir/level.wad" "$new" || fail "$what: the run after old+temp did not give the new file"
      ;;
    part+copy)
      local before=$work/part.wad name status
      cp "$dir/level.wad" "$before"
      for name in level.wad other.wad; do
        status=0
        (cd "$dir" && "$bin" -q "$@" "$name" > /dev/null 2> "$err") || status=$?
        [ "$status" -eq 1 ] || fail "$what: a run through $name on a part-way file ended with status $status"
        grep -q "left it part way" "$err" && grep -q "$copy_suffix" "$err" ||
          fail "$what: a run through $name did not refuse the part-way file: $(cat "$err")"
        same "$dir/level.wad" "$before" || fail "$what: a run through $name changed the part-way file"
      done
      cp "$dir/level.wad$copy_suffix" "$dir/level.wad" && rm "$dir/level.wad$copy_suffix"
      same "$dir/other.wad" "$new" || fail "$what: the copy put over the file did not mend it"
      ;;
  esac
}

# ---- The references: the old file and the new one, for the sample and
# (when installed) for freedoom1.wad rebuilt whole or only E4M9.
mkdir "$work/ref"
reference() {  # NAME OLD ARGS...: makes $work/NAME.new; sets `runtime_ms` (the longer of two runs)
  local name=$1 old=$2 t0 t
  shift 2
  runtime_ms=0
  for _ in 1 2; do
    cp "$old" "$work/ref/level.wad"
    t0=$(now_ms)
    (cd "$work/ref" && "$bin" -q "$@" level.wad > /dev/null 2>&1) || fail "the reference run ($name) failed"
    t=$(( $(now_ms) - t0 ))
    [ "$t" -gt "$runtime_ms" ] && runtime_ms=$t
  done
  cp "$work/ref/level.wad" "$work/$name.new"
  same "$old" "$work/$name.new" && fail "the reference run ($name) changed nothing"
}

# ---- Every system call of a commit that names, renames, removes, writes,
# cuts or syncs made to kill the program in turn.
if [ "$have_strace" -eq 1 ]; then
  cp "$sample" "$work/sample.old"
  reference sample "$work/sample.old" -j1
  calls=linkat,renameat,renameat2,unlinkat,pwrite64,ftruncate,fsync,fdatasync,fallocate
  for links in one two; do
    declare -A seen=()
    set_up "$links" "$work/sample.old"
    (cd "$work/scene" && strace -f -qq -o "$work/calls" -e trace="$calls" "$bin" -q -j1 level.wad > /dev/null 2>&1) ||
      fail "the traced run ($links link) failed"
    kills=0
    for call in ${calls//,/ }; do
      count=$(grep -c "^[0-9]* *$call(" "$work/calls")
      for ((n = 1; n <= count; ++n)); do
        set_up "$links" "$work/sample.old"
        { (cd "$work/scene" &&
          exec strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:signal=SIGKILL:when=$n" \
            "$bin" -q -j1 level.wad > /dev/null 2>&1); } 2> /dev/null  # without the shell's "Killed" line
        classify "$links" "$work/sample.old" "$work/sample.new" "$links link, killed at $call #$n"
        seen[$state]=1
        kills=$((kills + 1))
        follow_up "$work/sample.old" "$work/sample.new" "$links link, killed at $call #$n" -j1
      done
    done
    if [ "$links" = one ]; then expected="old old+temp new"; else expected="old old+copy part+copy new+copy new"; fi
    for s in $expected; do
      [ -n "${seen[$s]:-}" ] || fail "$links link: no system call of the commit left the state $s"
    done
    echo "$links link: killed at each of $kills system calls; states seen: ${!seen[*]}"
    unset seen
  done
else
  echo "strace is not installed: the kills at each system call are skipped"
fi

# ---- Kills at random moments, as long as the time allows (at least ten
# runs of each kind).
if [ -f "$wad" ]; then
  cp "$wad" "$work/doom.old"
  declare -A runtime
  reference all "$work/doom.old"
  runtime[all]=$runtime_ms
  reference e4m9 "$work/doom.old" -e4m9
  runtime[e4m9]=$runtime_ms
  echo "reference runs: ${runtime[all]} ms for every level, ${runtime[e4m9]} ms for E4M9"
  declare -A args=([all]="" [e4m9]="-e4m9")
  for links in one two; do
    declare -A counts=()
    runs=0
    set_up "$links" "$work/doom.old"
    # The time left is shared: half for the runs on one link, the rest for the linked ones.
    left_ms=$(( start_ms + budget_seconds * 1000 - $(now_ms) ))
    [ "$left_ms" -lt 0 ] && left_ms=0
    [ "$links" = one ] && left_ms=$((left_ms / 2))
    deadline_ms=$(( $(now_ms) + left_ms ))
    while [ "$runs" -lt 10 ] || [ "$(now_ms)" -lt "$deadline_ms" ]; do
      mode=e4m9
      [ "$links" = one ] && [ $((runs % 2)) -eq 0 ] && mode=all
      set_up "$links" "$work/doom.old"
      delay_ms=$(( (RANDOM * 32768 + RANDOM) % (runtime[$mode] + 1) ))
      # shellcheck disable=SC2086
      (cd "$work/scene" && exec "$bin" -q ${args[$mode]} level.wad > /dev/null 2>&1) &
      pid=$!
      sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
      kill -9 "$pid" 2> /dev/null
      status=0
      { wait "$pid"; status=$?; } 2> /dev/null  # without the shell's "Killed" line
      [ "$status" -eq 0 ] || [ "$status" -eq 137 ] || fail "run $runs ($mode) ended with status $status"
      what="$links link, run $runs ($mode), killed after $delay_ms ms"
      classify "$links" "$work/doom.old" "$work/$mode.new" "$what"
      [ "$status" -eq 0 ] && [ "$state" != new ] && fail "$what: the run finished, but the state is $state"
      counts[$state]=$(( ${counts[$state]:-0} + 1 ))
      # shellcheck disable=SC2086
      follow_up "$work/doom.old" "$work/$mode.new" "$what" ${args[$mode]}
      runs=$((runs + 1))
    done
    summary=""
    for s in "${!counts[@]}"; do summary+=" $s ${counts[$s]}"; done
    echo "$links link: $runs runs killed at random moments;$summary"
    unset counts
  done
else
  echo "$wad is not installed: the kills at random moments are skipped"
fi
echo "$(( $(now_ms) - start_ms )) ms"
echo "PASS"
