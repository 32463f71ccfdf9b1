#!/usr/bin/env bash
# scripts/deps.sh against stand-ins of dpkg-query, apt-get and sudo that record what they are asked:
# the packages each set asks for, only the missing ones, and a lock held by another package manager
# waited for and said so. PATH holds the stand-ins and the few tools the script runs, nothing else, so
# the machine's own packages, browsers and node count for nothing and no real apt-get can be reached.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=$here/../../scripts/deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"
for t in env id mktemp rm cat sed head sleep; do ln -s "$(command -v "$t")" "$bin/$t"; done

# The stand-ins read and write $STATE: "installed" (a package a line), "apt.log" (each apt-get call: the
# subcommand, then its packages), and how long a lock stays held: "update-held" (refused runs to come) and
# "install-held" (held until apt's own time-out has waited).
cat >"$bin/dpkg-query" <<EOF
#!$BASH
pkg=\${!#}
while IFS= read -r p; do [[ \$p != "\$pkg" ]] || { printf 'install ok installed'; exit 0; }; done <"\$STATE/installed"
echo "dpkg-query: no packages found matching \$pkg" >&2
exit 1
EOF
cat >"$bin/apt-get" <<EOF
#!$BASH
args=() timeout=""
while ((\$# > 0)); do
  case \$1 in
    -o) [[ \$2 != DPkg::Lock::Timeout=* ]] || timeout=\${2#*=}; shift 2 ;;
    -*) shift ;;
    *) args+=("\$1"); shift ;;
  esac
done
echo "\${args[*]}" >>"\$STATE/apt.log"
case \${args[0]} in
  update)
    if [[ -f \$STATE/update-fails ]]; then
      echo "E: The repository 'http://deb.debian.org/debian bookworm Release' does not have a Release file." >&2
      exit 100
    fi
    n=\$(cat "\$STATE/update-held" 2>/dev/null || echo 0)
    if ((n > 0)); then
      echo \$((n - 1)) >"\$STATE/update-held"
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
      echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
      exit 100
    fi
    echo "Reading package lists..."
    ;;
  install)
    [[ \${DEBIAN_FRONTEND:-} == noninteractive ]] || { echo "E: asked without DEBIAN_FRONTEND=noninteractive" >&2; exit 1; }
    if [[ -f \$STATE/install-held ]]; then
      if [[ -z \$timeout ]]; then
        echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (unattended-upgr)" >&2
        echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
        exit 100
      fi
      for _ in 1 2 3; do
        echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (unattended-upgr)..."
      done
    fi
    echo "Setting up \${args[*]:1}"
    ;;
esac
EOF
printf '#!%s\nexec "$@"\n' "$BASH" >"$bin/sudo"
chmod +x "$bin"/dpkg-query "$bin"/apt-get "$bin"/sudo

fails=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  fails=$((fails + 1))
}
# deps [ARG...]: a run of the script in a fresh state (the files of $preset copied in); sets err, rc,
# calls (apt.log) and asked (the packages of its install, a line each).
preset=$work/preset
deps() {
  export STATE=$work/state
  rm -rf "$STATE" && mkdir -p "$STATE" && touch "$STATE/installed" "$STATE/apt.log"
  if [[ -d $preset ]]; then cp -r "$preset"/. "$STATE"/; fi
  rc=0
  PATH=$bin "$BASH" "$script" "$@" >/dev/null 2>"$work/err" || rc=$?
  err=$(<"$work/err")
  calls=$(<"$STATE/apt.log")
  asked=$(sed -n 's/^install //p' "$STATE/apt.log" | tr ' ' '\n')
}
asks() { grep -qxF -- "$1" <<<"$asked"; }
# expect_set WHAT YES|NO PACKAGE...: whether the last run asked for each package.
expect_set() {
  local what=$1 want=$2 p
  shift 2
  for p in "$@"; do
    if asks "$p"; then [[ $want == YES ]] || fail "$what asks for $p"; else [[ $want == NO ]] || fail "$what does not ask for $p"; fi
  done
}

building=(cmake ninja-build g++ libcurl4-openssl-dev libpoppler-cpp-dev dpkg-dev debian-archive-keyring libc-bin)
running=(chromium fonts-thai-tlwg ca-certificates)
testing=(libgtest-dev libgmock-dev clang-format-14 libreoffice-writer-nogui dovecot-imapd python3-aiosmtpd wine64
  g++-mingw-w64-x86-64-posix nsis espeak-ng xvfb tinyproxy unicode-data nodejs npm)

# 1. The sets, nothing installed: each asks once for the update and once for its install, in that order.
declare -A set_of=()
for arg in --run "" --test --bench --fuzz; do
  deps ${arg:+"$arg"}
  set_of[${arg:-default}]=$asked
  ((rc == 0)) || fail "deps.sh ${arg:-(no argument)} failed ($rc): $err"
  [[ $calls == "update"$'\n'"install "* && $(wc -l <<<"$calls") == 2 ]] ||
    fail "deps.sh ${arg:-(no argument)}: not one update then one install: $calls"
