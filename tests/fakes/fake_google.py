#!/usr/bin/python3
"""A fake Google for the Drive connector: the OAuth pages (sign-in redirect, token, revoke) and the
Drive v3 calls the program makes (about, files list and get, export, media download, multipart and
resumable uploads), over real loopback HTTP, or HTTPS with --cert/--key. It checks every request
against the form the program must send, answers from a JSON script and records what it received.

    fake_google.py [--script FILE] [--log FILE] [--cert PEM --key PEM]

It binds 127.0.0.1 port 0 and prints "PORT n" as its first line. The script is read from --script at
start and replaced by POST /_fake/script (the body); "once" knobs and counts start again with each new
script. Tokens, codes and upload sessions live for the life of the process.

Control endpoints (never used by the program, never logged):
  GET  /_fake/requests   the records, in order of arrival (a request is listed as it arrives)
  POST /_fake/script     body = the new script
  POST /_fake/reset      forgets the records
  GET  /_fake/state      live tokens, revoked tokens, refresh count, uploads

Script (every key optional):
{
  "client_id": "1.apps.googleusercontent.com", "client_secret": "s",   # the client the token page knows
  "email": "user@example.com",
  "refresh_tokens": ["rt"], "access_tokens": ["at"],   # tokens taken as issued (a seeded drive.dat)
  "authorize": {"error": "access_denied" | "server_error", "wrong_state": true, "no_state": true,
                "no_redirect": true},            # no_redirect: a page that waits for the user (200)
  "token": {"scope": "...", "no_refresh": true, "rotate": true, "expires_in": N, "omit_expires": true,
            "status": 400, "error": "invalid_grant", "body": "raw text"},      # both grants
  "refresh": {...same keys...},                  # the refresh grant only (over "token")
  "about": FAULT, "list": FAULT, "get": FAULT, "media": FAULT, "export": FAULT, "upload": FAULT,
  "unauthorized_once": true,                     # the first Drive call answers 401
  "endless_pages": true,                         # every list page has a next page token
  "redirect": {"path_prefix": "/drive/v3/files", "to": "https://localhost:PORT", "status": 302},
  "files": [FILE, ...],
  "session_host": "127.0.0.1" | "localhost" | "upload.invalid",   # the resumable session's host
  "parts": {"2": 503, ...},                      # PUT number (from 1) answered with this status
  "no_range": true                               # 308 answers without a Range header
}
FILE: {"id", "name", "mimeType", "parent" (default "root"), "size" (number or string; default the
content's length), "modifiedTime", "webViewLink", "owner", "starred", "content" (text for alt=media),
"content_bytes": N (N bytes of "x" instead), "chunked": true (no Content-Length), "wait_ms": N,
"export": text, "shortcut": target id}
FAULT: {"status": 403, "reason": "accessNotConfigured", "message": "...", "body": "raw text"}

Every request gives one record (and one JSON line in --log): seq, method, path, query (pairs in
order), raw_query, headers (lower-case names), body (the form as pairs, parsed JSON, the text, or for
uploads {"size", "sha256"}), status, problems (what broke the protocol; such a request answers 400).
"""
import argparse
import hashlib
import json
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer

# The clinic's fake has the same OAuth helpers and request plumbing (body reading, checks, once knobs).
from fake_clinic import Handler as PlumbingHandler, challenge_of, keys_sorted

DRIVE_SCOPE = "https://www.googleapis.com/auth/drive"
EMAIL_SCOPE = "https://www.googleapis.com/auth/userinfo.email"
FOLDER = "application/vnd.google-apps.folder"
LIST_FIELDS = "nextPageToken,files(id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName))"


