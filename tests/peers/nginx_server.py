#!/usr/bin/python3
"""nginx serving a folder over HTTPS twice: one listener offers HTTP/2 and HTTP/1.1 in its
handshake, as content servers do, the other HTTP/1.1 only. For tests of what a client asks of
each kind of server.

Usage: nginx_server.py --root DIR --certdir DIR [--slow-rate BYTES] [--workers N]

With --slow-rate, the files below /slow/ are sent at most at that many bytes per second each
(the first second's worth at once), so that many of them can be kept in flight together.
--workers sets nginx's worker processes (2 by default); with one, every connection is served by
the same process, as a benchmark comparing two clients' connections needs.

Certificate from testca.make_ca(--certdir). Prints one ready line on stdout, then serves until
SIGTERM (nginx ends with this script, also when the script is killed):
  {"h2_url": "https://127.0.0.1:P/", "h1_url": "https://127.0.0.1:Q/", "ca": ".../ca.pem",
   "log": ".../access.log"}

The log has one line per answered request, "<listener> <connection> <protocol> <uri> <status>":
listener is "h2" or "h1", connection nginx's per-connection serial number (equal numbers mean
one connection), protocol as the request line gave it ("HTTP/2.0", "HTTP/1.1").
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import testca

PR_SET_PDEATHSIG = 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def config(work, root, paths, h2_port, h1_port, slow_rate, workers):
    servers = ""
    for name, port, http2 in (("h2", h2_port, " http2"), ("h1", h1_port, "")):
        servers += f"""
  server {{
    listen 127.0.0.1:{port} ssl{http2};
    ssl_certificate {paths["cert"]};
    ssl_certificate_key {paths["key"]};
    access_log {work}/access.log {name};
    root {root};
    location /slow/ {{ limit_rate {slow_rate}; }}
  }}"""
    user = "user root;\n" if os.geteuid() == 0 else ""
    return f"""{user}worker_processes {workers};
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{
  log_format h2 'h2 $connection $server_protocol $request_uri $status';
  log_format h1 'h1 $connection $server_protocol $request_uri $status';
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path {work}/tmp;
  proxy_temp_path {work}/tmp;
  fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp;
  scgi_temp_path {work}/tmp;{servers}
}}
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--certdir", required=True)
    parser.add_argument("--slow-rate", type=int, default=0)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    paths = testca.make_ca(args.certdir)
    work = tempfile.mkdtemp(prefix="qavra-nginx-")
    os.makedirs(os.path.join(work, "tmp"))
    libc = ctypes.CDLL(None, use_errno=True)

    def die_with_us():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

    # A port taken between our probe and nginx's bind makes nginx exit; then new ports are drawn.
    for _ in range(5):
        h2_port = free_port()
        h1_port = free_port()
        if h1_port == h2_port:
            continue
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(config(work, os.path.abspath(args.root), paths, h2_port, h1_port, args.slow_rate, args.workers))
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work, "-e",
                                  os.path.join(work, "error.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=die_with_us)
        while nginx.poll() is None and not (listening(h2_port) and listening(h1_port)):
            time.sleep(0.01)
        if nginx.poll() is None:
            break
    else:
        sys.exit("nginx did not start: " + open(os.path.join(work, "error.log")).read())

    # Serves until told to stop or until nginx ends; either way nginx is gone and its folder removed after.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGCHLD})
    print(json.dumps({"h2_url": f"https://127.0.0.1:{h2_port}/", "h1_url": f"https://127.0.0.1:{h1_port}/",
                      "ca": paths["ca"], "log": os.path.join(work, "access.log")}), flush=True)
    while nginx.poll() is None:
        info = signal.sigtimedwait({signal.SIGTERM, signal.SIGINT, signal.SIGCHLD}, 1.0)
        if info is not None and info.si_signo in (signal.SIGTERM, signal.SIGINT):
            nginx.terminate()
            break
    nginx.wait()
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
