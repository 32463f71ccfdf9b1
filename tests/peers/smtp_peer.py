#!/usr/bin/python3
"""Test SMTP peer: a submission port (STARTTLS before MAIL and AUTH) and an implicit-TLS port, both
with the test certificate of mkcerts.sh. Records each accepted message as JSON lines (envelope + raw
data, base64) in --out, each AUTH attempt in --out + ".auth" and each QUIT in --out + ".quit" (a client
that leaves without one is what real servers log as a lost connection). Prints "smtp peer ready P1
P2" once both ports listen; SIGTERM stops it.
Options: --auth-mechs PLAIN,LOGIN (advertised), --no-starttls, --reject-rcpt ADDR (550 unknown user),
--full-rcpt ADDR (552 over quota), --smtputf8 (offer SMTPUTF8 as well as 8BITMIME)."""
import argparse, asyncio, base64, json, ssl, sys, signal
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

ap = argparse.ArgumentParser()
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--port", type=int, default=10587)
ap.add_argument("--implicit-port", type=int, default=10465)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--out", required=True)
ap.add_argument("--users", default="alice:s3cret-pass")
ap.add_argument("--no-starttls", action="store_true")
ap.add_argument("--auth-mechs", default="PLAIN,LOGIN")
ap.add_argument("--reject-rcpt", default="")
ap.add_argument("--full-rcpt", default="")
ap.add_argument("--smtputf8", action="store_true")
a = ap.parse_args()
users = dict(u.split(":", 1) for u in a.users.split(","))
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(a.cert, a.key)
ctx.minimum_version = ssl.TLSVersion.TLSv1_2

def is_tls(server):
    t = server.transport
    return server._tls_protocol is not None or (t is not None and t.get_extra_info("ssl_object") is not None)

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and users.get(auth_data.login.decode()) == auth_data.password.decode()
    with open(a.out + ".auth", "a") as f:
        f.write(json.dumps({"mech": mechanism, "user": auth_data.login.decode(errors="replace"),
                            "tls": is_tls(server), "ok": ok}) + "\n")
    return AuthResult(success=ok, handled=False)

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if a.reject_rcpt and address.lower() == a.reject_rcpt.lower():
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        if a.full_rcpt and address.lower() == a.full_rcpt.lower():
            return "552 5.2.2 Mailbox full, over quota"
        envelope.rcpt_tos.append(address); return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        with open(a.out, "a") as f:
            f.write(json.dumps({"mail_from": envelope.mail_from, "mail_options": envelope.mail_options,
                                "rcpt_tos": envelope.rcpt_tos, "tls": is_tls(server),
                                "auth": session.authenticated, "peer_ehlo": session.host_name,
                                "data_b64": base64.b64encode(envelope.original_content).decode()}) + "\n")
        return "250 2.0.0 Ok: queued"
    async def handle_QUIT(self, server, session, envelope):
        # Written before the 221 goes out, so a client that has its answer finds the line there.
        with open(a.out + ".quit", "a") as f:
            f.write(json.dumps({"tls": is_tls(server), "auth": bool(session.authenticated)}) + "\n")
        return "221 Bye"

mechs = set(m.strip().upper() for m in a.auth_mechs.split(","))
class Smtp(SMTP):
    pass
def factory(implicit):
    def f():
        s = Smtp(Handler(), hostname="mail.test",
                 tls_context=None if (a.no_starttls or implicit) else ctx,
                 require_starttls=not (a.no_starttls or implicit), auth_require_tls=not implicit,
                 authenticator=authenticator, auth_exclude_mechanism=[m for m in ("LOGIN", "PLAIN") if m not in mechs],
                 decode_data=False, enable_SMTPUTF8=a.smtputf8)
        return s
    return f
class C(Controller):
    def __init__(self, implicit, port):
        self.implicit = implicit
        super().__init__(Handler(), hostname=a.host, port=port, ssl_context=ctx if implicit else None)
    def factory(self):
        s = factory(self.implicit)()
        if self.implicit:
            s._tls_protocol = None
        return s
plain = C(False, a.port); plain.start()
imp = C(True, a.implicit_port); imp.start()
print("smtp peer ready", a.port, a.implicit_port, flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
plain.stop(); imp.stop()