done
deps --run
expect_set "the run set" YES "${building[@]}" "${running[@]}"
expect_set "the run set" NO "${testing[@]}" wrk afl++
deps
expect_set "the test set" YES "${building[@]}" "${running[@]}" "${testing[@]}"
expect_set "the test set" NO wrk afl++
# Every package of the run set is in the test set (.ci/run installs the test set, then builds the release).
while IFS= read -r p; do grep -qxF -- "$p" <<<"${set_of[default]}" || fail "the test set lacks $p of the run set"; done <<<"${set_of[--run]}"
[[ ${set_of[--test]} == "${set_of[default]}" ]] || fail "--test is not the set without an argument"
deps --bench
expect_set "the bench set" YES "${testing[@]}" wrk nginx-light libbenchmark-dev hyperfine
deps --fuzz
expect_set "the fuzz set" YES "${building[@]}" afl++
expect_set "the fuzz set" NO chromium libgtest-dev wine64
if ((fails > 0)); then
  for s in --run default; do printf '%s asks for: %s\n' "$s" "$(tr '\n' ' ' <<<"${set_of[$s]}")" >&2; done
fi

# 2. Only what is missing: installed packages are not asked, and with nothing missing apt is not run.
mkdir -p "$preset" && printf 'cmake\nchromium\n' >"$preset/installed"
deps --run
expect_set "the run set with cmake and chromium installed" NO cmake chromium
expect_set "the run set with cmake and chromium installed" YES g++ fonts-thai-tlwg
printf '%s\n' "${set_of[--run]}" >"$preset/installed"
deps --run
[[ $rc == 0 && -z $calls && -z $err ]] || fail "with the run set installed: rc $rc, apt calls '$calls', '$err'"
rm -rf "$preset"

# 3. Stand-ins of what may come from elsewhere: a Chrome on PATH stands in for Chromium when running (the
# tests still need Debian's), node and npm that run stand in for Debian's.
printf '#!%s\n' "$BASH" >"$bin/google-chrome"
for t in node npm; do printf '#!%s\n' "$BASH" >"$bin/$t"; done
chmod +x "$bin/google-chrome" "$bin/node" "$bin/npm"
deps --run
expect_set "the run set beside Chrome" NO chromium
expect_set "the run set beside Chrome" YES fonts-thai-tlwg
deps
expect_set "the test set beside Chrome, node and npm" YES chromium
expect_set "the test set beside Chrome, node and npm" NO nodejs npm
rm "$bin/google-chrome" "$bin/node" "$bin/npm"

# 4. Another package manager holds a lock: the update's (apt 2.6 has no time-out for it) is waited for by
# starting again, dpkg's by apt's own time-out; either is said once on standard error, and the install
# goes ahead.
waiting="deps: waiting for another package manager to finish"
mkdir -p "$preset" && echo 2 >"$preset/update-held"
deps --run
[[ $rc == 0 ]] || fail "a held lists lock: rc $rc: $err"
[[ $(grep -c '^update$' <<<"$calls") == 3 && $calls == *$'\n'"install "* ]] || fail "a held lists lock: apt calls $calls"
[[ $(grep -c "^$waiting" <<<"$err") == 1 ]] || fail "a held lists lock is not said once: $err"
[[ $err == *"Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"* ]] ||
  fail "a held lists lock is not named: $err"
[[ $err != *"E: "* ]] || fail "a lock waited for shows apt's error: $err"
rm -rf "$preset" && mkdir -p "$preset" && touch "$preset/install-held"
deps --run
[[ $rc == 0 ]] || fail "a held dpkg lock: rc $rc: $err"
[[ $(grep -c '^install ' <<<"$calls") == 1 ]] || fail "a held dpkg lock: apt calls $calls"
[[ $(grep -c "^$waiting" <<<"$err") == 1 ]] || fail "a held dpkg lock is not said once: $err"
[[ $err == *"Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 (unattended-upgr))" ]] ||
  fail "a held dpkg lock is not named: $err"
# An update that fails otherwise is not waited on: its error is shown, and nothing is installed.
rm -rf "$preset" && mkdir -p "$preset" && touch "$preset/update-fails"
deps --run
[[ $rc == 100 && $calls == update ]] || fail "a failed update: rc $rc, apt calls $calls"
[[ $err == *"does not have a Release file"* && $err != *"$waiting"* ]] || fail "a failed update says: $err"
rm -rf "$preset"

# 5. An argument it does not know is refused before anything runs.
deps --everything
[[ $rc == 2 && -z $calls && $err == usage:* ]] || fail "an unknown argument: rc $rc, apt calls '$calls', '$err'"

((fails == 0)) || exit 1
echo "deps.sh: all cases passed"
