#!/usr/bin/env bash
# Starts Courier-IMAP or Cyrus IMAP from the folder of scripts/imap-servers.sh, each with its own
# configuration under DIR, on 127.0.0.1:PORT with implicit TLS and DIR's test certificates
# (tests/peers/mkcerts.sh), for one user big / bigpass. Run as root (the servers drop to nobody).
#   bash bench/mail_servers.sh courier ROOT DIR PORT   messages: DIR/home/Maildir (fill it before or after)
#   bash bench/mail_servers.sh cyrus ROOT DIR PORT     messages: over IMAP (bench/mail_append.py)
#   bash bench/mail_servers.sh stop DIR
# Starting waits until the port answers and prints nothing; the pids are kept in DIR/*.pid for stop.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

wait_port() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "mail_servers: nothing answers on port $1" >&2
  return 1
}

certs() {
  [[ -f "$1/ca.pem" ]] || bash "$here/../tests/peers/mkcerts.sh" "$1" >/dev/null
}

case "${1:-}" in
courier)
  R=$2 W=$3 P=$4
  mkdir -p "$W" && W=$(cd "$W" && pwd) && chmod 755 "$W"
  certs "$W"
  mkdir -p "$W/home/Maildir"/{cur,new,tmp}
  chown -R nobody:nogroup "$W/home"
  cat "$W/server.key" "$W/server.crt" >"$W/imapd.pem"
  chmod 600 "$W/imapd.pem"
  # Courier's authentication library reads its settings, modules and socket at fixed paths (/etc/courier,
  # /usr/lib/courier-authlib, /run/courier) and its file watcher starts /usr/libexec/gam_server: a mount
  # namespace of the servers' own lays the unpacked ones over those folders, for these processes only.
  unshare -m --propagation private bash -s "$R" "$W" "$P" >"$W/courier.log" 2>&1 <<'EOF' &
set -euo pipefail
R=$1 W=$2 P=$3
for d in etc usr/lib usr/libexec; do
  up=$W/overlay/${d//\//-}
  mkdir -p "$up/upper" "$up/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$up/upper,workdir=$up/work" "/$d"
done
cp -a "$R/usr/lib/courier-authlib" "$R/usr/lib/courier" /usr/lib/
cp -a "$R/usr/libexec/gam_server" /usr/libexec/
mount -t tmpfs tmpfs /run
mkdir -p /etc/courier /run/courier/authdaemon
printf 'authmodulelist="authuserdb"\ndaemons=1\nauthdaemonvar=/run/courier/authdaemon\nDEBUG_LOGIN=0\nDEFAULTOPTIONS=""\n' \
  >/etc/courier/authdaemonrc
printf 'big\tuid=65534|gid=65534|home=%s/home|mail=%s/home/Maildir|systempw=%s\n' "$W" "$W" \
  "$(openssl passwd -6 bigpass)" >/etc/courier/userdb
chmod 600 /etc/courier/userdb
export LD_LIBRARY_PATH=$R/usr/lib:$R/usr/lib/x86_64-linux-gnu
PATH=$R/usr/bin:$R/usr/sbin:$PATH perl "$R/usr/sbin/makeuserdb"
/usr/lib/courier/courier-authlib/authdaemond &
echo $! >"$W/authdaemond.pid"
for _ in $(seq 100); do [[ -S /run/courier/authdaemon/socket ]] && break; sleep 0.05; done
# The packaged defaults, then what differs here: no access file, no shared folders, no cache file.
set -a +u
. "$R/etc/courier/imapd"
. "$R/etc/courier/imapd-ssl"
IMAP_TLS=1 TLS_CERTFILE=$W/imapd.pem TLS_DHPARAMS="" TLS_CACHEFILE="" IMAP_ULIMITD=""
IMAP_SHAREDINDEXFILE=$W/shared-index
set +a -u
exec "$R/usr/sbin/couriertcpd" -address=127.0.0.1 -maxprocs=40 -maxperip=40 -nodnslookup -noidentlookup \
  -pid="$W/couriertcpd.pid" "$P" "$R/usr/bin/couriertls" -server -tcpd \
  "$R/usr/lib/courier/courier/imaplogin" "$R/usr/bin/imapd" Maildir
EOF
  echo $! >"$W/courier-ns.pid"
  wait_port "$P" || { cat "$W/courier.log" >&2; exit 1; }
  ;;
cyrus)
  R=$2 W=$3 P=$4
  mkdir -p "$W" && W=$(cd "$W" && pwd) && chmod 755 "$W"
  certs "$W"
  mkdir -p "$W/conf" "$W/spool" "$W/sock"
  bin=$R/usr/lib/cyrus/bin
  # munge8bit off: Cyrus would otherwise turn raw 8-bit header bytes into "X".
  cat >"$W/imapd.conf" <<EOF
configdirectory: $W/conf
partition-default: $W/spool
cyrus_user: nobody
cyrus_group: nogroup
servername: localhost
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $W/sasldb2
sasl_mech_list: PLAIN LOGIN
allowplaintext: yes
tls_server_cert: $W/server.crt
tls_server_key: $W/server.key
autocreate_quota: 0
munge8bit: no
lmtpsocket: $W/sock/lmtp
idlesocket: $W/sock/idle
notifysocket: $W/sock/notify
EOF
  cat >"$W/cyrus.conf" <<EOF
START {
  recover cmd="$bin/ctl_cyrusdb -C $W/imapd.conf -r"
}
SERVICES {
  imaps cmd="$bin/imapd -C $W/imapd.conf -s" listen="127.0.0.1:$P" prefork=1
}
EVENTS {
}
EOF
  export LD_LIBRARY_PATH=$R/usr/lib/x86_64-linux-gnu:$R/usr/lib
  # The user's realm is the server name; the INBOX is made at the first sign-in (autocreate_quota).
  echo bigpass | "$R/usr/sbin/saslpasswd2" -p -f "$W/sasldb2" -u localhost -c big
  chown -R nobody:nogroup "$W/conf" "$W/spool" "$W/sock" "$W/sasldb2"
  chmod 644 "$W/server.key"
  "$bin/master" -C "$W/imapd.conf" -M "$W/cyrus.conf" -p "$W/cyrus-master.pid" -D >"$W/cyrus.log" 2>&1 &
  echo $! >"$W/cyrus.pid"
  wait_port "$P" || { cat "$W/cyrus.log" >&2; exit 1; }
  ;;
stop)
  W=$2
  for f in "$W"/couriertcpd.pid "$W"/courier-ns.pid "$W"/authdaemond.pid "$W"/cyrus.pid; do
    [[ -s "$f" ]] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$f"
  done
  ;;
*)
  echo "usage: mail_servers.sh courier|cyrus ROOT DIR PORT | stop DIR" >&2
  exit 2
  ;;
esac
