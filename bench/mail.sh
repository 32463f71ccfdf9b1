#!/usr/bin/env bash
# MIME decoding of one corpus (the fixtures, the big inbox, 1 MiB QP and base64, a 2 MiB HTML mail):
# split, envelope, walk and text by our code beside Python's email package. Prints figures; the
# target is fifteen times Python's MB/s, and a missed target never fails the run.
#   bash bench/mail.sh [BUILD_DIR]      (default build-bench, configured with -DTESSARINE_BENCH=ON)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-build-bench}" && pwd)
runs=${TESS_BENCH_RUNS:-5}
work=$(mktemp -d /tmp/tess-mailbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/mail_corpus.py" "$work/corpus"
# Both on one CPU, this script's own: this machine's CPUs have differed in speed by half, and the
# ratio then said which CPU each side landed on. Both are single-threaded.
cpu=$(awk '{ print $39 }' /proc/self/stat)
pin=()
taskset -c "$cpu" true 2>/dev/null && pin=(taskset -c "$cpu")
ours=$("${pin[@]}" "$build/bench/mail_bench" "$runs" "$work/corpus")
py=$("${pin[@]}" /usr/bin/python3 "$here/mail_email.py" "$runs" "$work/corpus")
echo "$ours"
echo "$py"
((${#pin[@]})) && echo "both on one CPU (CPU $cpu): this machine's CPUs differ in speed"
o=$(awk '/^mime_mbps/ {print $2}' <<<"$ours")
p=$(awk '/^python_email_mbps/ {print $2}' <<<"$py")
awk -v o="$o" -v p="$p" 'BEGIN { r = o / p; printf "ratio %.1fx (target >= 15x: %s)\n", r, (r >= 15 ? "met" : "missed") }'
