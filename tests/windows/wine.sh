#!/usr/bin/env bash
# Runs the Windows layers' tests under Wine, without a display.
#   wine.sh setup DIR TEST_EXE   make the prefix DIR/user, and DIR/other (another user) with a blob it protected
#   wine.sh run PREFIX EXE ARGS  run a test program in a prefix
#   wine.sh cleanup DIR          stop the prefixes' servers and remove DIR
#   wine.sh skip REASON          say why the tests cannot run here and end as skipped
set -euo pipefail
mode=$1
shift
export WINEDEBUG=-all
# No Mono or Gecko: the prefix is made without asking to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

winpath() { printf 'Z:%s' "${1//\//\\}"; }

case $mode in
skip)
  echo "skipped: $1"
  exit 77
  ;;
setup)
  dir=$1 exe=$2
  rm -rf "$dir"
  mkdir -p "$dir/user" "$dir/other"
  # One server for all the test groups, up until the clean-up, so the prefix's services start once,
  # here, with no test's output to hold open.
  WINEPREFIX=$dir/user "$TESS_WINESERVER" -p </dev/null >/dev/null 2>&1
  # Both prefixes are made at once; each takes a while the first time.
  WINEPREFIX=$dir/user "$TESS_WINE64" wineboot --init </dev/null >/dev/null 2>&1 &
  user=$!
  WINEPREFIX=$dir/other "$TESS_WINE64" "$exe" "--protect-to=$(winpath "$dir/other.blob")" </dev/null >/dev/null 2>&1 &
  other=$!
  rc=0
  wait $user || rc=$?
  wait $other || rc=$?
  WINEPREFIX=$dir/other "$TESS_WINESERVER" -k 2>/dev/null || true
  [ -s "$dir/other.blob" ] || { echo "the other prefix made no protected file"; exit 1; }
  exit $rc
  ;;
run)
  prefix=$1
  shift
  [ -n "${TESS_FOREIGN_BLOB_UNIX:-}" ] && export TESS_FOREIGN_BLOB="$(winpath "$TESS_FOREIGN_BLOB_UNIX")"
  # Wine starts helpers of its own for a test's children (a console host for "cmd /c ...") that outlive
  # the test and would hold the suite's output open until its time limit: the test writes to a file.
  out=$(mktemp)
  rc=0
  WINEPREFIX=$prefix "$TESS_WINE64" "$@" </dev/null >"$out" 2>&1 || rc=$?
  cat "$out"
  rm -f "$out"
  exit $rc
  ;;
cleanup)
  dir=$1
  for p in "$dir"/user "$dir"/other; do
    [ -d "$p" ] && WINEPREFIX=$p "$TESS_WINESERVER" -k 2>/dev/null || true
  done
  rm -rf "$dir"
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
