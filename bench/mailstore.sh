#!/usr/bin/env bash
# The mail store's first sync of a 10,000-message inbox beside Python's imaplib making the same
# commands on the same server, for three real servers: Dovecot, and Courier-IMAP and Cyrus IMAP from
# the folder of scripts/imap-servers.sh (fetched by the run itself; left out without it). All
# of it inside a network namespace of its own, on loopback. Then the cache pass of a search over 5,000
# messages. Prints figures; the targets are a ratio of at most 1.0 and 20 ms.
#   bash bench/mailstore.sh [BUILD_DIR]      (default build-bench, configured with -DTESSARINE_BENCH=ON)
#   TESS_MAIL_MESSAGES  messages in each inbox (default 10000)
#   TESS_MAIL_ROUNDS    measured runs of each client on each server, taking turns (default 7)
#   TESS_BENCH_CPUS     the CPUs both clients are pinned to with taskset (default the last two)
# Each figure is a median; every run is printed too, with the machine's load, to show the noise.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-build-bench}" && pwd)
if [[ "${TESS_IN_NETNS:-}" != 1 ]]; then
  # Courier-IMAP and Cyrus IMAP fetched on the first run (or when their packaged versions changed),
  # while the network is still there; without them the run goes on with Dovecot alone.
  bash "$here/../scripts/imap-servers.sh" >/dev/null ||
    echo "mail bench: Courier-IMAP and Cyrus IMAP could not be fetched (scripts/imap-servers.sh)" >&2
  exec unshare -n env TESS_IN_NETNS=1 bash "$0" "$build"
fi
ip link set lo up
N=${TESS_MAIL_MESSAGES:-10000}
ROUNDS=${TESS_MAIL_ROUNDS:-7}
n=$(nproc)
CPUS=${TESS_BENCH_CPUS:-$((n > 1 ? n - 2 : 0)),$((n - 1))}
work=$(mktemp -d /tmp/mailbench.XXXXXX)
chmod 755 "$work"
dovecot=
cleanup() {
  [[ -n "$dovecot" ]] && kill "$dovecot" 2>/dev/null
  bash "$here/mail_servers.sh" stop "$work/courier" 2>/dev/null || true
  bash "$here/mail_servers.sh" stop "$work/cyrus" 2>/dev/null || true
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
rows=()
# compare NAME PORT CA: warm-up, then ROUNDS turns of imaplib and ours, each first sync in a store of its own.
compare() {
  local name=$1 port=$2 ca=$3 p o all_p=() all_o=()
  # imaplib's figure for the same steps: open (its roots loaded, as ours are), flags and summaries.
  imaplib() {
    MAIL_TEST_CA=$ca taskset -c "$CPUS" /usr/bin/python3 "$here/mail_imaplib.py" 127.0.0.1 "$port" big bigpass |
      awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^open\+examine$|^flags\(300\)$|^bytes\)$/) s += $(i + 1); print s }'
  }
  ours() {
    SSL_CERT_FILE=$ca taskset -c "$CPUS" "$build/bench/mailstore_bench" sync 127.0.0.1 "$port" big bigpass |
      awk '/^sync_first_s/ { print $2 }'
  }
  imaplib >/dev/null && ours >/dev/null  # neither pays for the server's first look at the inbox
  echo "$name: $ROUNDS runs each on CPUs $CPUS, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  for _ in $(seq "$ROUNDS"); do
    p=$(imaplib) o=$(ours)
    [[ -n "$p" && -n "$o" ]] || { echo "  $name: a run gave no figure" >&2; return 1; }
    all_p+=("$p") all_o+=("$o")
  done
  p=$(printf '%s\n' "${all_p[@]}" | median) o=$(printf '%s\n' "${all_o[@]}" | median)
  echo "  imaplib (s): ${all_p[*]}"
  echo "  ours    (s): ${all_o[*]}"
  echo "  load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  rows+=("$(awk -v n="$name" -v o="$o" -v p="$p" 'BEGIN { r = o / p;
    printf "%-8s first sync %.3f s, imaplib %.3f s: ratio %.2f (target <= 1.0: %s)", n, o, p, r, (r <= 1.0 ? "met" : "missed") }')")
}

echo "first sync of a $N-message inbox (window 300, summaries in batches of 50) beside imaplib's same commands"
bash "$here/../tests/peers/dovecot_conf.sh" "$work/dovecot" 10143 10993 >/dev/null
/usr/bin/python3 "$here/mail_mkbig.py" "$work/dovecot/mail/big/Maildir" "$N"
chown -R nobody:nogroup "$work/dovecot/mail"
/usr/sbin/dovecot -F -c "$work/dovecot/dovecot.conf" 2>>"$work/dovecot/dovecot.log" &
dovecot=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/10993) 2>/dev/null && break; sleep 0.1; done
compare dovecot 10993 "$work/dovecot/ca.pem"

if servers=$(bash "$here/../scripts/imap-servers.sh" --where); then
  # The servers drop to nobody, who cannot read a cache under root's home: a copy in the work folder.
  cp -a "$servers" "$work/servers"
  mkdir -p "$work/courier"
  cp "$work/dovecot"/{ca.pem,server.crt,server.key} "$work/courier/"
  bash "$here/mail_servers.sh" courier "$work/servers" "$work/courier" 10994
  # In cur/ as a mail program that has seen them leaves them: Courier rescans new/ at every read-only session.
  /usr/bin/python3 "$here/mail_mkbig.py" --cur "$work/courier/home/Maildir" "$N"
  chown -R nobody:nogroup "$work/courier/home"
  compare courier 10994 "$work/courier/ca.pem"
  bash "$here/mail_servers.sh" stop "$work/courier"

  mkdir -p "$work/cyrus"
  cp "$work/dovecot"/{ca.pem,server.crt,server.key} "$work/cyrus/"
  bash "$here/mail_servers.sh" cyrus "$work/servers" "$work/cyrus" 10995
  t0=$(date +%s)
  MAIL_TEST_CA="$work/cyrus/ca.pem" /usr/bin/python3 "$here/mail_append.py" 127.0.0.1 10995 big bigpass "$N"
  echo "cyrus: $N messages appended in $(($(date +%s) - t0)) s"
  compare cyrus 10995 "$work/cyrus/ca.pem"
  bash "$here/mail_servers.sh" stop "$work/cyrus"
else
  echo "Courier and Cyrus: not fetched (scripts/imap-servers.sh could not fetch them): left out"
fi
printf '%s\n' "${rows[@]}"
"$build/bench/mailstore_bench" search 20
