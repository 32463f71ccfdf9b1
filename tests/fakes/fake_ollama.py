#!/usr/bin/python3
"""A fake Ollama model server for tests and for trying the program by hand.

It speaks Ollama's HTTP API over real loopback HTTP (one thread per connection), answers from a JSON
script, and records every request it receives.

    fake_ollama.py [--port N] [--script FILE] [--log FILE]

It binds 127.0.0.1 (port 0 = a free port unless --port is given) and prints "PORT n" as its first line.
The script file is read again on every request (and every 50 ms for "down"), so a test can rewrite it
between requests: write a sibling file and rename it over the script; a file that does not parse is
ignored and the last good script stays in force. POST /_fake/script replaces the script the same way.
Rule counts and the transcription queue start again whenever the script's content changes.

Endpoints
  GET  /                          "Ollama is running"
  GET  /api/tags                  the model list
  POST /api/chat                  NDJSON stream (or one object when "stream" is false)
  POST /api/show                  model details, "model_info" with "<family>.context_length", "capabilities"
  POST /v1/audio/transcriptions   multipart form (file, model, language) -> {"text": ...}
  control (never used by the program, never logged):
  GET  /_fake/requests            the records below, in order of arrival (open requests included)
  POST /_fake/script              body = a new script (written to the script file when there is one)
  POST /_fake/reset               forgets the records, rule counts and the transcription queue position
  POST /_fake/release             body {"name": N}: lets the transcriptions held under N answer
  GET  /_fake/counts              {path: number of requests} of every logged path
  POST /_fake/exit                answers "bye" and exits

Script (every key optional):
{
  "models": ["gemma4:e4b", {"name": "gemma4:12b",
              "family": "gemma3", "context_length": 131072, "size": 3338801804,
              "parameter_size": "4.3B", "quantization_level": "Q4_K_M",
              "capabilities": ["completion", "audio"],   # default ["completion"]; names with "embed",
                                            # "bge-" or "minilm" get ["embedding"]; a model without
                                            # "thinking" answers a true "think" with 400 does not support
                                            # thinking, as today's server does ("think": false is fine)
              "refuses_think": true,        # an older server: "think" present at all -> that same 400
              "remote_host": "https://ollama.com:443", "remote_model": "gemma3:27b",   # run in a cloud:
                                            # both in its /api/tags entry and its /api/show answer
              "cloud": true,                # the same with today's host, and the name without "-cloud"
              "show": {...}}],              # merged over this model's /api/show answer
                                            # default: ["gemma4:e4b"]
  "down": true,                             # listener closed (connections refused) while set; the fake
                                            # keeps watching the script and listens on the same port again
  "tags": FAULT,                            # replaces the /api/tags answer
  "show": FAULT,                            # replaces every /api/show answer
  "rules": [RULE, ...],                     # /api/chat answers, first match wins
  "transcribe": {"answers": [TEXT_OR_FAULT, ...],   # used one per request, in order
                 ...FAULT}                  # after the queue: this fault, else "heard <n> samples lang <l>"
}

Transcriptions: every request is checked against the form the program must send (parts file, model and,
only for "th" and "en", language, in that order; the file "audio.wav" as application/octet-stream with a
44-byte PCM header of one channel, 16000 Hz, 16 bits matching the even sample count). A request that
breaks the form answers 400 with the problems, also kept in its record under "problems". A request that
starts while another is being answered (until the first byte of its answer) is recorded with
"overlap": true and answers 409. A queue item
may also be {"hold": "name", "text": ...}: it waits until POST /_fake/release names it (or the client
goes away), then answers its text (default: the "heard" text).

FAULT (an answer other than the normal one):
  "status": 500, "body": "text" or {...} (objects are sent as JSON), "content_type": "text/html",
  "wait_ms": 4000 (before the status line), "drop": true (close the connection before any status line)

RULE (for POST /api/chat). The role comes from the start of the system message: the planner, writer
and file-name prompts, the memory learner, the spreadsheet and document prompts; anything else is other.
  match:  "role": planner | writer | filename | learner | spreadsheet | document | other (absent = any),
          "system_contains": "...", "user_contains": "..." (substring of the last user message),
          "times": N (the rule is used for at most N requests)
  answer: "reply": "text", "piece_chars": N (split into pieces of N code points; default one piece),
          or "pieces": ["a", "b"], or "lines": ["raw line", {...}] (written as they are, objects as
          JSON; no done line is added),
          "delay_ms": N (before every piece), "wait_ms": N (before the status line),
          "error": "text" with "error_after": N (an {"error": ...} line after N pieces, status 200; the
          stream then ends),
          "garbage": true (an empty line and a non-JSON line before every piece),
          "big_line_bytes": N (one answer line of N bytes after the pieces),
          "thinking": "text" or ["a", "b"] (pieces of "message"."thinking", each on a line of its own
          with empty content, before the content pieces),
          "done_content": "text" (content on the done line itself), "done_reason": "stop" (default;
          today's server also says "length" when the model hit its limit, and "load"),
          "no_done": true (a clean end without the done line),
          "cut": true (close the connection without the done line and without the last chunk),
          "hold": true (after the pieces, one more piece every "hold_ms" (100) until the client
          goes away; "hold_piece" is its text, default "."),
          plus FAULT keys: "status" answers {"error": "error"} or "body" instead of the stream.
  With no matching rule the answer depends on the role: planner {"done": true}, writer "OK.", learner
  {"items": []}, filename "Report", spreadsheet a one-column table, document a heading and a line,
  other "OK.". Unless the matching rule sets "status" or "drop": a model that is not listed gets 404
  "model \"X\" not found, try pulling it first"; a model with "refuses_think" and "think" in the body,
  or one without the capability "thinking" and a "think" other than false, gets 400 "\"X\" does not
  support thinking".

Each request gives one JSON line in --log when it ends (and one record in /_fake/requests when it
arrives): seq, method, path, query, headers (all, lower-case names), body (parsed JSON; for a
multipart form a list of parts with name, filename, content_type, size, the value of text parts and the
WAV header fields of file parts; otherwise the text), role, rule (index or null), status, start, end
(Unix seconds; a transcription ends when its answer begins), disconnected (the client went away during a
held stream), client_port (the client's end of the connection: requests with the same one came over one
kept-alive connection).
"""

