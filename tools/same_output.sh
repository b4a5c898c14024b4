#!/usr/bin/env bash
# The unchanged-output check: runs the program of a reference commit and the
# program of a build folder on the same inputs and compares everything a run
# leaves (standard output, standard error, exit status, the bytes written).
#
#   tools/same_output.sh REF [build dir]
#
# REF is a commit (built once into build/same-output/REF) or a folder holding
# a reference tolvabsp and wadgen. The inputs are the real levels of the
# Debian packages freedoom and freedm (when installed), files made by the
# reference's own wadgen (so that a later change of the generator does not
# change the inputs), and a patch file; every file is built in place and to
# a separate output, quiet and with progress characters, on one thread and
# on the default number.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ref=${1:?usage: tools/same_output.sh REF [build dir]}
new_build=$(cd "${2:-$root/build/default}" && pwd)

if [ -d "$ref" ]; then
  ref_dir=$(cd "$ref" && pwd)
else
  sha=$(git -C "$root" rev-parse --short "$ref")
  ref_dir=$root/build/same-output/$sha
  if [ ! -x "$ref_dir/bin/tolvabsp" ]; then
    src=$ref_dir/src
    rm -rf "$src" && mkdir -p "$ref_dir/bin"
    git -C "$root" worktree add --detach -f "$src" "$sha" > /dev/null
    cmake -S "$src" -B "$ref_dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
    cmake --build "$ref_dir/build" -j "$(nproc)" --target tolvabsp wadgen > /dev/null
    cp "$ref_dir/build/tolvabsp" "$ref_dir/build/tools/wadgen" "$ref_dir/bin/"
    git -C "$root" worktree remove --force "$src"
  fi
  ref_dir=$ref_dir/bin
fi
new_dir=$(mktemp -d)
cp "$new_build/tolvabsp" "$new_dir/"

work=$(mktemp -d)
trap 'rm -rf "$work" "$new_dir"' EXIT
inputs=$work/inputs
mkdir -p "$inputs"
for f in freedoom1 freedoom2 freedm; do
  [ -f "/usr/share/games/doom/$f.wad" ] && cp "/usr/share/games/doom/$f.wad" "$inputs/$f.wad"
done
gen=$ref_dir/wadgen
"$gen" --seed 1 --levels 6 --lines 300 "$inputs/gen-small.wad" > /dev/null
"$gen" --seed 2 --levels 3 --lines 3000 --editor "$inputs/gen-editor.wad" > /dev/null
"$gen" --seed 3 --levels 4 --lines 800 --map-names "$inputs/gen-maps.wad" > /dev/null
"$gen" --seed 4 --levels 2 --lines 500 --zero-offsets "$inputs/gen-zero.wad" > /dev/null
"$gen" --seed 5 --levels 1 --lines 16000 "$inputs/gen-16k.wad" > /dev/null
"$gen" --seed 6 --levels 1 --lines 400 --patch "$inputs/gen-patch.txt" > /dev/null
cp "$root/examples/sample.wad" "$inputs/sample.wad"

# One run of one program in a folder of its own, with the same relative
# names for both programs, so that every message is comparable byte for byte.
run_case() {  # program tag input mode options...
  local program=$1 tag=$2 input=$3 mode=$4
  shift 4
  local dir=$work/$tag
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$inputs/$input" "$dir/$input"
  local status=0
  if [ "$mode" = in-place ]; then
    (cd "$dir" && "$program" "$@" "$input" > stdout 2> stderr) || status=$?
    mv "$dir/$input" "$dir/result"
  else
    (cd "$dir" && "$program" "$@" "$input" out > stdout 2> stderr) || status=$?
    [ -e "$dir/out" ] && mv "$dir/out" "$dir/result"
    cmp -s "$dir/$input" "$inputs/$input" || echo "input changed" >> "$dir/stderr"
  fi
  echo "$status" > "$dir/status"
  (cd "$dir" && sha256sum stdout stderr status result 2> /dev/null) || true
}

failures=0
cases=0
check() {  # input mode options...
  local a b
  a=$(run_case "$ref_dir/tolvabsp" ref "$@")
  b=$(run_case "$new_dir/tolvabsp" new "$@")
  cases=$((cases + 1))
  if [ "$a" != "$b" ]; then
    failures=$((failures + 1))
    echo "DIFFERENT: $*"
    diff <(echo "$a") <(echo "$b") || true
  fi
}

for input in $(cd "$inputs" && ls); do
  for mode in in-place separate; do
    check "$input" "$mode" -q
  done
  check "$input" separate -j1
  check "$input" in-place
done
check freedoom1.wad separate -q -e1m3
check freedoom2.wad in-place -q -map07
check gen-maps.wad separate -q -e1m1
check gen-patch.txt separate -q -map01
echo "same_output: $cases cases, $failures different (reference $ref_dir)"
[ "$failures" -eq 0 ]
