#!/usr/bin/env bash
# The installer under Wine, with stand-in programs (standin.c) in place of the real ones:
#   installer_test.sh PREFIX FIRST_FOLDER SECOND_FOLDER
# Each folder holds the two stand-ins (tagged "first" and "second") and the installer made from them
# (version 1.0.0 and 1.0.1). In the one prefix, in order: a silent install; the second installer run as
# the updater runs it ("/S /RELAUNCH=1") while the installed program is still running; the silent
# uninstall that the uninstall entry names. Every check is reported; the run fails if any failed.
set -uo pipefail
prefix=$1 first=$2 second=$3
export WINEPREFIX=$prefix WINEDEBUG=-all
# No menu entries on the desktop of the account running the tests.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine=${TESS_WINE64:?}

work=$(mktemp -d)
trap 'touch "$work/release"; rm -rf "$work"' EXIT
winpath() { printf 'Z:%s' "${1//\//\\}"; }
export TESS_STANDIN_LOG=$(winpath "$work/starts.log")
touch "$work/starts.log"

failed=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failed=1
  fi
}
same() { [[ "$1" == "$2" ]] || { echo "  got '$1', want '$2'"; return 1; }; }
# eventually COMMAND...: polls for up to two minutes (a loaded machine is slow, never wrong).
eventually() {
  local i
  for ((i = 0; i < 1200; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
run() {
  "$wine" "$@" </dev/null 2>/dev/null | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

# The per-user folders as Wine names them, and their Unix paths.
IFS='|' read -r localapp appdata < <(run cmd /c 'echo %LOCALAPPDATA%^|%APPDATA%')
instdir="$localapp\\Programs\\Tessarine AI"
unix() { run winepath -u "$1"; }
inst_u=$(unix "$instdir")
data_u=$(unix "$appdata\\Tessarine AI")
link_u=$(unix "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Tessarine AI.lnk")
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TessarineAI'
apppaths_key='HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\tessarine.exe'

# regvalue KEY NAME: sets value to the value's data ("(Default)" names the default value); fails when
# there is none. A key's listing is kept until the next install step (forget), as each query starts Wine.
declare -A listed
forget() { listed=(); }
regvalue() {
  if [[ ! -v "listed[$1]" ]]; then
    local out
    out=$(run reg query "$1") || return 1
    listed[$1]=$out
  fi
  value=$(sed -n "s/^    $2    REG_[A-Z_]*    //p" <<<"${listed[$1]}")
  [[ -n $value ]]
}
regis() {  # regis KEY NAME WANT
  # A value missing from a listing is asked for again (up to a minute): one loaded run once listed the
  # key without a value that was there at the next look.
  local tries=0
  until regvalue "$1" "$2"; do
    tries=$((tries + 1))
    ((tries < 60)) || { echo "  $1 has no value $2"; return 1; }
    unset "listed[$1]"
    sleep 1
  done
  same "$value" "$3"
}
files_are() {  # the installed files are those of FOLDER
  local f rc=0
  for f in tessarine.exe tessarine-pdftext.exe; do
    cmp -s "$1/$f" "$inst_u/$f" || { echo "  $f is not the one from $1"; rc=1; }
  done
  [[ -f $inst_u/uninstall.exe ]] || { echo "  no uninstall.exe"; rc=1; }
  return $rc
}
link_names_program() { strings -el "$link_u" 2>/dev/null | grep -qF "$instdir\\tessarine.exe"; }
starts() { cat "$work/starts.log"; }
started() { grep -qxF "$1" "$work/starts.log"; }
tab=$'\t'

# The entries one install writes, for the version VERSION.
entries_are() {
  local rc=0 key name want
  while IFS='|' read -r key name want; do
    regis "$key" "$name" "$want" || { echo "  ($key $name)"; rc=1; }
  done <<EOF
$apppaths_key|(Default)|$instdir\\tessarine.exe
$apppaths_key|Path|$instdir
$uninst_key|DisplayName|Tessarine AI
$uninst_key|DisplayVersion|$1
$uninst_key|InstallLocation|$instdir
$uninst_key|UninstallString|"$instdir\\uninstall.exe"
$uninst_key|QuietUninstallString|"$instdir\\uninstall.exe" /S
EOF
  return $rc
}

echo "== a silent install"
run "$first/TessarineAI-Setup-1.0.0.exe" /S
rc=$?
forget
check "the installer ends with 0" same $rc 0
check "both programs and the uninstaller are in $instdir" files_are "$first"
check "the App Paths and uninstall entries" entries_are 1.0.0
check "the Start-menu shortcut starts the installed program" link_names_program
check "without /RELAUNCH=1 nothing was started" same "$(starts)" ""

echo "== the update: /S /RELAUNCH=1 while the installed program runs"
# The running program holds its file until it is asked to quit, as the real one does after starting
# the installer; a file that is still in use cannot be replaced.
TESS_STANDIN_RELEASE=$(winpath "$work/release") TESS_STANDIN_HOLD=1 "$wine" "$instdir\\tessarine.exe" \
  </dev/null >/dev/null 2>&1 &
holder=$!
check "the installed program runs" eventually started "first${tab}tessarine.exe"
TESS_STANDIN_RELEASE=$(winpath "$work/release") run "$second/TessarineAI-Setup-1.0.1.exe" /S /RELAUNCH=1
rc=$?
forget
check "the installer ends with 0" same $rc 0
check "the running program was asked to quit" started "first${tab}tessarine.exe${tab}--quit"
check "the new programs replaced the old ones" files_are "$second"
check "the entries name the new version" entries_are 1.0.1
check "the new program was started, with no arguments" eventually started "second${tab}tessarine.exe"
touch "$work/release"
wait $holder

echo "== the silent uninstall that the uninstall entry names"
mkdir -p "$data_u"
echo '{"language":"th"}' >"$data_u/settings.json"
regvalue "$uninst_key" QuietUninstallString
uninstaller=${value%\" /S}
uninstaller=${uninstaller#\"}
# The uninstaller runs a copy of itself from the temporary folder and ends at once; its copy does the work.
run "$uninstaller" /S
gone() { [[ ! -e $inst_u ]]; }
check "the program's folder is removed" eventually gone
check "the uninstall entry is removed" eventually bash -c '! "$0" reg query "$1" >/dev/null 2>&1' "$wine" "$uninst_key"
check "the App Paths entry is removed" bash -c '! "$0" reg query "$1" >/dev/null 2>&1' "$wine" "$apppaths_key"
check "the Start-menu shortcut is removed" bash -c '[[ ! -e $0 ]]' "$link_u"
check "the data folder is kept" same "$(cat "$data_u/settings.json" 2>/dev/null)" '{"language":"th"}'
rm -rf "$data_u"

if ((failed)); then
  echo "starts of the stand-ins:"
  starts | sed 's/^/  /'
fi
exit $failed