import argparse
import hashlib
import json
import os
import select
import socket
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler
from urllib.parse import urlsplit

ROLE_PREFIXES = [
    ("planner", "You are Tessarine AI, the user's personal assistant inside a Windows app."),
    ("writer", "You are Tessarine AI, the user's personal assistant. Write the reply"),
    ("filename", "Give a short file name"),
    ("learner", "You maintain long-term memory"),
    ("spreadsheet", "You write the contents of a spreadsheet"),
    ("document", "You write the full contents of a document"),
]

ROLE_DEFAULTS = {
    "planner": '{"done": true}',
    "writer": "OK.",
    "learner": '{"items": []}',
    "filename": "Report",
    "spreadsheet": "| Item |\n|---|\n| A |",
    "document": "# Report\n\nA line.",
    "other": "OK.",
}


class Disconnected(Exception):
    pass


class State:
    def __init__(self, script_path, log_path):
        self.lock = threading.Lock()
        self.script_path = script_path
        self.log_path = log_path
        self.script = {}
        self.script_id = ""     # changes with the script's content; rule counts belong to one script
        self.records = []
        self.rule_uses = {}
        self.transcribe_count = 0
        self.seq = 0
        self.hearing = 0
        self.released = set()
        self.load_script()

    def load_script(self):
        # Read on every request: a file rewritten within one timestamp tick must still count.
        if not self.script_path:
            with self.lock:
                return self.script
        try:
            with open(self.script_path, "rb") as f:
                raw = f.read()
            script = json.loads(raw.decode("utf-8")) if raw.strip() else {}
            if not isinstance(script, dict):
                raise ValueError("the script is not an object")
        except FileNotFoundError:
            with self.lock:
                return self.script
        except (OSError, ValueError) as e:
            print("fake_ollama: script not read: %s" % e, file=sys.stderr, flush=True)
            with self.lock:
                return self.script
        with self.lock:
            self.set_script_locked(script, raw)
            return self.script

    def set_script_locked(self, script, raw):
        sid = hashlib.sha256(raw).hexdigest()
        if sid != self.script_id:
            self.rule_uses = {}
            self.transcribe_count = 0
        self.script = script
        self.script_id = sid

    def replace_script(self, raw):
        script = json.loads(raw.decode("utf-8"))
        if not isinstance(script, dict):
            raise ValueError("the script is not an object")
        if self.script_path:
            tmp = self.script_path + ".tmp%d" % threading.get_ident()
            with open(tmp, "wb") as f:
                f.write(raw)
            os.replace(tmp, self.script_path)
        with self.lock:
            self.set_script_locked(script, raw)

    def reset(self):
        with self.lock:
            self.records = []
            self.rule_uses = {}
            self.transcribe_count = 0
            self.released = set()

    def begin(self, record):
        with self.lock:
            self.seq += 1
            record["seq"] = self.seq
            self.records.append(record)

    def end(self, record):
        if record.get("end") is None:
            record["end"] = time.time()
        if not self.log_path:
            return
        with self.lock:
            line = json.dumps(record, ensure_ascii=False)
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def take_rule(self, rules, pick):
        """The first rule that matches and has uses left; counts the use."""
        with self.lock:
            for i, rule in enumerate(rules):
                if not isinstance(rule, dict) or not pick(rule):
                    continue
                times = rule.get("times")
                used = self.rule_uses.get(i, 0)
                if isinstance(times, int) and used >= times:
                    continue
                self.rule_uses[i] = used + 1
                return i, rule
        return None, None

    def next_transcription(self):
        with self.lock:
            n = self.transcribe_count
            self.transcribe_count += 1
            return n


