#!/usr/bin/env bash
# Times tolvabsp on the whole of freedoom1.wad: a copy rebuilt in place, and
# the file rebuilt into a separate output. Each mode runs a few times under
# /usr/bin/time -v; the median wall time and the median peak memory (max
# RSS) are printed against the targets: under 0.6 s for either mode, and
# peak memory under the file's size plus 64 MB.
#
# It also prints the threads the runs use (the -jN given, else the
# processors available when the program knows -jN, else 1) and, for each
# mode, the writer's share of the run: the part spent laying out and
# writing the output (wad_write, patch_write and the commit). With perf at
# hand one more run of the mode is sampled on cpu-clock with call chains,
# and the share is that of the samples whose chain passes through a writer
# function, across all threads. Without perf (or with NO_PERF=1) the share
# is bounded from above by the run minus the node building that
# bench/nodes_bench times, which leaves reading, BLOCKMAP and start-up in.
# The script says which it used.
#
#   bench/whole_run.sh [build dir (default build/default)] [runs (default 5)] [-jN]
#
# Exit status 0 when both modes meet both targets, 1 when one is missed, 2
# when something needed is missing.
set -euo pipefail

build=${1:-build/default}
runs=${2:-5}
jobs=${3:-}
wad=${WAD:-/usr/share/games/doom/freedoom1.wad}
bin="$build/tolvabsp"
target_wall=0.6

[ -x "$bin" ] || { echo "no program at $bin: build first (cmake --workflow --preset default)" >&2; exit 2; }
[ -f "$wad" ] || { echo "$wad is missing (Debian package freedoom)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 2; }
[[ -z "$jobs" || "$jobs" =~ ^-j[0-9]+$ ]] || { echo "the third argument is -jN, not $jobs" >&2; exit 2; }

# Threads: the program's usage text tells whether it knows -jN.
usage=$("$bin" 2>&1 </dev/null || true)
options=()
if grep -qE '^[[:space:]]*-j' <<<"$usage"; then
  if [ -n "$jobs" ]; then
    options=("$jobs")
    threads="${jobs#-j} ($jobs)"
  else
    threads="$(nproc) (the processors available, the program's default)"
  fi
else
  [ -z "$jobs" ] || { echo "$bin does not know -jN" >&2; exit 2; }
  threads="1 (the program does not know -jN)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/whole-run-XXXXXX")
trap 'rm -rf "$work"' EXIT

size_bytes=$(stat -c %s "$wad")
target_kb=$(( size_bytes / 1024 + 64 * 1024 ))

