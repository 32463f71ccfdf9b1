#!/usr/bin/env bash
# Installs the Debian packages that a command of the Makefile needs, only those that are missing.
#   scripts/deps.sh --run    building and running the program (make run, make dev)
#   scripts/deps.sh          that and what the tests add (make test, make build, make windows, .ci/run)
#   scripts/deps.sh --bench  that and the tools only benchmarks use (make bench)
#   scripts/deps.sh --fuzz   building, and AFL++ (make fuzz)
# While another package manager holds apt's locks (on a fresh desktop the system's own updates do, in
# its first minutes), it says so and waits.
set -euo pipefail

build=(
  cmake ninja-build g++ pkg-config make
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libre2-dev libutf8proc-dev libzip-dev zlib1g-dev libpoppler-cpp-dev libsimdjson-dev
  # the time-zone data: the tzdata source fetched with apt and unpacked by scripts/tzdata.sh, compiled by zic
  dpkg-dev debian-archive-keyring libc-bin
)
run=(
  # the app window and the driven browser (a Chromium-family browser; see below)
  chromium
  # the Thai texts in the window: without a Thai font they show as boxes
  fonts-thai-tlwg
  # the certificate authorities of every HTTPS request (the web, mail, Google Drive, the clinic, updates)
  ca-certificates
)
tests=(
  libgtest-dev libgmock-dev
  # the suite's format check (one major version: another lays code out differently)
  clang-format-14
  # tests: real peers and the browser tests
  python3 nodejs npm curl openssl util-linux procps
  # shell tests: the Unicode data files the character properties are checked against
  unicode-data
  # web tests: a real proxy, and the ip tool that sets up their sealed network namespace
  tinyproxy iproute2
  # documents: real readers of what we write
  libreoffice-writer-nogui libreoffice-calc-nogui python3-docx python3-openpyxl poppler-utils
  # documents: reader fixtures
  qpdf
  # mail: a real IMAP server and SMTP peer; a drive without hard links (exFAT through FUSE)
  dovecot-imapd dovecot-core python3-aiosmtpd exfatprogs exfat-fuse mount
  # calendar: recurrence peers, fixtures
  libical-dev python3-dateutil python3-icalendar python3-recurring-ical-events
  # meetings: speech audio for the transcription fake
  espeak-ng sox
  # browser: a well-behaved WebSocket peer; fixture PDFs; a display for window tests
  python3-websockets python3-reportlab python3-pypdf xvfb
  # Windows layers: the cross compiler (posix threads, for std::mutex) and Wine to run their tests
  g++-mingw-w64-x86-64-posix wine64
  # Windows build (scripts/windows-deps.sh; dpkg-dev, the archive keyring and unicode-data are above):
  # unpacking and patching the libraries' Debian sources, OpenSSL's Configure, and RE2's Unicode tables,
  # which Debian's source leaves to be made from the system's Unicode data
  xz-utils bzip2 patch perl python3-six
  # Windows installer: makensis
  nsis
)
bench=(wrk nginx-light libbenchmark-dev hyperfine ripgrep strace)
fuzz=(afl++)

set_name=tests
case "${1:-}" in
  --run) pkgs=("${build[@]}" "${run[@]}") set_name=run ;;
  "" | --test) pkgs=("${build[@]}" "${run[@]}" "${tests[@]}") ;;
  --bench) pkgs=("${build[@]}" "${run[@]}" "${tests[@]}" "${bench[@]}") ;;
  --fuzz) pkgs=("${build[@]}" "${fuzz[@]}") set_name=fuzz ;;
  *)
    echo "usage: scripts/deps.sh [--run | --test | --bench | --fuzz]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$st" == "install ok installed" ]] || missing+=("$p")
done
# without() NAME...: drops those names from the missing ones.
without() {
  local kept=() p n keep
  for p in "${missing[@]}"; do
    keep=1
    for n in "$@"; do [[ "$p" != "$n" ]] || keep=0; done
    ((keep == 0)) || kept+=("$p")
  done
  missing=("${kept[@]}")
}
# node and npm may come from outside Debian's packages; accept them when they run.
if command -v node >/dev/null && command -v npm >/dev/null; then without nodejs npm; fi
# The program takes any Chromium-family browser it finds on PATH (shell/window_linux.cpp), Edge and Chrome
# before Chromium, so running needs no other; the tests drive Debian's /usr/bin/chromium itself.
if [[ $set_name == run ]]; then
  for b in microsoft-edge microsoft-edge-stable google-chrome google-chrome-stable chromium chromium-browser; do
    if command -v "$b" >/dev/null; then
      without chromium
      break
    fi
  done
fi
((${#missing[@]} == 0)) && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

# How long another package manager may hold the locks before this run gives up.
lock_wait=1800
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# say_waiting TEXT: once per run, that another package manager holds a lock (TEXT is apt's sentence).
say_waiting() {
  [[ ! -e "$tmp/said" ]] || return 0
  : >"$tmp/said"
  echo "deps: waiting for another package manager to finish, up to $((lock_wait / 60)) minutes (${1%...})" >&2
}
# apt_get ARGS...: apt-get as root, waiting while another package manager holds a lock. apt's own time-out
# (DPkg::Lock::Timeout) covers dpkg's locks, and apt says "Waiting for cache lock" meanwhile; apt 2.6 has
# none for the lists (update) or the downloads, so a run that finds one of those held is started again.
# Its messages are untranslated so that they can be read here; the rest of its output is left out.
apt_get() {
  local deadline=$((SECONDS + lock_wait)) rc line held
  while :; do
    rc=0
    $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 apt-get -q -o DPkg::Lock::Timeout="$lock_wait" "$@" \
      2>"$tmp/err" | while IFS= read -r line; do
      [[ "$line" != "Waiting for cache lock: "* ]] || say_waiting "${line#Waiting for cache lock: }"
    done || rc=$?
    ((rc != 0)) || { cat "$tmp/err" >&2; return 0; }
    held=$(sed -n 's/^E: \(Could not get lock .*\)$/\1/p' "$tmp/err" | head -n 1)
    if [[ -z "$held" ]] || ((SECONDS >= deadline)); then
      cat "$tmp/err" >&2
      return "$rc"
    fi
    say_waiting "$held"
    sleep 2
  done
}

apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
