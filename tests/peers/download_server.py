#!/usr/bin/python3
"""Loopback download server with per-path fault rules, for the updater's tests.

Usage: download_server.py --root DIR --certdir DIR [--plain] [--rules FILE]

Serves the files below --root over HTTPS (certificate from testca.make_ca(--certdir)) and,
with --plain, the same tree over plain HTTP on a second port. GET and HEAD only.
Prints one ready line on stdout, then serves until SIGTERM:
  {"port": P, "https_port": P, "http_port": Q or null, "control_port": C,
   "base_url": "https://127.0.0.1:P/", "http_base_url": "http://127.0.0.1:Q/" or null,
   "ca": ".../ca.pem", "cert": ..., "key": ..., "root": ...}

Control API (plain HTTP on control_port, JSON bodies):
  PUT  /rules     {"<path>": RULE, ...}  replace every rule
  POST /rules     {"<path>": RULE, ...}  add or replace these rules
  GET  /rules     the rules with their remaining counts
  GET  /requests  {"requests": [RECORD...], "max_concurrent": n, "active": n}
  POST /reset     forget the record and the concurrency peak (rules stay)

A <path> is the URL path ("/dir/file.bin", no query); it may hold shell wildcards
("/big/*"), tried after exact matches. RULE members (all optional):
  count            the rule applies to this many matching requests, then the file is served
                   normally (absent: every request)
  status           answer this status (e.g. 403, 404, 500, 503) with a short text body
  delay_ms         wait this long before sending the headers (a client that hangs up
                   meanwhile ends the wait; the record then shows status null)
  close_after      send the headers (full Content-Length) and this many body bytes, then drop
                   the connection
  short_body       send only this many body bytes, with a Content-Length that matches them
  flip_byte        invert the byte at this offset of the body
  stall_after      send this many body bytes, then nothing for stall_ms (default 3600000),
                   then the rest; a client that hangs up during the stall ends the response
  rate             at most this many body bytes per second
  html_404         answer 200 with an HTML "404 Not Found" page instead of the file
  redirect_loop    answer 302 with a Location pointing at the same address
  redirect_http    on HTTPS only: answer 302 to the same path on the plain listener
                   (http_port when --plain, else the HTTPS port with the http scheme)
  append           send this many filler bytes after the file (counted in Content-Length)
  no_length        send no Content-Length: the body ends when the connection closes
                   (with a huge append, a body without end)
Faults combine where that makes sense (delay_ms with anything, flip_byte with rate ...).

RECORD: {"seq", "method", "path", "query", "scheme", "connection" (per-connection id; equal
ids mean a reused connection), "time" and "end_time" (seconds since 1970, float),
"concurrent" (requests in progress at its start, itself included), "status", "bytes" (body
bytes sent), "faults" (names of the rule members applied)}.
"""
import argparse
import email.utils
import fnmatch
import json
import os
import threading
import time
import urllib.parse

import peercommon

FAULT_KEYS = ("status", "delay_ms", "close_after", "short_body", "flip_byte", "stall_after", "rate",
              "html_404", "redirect_loop", "redirect_http", "append", "no_length")
OPTION_KEYS = ("count", "stall_ms")
HTML_404 = (b"<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
            b"<center><h1>404 Not Found</h1></center>\r\n</body>\r\n</html>\r\n")


class State:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.rules = {}  # path -> dict(rule, remaining count)
        self.records = []
        self.active = 0
        self.max_concurrent = 0
        self.http_port = None
        self.https_port = None

    def set_rules(self, rules, replace):
        if not isinstance(rules, dict):
            raise ValueError("rules must be an object of path -> rule")
        for path, rule in rules.items():
            if not isinstance(rule, dict):
                raise ValueError("rule for %s must be an object" % path)
            unknown = set(rule) - set(FAULT_KEYS) - set(OPTION_KEYS)
            if unknown:
                raise ValueError("unknown rule members: %s" % ", ".join(sorted(unknown)))
        with self.lock:
            if replace:
                self.rules = {}
            for path, rule in rules.items():
                self.rules[path] = dict(rule)

    def get_rules(self):
        with self.lock:
            return {"rules": {p: dict(r) for p, r in self.rules.items()}}

    def take_rule(self, path, scheme):
        with self.lock:
            rule = self.rules.get(path)
            if rule is None:
                for pattern, r in self.rules.items():
                    if any(c in pattern for c in "*?[") and fnmatch.fnmatchcase(path, pattern):
                        rule = r
                        break
            if rule is None:
                return None
            if rule.get("redirect_http") and scheme != "https":
                return None
            if "count" in rule:
                if rule["count"] <= 0:
                    return None
                rule["count"] -= 1
            return {k: v for k, v in rule.items() if k != "count"}

    def begin(self, handler, path, query):
        with self.lock:
            self.active += 1
            self.max_concurrent = max(self.max_concurrent, self.active)
            rec = {"seq": len(self.records) + 1, "method": handler.command, "path": path, "query": query,
                   "scheme": handler.scheme, "connection": handler.conn_id, "time": time.time(),
                   "end_time": None, "concurrent": self.active, "status": None, "bytes": 0, "faults": []}
            self.records.append(rec)
            return rec

    def end(self, rec):
        with self.lock:
            self.active -= 1
            rec["end_time"] = time.time()

    def snapshot(self):
        with self.lock:
            return {"requests": [dict(r) for r in self.records], "max_concurrent": self.max_concurrent,
                    "active": self.active}

    def reset(self):
        with self.lock:
            self.records = []
            self.max_concurrent = self.active


