#!/usr/bin/env bash
# Another program cuts (or lengthens) the input while the real program
# reads it: the run ends with one clear line and status 1, writes nothing
# (no output file, no temporary file; in place the input holds what the
# cutter left), and never dies of a signal (a mapped input would end in
# SIGBUS).
#
# No sleep decides when the cut comes. The program's standard output is a
# FIFO that this script reads: it reads up to the end of the first level's
# build line, then stops reading, cuts the file and only then reads the
# rest. A writer that finds the pipe full waits, so at the cut the program
# is at most a pipe and its console buffer ahead of that line, and the file
# of 80 generated levels prints several times that much before its commit.
# With -j1 the levels are read one by one as their builds start, so a cut
# through the second half of the file meets a read (the cut-input line);
# with threads that build ahead the run may have read every level already,
# and then the commit refuses the changed input: either line is right. A
# file made longer gives no short read, so only the commit can see it.
#
# usage: cut_input_test.sh TOLVABSP WADGEN
set -u

bin=$(realpath "$1")
wadgen=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

"$wadgen" --seed 7 --levels 80 --lines 3000 "$work/orig.wad" > /dev/null || exit 1
size=$(stat -c %s "$work/orig.wad")
cut_to=$((size / 2))
# The most the program can have written past the line this script stops
# at: a pipe of the largest size it may be given, and the console's buffer
# (1 MiB).
pipe_max=$(cat /proc/sys/fs/pipe-max-size 2> /dev/null || echo 1048576)
ahead=$((pipe_max + (1 << 20)))

# The lines, by the target: the cut meets a read of the run, or the commit
# finds the input changed or (while it copies) shorter.
step="(looking for the next level|building level E[1-9]M[1-9]|writing level E[1-9]M[1-9])"
cut_line="in\\.wad: byte [0-9]+ is no longer there \\(the file held $size bytes when the run began\\): another program cut it while the run read it while $step; nothing is written"
commit_lines() {
  local target=${1//./\\.} untouched
  if [ "$1" = in.wad ]; then untouched="in\\.wad is left as it was"; else untouched="nothing is written"; fi
  changed_line="$target: the input in\\.wad was changed by another program (during the run \\(its size or modification time changed\\)|while it was copied): the new file would mix its old and new bytes; $untouched"
  copy_cut_line="$target: cannot copy from in\\.wad: byte [0-9]+ is no longer there \\(another program cut the file during the run\\); $untouched"
}

# The control: the same run uncut writes its output, and prints far more
# after the first build line than the program can hold ahead of a reader.
mkdir "$work/control"
cp "$work/orig.wad" "$work/control/in.wad"
(cd "$work/control" && "$bin" -j1 in.wad out.wad > stdout 2> stderr)
status=$?
[ "$status" -eq 0 ] || fail "control: status $status: $(cat "$work/control/stderr")"
[ -f "$work/control/out.wad" ] || fail "control: no output"
printed=$(wc -c < "$work/control/stdout")
first=$(grep -b -m1 -o '^Building BSP Tree for level E1M1.*' "$work/control/stdout" | cut -d: -f1)
[ -n "$first" ] && [ $((printed - first)) -gt $((3 * ahead)) ] ||
  fail "control: prints $printed bytes, too few to hold the run behind the cut"

# case NAME JOBS OUTPUT ACTION EXPECT: OUTPUT is "out.wad" or "" (in
# place); ACTION "cut" truncates the input to half, "grow" appends a byte;
# EXPECT "cut" wants the cut-input line, "changed" the changed-input line,
# "either" one of them.
run_case() {
  local name=$1 jobs=$2 output=$3 action=$4 expect=$5
  local scene=$work/$name line status rest err
  mkdir "$scene"
  cp "$work/orig.wad" "$scene/in.wad"
  mkfifo "$work/$name.fifo"
  (cd "$scene" && exec "$bin" "$jobs" in.wad $output > "$work/$name.fifo" 2> "$work/$name.err") &
  local pid=$!
  exec 3< "$work/$name.fifo"
  line=""
  while IFS= read -r line <&3; do
    case $line in "Building BSP Tree for level E1M1..."*) break ;; esac
    line=""
  done
  if [ -z "$line" ]; then
    fail "$name: the run ended before its first build line"
  elif [ "$action" = cut ]; then
    truncate -s "$cut_to" "$scene/in.wad"
  else
    printf 'x' >> "$scene/in.wad"
  fi
  rest=$(cat <&3 | wc -c)
  exec 3<&-
  wait "$pid"
  status=$?
  err=$(cat "$work/$name.err")

  [ "$status" -eq 1 ] || fail "$name: status $status (1 wanted; 135 is SIGBUS)"
  commit_lines "${output:-in.wad}"
  case $expect in
    cut) want="^($cut_line)\$" ;;
    changed) want="^($changed_line)\$" ;;
    either) want="^($cut_line|$changed_line|$copy_cut_line)\$" ;;
  esac
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && printf '%s\n' "$err" | grep -Eq "$want" ||
    fail "$name: standard error is not the one line wanted ($expect): $err"
  if [ -n "$output" ]; then
    [ ! -e "$scene/$output" ] || fail "$name: $output was written"
  fi
  local left
  left=$(cd "$scene" && ls -A)
  [ "$left" = in.wad ] || fail "$name: the folder holds $(echo $left), not in.wad alone"
  if [ "$action" = cut ]; then
    [ "$(stat -c %s "$scene/in.wad")" -eq "$cut_to" ] && cmp -s -n "$cut_to" "$scene/in.wad" "$work/orig.wad" ||
      fail "$name: in.wad is not the first $cut_to bytes the cutter left"
  else
    { cat "$work/orig.wad"; printf 'x'; } | cmp -s - "$scene/in.wad" || fail "$name: in.wad is not as it was made"
  fi
  echo "$name: status $status after $rest more bytes of output: $err"
  rm -rf "$scene" "$work/$name.fifo" "$work/$name.err"
}

run_case cut_separate_j1 -j1 out.wad cut cut
run_case cut_in_place_j1 -j1 "" cut cut
run_case cut_separate_threads -j8 out.wad cut either
run_case cut_in_place_threads -j8 "" cut either
run_case grow_separate_j1 -j1 out.wad grow changed
run_case grow_in_place_threads -j8 "" grow changed

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "every cut run ended with one clear line and wrote nothing"
