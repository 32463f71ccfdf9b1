#!/usr/bin/env bash
# scripts/tzdata.sh against stand-ins of apt-get and apt-cache first on PATH, over an archive made here:
# which version it hands to the build and what it says about the versions it passes over (a mirror may
# list a version before it holds the files). dpkg and dpkg-source are the real ones.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=$here/../../scripts/tzdata.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"

# $ARCHIVE/listed: the versions the archive lists, a line each; $ARCHIVE/pool/VERSION: the files of those
# the mirror holds; $ARCHIVE/broken/VERSION: one whose download fails without a 404; $ARCHIVE/offline: no
# archive at all.
export ARCHIVE=$work/archive
cat >"$bin/apt-get" <<EOF
#!$BASH
for a; do last=\$a; done
case " \$* " in
  *" update "*) [[ ! -e \$ARCHIVE/offline ]] || { echo "E: Could not resolve 'deb.debian.org'" >&2; exit 100; } ;;
  *" source "*)
    v=\${last#tzdata=}
    if [[ -d \$ARCHIVE/pool/\$v ]]; then cp "\$ARCHIVE/pool/\$v"/* .; exit 0; fi
    if [[ -e \$ARCHIVE/broken/\$v ]]; then
      echo "E: Failed to fetch http://deb.debian.org/debian/pool/main/t/tzdata/tzdata_\$v.dsc  Connection failed [IP: 192.0.2.1 80]"
      exit 100
    fi
    echo "Err:1 http://deb.debian.org/debian-security bookworm-security/main tzdata \$v (dsc)"
    echo "  404  Not Found [IP: 192.0.2.1 80]"
    echo "E: Failed to fetch http://deb.debian.org/debian-security/pool/updates/main/t/tzdata/tzdata_\$v.dsc  404  Not Found [IP: 192.0.2.1 80]"
    echo "E: Failed to fetch some archives."
    exit 100
    ;;
esac
EOF
cat >"$bin/apt-cache" <<EOF
#!$BASH
while IFS= read -r v; do printf 'Package: tzdata\nVersion: %s\n\n' "\$v"; done <"\$ARCHIVE/listed"
EOF
chmod +x "$bin/apt-get" "$bin/apt-cache"
export PATH=$bin:$PATH

# A source package of VERSION (upstream UPSTREAM) in the pool, made as Debian's are.
pool() {
  local v=$1 up=$2 d=$work/make/tzdata-$2
  rm -rf "$work/make" && mkdir -p "$d/debian/source" "$ARCHIVE/pool/$v"
  echo "$up" >"$d/version"
  printf '3.0 (quilt)\n' >"$d/debian/source/format"
  printf 'Source: tzdata\nMaintainer: T <t@example.org>\n\nPackage: tzdata\nArchitecture: all\nDescription: t\n t\n' \
    >"$d/debian/control"
  printf 'tzdata (%s) bookworm; urgency=medium\n\n  * t\n\n -- T <t@example.org>  Thu, 01 Jan 2026 00:00:00 +0000\n' "$v" \
    >"$d/debian/changelog"
  tar -C "$work/make" --exclude=debian -cJf "$work/make/tzdata_$up.orig.tar.xz" "tzdata-$up"
  (cd "$work/make" && dpkg-source -b "tzdata-$up" >/dev/null 2>&1)
  cp "$work/make"/tzdata_* "$ARCHIVE/pool/$v/"
}
# cached VERSION: a version already in the cache.
cached() { mkdir -p "$TESS_TZDATA_CACHE/$1" && echo "${1%%-*}" >"$TESS_TZDATA_CACHE/$1/version"; }

fails=0
# run_case NAME RC LAST-LINE STDERR: a fresh cache and archive are set up by the caller's block; runs the
# script and compares its status, its last line and its whole standard error ({cache} and {log} stand for
# the cache's folder and log).
run_case() {
  local name=$1 want_rc=$2 want_last=$3 want_err=$4 rc=0 out err
  out=$(bash "$script" 2>"$work/err") || rc=$?
  err=$(<"$work/err")
  want_last=${want_last//\{cache\}/$TESS_TZDATA_CACHE}
  want_err=${want_err//\{cache\}/$TESS_TZDATA_CACHE}
  want_err=${want_err//\{log\}/$TESS_TZDATA_CACHE/tzdata.log}
  if [[ $rc != "$want_rc" || "$(tail -n 1 <<<"$out")" != "$want_last" || "$err" != "$want_err" ]]; then
    printf 'FAIL: %s\n--- expected (%s) %s\n%s\n--- got (%s) %s\n%s\n' "$name" "$want_rc" "$want_last" "$want_err" \
      "$rc" "$(tail -n 1 <<<"$out")" "$err" >&2
    fails=$((fails + 1))
  fi
}
fresh() {
  rm -rf "$ARCHIVE" "$work/cache"
  mkdir -p "$ARCHIVE/pool" "$ARCHIVE/broken"
  export TESS_TZDATA_CACHE=$work/cache
  printf '%s\n' "$@" >"$ARCHIVE/listed"
}

fresh 2026f-0+deb12u1 2026b-0+deb12u1 2025b-0+deb12u1
cached 2026b-0+deb12u1
run_case "the newest listed without its files, an older one cached" 0 "{cache}/2026b-0+deb12u1" \
  "tzdata: the archive lists 2026f-0+deb12u1, but its files are not there yet; using the cached 2026b-0+deb12u1"

fresh 2026f-0+deb12u1 2026b-0+deb12u1
pool 2026b-0+deb12u1 2026b
run_case "the newest listed without its files, an older one fetched" 0 "{cache}/2026b-0+deb12u1" \
  "tzdata: the archive lists 2026f-0+deb12u1, but its files are not there yet; using 2026b-0+deb12u1 (2026b), fetched into {cache}/2026b-0+deb12u1"

fresh 2026f-0+deb12u1 2026e-0+deb12u1 2025b-0+deb12u1
touch "$ARCHIVE/broken/2026e-0+deb12u1"
cached 2025b-0+deb12u1
run_case "one without its files, one that fails otherwise" 0 "{cache}/2025b-0+deb12u1" \
  "tzdata: the archive lists 2026f-0+deb12u1, but its files are not there yet; 2026e-0+deb12u1 cannot be downloaded (see {log}); using the cached 2025b-0+deb12u1"

fresh 2026f-0+deb12u1 2026e-0+deb12u1
run_case "none has its files, nothing cached" 1 "" \
  "tzdata: the archive lists 2026f-0+deb12u1 and 2026e-0+deb12u1, but their files are not there yet, and no version is cached (see {log})"

# Nothing passed over: the newest is used, and only a fetch is said.
fresh 2026f-0+deb12u1 2026b-0+deb12u1
cached 2026f-0+deb12u1
run_case "the newest cached" 0 "{cache}/2026f-0+deb12u1" ""
fresh 2026f-0+deb12u1
pool 2026f-0+deb12u1 2026f
run_case "the newest fetched" 0 "{cache}/2026f-0+deb12u1" \
  "tzdata: tzdata 2026f-0+deb12u1 (2026f) is in {cache}/2026f-0+deb12u1"

fresh 2026f-0+deb12u1
touch "$ARCHIVE/offline"
cached 2026b-0+deb12u1
run_case "no archive" 0 "{cache}/2026b-0+deb12u1" \
  "tzdata: the Debian archive cannot be reached; using the cached 2026b-0+deb12u1"

((fails == 0)) || exit 1
echo "tzdata.sh: all cases passed"
