#!/usr/bin/python3
"""Appends the N messages of mail_mkbig.py to a user's INBOX over IMAP (for a server whose store is
not a plain maildir): APPEND commands with non-synchronizing literals, 100 in flight at a time."""
import os, ssl, socket, sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_mkbig import messages

host, port, user, pw, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
ctx = ssl.create_default_context(cafile=os.environ["MAIL_TEST_CA"])
s = ctx.wrap_socket(socket.create_connection((host, port)), server_hostname=host)
f = s.makefile("rb")


def answer(tag):
    while True:
        line = f.readline()
        if not line: sys.exit("mail_append: the server closed the connection")
        if line.startswith(tag + b" "):
            if not line.startswith(tag + b" OK"): sys.exit("mail_append: " + line.decode(errors="replace").strip())
            return


greeting = f.readline()
if b"LITERAL+" not in greeting.upper(): sys.exit("mail_append: the server does not announce LITERAL+")
s.sendall(b'L LOGIN "%s" "%s"\r\n' % (user.encode(), pw.encode()))
answer(b"L")
batch = []
for i, m in enumerate(messages(n), 1):
    s.sendall(b"A%d APPEND INBOX {%d+}\r\n" % (i, len(m)) + m + b"\r\n")
    batch.append(b"A%d" % i)
    if len(batch) == 100 or i == n:
        for t in batch: answer(t)
        batch = []
s.sendall(b"Z LOGOUT\r\n")