def now_text():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def role_of(system):
    for role, prefix in ROLE_PREFIXES:
        if system.startswith(prefix):
            return role
    return "other"


def model_entries(script):
    models = script.get("models", ["gemma4:e4b"])
    out = []
    if not isinstance(models, list):
        return out
    for m in models:
        if isinstance(m, str):
            m = {"name": m}
        if isinstance(m, dict) and isinstance(m.get("name"), str):
            out.append(m)
    return out


def is_embedding(name):
    low = name.lower()
    return "embed" in low or low.startswith("bge-") or "minilm" in low


def remote_of(m):
    """The cloud fields of a model run elsewhere, {} for a local one."""
    out = {}
    if m.get("cloud"):
        name = m["name"]
        for suffix in ("-cloud", ":cloud"):
            if name.endswith(suffix):
                name = name[:-len(suffix)]
        out = {"remote_model": name, "remote_host": "https://ollama.com:443"}
    for key in ("remote_model", "remote_host"):
        if isinstance(m.get(key), str):
            out[key] = m[key]
    return out


def capabilities_of(m):
    caps = m.get("capabilities", ["embedding"] if is_embedding(m["name"]) else ["completion"])
    return caps if isinstance(caps, list) else []


def tag_of(m):
    name = m["name"]
    family = m.get("family", "bert" if is_embedding(name) else "gemma3")
    remote = remote_of(m)
    tag = {
        "name": name,
        "model": m.get("model", name),
        "modified_at": m.get("modified_at", "2026-12-01T10:00:00+07:00"),
        "size": m.get("size", 384 if remote else 3338801804),
        "digest": m.get("digest", hashlib.sha256(name.encode()).hexdigest()),
        "details": {
            "parent_model": "",
            "format": m.get("format", "gguf"),
            "family": family,
            "families": [family],
            "parameter_size": m.get("parameter_size", "4.3B"),
            "quantization_level": m.get("quantization_level", "Q4_K_M"),
        },
    }
    tag.update(remote)
    return tag


def show_of(m):
    tag = tag_of(m)
    family = tag["details"]["family"]
    caps = m.get("capabilities", ["embedding"] if is_embedding(m["name"]) else ["completion"])
    answer = {
        "license": "",
        "modelfile": "# Modelfile generated by the fake\nFROM %s\n" % m["name"],
        "parameters": "temperature 1\ntop_k 64",
        "template": "{{ .Prompt }}",
        "details": tag["details"],
        "model_info": {
            "general.architecture": family,
            "general.parameter_count": m.get("parameter_count", 4300000000),
            "%s.context_length" % family: m.get("context_length", 131072),
            "%s.embedding_length" % family: m.get("embedding_length", 2560),
        },
        "capabilities": caps,
        "modified_at": tag["modified_at"],
    }
    answer.update(remote_of(m))
    extra = m.get("show")
    if isinstance(extra, dict):
        answer.update(extra)
    return answer


