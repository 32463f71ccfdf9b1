#!/usr/bin/env bash
# The mail store's sync of a 5,000-message inbox beside Python's imaplib making the same fetches on
# the same Dovecot (inside a network namespace of its own, on loopback), then the cache pass of a
# search over 5,000 messages. Prints figures; the targets are a ratio of at most 1.0 and 20 ms.
#   bash bench/mailstore.sh [BUILD_DIR]      (default build-bench, configured with -DTESSARINE_BENCH=ON)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-build-bench}" && pwd)
if [[ "${TESS_IN_NETNS:-}" != 1 ]]; then
  exec unshare -n env TESS_IN_NETNS=1 bash "$0" "$build"
fi
ip link set lo up
work=$(mktemp -d /tmp/mailbench.XXXXXX)
chmod 755 "$work"
pid=
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
bash "$here/../tests/peers/dovecot_conf.sh" "$work" 10143 10993 >/dev/null
/usr/bin/python3 "$here/mail_mkbig.py" "$work/mail/big/Maildir" 5000 >/dev/null
chown -R nobody:nogroup "$work/mail"
/usr/sbin/dovecot -F -c "$work/dovecot.conf" 2>>"$work/dovecot.log" &
pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/10993) 2>/dev/null && break; sleep 0.1; done
# One warm-up so that neither side pays for Dovecot building its index.
MAIL_TEST_CA="$work/ca.pem" /usr/bin/python3 "$here/mail_imaplib.py" 127.0.0.1 10993 big bigpass >/dev/null
py=$(MAIL_TEST_CA="$work/ca.pem" /usr/bin/python3 "$here/mail_imaplib.py" 127.0.0.1 10993 big bigpass)
t0=$(date +%s.%N)
ours=$(SSL_CERT_FILE="$work/ca.pem" "$build/bench/mailstore_bench" sync 127.0.0.1 10993 big bigpass)
echo "imaplib: $py"
echo "$ours"
o=$(awk '/^sync_first_s/ {print $2}' <<<"$ours")
# imaplib's figure for the same steps: open, flags and summaries.
p=$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^open\+examine$|^flags\(300\)$/) s += $(i + 1); \
          for (i = 1; i <= NF; i++) if ($i ~ /^bytes\)$/) s += $(i + 1); print s}' <<<"$py" | tr -d s)
awk -v o="$o" -v p="$p" 'BEGIN { r = o / p; printf "sync_ratio %.2f (ours %.3fs / imaplib %.3fs; target <= 1.0: %s)\n", r, o, p, (r <= 1.0 ? "met" : "missed") }'
"$build/bench/mailstore_bench" search 20
