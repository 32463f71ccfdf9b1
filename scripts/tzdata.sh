#!/usr/bin/env bash
# Fetches Debian's tzdata source package, the time-zone data the program carries inside itself, into a
# cache outside the clone and prints the unpacked source folder as its last line (the Makefile passes it
# to CMake as TESSARINE_TZDATA_DIR). apt reads a private configuration of ours, never the system's
# sources list. A version already in the cache is not fetched again; without the network the newest
# cached version is used. A listed version whose files the mirror does not hold yet is passed over, and
# the build says so in one line with the version it uses.
#   TESS_TZDATA_CACHE   the cache folder (default ${XDG_CACHE_HOME:-$HOME/.cache}/tessarine-tzdata)
set -euo pipefail

cache=${TESS_TZDATA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessarine-tzdata}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
log=$cache/tzdata.log
# Builds of several clones share the cache: one fetch at a time.
exec 9>"$cache/.lock"
flock 9

say() { echo "tzdata: $*" >&2; echo "$(date -u +%FT%TZ) $*" >>"$log"; }
# Every build appends a little; keep the log's recent end.
if [[ -f "$log" ]] && (($(stat -c %s "$log") > 1048576)); then
  tail -n 5000 "$log" >"$log.tmp" && mv "$log.tmp" "$log"
fi

# The newest complete version in the cache ("" when none); a folder is complete once renamed into place.
newest_cached() {
  local best="" d v
  for d in "$cache"/*/; do
    d=${d%/}
    v=${d##*/}
    [[ -f "$d/version" && "$v" != apt && "$v" != .* ]] || continue
    if [[ -z "$best" ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  echo "$best"
}

# Falls back to the cache when the archive cannot be reached; fails when the cache is empty too.
offline() {
  local v
  v=$(newest_cached)
  if [[ -z "$v" ]]; then
    say "$1, and no version is cached (see $log)"
    exit 1
  fi
  say "$1; using the cached $v"
  echo "$cache/$v"
  exit 0
}

# shellcheck source=scripts/debsrc.sh
source "$(dirname "${BASH_SOURCE[0]}")/debsrc.sh"
debsrc_setup "$cache/apt"
opts=("${debsrc_opts[@]}")
apt=(apt-get -q -o APT::Update::Error-Mode=any "${opts[@]}")
apt_cache=(apt-cache "${opts[@]}")

echo "== $(date -u +%FT%TZ) update" >>"$log"
"${apt[@]}" update >>"$log" 2>&1 || offline "the Debian archive cannot be reached"

# Every version the archive lists, newest first: a mirror may list a version before it holds its files.
mapfile -t listed < <("${apt_cache[@]}" showsrc --only-source tzdata 2>>"$log" | sed -n 's/^Version: //p')
mapfile -t versions < <(debsrc_newest_first "${listed[@]}")
((${#versions[@]} > 0)) || offline "the archive lists no tzdata source"

work=$(mktemp -d "$cache/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The listed versions passed over, said in front of the version used: those whose files the mirror does
# not hold yet, and those that failed otherwise.
absent=() failed=()
passed() {
  local s="" a f
  a=$(printf ' and %s' "${absent[@]}")
  f=$(printf ' and %s' "${failed[@]}")
  if ((${#absent[@]} == 1)); then
    s="the archive lists ${a# and }, but its files are not there yet"
  elif ((${#absent[@]} > 1)); then
    s="the archive lists ${a# and }, but their files are not there yet"
  fi
  ((${#failed[@]} == 0)) || s+="${s:+; }${f# and } cannot be downloaded (see $log)"
  echo "$s"
}
for version in "${versions[@]}"; do
  if [[ -f "$cache/$version/version" ]]; then
    [[ -z "$(passed)" ]] || say "$(passed); using the cached $version"
    echo "$cache/$version"
    exit 0
  fi
  echo "== $(date -u +%FT%TZ) source $version" >>"$log"
  rm -rf "${work:?}"/*
  rc=0
  (cd "$work" && "${apt[@]}" source --download-only "tzdata=$version" >"$work/.out" 2>&1) || rc=$?
  cat "$work/.out" >>"$log"
  if ((rc != 0)); then
    # apt names a file the mirror does not hold by its HTTP status.
    if grep -q '^E: Failed to fetch .* 404 ' "$work/.out"; then absent+=("$version"); else failed+=("$version"); fi
    continue
  fi
  dsc=$(cd "$work" && ls tzdata_*.dsc)
  dpkg-source -x "$work/$dsc" "$work/src" >>"$log" 2>&1 || { say "dpkg-source cannot unpack $dsc (see $log)"; exit 1; }
  [[ -f "$work/src/version" ]] || { say "tzdata $version has no version file (see $log)"; exit 1; }
  mv -T "$work/src" "$cache/$version"
  if [[ -z "$(passed)" ]]; then
    say "tzdata $version ($(cat "$cache/$version/version")) is in $cache/$version"
  else
    say "$(passed); using $version ($(cat "$cache/$version/version")), fetched into $cache/$version"
  fi
  echo "$cache/$version"
  exit 0
done
offline "$(passed)"