def parse_multipart(body, content_type):
    boundary = None
    for part in content_type.split(";"):
        part = part.strip()
        if part.lower().startswith("boundary="):
            boundary = part[len("boundary="):].strip('"')
    if not boundary:
        return None
    sep = b"--" + boundary.encode("latin-1")
    parts = []
    for chunk in body.split(sep)[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        if chunk.endswith(b"\r\n"):
            chunk = chunk[:-2]
        head, _, data = chunk.partition(b"\r\n\r\n")
        info = {"name": None, "filename": None, "content_type": None, "size": len(data)}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            key, _, value = line.partition(":")
            key = key.strip().lower()
            if key == "content-disposition":
                for item in value.split(";"):
                    k, eq, v = item.strip().partition("=")
                    if eq and k in ("name", "filename"):
                        info[k] = v.strip('"')
            elif key == "content-type":
                info["content_type"] = value.strip()
        if info["filename"] is None:
            info["value"] = data.decode("utf-8", "replace")
        elif data[:4] == b"RIFF" and len(data) >= 44:
            le = lambda a, b: int.from_bytes(data[a:b], "little")
            info["wav"] = {
                "riff_size": le(4, 8), "wave": data[8:12].decode("latin-1"), "fmt": data[12:16].decode("latin-1"),
                "fmt_size": le(16, 20), "format": le(20, 22), "channels": le(22, 24), "rate": le(24, 28),
                "byte_rate": le(28, 32), "block_align": le(32, 34), "bits": le(34, 36),
                "data_tag": data[36:40].decode("latin-1"), "data_size": le(40, 44), "sample_bytes": len(data) - 44,
            }
        parts.append(info)
    return parts


def form_problems(parts, content_type):
    """What breaks the transcription form the program must send; [] when nothing does."""
    if not content_type.lower().startswith("multipart/form-data") or not isinstance(parts, list):
        return ["not a multipart form"]
    problems = []
    names = [p.get("name") for p in parts]
    if names not in (["file", "model"], ["file", "model", "language"]):
        problems.append("parts %s" % names)
    for p in parts:
        if p.get("name") == "file":
            if p.get("filename") != "audio.wav":
                problems.append("file name %r" % p.get("filename"))
            if p.get("content_type") != "application/octet-stream":
                problems.append("file type %r" % p.get("content_type"))
            w = p.get("wav")
            if not w:
                problems.append("no WAV header")
                continue
            n = w["sample_bytes"]
            want = {"riff_size": n + 36, "wave": "WAVE", "fmt": "fmt ", "fmt_size": 16, "format": 1, "channels": 1,
                    "rate": 16000, "byte_rate": 32000, "block_align": 2, "bits": 16, "data_tag": "data",
                    "data_size": n}
            for k, v in want.items():
                if w.get(k) != v:
                    problems.append("WAV %s %r, want %r" % (k, w.get(k), v))
            if n % 2:
                problems.append("odd sample bytes %d" % n)
        elif p.get("name") == "model" and not p.get("value"):
            problems.append("empty model")
        elif p.get("name") == "language" and p.get("value") not in ("th", "en"):
            problems.append("language %r" % p.get("value"))
    return problems


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-ollama"

    def log_message(self, *args):  # quiet: the log file is the record
        pass

    # ---- plumbing ----

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = b""
            while True:
                size_line = self.rfile.readline()
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def write(self, data):
        try:
            self.wfile.write(data)
        except OSError:
            raise Disconnected()

    def head(self, status, content_type, length=None):
        if getattr(self, "settle", None):
            self.settle()
        lines = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("Status",))[0]),
                 "Content-Type: " + content_type, "Date: " + self.date_time_string()]
        lines.append("Content-Length: %d" % length if length is not None else "Transfer-Encoding: chunked")
        self.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def answer(self, status, body, content_type=None):
        if isinstance(body, (dict, list)):
            data = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
            content_type = content_type or "application/json; charset=utf-8"
        else:
            data = (body or "").encode("utf-8")
            content_type = content_type or "text/plain; charset=utf-8"
        self.record["status"] = status
        self.head(status, content_type, len(data))
        self.write(data)

    def chunk(self, data):
        self.write(b"%x\r\n" % len(data) + data + b"\r\n")

    def drop(self):
        if getattr(self, "settle", None):
            self.settle()
        self.record["status"] = None
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def client_gone(self):
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def fault(self, keys, default_error="fake failure"):
        """Applies the FAULT keys it holds; True when the answer was given by them."""
        if not isinstance(keys, dict):
            return False
        wait = keys.get("wait_ms")
        if isinstance(wait, (int, float)) and wait > 0:
            time.sleep(wait / 1000)
        if keys.get("drop"):
            self.drop()
            return True
        status = keys.get("status")
        if isinstance(status, int):
            body = keys.get("body")
            if body is None:
                body = {"error": keys.get("error", default_error)}
            self.answer(status, body, keys.get("content_type"))
            return True
        return False

    # ---- dispatch ----

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        st = self.server.state
        url = urlsplit(self.path)
        raw = self.read_body()
        if url.path.startswith("/_fake/"):
            self.record = {}
            return self.control(url.path, raw)
        script = st.load_script()
        ctype = self.headers.get("Content-Type", "")
        body = None
        if raw:
            if ctype.lower().startswith("multipart/form-data"):
                body = parse_multipart(raw, ctype)
            else:
                try:
                    body = json.loads(raw.decode("utf-8"))
                except ValueError:
                    body = raw.decode("utf-8", "replace")
        self.record = {
            "method": self.command, "path": url.path, "query": url.query,
            "headers": {k.lower(): ", ".join(self.headers.get_all(k)) for k in set(self.headers.keys())},
            "body": body, "role": None, "rule": None, "status": None,
            "start": time.time(), "end": None, "disconnected": False,
            "client_port": self.client_address[1],
        }
        st.begin(self.record)
        try:
            route = {
                ("GET", "/"): self.root,
                ("GET", "/api/tags"): self.tags,
                ("POST", "/api/chat"): self.chat,
                ("POST", "/api/show"): self.show,
                ("POST", "/v1/audio/transcriptions"): self.transcribe,
            }.get((self.command, url.path))
            if route is None:
                if url.path in ("/", "/api/tags", "/api/chat", "/api/show", "/v1/audio/transcriptions"):
                    self.answer(405, "405 method not allowed")
                else:
                    self.answer(404, "404 page not found")
            else:
                route(script, body)
        except Disconnected:
            self.record["disconnected"] = True
            self.close_connection = True
        finally:
            st.end(self.record)

    def control(self, path, raw):
        st = self.server.state
        if path == "/_fake/requests" and self.command == "GET":
            with st.lock:
                data = json.dumps(st.records, ensure_ascii=False)
            return self.answer(200, json.loads(data))
        if path == "/_fake/script" and self.command == "POST":
            try:
                st.replace_script(raw)
            except (OSError, ValueError) as e:
                return self.answer(400, {"error": str(e)})
            return self.answer(200, {"ok": True})
        if path == "/_fake/reset" and self.command == "POST":
            st.reset()
            return self.answer(200, {"ok": True})
        if path == "/_fake/release" and self.command == "POST":
            try:
                name = json.loads(raw.decode("utf-8")).get("name")
            except (ValueError, AttributeError):
                name = None
            with st.lock:
                st.released.add(str(name))
            return self.answer(200, {"ok": True})
        if path == "/_fake/counts" and self.command == "GET":
            counts = {}
            with st.lock:
                for r in st.records:
                    counts[r.get("path")] = counts.get(r.get("path"), 0) + 1
            return self.answer(200, counts)
        if path == "/_fake/exit" and self.command == "POST":
            self.answer(200, "bye")
            threading.Timer(0.05, lambda: os._exit(0)).start()
            return None
        return self.answer(404, "404 page not found")

    # ---- routes ----

    def root(self, script, body):
        self.answer(200, "Ollama is running")

    def tags(self, script, body):
        if self.fault(script.get("tags")):
            return
        self.answer(200, {"models": [tag_of(m) for m in model_entries(script)]})

    def show(self, script, body):
        if self.fault(script.get("show")):
            return
        name = ""
        if isinstance(body, dict):
            name = body.get("model") or body.get("name") or ""
        for m in model_entries(script):
            if m["name"] == name:
                return self.answer(200, show_of(m))
        self.answer(404, {"error": "model '%s' not found" % name})

    def transcribe(self, script, body):
        st = self.server.state
        with st.lock:
            overlap = st.hearing > 0
            st.hearing += 1
        settled = []

        # The piece counts as answered before the first byte of its answer leaves: a client that
        # sends the next piece the moment it reads this answer must not find it still open.
        def settle():
            if settled:
                return
            settled.append(True)
            self.record["end"] = time.time()
            with st.lock:
                st.hearing -= 1
        self.settle = settle
        try:
            if overlap:
                self.record["overlap"] = True
                return self.answer(409, {"error": "fake: a transcription is already being answered"})
            return self.transcribe_one(script, body)
        finally:
            self.settle = None
            settle()

    def transcribe_one(self, script, body):
        problems = form_problems(body, self.headers.get("Content-Type", ""))
        if problems:
            self.record["problems"] = problems
            return self.answer(400, {"error": "fake: " + "; ".join(problems)})
        keys = script.get("transcribe")
        keys = keys if isinstance(keys, dict) else {}
        answers = keys.get("answers") if isinstance(keys.get("answers"), list) else []
        n = self.server.state.next_transcription()
        item = answers[n] if n < len(answers) else keys
        if isinstance(item, str):
            return self.answer(200, {"text": item})
        if isinstance(item, dict) and "hold" in item:
            name = str(item["hold"])
            self.record["held"] = name
            deadline = time.time() + 600
            while time.time() < deadline:
                with self.server.state.lock:
                    if name in self.server.state.released:
                        break
                if self.client_gone():
                    raise Disconnected()
                time.sleep(0.02)
            item = {k: v for k, v in item.items() if k != "hold"}
        if self.fault(item):
            return
        if isinstance(item, dict) and "raw" in item:
            return self.answer(200, str(item["raw"]), item.get("content_type", "application/json"))
        if isinstance(item, dict) and isinstance(item.get("text"), str):
            return self.answer(200, {"text": item["text"]})
        samples, lang = 0, "auto"
        for part in body if isinstance(body, list) else []:
            if part.get("name") == "file":
                samples = max(0, part["size"] - 44) // 2
            elif part.get("name") == "language":
                lang = part.get("value", "auto")
        self.answer(200, {"text": "heard %d samples lang %s" % (samples, lang)})

    def chat(self, script, body):
        st = self.server.state
        if not isinstance(body, dict):
            return self.answer(400, {"error": "invalid request body"})
        messages = body.get("messages") if isinstance(body.get("messages"), list) else []
        system = next((m.get("content", "") for m in messages
                       if isinstance(m, dict) and m.get("role") == "system"), "")
        user = next((m.get("content", "") for m in reversed(messages)
                     if isinstance(m, dict) and m.get("role") == "user"), "")
        system = system if isinstance(system, str) else ""
        user = user if isinstance(user, str) else ""
        role = role_of(system)
        self.record["role"] = role

        def pick(rule):
            r = rule.get("role")
            return ((r is None or r == "any" or r == role)
                    and str(rule.get("system_contains", "")) in system
                    and str(rule.get("user_contains", "")) in user)

        rules = script.get("rules") if isinstance(script.get("rules"), list) else []
        index, rule = st.take_rule(rules, pick)
        self.record["rule"] = index
        rule = rule or {}
        model = body.get("model")
        if not isinstance(model, str) or not model:
            return self.answer(400, {"error": "model is required"})
        wait = rule.get("wait_ms")
        if isinstance(wait, (int, float)) and wait > 0:
            time.sleep(wait / 1000)
        if rule.get("drop"):
            return self.drop()
        if isinstance(rule.get("status"), int):
            return self.fault({k: rule[k] for k in ("status", "body", "error", "content_type") if k in rule})
        entry = next((m for m in model_entries(script) if m["name"] == model), None)
        if entry is None:
            return self.answer(404, {"error": 'model "%s" not found, try pulling it first' % model})
        think = body.get("think")
        thinks = "thinking" in capabilities_of(entry)
        if (entry.get("refuses_think") and "think" in body) or (think not in (None, False) and not thinks):
            return self.answer(400, {"error": '"%s" does not support thinking' % model})

        if isinstance(rule.get("pieces"), list):
            pieces = [str(p) for p in rule["pieces"]]
        else:
            reply = rule.get("reply", ROLE_DEFAULTS[role])
            reply = reply if isinstance(reply, str) else json.dumps(reply, ensure_ascii=False)
            size = rule.get("piece_chars")
            if isinstance(size, int) and size > 0:
                pieces = [reply[i:i + size] for i in range(0, len(reply), size)] or [""]
            else:
                pieces = [reply]

        thinking = rule.get("thinking", [])
        if isinstance(thinking, str):
            thinking = [thinking]
        thinking = [str(t) for t in thinking] if isinstance(thinking, list) else []

        def line(content, done=False, thought=None):
            obj = {"model": model, "created_at": now_text(),
                   "message": {"role": "assistant", "content": content}, "done": done}
            if thought is not None:
                obj["message"]["thinking"] = thought
            if done:
                obj.update({"done_reason": rule.get("done_reason", "stop"), "total_duration": 1,
                            "load_duration": 1, "prompt_eval_count": 1, "prompt_eval_duration": 1,
                            "eval_count": 1, "eval_duration": 1})
            return obj

        error = rule.get("error")
        error_after = rule.get("error_after", 0) if isinstance(rule.get("error_after"), int) else 0
        delay = rule.get("delay_ms", 0) if isinstance(rule.get("delay_ms"), (int, float)) else 0

        if body.get("stream") is False:
            if isinstance(error, str):
                return self.answer(500, {"error": error})
            whole = line("".join(pieces) + str(rule.get("done_content", "")), done=True,
                         thought="".join(thinking) if thinking else None)
            return self.answer(200, whole)

        self.record["status"] = 200
        self.head(200, "application/x-ndjson")

        def send(obj):
            text = obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
            self.chunk(text.encode("utf-8") + b"\n")

        if isinstance(rule.get("lines"), list):
            for raw_line in rule["lines"]:
                if delay:
                    time.sleep(delay / 1000)
                send(raw_line)
            return self.finish_stream(rule)
        for thought in thinking:
            if delay:
                time.sleep(delay / 1000)
            send(line("", thought=thought))
        for i, piece in enumerate(pieces):
            if isinstance(error, str) and i == error_after:
                send({"error": error})
                return self.finish_stream(rule)
            if delay:
                time.sleep(delay / 1000)
            if rule.get("garbage"):
                send("")
                send("not json {")
            send(line(piece))
        if isinstance(error, str) and error_after >= len(pieces):
            send({"error": error})
            return self.finish_stream(rule)
        big = rule.get("big_line_bytes")
        if isinstance(big, int) and big > 0:
            frame = json.dumps(line(""), ensure_ascii=False, separators=(",", ":"))
            pad = max(0, big - len(frame.encode("utf-8")))
            send(line("x" * pad))
        if rule.get("hold"):
            every = rule.get("hold_ms", 100)
            every = every if isinstance(every, (int, float)) and every > 0 else 100
            piece = str(rule.get("hold_piece", "."))
            deadline = time.time() + 600
            while time.time() < deadline:
                time.sleep(every / 1000)
                if self.client_gone():
                    raise Disconnected()
                send(line(piece))
            return self.finish_stream(rule)
        if not rule.get("no_done") and not rule.get("cut"):
            send(line(str(rule.get("done_content", "")), done=True))
        self.finish_stream(rule)

    def finish_stream(self, rule):
        if rule.get("cut"):
            return self.drop()
        self.write(b"0\r\n\r\n")


