#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
#   scripts/deps.sh          build and test packages
#   scripts/deps.sh --bench  also the tools only benchmarks use
#   scripts/deps.sh --fuzz   also AFL++ for make fuzz
set -euo pipefail

pkgs=(
  # build
  cmake ninja-build g++ pkg-config make
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libre2-dev libutf8proc-dev libzip-dev zlib1g-dev libpoppler-cpp-dev libsimdjson-dev
  libgtest-dev libgmock-dev
  # the suite's format check (one major version: another lays code out differently)
  clang-format-14
  # tests: real peers and the browser tests
  python3 chromium nodejs npm fonts-thai-tlwg curl ca-certificates openssl util-linux procps
  # shell tests: the Unicode data files the character properties are checked against
  unicode-data
  # web tests: a real proxy, and the ip tool that sets up their sealed network namespace
  tinyproxy iproute2
  # documents: real readers of what we write
  libreoffice-writer-nogui libreoffice-calc-nogui python3-docx python3-openpyxl poppler-utils
  # documents: reader fixtures
  qpdf
  # mail: a real IMAP server and SMTP peer
  dovecot-imapd dovecot-core python3-aiosmtpd
  # calendar: the tzdata source fetched and unpacked by scripts/tzdata.sh and compiled by zic; recurrence
  # peers, fixtures
  dpkg-dev debian-archive-keyring libc-bin libical-dev python3-dateutil python3-icalendar python3-recurring-ical-events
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
if [[ "${1:-}" == "--bench" ]]; then
  pkgs+=(wrk nginx-light libbenchmark-dev hyperfine ripgrep strace)
  # Courier-IMAP and Cyrus IMAP for the mail bench conflict with Dovecot: unpacked into a cache, not installed.
  bash "$(dirname "$0")/imap-servers.sh" >/dev/null
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  pkgs+=(afl++)
fi

missing=()
for p in "${pkgs[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$st" == "install ok installed" ]] || missing+=("$p")
done
# node and npm may come from outside Debian's packages; accept them when they run.
if command -v node >/dev/null && command -v npm >/dev/null; then
  kept=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || kept+=("$p"); done
  missing=("${kept[@]}")
fi
((${#missing[@]} == 0)) && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