STATE = None


class DownloadHandler(peercommon.Handler):
    def do_GET(self):
        split = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(split.path)
        rec = STATE.begin(self, path, split.query)
        try:
            self._serve(path, rec)
        finally:
            STATE.end(rec)

    do_HEAD = do_GET

    def _status(self, rec, status, body, content_type="text/plain", extra=()):
        rec["status"] = status
        self.send_plain(status, body, content_type, extra)
        if self.command != "HEAD":
            rec["bytes"] = len(body)

    def _serve(self, path, rec):
        rule = STATE.take_rule(path, self.scheme) or {}
        rec["faults"] = sorted(k for k in rule if k in FAULT_KEYS)
        if rule.get("delay_ms") and self.wait_or_hangup(rule["delay_ms"] / 1000.0):
            return self.abort_connection()
        if "status" in rule:
            return self._status(rec, int(rule["status"]), "status %d\n" % int(rule["status"]))
        if rule.get("redirect_loop"):
            return self._status(rec, 302, "redirect\n", extra=[("Location", self._url(self.scheme, self.server.server_address[1]))])
        if rule.get("redirect_http"):
            port = STATE.http_port or STATE.https_port
            return self._status(rec, 302, "redirect\n", extra=[("Location", self._url("http", port))])
        if rule.get("html_404"):
            return self._status(rec, 200, HTML_404, "text/html")

        local = os.path.realpath(os.path.join(STATE.root, path.lstrip("/")))
        if not (local == STATE.root or local.startswith(STATE.root + os.sep)) or not os.path.isfile(local):
            return self._status(rec, 404, "not found\n")
        with open(local, "rb") as f:
            self._send_file(f, os.fstat(f.fileno()), rule, rec)

    def _send_file(self, f, st, rule, rec):
        # Streamed in chunks, so large files cost no memory and faults land on exact offsets.
        length = st.st_size
        if "short_body" in rule:
            length = min(length, int(rule["short_body"]))
        flip = int(rule["flip_byte"]) if "flip_byte" in rule else -1
        file_length = length
        length += int(rule.get("append", 0))
        rec["status"] = 200
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if rule.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.send_header("Last-Modified", email.utils.formatdate(st.st_mtime, usegmt=True))
        self.end_headers()
        if self.command == "HEAD":
            return

        limit = length
        if "close_after" in rule:
            limit = min(limit, int(rule["close_after"]))
        stall_at = int(rule["stall_after"]) if "stall_after" in rule else None
        rate = float(rule["rate"]) if rule.get("rate") else None
        chunk = 65536 if rate is None else max(1, min(65536, int(rate / 20)))
        start = time.monotonic()
        sent = 0
        while sent < limit:
            end = min(limit, sent + chunk)
            if stall_at is not None and sent < stall_at:
                end = min(end, stall_at)
            if end > sent:
                data = f.read(max(0, min(end, file_length) - sent)) if sent < file_length else b""
                if len(data) != max(0, min(end, file_length) - sent):
                    return self.abort_connection()  # the file shrank under us
                data += b"\x5a" * (end - sent - len(data))  # the appended filler
                if sent <= flip < end:
                    data = data[:flip - sent] + bytes([data[flip - sent] ^ 0xFF]) + data[flip - sent + 1:]
                try:
                    self.wfile.write(data)
                except OSError:
                    return self.abort_connection()  # the client hung up
                sent = end
                rec["bytes"] = sent
            if stall_at is not None and sent == stall_at:
                stall_at = None
                if self.wait_or_hangup(rule.get("stall_ms", 3600000) / 1000.0):
                    return self.abort_connection()
            if rate is not None:
                wait = start + sent / rate - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        if limit < length:
            self.abort_connection()

    def _url(self, scheme, port):
        return "%s://127.0.0.1:%d%s" % (scheme, port, self.path)


def main():
    global STATE
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--certdir", required=True)
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--rules")
    args = ap.parse_args()

    STATE = State(args.root)
    if args.rules:
        with open(args.rules) as f:
            STATE.set_rules(json.load(f), replace=True)
    tls = peercommon.tls_paths(args.certdir)
    https = peercommon.make_listener(DownloadHandler, tls)
    STATE.https_port = https.server_address[1]
    listeners = [https]
    if args.plain:
        http = peercommon.make_listener(DownloadHandler)
        STATE.http_port = http.server_address[1]
        listeners.append(http)

    class Control(peercommon.ControlHandler):
        routes = {
            ("PUT", "/rules"): lambda b: STATE.set_rules(b or {}, replace=True),
            ("POST", "/rules"): lambda b: STATE.set_rules(b or {}, replace=False),
            ("GET", "/rules"): lambda b: STATE.get_rules(),
            ("GET", "/requests"): lambda b: STATE.snapshot(),
            ("POST", "/reset"): lambda b: STATE.reset(),
        }

    control = peercommon.make_listener(Control)
    listeners.append(control)
    peercommon.serve(listeners)
    p = STATE.https_port
    q = STATE.http_port
    peercommon.run_forever({
        "port": p, "https_port": p, "http_port": q, "control_port": control.server_address[1],
        "base_url": "https://127.0.0.1:%d/" % p,
        "http_base_url": ("http://127.0.0.1:%d/" % q) if q else None,
        "ca": tls["ca"], "cert": tls["cert"], "key": tls["key"], "root": STATE.root,
    })


if __name__ == "__main__":
    main()