class Server:
    """Owns the listening socket; it can close it (connections refused) and bind the same port again."""

    def __init__(self, state, port):
        self.state = state
        self.port = port
        self.sock = None
        self.stop = None
        self.thread = None

    def listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(64)
        self.port = s.getsockname()[1]
        self.sock = s
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.accept_loop, args=(s, self.stop), daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()
        self.sock = None

    def accept_loop(self, s, stop):
        while not stop.is_set():
            readable, _, _ = select.select([s], [], [], 0.05)
            if not readable or stop.is_set():
                continue
            try:
                conn, addr = s.accept()
                # As the real server does: small lines of a stream go out at once, not after a delayed ACK.
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(conn, addr), daemon=True).start()

    def serve(self, conn, addr):
        try:
            Handler(conn, addr, self)
        except Exception as e:  # a broken client must not take the fake down
            if not isinstance(e, (OSError, Disconnected)):
                print("fake_ollama: %r" % e, file=sys.stderr, flush=True)
        finally:
            try:
                conn.close()
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser(description="fake Ollama server")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--script", default="")
    ap.add_argument("--log", default="")
    args = ap.parse_args()
    state = State(os.path.abspath(args.script) if args.script else "", args.log)
    server = Server(state, args.port)
    server.listen()
    print("PORT %d" % server.port, flush=True)
    try:
        while True:
            time.sleep(0.05)
            down = bool(state.load_script().get("down"))
            if down and server.sock is not None:
                server.close()
            elif not down and server.sock is None:
                try:
                    server.listen()
                except OSError as e:
                    print("fake_ollama: cannot listen again: %s" % e, file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
