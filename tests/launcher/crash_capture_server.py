#!/usr/bin/python3
"""Loopback stand-in for the crash-report service.

Accepts envelope uploads on 127.0.0.1 (ephemeral port), prints {"port": N} once listening, and
writes one JSON summary per request into the output folder: the request path, the auth header
and every envelope item (header and payload as text).
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OUT = sys.argv[1]
counter = 0
lock = threading.Lock()


def parse_envelope(body):
    header_line, _, rest = body.partition(b"\n")
    items = []
    while rest:
        item_header_line, _, rest = rest.partition(b"\n")
        if not item_header_line.strip():
            continue
        item_header = json.loads(item_header_line)
        length = item_header.get("length")
        if length is None:
            payload, _, rest = rest.partition(b"\n")
        else:
            payload, rest = rest[:length], rest[length:]
            if rest.startswith(b"\n"):
                rest = rest[1:]
        items.append({"header": item_header, "payload": payload.decode("utf-8", "replace")})
    return json.loads(header_line), items


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        global counter
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        header, items = parse_envelope(body)
        with lock:
            counter += 1
            n = counter
        summary = {"path": self.path, "auth": self.headers.get("X-Sentry-Auth", ""),
                   "content_type": self.headers.get("Content-Type", ""), "header": header, "items": items}
        tmp = os.path.join(OUT, "req-%03d.tmp" % n)
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(summary, f)
        os.rename(tmp, os.path.join(OUT, "req-%03d.json" % n))
        reply = json.dumps({"id": header.get("event_id", "")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(json.dumps({"port": server.server_address[1]}), flush=True)
server.serve_forever()
