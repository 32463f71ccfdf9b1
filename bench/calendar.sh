#!/usr/bin/env bash
# The calendar's figures beside python icalendar + recurring-ical-events on the same 5,000-event file.
#   bash bench/calendar.sh [BUILD_DIR]     (default build-bench)
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-build-bench}" 2>/dev/null && pwd) || { echo "bench: no build folder ${1:-build-bench}" >&2; exit 1; }
work=$(mktemp -d /tmp/tess-calbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/calendar_gen.py" 5000 > "$work/bench5000.ics"
echo "== ours"
unshare -n sh -c 'ip link set lo up 2>/dev/null; exec "$0" "$1"' "$build/bench/calendar_bench" "$work/bench5000.ics" 2>/dev/null ||
  "$build/bench/calendar_bench" "$work/bench5000.ics"
echo "== python icalendar + recurring-ical-events (same file and windows)"
/usr/bin/python3 "$here/calendar_peer.py" "$work/bench5000.ics"
