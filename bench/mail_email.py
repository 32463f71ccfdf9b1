#!/usr/bin/python3
"""mail_email.py RUNS DIR: Python's email package (policy.default) doing what the mail bench times:
split, envelope (subject, sender, recipients, date), the part walk and the readable text, over DIR/*.eml."""
import email, email.policy, os, sys, time
runs, d = int(sys.argv[1]), sys.argv[2]
msgs = [open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d)) if n.endswith(".eml")]
total = sum(len(m) for m in msgs)
def one(raw):
    m = email.message_from_bytes(raw, policy=email.policy.default)
    out = [str(m.get("subject", "")), str(m.get("from", "")), str(m.get("to", "")), str(m.get("date", ""))]
    for part in m.walk():
        if part.is_multipart(): continue
        if part.get_content_type() in ("text/plain", "text/html") and part.get_content_disposition() != "attachment":
            try: out.append(part.get_content())
            except Exception: out.append(part.get_payload(decode=True) or b"")
        else:
            out.append(part.get_filename() or "")
    return out
best = None
for r in range(runs + 1):
    t = time.perf_counter()
    for raw in msgs: one(raw)
    dt = time.perf_counter() - t
    if r and (best is None or dt < best): best = dt
print("python_email_seconds %.4f" % best)
print("python_email_mbps %.1f" % (total / best / 1e6))
