#!/usr/bin/env bash
# Runs every fuzz target (or those named) under afl-fuzz for FUZZ_SECONDS each (default 60), from the
# seeds in fuzz/corpus/<target>; crashing inputs are kept in BUILD/crashes/<target>/.
#   fuzz/run.sh BUILD [SECONDS] [target ...]
# Exits 1 when any target crashed; an input replays with BUILD/fuzz/fuzz_<target> FILE.
set -euo pipefail

build=$(realpath "${1:?usage: fuzz/run.sh BUILD [SECONDS] [target ...]}")
seconds=${2:-}
seconds=${seconds:-${FUZZ_SECONDS:-60}}
shift $(( $# >= 2 ? 2 : $# ))
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
((${#targets[@]})) || read -r -a targets <"$build/fuzz/targets.txt"

# No CPU governor or core-dump handler to set on this machine; the map is the default 64 KiB.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_QUIET=1
export AFL_NO_AFFINITY=1
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:symbolize=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

crashed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [[ -x "$bin" ]] || { echo "no fuzz target $t" >&2; exit 2; }
  out="$build/fuzz-out/$t"
  work="$build/fuzz-tmp/$t"
  rm -rf "$out" "$work"
  mkdir -p "$out" "$work" "$build/crashes/$t"
  TMPDIR="$work" afl-fuzz -V "$seconds" -t 5000 -i "$here/corpus/$t" -o "$out" -- "$bin" >"$out/afl.log" 2>&1 || {
    echo "$t: afl-fuzz failed, see $out/afl.log" >&2
    tail -5 "$out/afl.log" >&2
    crashed=1
    continue
  }
  rm -rf "$work"
  n=0
  for f in "$out"/default/crashes/id:*; do
    [[ -e "$f" ]] || continue
    cp "$f" "$build/crashes/$t/$(basename "$f" | tr ':,' '__')"
    n=$((n + 1))
  done
  execs=$(awk -F': *' '$1 ~ /execs_done/ {print $2}' "$out/default/fuzzer_stats" 2>/dev/null || echo "?")
  paths=$(awk -F': *' '$1 ~ /corpus_count/ {print $2}' "$out/default/fuzzer_stats" 2>/dev/null || echo "?")
  echo "$t: ${execs} runs, ${paths} inputs in the queue, $n crashes"
  ((n == 0)) || crashed=1
done
((crashed == 0)) || echo "crashes kept under $build/crashes/" >&2
exit "$crashed"
