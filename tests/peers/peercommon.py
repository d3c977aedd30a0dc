"""Plumbing shared by the loopback peers: TLS listeners, the plain control listener,
the ready line and the way a peer ends.

Every peer listens on 127.0.0.1 with ephemeral ports. The control listener is plain HTTP
on its own port, so test set-up never passes through fault rules or scripts and is never
recorded.
"""
import http.server
import itertools
import json
import os
import select
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time

import testca

_conn_ids = itertools.count(1)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512
    allow_reuse_address = True
    ssl_context = None
    scheme = "http"

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.ssl_context is not None:
            # The handshake runs in the connection's own thread, so a slow or refusing
            # client never blocks the accept loop.
            sock = self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ssl.SSLError, ConnectionError, TimeoutError)):
            return  # clients that go away or refuse our certificate are part of the tests
        super().handle_error(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    """Base of the peers' request handlers: HTTP/1.1 keep-alive, quiet, TLS handshake in setup."""
    protocol_version = "HTTP/1.1"
    timeout = 120
    server_version = "QavraTestPeer/1.0"
    sys_version = ""

    def setup(self):
        self.conn_id = next(_conn_ids)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        pass

    @property
    def scheme(self):
        return self.server.scheme

    def send_plain(self, status, body, content_type="text/plain", extra=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers_with_body(body)

    def end_headers_with_body(self, body):
        """Ends the headers and sends them together with the body in one write. In two writes
        the body waits behind Nagle's algorithm until the client's delayed ACK of the headers
        arrives, some 40 ms per answer on a kept-alive connection."""
        self._headers_buffer.append(b"\r\n")
        if self.command != "HEAD" and body:
            self._headers_buffer.append(body)
        self.flush_headers()

    def read_body(self):
        """Request body as bytes; understands Content-Length and chunked encoding."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def wait_or_hangup(self, seconds):
        """Waits, sending nothing; true (early) when the client hangs up meanwhile, so a peer
        told to stall never outlives the client's interest."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            # Clients here never pipeline, so anything readable now is the hang-up.
            readable, _, _ = select.select([self.request], [], [], min(left, 0.2))
            if readable:
                return True

    def abort_connection(self):
        """Drops the connection without a clean end, as a failing server would."""
        self.close_connection = True
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def make_listener(handler_cls, tls_paths=None):
    server = _Server(("127.0.0.1", 0), handler_cls)
    if tls_paths is not None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls_paths["cert"], tls_paths["key"])
        ctx.set_alpn_protocols(["http/1.1"])
        server.ssl_context = ctx
        server.scheme = "https"
    return server


class ControlHandler(Handler):
    """Plain JSON control API: routes is {(METHOD, path): fn(body_json) -> json-able}."""
    routes = {}

    def _dispatch(self):
        body = self.read_body()
        path = self.path.split("?", 1)[0]
        fn = self.routes.get((self.command, path))
        if fn is None:
            self.send_plain(404, json.dumps({"error": "no such control route"}), "application/json")
            return
        try:
            arg = json.loads(body) if body.strip() else None
            result = fn(arg)
        except Exception as e:  # a bad control request is the test's mistake: say so clearly
            self.send_plain(400, json.dumps({"error": "%s: %s" % (type(e).__name__, e)}), "application/json")
            return
        self.send_plain(200, json.dumps({"ok": True} if result is None else result), "application/json")

    do_GET = do_POST = do_PUT = do_DELETE = _dispatch


def serve(listeners):
    for srv in listeners:
        threading.Thread(target=srv.serve_forever, daemon=True).start()


def _watch_parent():
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def run_forever(ready):
    """Prints the ready line, then serves until SIGTERM (or until the parent goes away)."""
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    threading.Thread(target=_watch_parent, daemon=True).start()
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    while True:
        time.sleep(3600)


def tls_paths(certdir):
    return testca.make_ca(certdir)