# Prints the wall time in seconds, the max RSS in kB and the processor time
# (user + system) in seconds of one run.
measure() {
  local log="$work/time.txt"
  if ! /usr/bin/time -v "$@" >"$work/out.txt" 2>"$log"; then
    echo "run failed: $*" >&2
    tail -5 "$log" >&2
    exit 2
  fi
  awk -F': ' '
    /Elapsed \(wall clock\)/ {
      n = split($2, part, ":"); s = 0
      for (i = 1; i <= n; i++) s = s * 60 + part[i]
      wall = s
    }
    /Maximum resident set size/ { rss = $2 }
    /User time \(seconds\)|System time \(seconds\)/ { cpu += $2 }
    END { printf "%.3f %d %.3f\n", wall, rss, cpu }' "$log"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Sets cmd to the command of one run of the mode on $work/in.wad.
command_of() {
  cmd=("$bin" "${options[@]}" "$work/in.wad")
  [ "$1" = in-place ] || cmd+=("$work/out.wad")
}

# Whether perf can sample this program here.
perf_works() {
  [ -z "${NO_PERF:-}" ] && command -v perf >/dev/null &&
    perf record -q -e cpu-clock -o "$work/probe.data" -- true >/dev/null 2>&1
}

# Samples one run of the mode with perf and prints the writer's share of the
# samples, the samples, the threads seen, the percentage of call chains
# that reach a thread's start (the others may hide a writer function), and
# the writer functions with their shares.
writer_by_perf() {
  cp "$wad" "$work/in.wad"
  rm -f "$work/out.wad"
  command_of "$1"
  perf record -q -e cpu-clock -F 4000 --call-graph dwarf,16384 -o "$work/perf.data" -- "${cmd[@]}" \
    >/dev/null 2>"$work/perf.err" || { tail -3 "$work/perf.err" >&2; return 1; }
  perf script -i "$work/perf.data" -F tid,period,ip,sym 2>/dev/null | awk -v writer="$writer_symbols" '
    # A sample: "tid period", then its frames innermost first, "address symbol".
    function close_sample() {
      if (!open) return
      samples++
      total += period
      if (outer != "") { share += period; by[outer] += period }
      complete += rooted
      open = 0
    }
    /^[^\t]/ { close_sample(); open = 1; tid[$1] = 1; period = $2; outer = ""; rooted = 0; next }
    /^\t/ {
      address = $1
      if (length(address) == 16 && substr(address, 1, 8) == "ffffffff") next  # the kernel
      symbol = $0
      sub(/^\t[[:space:]]*[0-9a-f]+[[:space:]]+/, "", symbol)
      sub(/ \(inlined\)$/, "", symbol)
      if (symbol ~ writer) outer = symbol
      if (symbol ~ /^(_start|main|start_thread|clone3?)$/) rooted = 1
    }
    END {
      close_sample()
      if (total == 0) exit 1
      names = ""
      while (1) {  # the writer functions, largest share first
        best = ""
        for (s in by) if (best == "" || by[s] > by[best]) best = s
        if (best == "") break
        names = names sprintf("%s%s %.1f%%", (names == "" ? "" : ", "), best, 100 * by[best] / total)
        delete by[best]
      }
      threads = 0
      for (t in tid) threads++
      printf "%.4f %d %d %.1f %s\n", share / total, samples, threads, 100 * complete / samples,
             (names == "" ? "none" : names)
    }'
}

# The median time of node building on every level of the file, in seconds.
nodes_seconds() {
  local bench="$build/bench/nodes_bench"
  [ -x "$bench" ] || return 1
  "$bench" "$wad" | awk '$1 == "total" { printf "%.3f\n", $NF / 1000 }'
}

writer_symbols=${WRITER_SYMBOLS:-'^(wad_write|patch_write|[[:alnum:]_:]*commit)$'}
if perf_works; then
  writer_method=perf
else
  writer_method=subtract
  built_seconds=$(nodes_seconds) || writer_method=none
fi

missed=0
printf '%s: %d bytes, %d runs per mode; targets: wall < %s s, max RSS < %d kB\n' \
  "$wad" "$size_bytes" "$runs" "$target_wall" "$target_kb"
printf 'threads: %s\n' "$threads"
for mode in in-place separate; do
  : >"$work/walls"
  : >"$work/rsss"
  : >"$work/cpus"
  for _ in $(seq "$runs"); do
    cp "$wad" "$work/in.wad"
    rm -f "$work/out.wad"
    command_of "$mode"
    result=$(measure "${cmd[@]}")
    read -r run_wall run_rss run_cpu <<<"$result"
    echo "$run_wall" >>"$work/walls"
    echo "$run_rss" >>"$work/rsss"
    echo "$run_cpu" >>"$work/cpus"
  done
  wall=$(median <"$work/walls")
  rss=$(printf '%.0f' "$(median <"$work/rsss")")
  cpu=$(median <"$work/cpus")
  verdict=ok
  awk -v w="$wall" -v t="$target_wall" 'BEGIN { exit !(w < t) }' || { verdict=MISSED; missed=1; }
  [ "$rss" -lt "$target_kb" ] || { verdict=MISSED; missed=1; }
  printf '%-9s median wall %6.3f s   median max RSS %8d kB   %s\n' "$mode" "$wall" "$rss" "$verdict"
  case "$writer_method" in
    perf)
      if sampled=$(writer_by_perf "$mode"); then
        read -r share samples seen complete names <<<"$sampled"
        awk -v s="$share" -v c="$cpu" -v w="$wall" -v n="$samples" -v t="$seen" -v k="$complete" -v names="$names" \
          -v m="$mode" 'BEGIN {
          printf "%-9s writer %.1f%% of the processor time, about %.3f s: %.1f%% of the median wall" \
                 " (perf, cpu-clock with call chains, one more run: %d samples, %d thread%s, %.0f%% of chains whole; %s)\n",
                 m, 100 * s, s * c, (w > 0 ? 100 * s * c / w : 0), n, t, (t == 1 ? "" : "s"), k, names }'
      else
        printf '%-9s writer not measured: perf found no samples\n' "$mode"
      fi
      ;;
    subtract)
      awk -v b="$built_seconds" -v w="$wall" -v m="$mode" 'BEGIN {
        printf "%-9s writer at most %.1f%% of the median wall (no perf: the run minus %.3f s of node building" \
               " as bench/nodes_bench times it; reading, BLOCKMAP and start-up are in the rest too)\n",
               m, (w > 0 ? 100 * (w - b) / w : 0), b }'
      ;;
    *)
      printf '%-9s writer not measured: neither perf nor %s is at hand\n' "$mode" "$build/bench/nodes_bench"
      ;;
  esac
done
exit "$missed"
