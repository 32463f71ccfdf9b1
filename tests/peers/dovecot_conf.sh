#!/bin/bash
# dovecot_conf.sh DIR [IMAP_PORT IMAPS_PORT [RUN_DIR]]
# Writes a throw-away Dovecot under DIR: certificates (mkcerts.sh, unless DIR has them),
# DIR/dovecot.conf, the users and the mail folders. It starts nothing; run it with
#   dovecot -F -c DIR/dovecot.conf 2>> DIR/dovecot.log
# (it logs to its standard error: logins with their "TLS" mark, disconnects) and stop it by its pid.
# DIR/dovecot-acl holds the users' rights on their mailboxes (empty: all of them).
# Ports default to 10143 and 10993; inside a network namespace of the test's own the real 143 and 993
# are free. DIR must be traversable by nobody and dovenull (not under a 0700 folder). Dovecot's
# sockets go to RUN_DIR (default DIR/run), whose path must stay short: a socket path holds 107 bytes
# and the longest name there is 23. OPENSSL names the openssl program for mkcerts.sh.
set -euo pipefail
D=$(realpath -m "$1"); P143=${2:-10143}; P993=${3:-10993}; RUN=$(realpath -m "${4:-$D/run}")
HERE=$(dirname "$(realpath "$0")")
mkdir -p "$D"/{state,mail,rawlog} "$RUN"
[ -f "$D/ca.pem" ] || "$HERE/mkcerts.sh" "$D"
chmod 755 "$D"
cat > "$D/dovecot.conf" <<CONF
base_dir = $RUN
state_dir = $D/state
log_path = /dev/stderr
protocols = imap
listen = 127.0.0.1, ::1
ssl = required
ssl_cert = <$D/server.crt
ssl_key = <$D/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain login
auth_failure_delay = 0
mail_location = maildir:$D/mail/%u/Maildir
first_valid_uid = 1
default_internal_user = dovecot
default_login_user = dovenull
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $D/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$D/mail/%u allow_all_users=yes
}
service imap-login {
  inet_listener imap {
    port = $P143
  }
  inet_listener imaps {
    port = $P993
    ssl = yes
  }
}
protocol imap {
  rawlog_dir = $D/rawlog/%u
  mail_max_userip_connections = 50
}
# Rights from one global file, read again by each session; empty, the owner has every right. A line
# "INBOX user=alice lr" makes alice's INBOX read-only (SELECT answers [READ-ONLY], PERMANENTFLAGS ()).
mail_plugins = \$mail_plugins acl
plugin {
  acl = vfile:$D/dovecot-acl
}
CONF
: > "$D/dovecot-acl"
chmod 644 "$D/dovecot-acl"
# alice; bob's name and password need IMAP literals ('"', '\' and "é"); big for a large inbox
printf 'alice:{PLAIN}s3cret-pass::::::\nbob@example.test:{PLAIN}pa"ss\\word\xc3\xa9::::::\nbig:{PLAIN}bigpass::::::\n' > "$D/users"
mkdir -p "$D"/rawlog/{alice,bob@example.test,big}
chown -R nobody:nogroup "$D/mail" "$D/rawlog"
