#!/usr/bin/env bash
# Courier-IMAP and Cyrus IMAP for the mail bench, beside the installed Dovecot. Their packages conflict
# with it (each provides imap-server), so they are never installed: their .debs, and the libraries they
# need that are not installed, are fetched with apt-get download and unpacked into a cache folder outside
# the clone. Nothing is started here (bench/mail_servers.sh runs them with their own configuration).
#   scripts/imap-servers.sh           fetch and unpack when the packaged versions changed; prints the folder last
#   scripts/imap-servers.sh --where   prints the folder when it is there, fails otherwise (fetches nothing)
set -euo pipefail

cache="${XDG_CACHE_HOME:-$HOME/.cache}/tessarine-imap-servers"
if [[ "${1:-}" == --where ]]; then
  [[ -s "$cache/packages" && -d "$cache/root" ]] || exit 1
  echo "$cache/root"
  exit 0
fi

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
# A fresh machine's package lists may not know them yet.
if ! apt-cache policy courier-imap cyrus-imapd 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  $sudo apt-get update -qq
fi

want=(courier-imap courier-base courier-authlib courier-authdaemon courier-authlib-userdb gamin
  cyrus-imapd cyrus-common sasl2-bin)
# The libraries they need that the machine lacks, a few levels down (their own packages pull in none
# of the servers' dependencies: they are unpacked, not installed).
all=("${want[@]}")
next=("${want[@]}")
for _ in 1 2 3 4 5; do
  found=()
  while read -r dep; do
    [[ "$dep" == lib* ]] || continue
    [[ " ${all[*]} " == *" $dep "* ]] && continue
    [[ $(dpkg-query -W -f='${Status}' "$dep" 2>/dev/null || true) == "install ok installed" ]] && continue
    found+=("$dep")
    all+=("$dep")
  done < <(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
    "${next[@]}" 2>/dev/null | awk '$1 == "Depends:" || $1 == "PreDepends:" { print $2 }' | grep -v '^<' | sort -u)
  ((${#found[@]})) || break
  next=("${found[@]}")
done

# Candidate versions: an unchanged list keeps the folder as it is.
stamp=$(apt-cache policy "${all[@]}" 2>/dev/null | awk '/^[^ ]/ { p = $1 } /Candidate:/ { print p, $2 }' | sort)
if [[ -s "$cache/packages" && -d "$cache/root" ]] && [[ "$(cat "$cache/packages")" == "$stamp" ]]; then
  echo "$cache/root"
  exit 0
fi

echo "imap-servers: fetching ${all[*]} into $cache (unpacked, not installed)" >&2
work=$(mktemp -d "${TMPDIR:-/tmp}/imap-servers.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download user cannot write into a private folder of root's: the folder is opened to it.
chmod 755 "$work"
fetch() { (cd "$work" && apt-get download -q "${all[@]}" >/dev/null 2>"$work/apt.err"); }
if ! fetch; then
  # The lists may be older than the archive (a mirror keeps only current versions).
  $sudo apt-get update -qq
  fetch || { sed 's/^/  /' "$work/apt.err" >&2; echo "imap-servers: the packages could not be fetched" >&2; exit 1; }
fi
mkdir -p "$work/root"
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
mkdir -p "$cache"
rm -rf "$cache/root" "$cache/packages"
mv "$work/root" "$cache/root"
printf '%s\n' "$stamp" >"$cache/packages"
echo "$cache/root"
