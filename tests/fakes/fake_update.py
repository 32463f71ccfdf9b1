#!/usr/bin/python3
"""A fake update service for tests: a signed manifest, its ".sig" and the installer.

    fake_update.py --script FILE --log FILE [--port N]

It binds 127.0.0.1 (port 0 = a free port unless --port is given) and prints "PORT n" as its first line.
The script is read again on every request, so a test switches cases by rewriting it (write a sibling
file and rename it over the script). Every request gives one JSON line in the log as it arrives:
seq, method, path, user_agent, cache_control, headers (lower-case names).

Endpoints
  GET <manifest_path>          the manifest bytes M exactly
  GET <manifest_path>.sig      base64 of the Ed25519 signature over M, wrapped as "sig_wrap" says
  GET /files/<name>            the installer bytes (plus "extra" bytes past what the manifest declares)
  anything else                404

Script (every key optional):
{
  "openssl": "/usr/bin/openssl",             # signs with `openssl pkeyutl -sign -rawin`
  "key": "/path/k.pem",                      # Ed25519 private key (openssl genpkey -algorithm ed25519)
  "manifest_path": "/downloads/tessarine/latest.json",
  "manifest": {...},                         # sent as compact JSON after the replacements below
  "manifest_raw": "text",                    # sent as it is instead of "manifest"
  "pad_notes": N,                            # N more "x" appended to the manifest's "notes"
  "installer": {"name": "setup.exe", "text": "bytes as text", "extra": 0},  # or "file": a path to send
  "sig_wrap": ["", "\n"],                    # text before and after the base64 signature
  "sig_raw": "text",                         # sent as the signature file instead
  "faults": {"manifest" | "sig" | "installer": {"status": 500, "body": "text", "wait_ms": N}}
}
Replacements inside "manifest" (whole string values only): "$url" the installer's address on this
server, "$sha256" and "$SHA256" its digest in lower and upper case, "$size" its length (a number).
"""

import argparse
import base64
import hashlib
import http.server
import json
import subprocess
import sys
import tempfile
import threading
import time

LOCK = threading.Lock()
SEQ = [0]


def load_script(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def installer_of(script):
    inst = script.get("installer") or {}
    if "file" in inst:
        with open(inst["file"], "rb") as f:
            data = f.read()
    else:
        data = inst.get("text", "").encode("utf-8")
    return inst.get("name", "setup.exe"), data, int(inst.get("extra", 0))


def manifest_bytes(script, port):
    if "manifest_raw" in script:
        return script["manifest_raw"].encode("utf-8")
    name, data, _ = installer_of(script)
    digest = hashlib.sha256(data).hexdigest()
    values = {
        "$url": "http://127.0.0.1:%d/files/%s" % (port, name),
        "$sha256": digest,
        "$SHA256": digest.upper(),
        "$size": len(data),
    }

    def fill(v):
        if isinstance(v, dict):
            return {k: fill(x) for k, x in v.items()}
        if isinstance(v, list):
            return [fill(x) for x in v]
        if isinstance(v, str) and v in values:
            return values[v]
        return v

    m = fill(script.get("manifest") or {})
    if script.get("pad_notes") and isinstance(m, dict):
        m["notes"] = m.get("notes", "") + "x" * int(script["pad_notes"])
    return json.dumps(m, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def sign(script, data):
    # Ed25519 signs in one shot, which needs the message as a file of known size.
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            [script.get("openssl", "openssl"), "pkeyutl", "-sign", "-inkey", script.get("key", ""), "-rawin",
             "-in", f.name], capture_output=True, check=True)
    return base64.b64encode(out.stdout).decode("ascii")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with LOCK:
            SEQ[0] += 1
            line = {
                "seq": SEQ[0],
                "method": self.command,
                "path": self.path,
                "user_agent": self.headers.get("User-Agent"),
                "cache_control": self.headers.get("Cache-Control"),
                "headers": {k.lower(): v for k, v in self.headers.items()},
            }
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(line) + "\n")

    def send(self, status, body, ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        script = load_script(self.server.script_path)
        port = self.server.server_address[1]
        mpath = script.get("manifest_path", "/downloads/tessarine/latest.json")
        name, data, extra = installer_of(script)
        if self.path == mpath:
            what = "manifest"
        elif self.path == mpath + ".sig":
            what = "sig"
        elif self.path == "/files/" + name:
            what = "installer"
        else:
            return self.send(404, b"404 page not found\n", "text/plain")
        fault = (script.get("faults") or {}).get(what)
        if fault:
            time.sleep(fault.get("wait_ms", 0) / 1000.0)
            if "status" in fault:
                return self.send(int(fault["status"]), fault.get("body", "").encode("utf-8"), "text/plain")
        if what == "manifest":
            return self.send(200, manifest_bytes(script, port), "application/json")
        if what == "sig":
            if "sig_raw" in script:
                return self.send(200, script["sig_raw"].encode("utf-8"), "text/plain")
            before, after = script.get("sig_wrap", ["", "\n"])
            text = before + sign(script, manifest_bytes(script, port)) + after
            return self.send(200, text.encode("ascii"), "text/plain")
        return self.send(200, data + b"\x00" * extra)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    srv.daemon_threads = True
    srv.script_path = args.script
    srv.log_path = args.log
    print("PORT %d" % srv.server_address[1], flush=True)
    sys.stdout.close()
    srv.serve_forever()


if __name__ == "__main__":
    main()
