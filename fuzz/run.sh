#!/usr/bin/env bash
# Mutation runs: each harness for SECONDS seconds of processor time or 5
# million executions, whichever comes first, one after the other, in one
# process each (several can run side by side: FUZZ_RUNS_IN_PARALLEL=1 skips
# the build, which must then be current). Inputs that add coverage are merged into
# fuzz/corpus/<harness>/; crashes, leaks and timeouts land in
# build-fuzz/findings/<harness>/ (move a fixed one into
# fuzz/regressions/<harness>/). Prints executions, speed, coverage and when
# new coverage last appeared for every harness.
#   fuzz/run.sh SECONDS [HARNESS...]
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS [HARNESS...]}
shift
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-fuzz

if [ -z "${FUZZ_RUNS_IN_PARALLEL:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DHUEVAT_FUZZ=ON -DHUEVAT_TESTS=OFF -DHUEVAT_WITH_SDL2=OFF \
    >/dev/null
  cmake --build "$build" -j"$(nproc)" --target fuzz_harnesses >/dev/null
fi

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then  # every harness that was built
  mapfile -t harnesses < <(find "$build/fuzz" -maxdepth 1 -type f -executable -name 'fuzz_*' -printf '%f\n' |
                           sed 's/^fuzz_//' | sort)
fi

# Longest input per harness: room for a header, a palette and a few hundred
# pixels' worth of data; longer inputs only slow the search down.
max_len() {
  case $1 in
    histogram) echo 8192 ;;  # 64 plane lengths of 33 bytes and more, and the tables
    *) echo 4096 ;;
  esac
}

summary=()
for h in "${harnesses[@]}"; do
  exe=$build/fuzz/fuzz_$h
  corpus=$root/fuzz/corpus/$h
  findings=$build/findings/$h
  fresh=$build/findings/$h.new
  log=$build/findings/$h.log
  rm -rf "$fresh"
  mkdir -p "$findings" "$corpus" "$fresh"
  # Processor time, not wall time, so a busy machine still gets the whole
  # run; the wall limit only catches a fuzzer that stops getting any.
  args=(-runs=5000000 -max_total_time="$((seconds * 20))" -max_len="$(max_len "$h")" -timeout=10 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$findings/")
  [ -f "$root/fuzz/$h.dict" ] && args+=(-dict="$root/fuzz/$h.dict")
  inputs=("$fresh" "$corpus")
  [ -d "$root/fuzz/regressions/$h" ] && inputs+=("$root/fuzz/regressions/$h")
  echo "== $h: $seconds s"
  status=0
  # Each output line carries the seconds since the start, for the summary.
  # The processor-time limit ends the fuzzer by SIGXCPU, without its final
  # figures: the summary then takes the last status line's.
  cpu=$( { TIMEFORMAT=%U+%S; time ( ulimit -t "$((seconds + 10))"; ulimit -S -t "$seconds"; exec "$exe" "${args[@]}" "${inputs[@]}" ) 2>&1 |
           awk -v start="$(date +%s)" '{ print systime() - start, $0; fflush() }' >"$log"; } 2>&1 ) || status=$?
  cpu=$(echo "$cpu" | tail -1 | bc)
  # Only what adds coverage goes into the stored corpus.
  "$exe" -merge=1 -max_len="$(max_len "$h")" "$corpus" "$fresh" >/dev/null 2>&1 || true
  rm -rf "$fresh"
  line=$(awk '
    $3 == "NEW" { newSec = $1; newExec = substr($2, 2) }
    /cov: / {
      for (i = 1; i <= NF; ++i) { if ($i == "cov:") c = $(i + 1); if ($i == "ft:") ft = $(i + 1) }
      if (c + 0 > cov + 0) { cov = c; edgeSec = $1 }
    }
    $2 ~ /^#[0-9]+$/ { execs = substr($2, 2) }
    /stat::number_of_executed_units/ { execs = $3 }
    END { printf "executions %s in %.0f s of processor time, %.0f exec/s, coverage %s edges / %s features, last new edge at %s s, last new input at %s s (execution %s)",
          execs, cpu, execs / (cpu > 0 ? cpu : 1), cov, ft, edgeSec, newSec, newExec }' cpu="$cpu" "$log")
  found=$(find "$findings" -maxdepth 1 -type f | wc -l)
  summary+=("$h: $line, findings $found")
  echo "${summary[-1]}"
  # 152: SIGXCPU, the processor-time limit reached (137 past its grace).
  [ "$status" -eq 0 ] || [ "$status" -eq 152 ] || [ "$status" -eq 137 ] || echo "   fuzzer stopped with status $status: see $log"
done
echo
printf '%s\n' "${summary[@]}"
