#!/usr/bin/env bash
# Drives the Windows program (a development build) under Wine over loopback, as the Linux black-box
# tests drive the Linux one: one instance of its own per case, its data in a folder of the case's.
#   app.sh version PREFIX EXE WANT   "tessarine.exe --version" prints WANT first
#   app.sh start PREFIX EXE WORK     starts it, reads the launch address it writes, fetches the front
#                                    page through it, and ends it with a second start's "--quit"
# More cases start the program with start_app and talk to it the same way (fakes bind 127.0.0.1,
# which the program under Wine reaches as on Linux).
set -euo pipefail
mode=$1 prefix=$2 exe=$3
shift 3
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$prefix
unset DISPLAY WAYLAND_DISPLAY
wine=${TESS_WINE64:?}

winpath() { printf 'Z:%s' "${1//\//\\}"; }
fail() {
  echo "FAIL: $*"
  exit 1
}
# Waits up to a minute for a condition (a command); the bound only ends a case that would hang.
until_true() {
  local i
  for ((i = 0; i < 600; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# start_app WORK: a fresh instance with its own folders, the URL file in place of a window and no
# update check; its Wine process id in app_pid.
start_app() {
  local work=$1
  rm -rf "$work"
  mkdir -p "$work/data" "$work/docs"
  printf '{"auto_update": false}\n' >"$work/data/settings.json"
  TESSARINE_DATA_DIR=$(winpath "$work/data") TESSARINE_DOCS_DIR=$(winpath "$work/docs") \
    TESSARINE_URL_FILE=$(winpath "$work/url") "$wine" "$exe" </dev/null >"$work/stdout" 2>&1 &
  app_pid=$!
}

case $mode in
version)
  want=$1
  out=$("$wine" "$exe" --version </dev/null 2>/dev/null) || fail "--version ended with $?"
  [[ ${out%%$'\n'*} == "$want" ]] || fail "--version printed [$out], not [$want] first"
  grep -q '^tzdata ' <<<"$out" || fail "--version of a development build names no tzdata: [$out]"
  echo "ok: $out"
  ;;
start)
  work=$1
  start_app "$work"
  trap 'kill "$app_pid" 2>/dev/null || true' EXIT
  until_true test -s "$work/url" || fail "no launch address within a minute; the program said: $(cat "$work/stdout")"
  [[ -s $work/data/instance.json ]] || fail "no instance.json beside the launch address"
  launch=$(cat "$work/url")
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$work/data/instance.json")
  [[ $launch == "http://127.0.0.1:$port/launch?k="* ]] || fail "launch address [$launch] is not on the instance's port $port"
  code=$(curl -sS --max-time 30 -L -c "$work/jar" -b "$work/jar" -o "$work/page" -w '%{http_code}' "$launch")
  [[ $code == 200 ]] || fail "the launch address answered $code"
  grep -qi '<html' "$work/page" || fail "the front page is not HTML: $(head -c 200 "$work/page")"
  code=$(curl -sS --max-time 30 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")
  [[ $code == 403 ]] || fail "the front door let a request without the cookie through ($code)"
  TESSARINE_DATA_DIR=$(winpath "$work/data") "$wine" "$exe" --quit </dev/null >/dev/null 2>&1 || fail "--quit ended with $?"
  gone() { ! kill -0 "$app_pid" 2>/dev/null; }
  until_true gone || fail "the program still runs a minute after --quit"
  [[ ! -e $work/data/instance.json ]] || fail "instance.json is left behind"
  echo "ok: served $launch, ended by --quit"
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