class Fake:
    def __init__(self, script, log_path):
        self.lock = threading.Lock()
        self.log_path = log_path
        self.records = []
        self.seq = 0
        self.codes = {}       # code -> {challenge, redirect_uri, client_id}
        self.refresh = set()
        self.access = set()
        self.revoked = []
        self.refreshes = 0
        self.sessions = {}    # id -> {size, type, name, data}
        self.uploads = []
        self.set_script(script)

    def set_script(self, s):
        with self.lock:
            self.script = s if isinstance(s, dict) else {}
            self.once_used = set()
            self.puts = 0

    # A request is listed when it arrives, so a client that has its answer always finds it listed.
    def record(self, rec):
        with self.lock:
            self.seq += 1
            rec["seq"] = self.seq
            self.records.append(rec)

    def finish(self, rec):
        if not self.log_path:
            return
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(rec, ensure_ascii=False) + "\n")


def unquote_literal(text):
    """The value of a single-quoted query literal with \\' and \\\\ escapes; None when malformed."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text) or text[i + 1] not in "\\'":
                return None
            out.append(text[i + 1])
            i += 2
            continue
        if c == "'":
            return None
        out.append(c)
        i += 1
    return "".join(out)


def parse_q(q):
    """("parent", id) or ("search", words) for the two query forms, else None."""
    tail = " and trashed = false"
    if not q.endswith(tail):
        return None
    q = q[: -len(tail)]
    if q.startswith("'") and q.endswith("' in parents"):
        v = unquote_literal(q[1: -len("' in parents")])
        return ("parent", v) if v is not None else None
    head, mid = "(name contains '", "' or fullText contains '"
    if q.startswith(head) and q.endswith("')") and mid in q:
        a, b = q[len(head): -2].split(mid, 1)
        va, vb = unquote_literal(a), unquote_literal(b)
        if va is not None and va == vb:
            return ("search", va)
    return None


class Handler(PlumbingHandler):
    fake = None

    # ---- plumbing -----------------------------------------------------------------------------

    def reply(self, status, body=b"", content_type="application/json", extra=None, chunked=False):
        data = body if isinstance(body, bytes) else (
            body.encode() if isinstance(body, str) else json.dumps(body).encode())
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if chunked:
            step = 1 << 16
            try:
                for i in range(0, len(data), step):
                    piece = data[i: i + step]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
        else:
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
        self.rec["status"] = status

    def fault(self, f):
        if f.get("body") is not None:
            return self.reply(f.get("status", 500), f["body"], "text/plain")
        err = {"code": f.get("status", 500), "message": f.get("message", "")}
        if f.get("reason"):
            err["errors"] = [{"reason": f["reason"], "message": f.get("message", "")}]
        self.reply(f.get("status", 500), {"error": err})

    def refuse(self):
        self.reply(400, {"error": {"code": 400, "message": "fake_check: " + "; ".join(self.rec["problems"])}})

    def control(self, path, raw):
        fake = self.fake
        if path == "/_fake/requests":
            while True:
                try:
                    with fake.lock:
                        data = json.dumps(fake.records).encode()
                    return self.plain(200, data, "application/json")
                except RuntimeError:  # a record still being answered grew a key meanwhile
                    time.sleep(0.001)
        if path == "/_fake/reset":
            with fake.lock:
                fake.records = []
            return self.plain(200, b"{}", "application/json")
        if path == "/_fake/script":
            try:
                fake.set_script(json.loads(raw.decode("utf-8") or "{}"))
            except ValueError as e:
                return self.plain(400, json.dumps({"error": str(e)}).encode(), "application/json")
            return self.plain(200, b"{}", "application/json")
        if path == "/_fake/state":
            with fake.lock:
                data = {"refresh": sorted(fake.refresh), "access": sorted(fake.access), "revoked": fake.revoked,
                        "refreshes": fake.refreshes, "uploads": fake.uploads}
            return self.plain(200, json.dumps(data).encode(), "application/json")
        return self.plain(404, b"{}", "application/json")

    def do_PUT(self):
        self.handle_any(self.read_body())

    def handle_any(self, body):
        u = urllib.parse.urlsplit(self.path)
        if u.path.startswith("/_fake/"):
            return self.control(u.path, body)
        self.body = body
        self.rec = {
            "method": self.command, "path": u.path,
            "query": urllib.parse.parse_qsl(u.query, keep_blank_values=True), "raw_query": u.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": None, "status": 0, "problems": [],
        }
        ctype = self.headers.get("Content-Type") or ""
        text = body.decode("utf-8", "replace")
        if ctype.startswith("application/x-www-form-urlencoded"):
            self.rec["body"] = urllib.parse.parse_qsl(text, keep_blank_values=True)
            self.rec["raw_body"] = text
        elif ctype.startswith("application/json"):
            try:
                self.rec["body"] = json.loads(text)
            except ValueError:
                self.rec["body"] = text
        elif body:
            self.rec["body"] = {"size": len(body), "sha256": hashlib.sha256(body).hexdigest()}
        with self.fake.lock:
            s = self.fake.script
        self.fake.record(self.rec)
        try:
            self.route(s, u.path)
        finally:
            self.fake.finish(self.rec)

    def route(self, s, path):
        q = dict(self.rec["query"])
        if self.command == "GET" and path == "/o/oauth2/v2/auth":
            return self.authorize(s)
        if self.command == "POST" and path == "/token":
            return self.token(s)
        if self.command == "POST" and path == "/revoke":
            return self.revoke()
        if self.command == "PUT" and path.startswith("/upload/session/"):
            return self.put_part(s, path[len("/upload/session/"):])
        red = s.get("redirect")
        if red and path.startswith(red.get("path_prefix", "/")) and self.headers.get("Host", "").split(":")[0] != \
                urllib.parse.urlsplit(red["to"]).hostname:
            loc = red["to"] + self.path
            return self.reply(red.get("status", 302), b"", "text/plain", {"Location": loc})
        if not path.startswith("/drive/v3/") and not path.startswith("/upload/drive/v3/"):
            return self.reply(404, {"error": {"code": 404, "message": "Not Found"}})
        self.check(q.get("supportsAllDrives") == "true", "supportsAllDrives")
        self.check(keys_sorted(self.rec["query"]), "query keys not in byte order")
        if not self.authorized(s):
            return
        if self.rec["problems"]:
            return self.refuse()
        if self.command == "GET" and path == "/drive/v3/about":
            return self.about(s, q)
        if self.command == "GET" and path == "/drive/v3/files":
            return self.list(s, q)
        if self.command == "GET" and path.startswith("/drive/v3/files/"):
            rest = urllib.parse.unquote(path[len("/drive/v3/files/"):])
            if rest.endswith("/export"):
                return self.export(s, rest[: -len("/export")], q)
            return self.get(s, rest, q)
        if self.command == "POST" and path == "/upload/drive/v3/files":
            return self.upload(s, q)
        self.reply(404, {"error": {"code": 404, "message": "Not Found"}})

    def authorized(self, s):
        auth = self.headers.get("Authorization") or ""
        token = auth[7:] if auth.startswith("Bearer ") else ""
        with self.fake.lock:
            known = token in self.fake.access or token in (s.get("access_tokens") or [])
        if not known or (s.get("unauthorized_once") and self.once("401")):
            self.reply(401, {"error": {"code": 401, "message": "Request had invalid authentication credentials.",
                                       "errors": [{"reason": "authError"}]}})
            return False
        return True

    # ---- OAuth ----------------------------------------------------------------------------------

    def authorize(self, s):
        knob = s.get("authorize") or {}
        pairs = self.rec["query"]
        self.check(keys_sorted(pairs), "authorize keys not in byte order")
        d = dict(pairs)
        self.check(sorted(d) == ["access_type", "client_id", "code_challenge", "code_challenge_method", "prompt",
                                 "redirect_uri", "response_type", "scope", "state"],
                   "authorize keys " + ",".join(sorted(d)))
        self.check(d.get("access_type") == "offline", "access_type")
        self.check(d.get("prompt") == "consent", "prompt")
        self.check(d.get("response_type") == "code", "response_type")
        self.check(d.get("code_challenge_method") == "S256", "code_challenge_method")
        self.check(len(d.get("code_challenge", "")) == 43, "challenge length")
        self.check(d.get("scope") == DRIVE_SCOPE + " " + EMAIL_SCOPE, "scope")
        self.check("+" in self.rec["raw_query"] and "%20" not in self.rec["raw_query"], "space not written as +")
        r = urllib.parse.urlsplit(d.get("redirect_uri", ""))
        self.check(r.scheme == "http" and r.hostname == "127.0.0.1" and r.port and r.path == "" and not r.query,
                   "redirect_uri " + d.get("redirect_uri", ""))
        self.check(bool(d.get("state")), "state")
        if self.rec["problems"]:
            return self.refuse()
        if knob.get("no_redirect"):
            return self.reply(200, "<p>Choose an account</p>", "text/html")
        state = d["state"]
        if knob.get("wrong_state"):
            state = "x" + state
        if knob.get("error"):
            params = [("error", knob["error"]), ("state", state)]
        else:
            code = "4/" + secrets.token_urlsafe(12)
            with self.fake.lock:
                self.fake.codes[code] = {"challenge": d["code_challenge"], "redirect_uri": d["redirect_uri"],
                                         "client_id": d["client_id"]}
            params = [("code", code), ("state", state)]
        if knob.get("no_state"):
            params = [p for p in params if p[0] != "state"]
        self.reply(302, b"", "text/html", {"Location": d["redirect_uri"] + "/?" + urllib.parse.urlencode(params)})

    def token_answer(self, knob, with_refresh):
        if knob.get("status"):
            if knob.get("body") is not None:
                return self.reply(knob["status"], knob["body"], "text/plain")
            return self.reply(knob["status"], {"error": knob.get("error", "server_error"),
                                               "error_description": knob.get("error_description", "")})
        if knob.get("body") is not None:
            return self.reply(200, knob["body"], "text/plain")
        access = "ya29." + secrets.token_urlsafe(12)
        out = {"access_token": access, "token_type": "Bearer",
               "scope": knob.get("scope", DRIVE_SCOPE + " " + EMAIL_SCOPE)}
        if not knob.get("omit_expires"):
            out["expires_in"] = knob.get("expires_in", 3599)
        with self.fake.lock:
            self.fake.access.add(access)
            if with_refresh and not knob.get("no_refresh"):
                rt = "1//" + secrets.token_urlsafe(12)
                self.fake.refresh.add(rt)
                out["refresh_token"] = rt
        self.reply(200, out)

    def token(self, s):
        self.check((self.headers.get("Content-Type") or "") == "application/x-www-form-urlencoded", "content type")
        pairs = self.rec["body"] if isinstance(self.rec["body"], list) else []
        self.check(keys_sorted(pairs), "form keys not in byte order")
        f = dict(pairs)
        want_secret = s.get("client_secret")
        if (s.get("client_id") is not None and f.get("client_id") != s["client_id"]) or \
                (want_secret is not None and f.get("client_secret") != want_secret):
            return self.reply(401, {"error": "invalid_client", "error_description": "The OAuth client was not found."})
        grant = f.get("grant_type")
        knob = dict(s.get("token") or {})
        if grant == "authorization_code":
            self.check(set(f) - {"client_secret"} == {"client_id", "code", "code_verifier", "grant_type",
                                                      "redirect_uri"}, "code grant keys " + ",".join(sorted(f)))
            with self.fake.lock:
                c = self.fake.codes.pop(f.get("code", ""), None)
            if c is None:
                return self.reply(400, {"error": "invalid_grant", "error_description": "Malformed auth code."})
            self.check(challenge_of(f.get("code_verifier", "")) == c["challenge"], "verifier does not match challenge")
            self.check(f.get("redirect_uri") == c["redirect_uri"], "redirect_uri differs")
            self.check(f.get("client_id") == c["client_id"], "client_id differs")
            if self.rec["problems"]:
                return self.refuse()
            return self.token_answer(knob, True)
        if grant == "refresh_token":
            self.check(set(f) - {"client_secret"} == {"client_id", "grant_type", "refresh_token"},
                       "refresh keys " + ",".join(sorted(f)))
            if self.rec["problems"]:
                return self.refuse()
            knob.update(s.get("refresh") or {})
            with self.fake.lock:
                self.fake.refreshes += 1
                known = f.get("refresh_token") in self.fake.refresh or \
                    f.get("refresh_token") in (s.get("refresh_tokens") or [])
            if not known and not knob.get("status"):
                return self.reply(400, {"error": "invalid_grant", "error_description": "Token has been expired or revoked."})
            if knob.get("rotate") and not knob.get("status"):
                with self.fake.lock:
                    self.fake.refresh.discard(f.get("refresh_token"))
                return self.token_answer(knob, True)
            return self.token_answer(knob, False)
        self.check(False, "grant_type " + str(grant))
        self.refuse()

    def revoke(self):
        pairs = self.rec["body"] if isinstance(self.rec["body"], list) else []
        f = dict(pairs)
        self.check(list(f) == ["token"], "revoke keys " + ",".join(f))
        tok = f.get("token", "")
        with self.fake.lock:
            self.fake.revoked.append(tok)
            self.fake.refresh.discard(tok)
            self.fake.access.discard(tok)
        self.reply(200, b"{}")

    # ---- Drive ----------------------------------------------------------------------------------

    def files(self, s):
        with self.fake.lock:
            return list(s.get("files") or []) + list(self.fake.uploads)

    def find(self, s, fid):
        for f in self.files(s):
            if f.get("id") == fid:
                return f
        return None

    @staticmethod
    def content_of(f):
        if f.get("content_bytes") is not None:
            return b"x" * int(f["content_bytes"])
        c = f.get("content", "")
        return c.encode() if isinstance(c, str) else bytes(c)

    def resource(self, f, with_shortcut=False):
        out = {"id": f.get("id"), "name": f.get("name"), "mimeType": f.get("mimeType", "text/plain")}
        if f.get("mimeType", "").startswith("application/vnd.google-apps."):
            pass
        elif "size" in f:
            out["size"] = str(f["size"])
        else:
            out["size"] = str(len(self.content_of(f)))
        for k in ("modifiedTime", "webViewLink", "starred"):
            if k in f:
                out[k] = f[k]
        if f.get("owner"):
            out["owners"] = [{"displayName": f["owner"]}]
        if with_shortcut and f.get("shortcut"):
            out["shortcutDetails"] = {"targetId": f["shortcut"]}
        return {k: v for k, v in out.items() if v is not None}

    def about(self, s, q):
        self.check(q.get("fields") == "user(emailAddress)", "about fields")
        if self.rec["problems"]:
            return self.refuse()
        if s.get("about"):
            return self.fault(s["about"])
        self.reply(200, {"user": {"emailAddress": s.get("email", "user@example.com")}})

    def list(self, s, q):
        form = parse_q(q.get("q", ""))
        self.check(form is not None, "q " + q.get("q", ""))
        self.check(q.get("fields") == LIST_FIELDS, "list fields")
        self.check(q.get("includeItemsFromAllDrives") == "true", "includeItemsFromAllDrives")
        size = q.get("pageSize", "")
        self.check(size.isdigit() and 1 <= int(size) <= 100, "pageSize " + size)
        if form and form[0] == "parent":
            self.check(q.get("orderBy") == "folder,name_natural", "orderBy")
        if form and form[0] == "search":
            self.check("orderBy" not in q, "orderBy in a search")
        if self.rec["problems"]:
            return self.refuse()
        if s.get("list"):
            return self.fault(s["list"])
        kind, value = form
        if kind == "parent":
            items = [f for f in self.files(s) if f.get("parent", "root") == value]
        else:
            items = [f for f in self.files(s) if value.lower() in (f.get("name") or "").lower() or
                     value.lower() in (f.get("content") or "").lower()]
        start = int(q.get("pageToken") or 0) if (q.get("pageToken") or "0").isdigit() else 0
        n = int(size)
        page = items[start: start + n]
        out = {"files": [self.resource(f) for f in page]}
        if s.get("endless_pages") or start + n < len(items):
            out["nextPageToken"] = str(start + n)
        self.reply(200, out)

    def get(self, s, fid, q):
        f = self.find(s, fid)
        if q.get("alt") == "media":
            if s.get("media"):
                return self.fault(s["media"])
            if f is None:
                return self.fault({"status": 404, "reason": "notFound", "message": "File not found: " + fid})
            self.check(not f.get("mimeType", "").startswith("application/vnd.google-apps."), "media of a Google file")
            if self.rec["problems"]:
                return self.refuse()
            if f.get("wait_ms"):
                time.sleep(f["wait_ms"] / 1000)
            return self.reply(200, self.content_of(f), f.get("mimeType", "text/plain"), chunked=bool(f.get("chunked")))
        self.check(q.get("fields") == "id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName),"
                                      "shortcutDetails(targetId)", "get fields")
        if self.rec["problems"]:
            return self.refuse()
        if s.get("get"):
            return self.fault(s["get"])
        if f is None:
            return self.fault({"status": 404, "reason": "notFound", "message": "File not found: " + fid})
        self.reply(200, self.resource(f, True))

    def export(self, s, fid, q):
        f = self.find(s, fid)
        want = {"application/vnd.google-apps.document": "text/plain",
                "application/vnd.google-apps.presentation": "text/plain",
                "application/vnd.google-apps.spreadsheet": "text/csv"}
        if f is None:
            return self.fault({"status": 404, "reason": "notFound", "message": "File not found: " + fid})
        self.check(q.get("mimeType") == want.get(f.get("mimeType")), "export type " + str(q.get("mimeType")))
        if self.rec["problems"]:
            return self.refuse()
        if s.get("export"):
            return self.fault(s["export"])
        text = f.get("export", "")
        if q.get("mimeType") == "text/plain":
            text = "\ufeff" + text
        self.reply(200, text.encode(), q["mimeType"] + "; charset=utf-8")

    def stored(self, name, mime, data):
        f = {"id": "up" + secrets.token_hex(4), "name": name, "mimeType": mime, "size": len(data),
             "modifiedTime": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()),
             "webViewLink": "https://drive.google.com/file/d/x/view", "owner": "me",
             "sha256": hashlib.sha256(data).hexdigest()}
        with self.fake.lock:
            self.fake.uploads.append(f)
        return f

    def upload(self, s, q):
        self.check(q.get("fields") == "id,name,mimeType,size,modifiedTime,starred,webViewLink,owners(displayName)",
                   "upload fields")
        kind = q.get("uploadType")
        if self.rec["problems"]:
            return self.refuse()
        if s.get("upload"):
            return self.fault(s["upload"])
        if kind == "multipart":
            return self.multipart()
        if kind == "resumable":
            return self.resumable(s)
        self.check(False, "uploadType " + str(kind))
        self.refuse()

    def meta_of(self, text):
        try:
            m = json.loads(text)
        except ValueError:
            m = None
        ok = isinstance(m, dict) and list(m) == ["name", "parents"] and m.get("parents") == ["root"] and \
            isinstance(m.get("name"), str) and m["name"]
        self.check(ok, "metadata " + text[:200])
        return m if ok else None

    def multipart(self):
        ctype = self.headers.get("Content-Type") or ""
        prefix = "multipart/related; boundary="
        if not self.check(ctype.startswith(prefix), "content type " + ctype):
            return self.refuse()
        b = ctype[len(prefix):].encode()
        body = self.body
        head = b"--" + b + b"\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
        tail = b"\r\n--" + b + b"--\r\n"
        ok = body.startswith(head) and body.endswith(tail)
        sep = body.find(b"\r\n--" + b + b"\r\nContent-Type: ", len(head)) if ok else -1
        end_type = body.find(b"\r\n\r\n", sep + 1) if sep >= 0 else -1
        if not self.check(ok and sep > 0 and end_type > 0, "multipart framing"):
            return self.refuse()
        meta = self.meta_of(body[len(head):sep].decode("utf-8", "replace"))
        mime = body[sep + len(b"\r\n--" + b + b"\r\nContent-Type: "):end_type].decode()
        data = body[end_type + 4: len(body) - len(tail)]
        self.rec["upload"] = {"boundary": b.decode(), "type": mime, "size": len(data),
                              "sha256": hashlib.sha256(data).hexdigest(), "meta": meta}
        if meta is None:
            return self.refuse()
        self.reply(200, self.resource(self.stored(meta["name"], mime, data)))

    def resumable(self, s):
        self.check((self.headers.get("Content-Type") or "") == "application/json; charset=UTF-8", "content type")
        n = self.headers.get("X-Upload-Content-Length") or ""
        mime = self.headers.get("X-Upload-Content-Type") or ""
        self.check(n.isdigit(), "X-Upload-Content-Length " + n)
        self.check(bool(mime), "X-Upload-Content-Type")
        meta = self.meta_of(self.body.decode("utf-8", "replace"))
        if self.rec["problems"]:
            return self.refuse()
        sid = secrets.token_hex(6)
        with self.fake.lock:
            self.fake.sessions[sid] = {"size": int(n), "type": mime, "name": meta["name"], "data": b""}
        host = s.get("session_host", "127.0.0.1")
        port = self.server.server_address[1]
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        loc = "%s://%s:%d/upload/session/%s" % (scheme, host, port, sid)
        self.reply(200, b"", None, {"Location": loc})

    def put_part(self, s, sid):
        with self.fake.lock:
            sess = self.fake.sessions.get(sid)
            self.fake.puts += 1
            k = self.fake.puts
        self.rec["session_put"] = k
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
        if host != "127.0.0.1":
            self.check("Authorization" not in self.headers, "token sent to " + host)
        elif not self.authorized(s):
            return
        if self.rec["problems"]:
            return self.refuse()
        if sess is None:
            return self.reply(404, {"error": {"code": 404, "message": "No such upload"}})
        status = (s.get("parts") or {}).get(str(k))
        if status:
            return self.reply(int(status), {"error": {"code": int(status), "message": "scripted"}})
        rng = self.headers.get("Content-Range") or ""
        total = sess["size"]
        got = len(sess["data"])
        if rng == "bytes */%d" % total:
            self.check(not self.body, "status query with a body")
        else:
            ok = rng.startswith("bytes ") and "/" in rng and "-" in rng
            a = b = -1
            if ok:
                span, n = rng[6:].split("/", 1)
                a, b = (int(x) for x in span.split("-", 1))
                ok = n == str(total) and b - a + 1 == len(self.body) and a <= got
            self.check(ok, "Content-Range " + rng)
            self.check((self.headers.get("Content-Type") or "") == sess["type"], "part content type")
            if ok and a == got:
                sess["data"] += self.body
            elif ok and a < got:
                sess["data"] = sess["data"][:a] + self.body
        if self.rec["problems"]:
            return self.refuse()
        if len(sess["data"]) == total:
            f = self.stored(sess["name"], sess["type"], sess["data"])
            return self.reply(200, self.resource(f))
        extra = {}
        if sess["data"] and not s.get("no_range"):
            extra["Range"] = "bytes=0-%d" % (len(sess["data"]) - 1)
        self.reply(308, b"", None, extra)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", default="")
    ap.add_argument("--log", default="")
    ap.add_argument("--cert", default="")
    ap.add_argument("--key", default="")
    a = ap.parse_args()
    script = {}
    if a.script:
        with open(a.script, encoding="utf-8") as f:
            text = f.read()
        script = json.loads(text) if text.strip() else {}
    Handler.fake = Fake(script, a.log)
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key or None)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
