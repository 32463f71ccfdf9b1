#!/usr/bin/python3
"""mail_corpus.py OUT: the MIME decoding corpus in OUT/*.eml: the test fixtures, the 5,000 messages of
the big inbox, a 1 MiB quoted-printable text, a 1 MiB base64 attachment and a 2 MiB HTML mail."""
import base64, os, quopri, random, subprocess, sys
out = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(out, exist_ok=True)
subprocess.run([sys.executable, os.path.join(here, "..", "tests", "peers", "mkfixtures.py"), out], check=True,
               stdout=subprocess.DEVNULL)
big = os.path.join(out, "big")
subprocess.run([sys.executable, os.path.join(here, "mail_mkbig.py"), big, "5000"], check=True)
for name in sorted(os.listdir(os.path.join(big, "new"))):
    os.rename(os.path.join(big, "new", name), os.path.join(out, "big-" + name + ".eml"))
rnd = random.Random(11)
words = "invoice ประชุม รายงาน budget ใบเสนอราคา schedule café".split()
text = "\r\n".join(" ".join(rnd.choice(words) for _ in range(10)) for _ in range(9000)).encode()[:1 << 20]
hdr = ("From: Bench <bench@example.test>\r\nTo: a@example.test\r\nSubject: =?UTF-8?B?%s?=\r\n"
       "Date: Mon, 07 Dec 2026 09:00:00 +0700\r\nMIME-Version: 1.0\r\n")
def subj(s): return base64.b64encode(s.encode()).decode()
with open(os.path.join(out, "qp-1mib.eml"), "wb") as f:
    f.write((hdr % subj("QP ประชุม")).encode() + b"Content-Type: text/plain; charset=utf-8\r\n"
            b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + quopri.encodestring(text).replace(b"\n", b"\r\n"))
blob = os.urandom(1 << 20)
with open(os.path.join(out, "b64-1mib.eml"), "wb") as f:
    f.write((hdr % subj("base64")).encode() + b"Content-Type: multipart/mixed; boundary=bb\r\n\r\n--bb\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            base64.encodebytes(text[:200000]).replace(b"\n", b"\r\n") + b"--bb\r\n"
            b"Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.encodebytes(blob).replace(b"\n", b"\r\n") + b"--bb--\r\n")
para = "<p>%s &amp; <b>more</b>&nbsp;text</p><div>line&#8203;two</div>\n"
html = "".join(para % " ".join(rnd.choice(words) for _ in range(12)) for _ in range(40000)).encode()[:2 << 20]
with open(os.path.join(out, "html-2mib.eml"), "wb") as f:
    f.write((hdr % subj("HTML")).encode() + b"Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            + b"<html><head><style>p{}</style></head><body>" + html + b"</body></html>\r\n")
print(len([n for n in os.listdir(out) if n.endswith(".eml")]), "messages")
