#!/usr/bin/python3
"""A fake clinic platform: OAuth (registration, PKCE sign-in, tokens, revocation) and the JSON-RPC tool
server at /mcp, over real loopback HTTP. It checks every request the program sends, answers from a JSON
script and records what it received.

    fake_clinic.py [--script FILE] [--log FILE]

It binds 127.0.0.1 port 0 and prints "PORT n" as its first line. The script file is read again on every
request, so a test can rewrite it between requests (write a sibling file and rename it over the script).
Tokens, codes, clients and the JSON-RPC ids seen live for the life of the process.

Script (every key optional):
{
  "preset": "owner" | "staff_switch" | "staff_only" | "two_shops",   # the account's clinics (default owner)
  "shops": [SHOP, ...],                  # replaces the preset's list (kept as the account's state)
  "email": "owner@clinic.test",          # null: whoami answers without an e-mail
  "switch_moves": false,                 # switch_shop answers but keeps serving the same clinic
  "register": {"status": 500, "no_client_id": true, "wait_ms": N},
  "authorize": {"error": "access_denied", "error_description": "...", "wrong_state": true,
                "no_redirect": true},
  "token": {"expires_in": 3600 | 30 | 1e30 | "abc" ..., "omit_expires": true, "no_refresh": true,
            "rotate": true, "no_access": true, "status": 302 | 429 | 400 ..., "body": {...}, "wait_ms": N},
  "whoami": {"is_error": "Shop suspended", "rpc_error": {"code": -32601, "message": "..."},
             "no_email": true,
             "hold": FILE},                # answers once FILE exists (60 s at most); FILE.waiting meanwhile
  "tools": [TOOL, ...],                  # the tools/list answer (default: a hidden pair and three tools)
  "results": {"tool name": RESULT},      # tools/call answers by name
  "call": {"is_error": "text"},          # every other tools/call fails with this text
  "mcp": {"event_stream": true, "both": true, "status": 500, "unauthorized_once": true,
          "unauthorized_always": true, "wait_ms": N}
}

A request that breaks the protocol gets 400 {"error": "fake_check", "error_description": why} and its log
record lists why under "problems". Every request gives one JSON line in --log and one record at
GET /_fake/requests: seq, method, path, query (pairs in order), headers (lower-case names), body (parsed
JSON, the form as pairs in order, or the text), status, problems. POST /_fake/reset forgets the records
and the "once" knobs. GET /_fake/state shows the live tokens and the account's clinics.
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UA = "TessarineAI-Windows/1.4.0"

PRESETS = {
    "owner": [
        {"id": 12, "code": "BKK01", "name": "Siam Smile Clinic", "role_name": "Owner", "is_owner": True,
         "is_manager": False, "current": True},
    ],
    "staff_switch": [
        {"id": 7, "code": "CNX02", "name": "North Dental", "role_name": "Staff", "is_owner": False,
         "is_manager": False, "current": True},
        {"id": 12, "code": "BKK01", "name": "Siam Smile Clinic", "role_name": "Manager", "is_owner": False,
         "is_manager": True, "current": False},
    ],
    "staff_only": [
        {"id": 7, "code": "CNX02", "name": "North Dental", "role_name": "Staff", "is_owner": False,
         "is_manager": False, "current": True},
    ],
    "two_shops": [
        {"id": 12, "code": "BKK01", "name": "Siam Smile Clinic", "role_name": "Manager", "is_owner": False,
         "is_manager": True, "current": True},
        {"id": 15, "code": "HKT03", "name": "Phuket Skin Care", "role_name": "Owner", "is_owner": True,
         "is_manager": False, "current": False},
    ],
}

DEFAULT_TOOLS = [
    {"name": "whoami", "description": "Who is signed in", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "list_tools", "description": "Lists tools", "inputSchema": {"type": "object", "properties": {}}},
    {"name": "queue_today", "description": "Patients waiting in today's queue.",
     "inputSchema": {"type": "object", "properties": {"shop": {"type": "string"}}, "required": ["shop"]}},
    {"name": "appointments", "description": "Appointments between two dates.\nDates are YYYY-MM-DD.",
     "inputSchema": {"type": "object", "properties": {"to": {"type": "string"}, "from": {"type": "string"},
                                                      "shop": {"type": "string"}}, "required": ["shop"]}},
    {"name": "sales_summary", "description": "S" * 200},
]


class Fake:
    def __init__(self, script_path, log_path):
        self.script_path = script_path
        self.log_path = log_path
        self.lock = threading.Lock()
        self.records = []
        self.seq = 0
        self.clients = {}       # client_id -> redirect_uri
        self.codes = {}         # code -> {client_id, redirect_uri, challenge, used}
        self.refresh = {}       # refresh token -> client_id
        self.access = set()
        self.revoked = []
        self.ids = set()
        self.once_used = set()
        self.shops = None       # the account's clinics once the script named them
        self.script_text = None

    def script(self):
        try:
            with open(self.script_path, encoding="utf-8") as f:
                text = f.read()
            s = json.loads(text) if text.strip() else {}
            if not isinstance(s, dict):
                s = {}
        except (OSError, ValueError):
            s = {}
        with self.lock:
            if text_changed(self, s):
                self.shops = None
                self.once_used.clear()
            if self.shops is None:
                shops = s.get("shops")
                if shops is None:
                    shops = PRESETS.get(s.get("preset", "owner"), PRESETS["owner"])
                self.shops = json.loads(json.dumps(shops))
        return s

    def record(self, rec):
        with self.lock:
            self.seq += 1
            rec["seq"] = self.seq
            self.records.append(rec)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(rec, ensure_ascii=False) + "\n")


def text_changed(fake, s):
    t = json.dumps(s, sort_keys=True)
    if t != fake.script_text:
        fake.script_text = t
        return True
    return False


def challenge_of(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


def keys_sorted(pairs):
    keys = [k for k, _ in pairs]
    return keys == sorted(keys)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; without this a delayed ACK holds each answer 40 ms.
    disable_nagle_algorithm = True
    fake = None

    def log_message(self, *args):
        pass

    # ---- plumbing -----------------------------------------------------------------------------

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, body, content_type="application/json", extra=None):
        data = body if isinstance(body, bytes) else (
            json.dumps(body).encode() if not isinstance(body, str) else body.encode())
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.rec["status"] = status
        # Logged before the body goes out: a client that has its answer must find the request in the log.
        self.finish_rec()
        self.end_headers()
        self.wfile.write(data)

    def check(self, ok, why):
        if not ok:
            self.rec["problems"].append(why)
        return ok

    def refuse(self):
        self.reply(400, {"error": "fake_check", "error_description": "; ".join(self.rec["problems"])})

    def start(self, body_bytes):
        u = urllib.parse.urlsplit(self.path)
        self.rec = {
            "method": self.command, "path": u.path,
            "query": urllib.parse.parse_qsl(u.query, keep_blank_values=True),
            "raw_query": u.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": None, "status": 0, "problems": [], "start": time.time(),
        }
        text = body_bytes.decode("utf-8", "replace")
        ctype = (self.headers.get("Content-Type") or "")
        if ctype.startswith("application/json"):
            try:
                self.rec["body"] = json.loads(text, object_pairs_hook=lambda p: dict(p))
                self.rec["raw_body"] = text
            except ValueError:
                self.rec["body"] = text
        elif ctype.startswith("application/x-www-form-urlencoded"):
            self.rec["body"] = urllib.parse.parse_qsl(text, keep_blank_values=True)
            self.rec["raw_body"] = text
        else:
            self.rec["body"] = text
        return u

    def finish_rec(self):
        if self.rec.get("end") is not None:
            return
        self.rec["end"] = time.time()
        self.fake.record(self.rec)

    def do_GET(self):
        self.handle_any(b"")

    def do_POST(self):
        self.handle_any(self.read_body())

    def handle_any(self, body):
        fake = self.fake
        u = urllib.parse.urlsplit(self.path)
        if u.path == "/_fake/requests":
            with fake.lock:
                data = json.dumps(fake.records).encode()
            return self.plain(200, data, "application/json")
        if u.path == "/_fake/reset":
            with fake.lock:
                fake.records = []
                fake.once_used.clear()
            return self.plain(200, b"{}", "application/json")
        if u.path == "/_fake/state":
            fake.script()
            with fake.lock:
                data = json.dumps({"shops": fake.shops, "refresh": list(fake.refresh), "access": sorted(fake.access),
                                   "revoked": fake.revoked, "clients": fake.clients}).encode()
            return self.plain(200, data, "application/json")
        self.start(body)
        s = fake.script()
        try:
            route = {
                ("POST", "/oauth/register"): self.register,
                ("GET", "/oauth/authorize"): self.authorize,
                ("POST", "/oauth/token"): self.token,
                ("POST", "/oauth/revoke"): self.revoke,
                ("POST", "/mcp"): self.mcp,
            }.get((self.command, u.path))
            if route is None:
                self.reply(404, {"error": "not_found"})
            else:
                route(s)
        finally:
            self.finish_rec()

    def plain(self, status, data, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def common(self, ctype):
        self.check(self.headers.get("User-Agent") == UA, "user agent " + str(self.headers.get("User-Agent")))
        self.check((self.headers.get("Content-Type") or "") == ctype, "content type " + str(self.headers.get("Content-Type")))

    def form(self):
        pairs = self.rec["body"] if isinstance(self.rec["body"], list) else []
        self.check(keys_sorted(pairs), "form keys not in byte order")
        return dict(pairs)

    # ---- OAuth ----------------------------------------------------------------------------------

    def register(self, s):
        knob = s.get("register") or {}
        if knob.get("wait_ms"):
            time.sleep(knob["wait_ms"] / 1000)
        self.common("application/json")
        b = self.rec["body"] if isinstance(self.rec["body"], dict) else {}
        self.check(list(b.keys()) == sorted(b.keys()), "register keys not in byte order")
        self.check(sorted(b.keys()) == ["client_name", "grant_types", "redirect_uris", "token_endpoint_auth_method"],
                   "register keys " + ",".join(sorted(b.keys())))
        self.check(b.get("client_name") == "Tessarine AI (Windows)", "client_name")
        self.check(b.get("grant_types") == ["authorization_code", "refresh_token"], "grant_types")
        self.check(b.get("token_endpoint_auth_method") == "none", "token_endpoint_auth_method")
        uris = b.get("redirect_uris")
        ok = isinstance(uris, list) and len(uris) == 1 and isinstance(uris[0], str)
        if ok:
            p = urllib.parse.urlsplit(uris[0])
            ok = p.scheme == "http" and p.hostname == "127.0.0.1" and p.port and p.path == "/callback" and not p.query
        self.check(ok, "redirect_uris " + json.dumps(uris))
        if self.rec["problems"]:
            return self.refuse()
        if knob.get("status"):
            return self.reply(knob["status"], {"error": "server_error"})
        client = "cl_" + secrets.token_hex(6)
        with self.fake.lock:
            self.fake.clients[client] = uris[0]
        if knob.get("no_client_id"):
            return self.reply(201, {"client_name": "Tessarine AI (Windows)"})
        self.reply(201, {"client_id": client, "client_name": "Tessarine AI (Windows)"})

    def authorize(self, s):
        knob = s.get("authorize") or {}
        q = self.rec["query"]
        self.check(keys_sorted(q), "authorize keys not in byte order")
        d = dict(q)
        self.check(sorted(d) == ["client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                                 "response_type", "scope", "state"], "authorize keys " + ",".join(sorted(d)))
        self.check(d.get("response_type") == "code", "response_type")
        self.check(d.get("scope") == "clinic:read", "scope")
        self.check(d.get("code_challenge_method") == "S256", "code_challenge_method")
        self.check(len(d.get("code_challenge", "")) == 43, "challenge length")
        self.check(len(d.get("state", "")) == 22, "state length")
        with self.fake.lock:
            registered = self.fake.clients.get(d.get("client_id", ""))
        self.check(registered is not None and registered == d.get("redirect_uri"), "client or redirect_uri")
        if self.rec["problems"]:
            return self.refuse()
        if knob.get("no_redirect"):
            return self.reply(200, "<p>Sign in</p>", "text/html")
        state = d["state"]
        if knob.get("wrong_state"):
            state = "x" + state[1:] if state[0] != "x" else "y" + state[1:]
        if knob.get("error"):
            params = [("error", knob["error"])]
            if knob.get("error_description"):
                params.append(("error_description", knob["error_description"]))
            params.append(("state", state))
        else:
            code = "code_" + secrets.token_hex(8)
            with self.fake.lock:
                self.fake.codes[code] = {"client_id": d["client_id"], "redirect_uri": d["redirect_uri"],
                                         "challenge": d["code_challenge"], "used": False}
            params = [("code", code), ("state", state)]
        loc = d["redirect_uri"] + "?" + urllib.parse.urlencode(params)
        self.reply(302, "", "text/plain", {"Location": loc})

    def tokens(self, client, s, refresh=None):
        knob = s.get("token") or {}
        access = "at_" + secrets.token_hex(8)
        out = {"access_token": access, "token_type": "Bearer"}
        if not knob.get("omit_expires"):
            out["expires_in"] = knob.get("expires_in", 3600)
        new_refresh = refresh
        if refresh is None or knob.get("rotate"):
            new_refresh = "rt_" + secrets.token_hex(8)
        with self.fake.lock:
            self.fake.access.add(access)
            if refresh is not None and new_refresh != refresh:
                self.fake.refresh.pop(refresh, None)
            self.fake.refresh[new_refresh] = client
        if not knob.get("no_refresh") and new_refresh != refresh:
            out["refresh_token"] = new_refresh
        if knob.get("no_access"):
            out = {"error_description": "no token for you"}
        return out

    def token(self, s):
        knob = s.get("token") or {}
        if knob.get("wait_ms"):
            time.sleep(knob["wait_ms"] / 1000)
        self.common("application/x-www-form-urlencoded")
        f = self.form()
        if self.rec["problems"]:
            return self.refuse()
        if knob.get("status"):
            return self.reply(knob["status"], knob.get("body", {}))
        grant = f.get("grant_type")
        if grant == "authorization_code":
            self.check(sorted(f) == ["client_id", "code", "code_verifier", "grant_type", "redirect_uri"],
                       "token keys " + ",".join(sorted(f)))
            with self.fake.lock:
                c = self.fake.codes.get(f.get("code", ""))
                fresh = c is not None and not c["used"]
                if c is not None:
                    c["used"] = True
            if not fresh:
                return self.reply(400, {"error": "invalid_grant", "error_description": "The code was already used."})
            self.check(challenge_of(f.get("code_verifier", "")) == c["challenge"], "verifier does not match challenge")
            self.check(len(f.get("code_verifier", "")) == 43, "verifier length")
            self.check(f.get("client_id") == c["client_id"], "client_id differs")
            self.check(f.get("redirect_uri") == c["redirect_uri"], "redirect_uri differs")
            if self.rec["problems"]:
                return self.refuse()
            return self.reply(200, self.tokens(f["client_id"], s))
        if grant == "refresh_token":
            self.check(sorted(f) == ["client_id", "grant_type", "refresh_token"], "refresh keys " + ",".join(sorted(f)))
            with self.fake.lock:
                owner = self.fake.refresh.get(f.get("refresh_token", ""))
            if owner is None or owner != f.get("client_id"):
                return self.reply(400, {"error": "invalid_grant", "error_description": "Unknown refresh token."})
            return self.reply(200, self.tokens(owner, s, f["refresh_token"]))
        self.check(False, "grant_type " + str(grant))
        self.refuse()

    def revoke(self, s):
        self.common("application/x-www-form-urlencoded")
        f = self.form()
        self.check(sorted(f) == ["client_id", "token"], "revoke keys " + ",".join(sorted(f)))
        with self.fake.lock:
            tok = f.get("token", "")
            self.fake.revoked.append(tok)
            self.fake.refresh.pop(tok, None)
            self.fake.access.discard(tok)
        self.reply(200, {})

    # ---- JSON-RPC -------------------------------------------------------------------------------

    def once(self, name):
        with self.fake.lock:
            if name in self.fake.once_used:
                return False
            self.fake.once_used.add(name)
            return True

    def mcp(self, s):
        knob = s.get("mcp") or {}
        if knob.get("wait_ms"):
            time.sleep(knob["wait_ms"] / 1000)
        self.common("application/json")
        self.check(self.headers.get("Accept") == "application/json, text/event-stream", "accept")
        b = self.rec["body"]
        ok = isinstance(b, dict)
        if ok:
            self.check(list(b.keys()) == ["id", "jsonrpc", "method", "params"], "rpc keys " + ",".join(b.keys()))
            self.check(b.get("jsonrpc") == "2.0", "jsonrpc")
            rid = b.get("id")
            if self.check(isinstance(rid, int) and not isinstance(rid, bool), "id is not an integer"):
                # Requests sent at once may arrive in either order, so only a reused id is a fault here.
                with self.fake.lock:
                    fresh = rid not in self.fake.ids
                    self.fake.ids.add(rid)
                self.check(fresh and rid > 0, "id %d was used before" % rid)
            self.check(isinstance(b.get("params"), dict), "params")
        else:
            self.check(False, "body is not JSON")
        if self.rec["problems"]:
            return self.refuse()
        auth = self.headers.get("Authorization") or ""
        token = auth[7:] if auth.startswith("Bearer ") else ""
        with self.fake.lock:
            known = token in self.fake.access
        if knob.get("unauthorized_always") or not known or (knob.get("unauthorized_once") and self.once("401")):
            return self.reply(401, {"error": "invalid_token", "error_description": knob.get("why", "") or
                                    ("Token expired." if not known else "")})
        if knob.get("status"):
            return self.reply(knob["status"], "<h1>oops</h1>", "text/html")
        answer = {"jsonrpc": "2.0", "id": b["id"]}
        answer.update(self.method(s, b["method"], b["params"]))
        if knob.get("both"):
            answer["error"] = {"code": -32000, "message": "both members present"}
            answer.setdefault("result", {"content": []})
        data = json.dumps(answer)
        if knob.get("event_stream"):
            return self.reply(200, "event: message\ndata: " + data + "\n\n", "text/event-stream")
        self.reply(200, data)

    def method(self, s, method, params):
        if method == "tools/list":
            return {"result": {"tools": s.get("tools", DEFAULT_TOOLS)}}
        if method != "tools/call":
            return {"error": {"code": -32601, "message": "unknown method: " + method}}
        name = params.get("name")
        args = params.get("arguments")
        if not isinstance(args, dict):
            return {"error": {"code": -32602, "message": "arguments must be an object"}}
        if name == "whoami":
            w = s.get("whoami") or {}
            if w.get("hold"):
                open(w["hold"] + ".waiting", "w").close()
                for _ in range(6000):
                    if os.path.exists(w["hold"]):
                        break
                    time.sleep(0.01)
            if w.get("rpc_error"):
                return {"error": w["rpc_error"]}
            if "is_error" in w:
                return {"result": {"content": [{"type": "text", "text": w["is_error"]}], "isError": True}}
            sc = {"email": s.get("email", "owner@clinic.test"), "shops": self.fake.shops}
            if w.get("no_email") or sc["email"] is None:
                del sc["email"]
            return {"result": {"content": [{"type": "text", "text": json.dumps(sc)}], "structuredContent": sc}}
        if name == "switch_shop":
            shop = args.get("shop")
            if not isinstance(shop, str) or not shop.isdigit():
                return {"result": {"content": [{"type": "text", "text": "shop must be the id as a string"}],
                                   "isError": True}}
            with self.fake.lock:
                ids = [x.get("id") for x in self.fake.shops]
                if int(shop) in ids and s.get("switch_moves", True):
                    for x in self.fake.shops:
                        x["current"] = x.get("id") == int(shop)
            return {"result": {"content": [{"type": "text", "text": "Now serving " + shop}]}}
        results = s.get("results") or {}
        if name in results:
            return {"result": results[name]}
        fault = s.get("call") or {}
        if fault.get("is_error"):
            return {"result": {"content": [{"type": "text", "text": fault["is_error"]}], "isError": True}}
        return {"result": {"content": [
            {"type": "text", "text": name + " answered"},
            {"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"},
            {"type": "text", "text": "arguments " + json.dumps(args, sort_keys=True)},
        ]}}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", default="")
    ap.add_argument("--log", default="")
    a = ap.parse_args()
    Handler.fake = Fake(a.script, a.log)
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
