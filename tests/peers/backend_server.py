#!/usr/bin/python3
"""Loopback game backend for the network library's tests: scripted answers, a full request
record, and a built-in identity service (discovery and OAuth2 token endpoint).

Usage: backend_server.py --certdir DIR [--plain]

HTTPS on 127.0.0.1 (certificate from testca.make_ca(--certdir)), HTTP/1.1 keep-alive; with
--plain also plain HTTP on a second port. Prints one ready line on stdout, then serves
until SIGTERM:
  {"port": P, "https_port": P, "http_port": Q or null, "control_port": C,
   "base_url": "https://127.0.0.1:P", "http_base_url": "http://127.0.0.1:Q" or null,
   "ca": ".../ca.pem", "cert": ..., "key": ..., "realm": "qavra",
   "token_path": "/realms/qavra/protocol/openid-connect/token"}
(base_url has no trailing "/": the library appends "/api/auth" and the like to it.)

Control API (plain HTTP on control_port, JSON bodies):
  POST   /script    ROUTE or {"routes": [ROUTE...]}   queue answers / set route defaults
  DELETE /script    forget every script
  GET    /requests  {"requests": [RECORD...], "active": requests being answered now}
  POST   /reset     forget the record
  POST   /release   {"name": N}: answers held under N go out (and later ones under N are not held)
  POST   /identity  merge IDENTITY settings;  GET /identity  {"config", "issued", "token_path"}
  PUT    /identity  reset IDENTITY to its defaults (forgetting issued tokens), then merge
                    the body

ROUTE: {"method": "GET" (or "*"), "path": "/api/x" (shell wildcards allowed; no query),
        "answers": [ANSWER...] (queued, each used once, in order), "default": ANSWER}
A request takes the first queued answer of the first matching route (exact routes before
wildcard ones); with the queue empty, the route's default; with neither, the built-in
identity service for its two routes, else 404.

ANSWER members (all optional):
  status      HTTP status (default 200)
  headers     [[name, value], ...] or {name: value}, sent in that order
  body        text;  body_b64: bytes in base64;  json: any JSON value (Content-Type
              application/json unless headers give one)
  delay_ms    wait before answering (a client that hangs up meanwhile ends the wait; the
              record then shows status null)
  gzip        gzip the body and send "Content-Encoding: gzip"
  close       drop the connection without answering
  identity    answer as the built-in identity service would (with delay_ms, a slow one)
  hold        a name: wait, sending nothing, until the test releases that name (or the client hangs
              up, as with delay_ms); the answer is made after the wait
  fill        {"bytes": N or null, "chunked": false}: a body of N filler bytes made here (for
              replies too large to script); chunked sends it without Content-Length, and
              null bytes with chunked never ends: it goes on until the client hangs up
Content-Length is always computed (except for a chunked fill).

IDENTITY settings: realm ("qavra"), expires_in (300), refresh_expires_in (1800; may be
negative for an already expired refresh token), feature_gates (null: no "hfg" claim; a list:
the claim), users ({} accepts any user name and password; else {name: password}), clients
({} accepts any client; else {client_id: secret}), auth_url (null: base_url) and web_url
(null: no "webUrl" member) of the discovery answer.
Discovery: GET /api/auth -> {"realm", "url"[, "webUrl"]}.
Token endpoint: POST token_path, form body; grants password (client_id, username, password),
client_credentials (client_id, client_secret) and refresh_token (refresh_token, client_id).
Success: 200 {"access_token", "expires_in", "refresh_expires_in", "refresh_token" (not for
client_credentials), "token_type": "Bearer", "not-before-policy": 0, "session_state", "scope"}.
Tokens are JWTs (HS256 with a random key) whose payload holds exp, iat, jti, iss, sub, typ,
azp, sid, preferred_username and, when configured, hfg. Failures as standard OAuth2:
400 {"error": "invalid_request" | "unsupported_grant_type" | "invalid_grant"}, 401
{"error": "invalid_client"}.

RECORD: {"seq", "time" (seconds since 1970), "method", "target" (as sent), "path", "query",
"version", "headers": [[name, value], ...] in the order received, "body_b64", "scheme",
"connection" (per-connection id; equal ids mean a reused connection), "status" (answered;
null when dropped)}.
"""
import argparse
import base64
import copy
import fnmatch
import gzip
import hashlib
import hmac
import json
import os
import select
import threading
import time
import urllib.parse
import uuid

import peercommon

DEFAULT_IDENTITY = {
    "realm": "qavra", "expires_in": 300, "refresh_expires_in": 1800, "feature_gates": None,
    "users": {}, "clients": {}, "auth_url": None, "web_url": None,
}
ANSWER_KEYS = {"status", "headers", "body", "body_b64", "json", "delay_ms", "gzip", "close", "identity", "fill",
               "hold"}
FILL_CHUNK = b"x" * 65536


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []  # dicts: method, path, queue, default
        self.records = []
        self.active = 0
        self.identity = copy.deepcopy(DEFAULT_IDENTITY)
        self.issued = []
        self.refresh_tokens = {}  # token -> {"sub", "sid", "client_id", "username", "exp"}
        self.jwt_key = os.urandom(32)
        self.base_url = None
        self.holds = {}  # name -> threading.Event, set once released

    def hold(self, name):
        with self.lock:
            return self.holds.setdefault(name, threading.Event())

    def release(self, body):
        self.hold(body["name"]).set()

    # --- scripts -----------------------------------------------------------------------
    def add_script(self, body):
        routes = body["routes"] if isinstance(body, dict) and "routes" in body else [body]
        for r in routes:
            if not isinstance(r, dict) or "path" not in r:
                raise ValueError("a route needs a path")
            for a in list(r.get("answers", [])) + ([r["default"]] if "default" in r else []):
                if not isinstance(a, dict) or set(a) - ANSWER_KEYS:
                    raise ValueError("unknown answer members: %s" % sorted(set(a) - ANSWER_KEYS))
        with self.lock:
            for r in routes:
                method = r.get("method", "*").upper()
                route = next((x for x in self.routes if x["method"] == method and x["path"] == r["path"]), None)
                if route is None:
                    route = {"method": method, "path": r["path"], "queue": [], "default": None}
                    self.routes.append(route)
                route["queue"].extend(r.get("answers", []))
                if "default" in r:
                    route["default"] = r["default"]

    def clear_scripts(self):
        with self.lock:
            self.routes = []

    def take_answer(self, method, path):
        with self.lock:
            def matches(route, wild):
                is_wild = any(c in route["path"] for c in "*?[")
                if is_wild != wild or route["method"] not in ("*", method):
                    return False
                return fnmatch.fnmatchcase(path, route["path"]) if wild else route["path"] == path
            for wild in (False, True):
                for route in self.routes:
                    if matches(route, wild):
                        if route["queue"]:
                            return route["queue"].pop(0)
                        if route["default"] is not None:
                            return route["default"]
            return None

    # --- record ------------------------------------------------------------------------
    def record(self, rec):
        with self.lock:
            rec["seq"] = len(self.records) + 1
            self.records.append(rec)

    def snapshot(self):
        with self.lock:
            return {"requests": copy.deepcopy(self.records), "active": self.active}

    def adjust_active(self, delta):
        with self.lock:
            self.active += delta

    def reset(self):
        with self.lock:
            self.records = []

    # --- identity ----------------------------------------------------------------------
    def set_identity(self, body, replace):
        body = body or {}
        unknown = set(body) - set(DEFAULT_IDENTITY)
        if unknown:
            raise ValueError("unknown identity settings: %s" % sorted(unknown))
        with self.lock:
            if replace:
                self.identity = copy.deepcopy(DEFAULT_IDENTITY)
                self.issued = []
                self.refresh_tokens = {}
            self.identity.update(copy.deepcopy(body))

    def token_path(self):
        return "/realms/%s/protocol/openid-connect/token" % self.identity["realm"]

    def identity_info(self):
        with self.lock:
            return {"config": copy.deepcopy(self.identity), "issued": copy.deepcopy(self.issued),
                    "token_path": self.token_path()}

    def _jwt(self, claims):
        head = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = _b64url(json.dumps(claims).encode())
        sig = hmac.new(self.jwt_key, (head + "." + payload).encode(), hashlib.sha256).digest()
        return head + "." + payload + "." + _b64url(sig)

    def discovery(self):
        with self.lock:
            answer = {"realm": self.identity["realm"], "url": self.identity["auth_url"] or self.base_url}
            if self.identity["web_url"] is not None:
                answer["webUrl"] = self.identity["web_url"]
            return 200, answer

    def token(self, form):
        def fail(status, error, description):
            return status, {"error": error, "error_description": description}

        with self.lock:
            cfg = self.identity
            grant = form.get("grant_type")
            client_id = form.get("client_id")
            if not client_id:
                return fail(400, "invalid_request", "Missing parameter: client_id")
            if grant == "password":
                username, password = form.get("username"), form.get("password")
                if not username or password is None:
                    return fail(400, "invalid_request", "Missing parameter: username or password")
                if cfg["users"] and cfg["users"].get(username) != password:
                    return fail(400, "invalid_grant", "Invalid user credentials")
                if cfg["clients"] and client_id not in cfg["clients"]:
                    return fail(401, "invalid_client", "Invalid client credentials")
                sub = str(uuid.uuid5(uuid.NAMESPACE_URL, "user:" + username))
                sid = str(uuid.uuid4())
                with_refresh = True
            elif grant == "client_credentials":
                secret = form.get("client_secret")
                if secret is None:
                    return fail(400, "invalid_request", "Missing parameter: client_secret")
                if cfg["clients"] and cfg["clients"].get(client_id) != secret:
                    return fail(401, "invalid_client", "Invalid client credentials")
                username = "service-account-" + client_id
                sub = str(uuid.uuid5(uuid.NAMESPACE_URL, "client:" + client_id))
                sid = str(uuid.uuid4())
                with_refresh = False
            elif grant == "refresh_token":
                held = self.refresh_tokens.get(form.get("refresh_token") or "")
                if held is None or held["exp"] <= time.time():
                    return fail(400, "invalid_grant", "Invalid refresh token")
                if held["client_id"] != client_id:
                    return fail(400, "invalid_grant", "Token client and authorized client don't match")
                username, sub, sid = held["username"], held["sub"], held["sid"]
                with_refresh = True
            else:
                return fail(400, "unsupported_grant_type", "Unsupported grant_type")

            now = int(time.time())
            iss = "%s/realms/%s" % (cfg["auth_url"] or self.base_url, cfg["realm"])
            claims = {"exp": now + int(cfg["expires_in"]), "iat": now, "jti": str(uuid.uuid4()), "iss": iss,
                      "sub": sub, "typ": "Bearer", "azp": client_id, "sid": sid, "preferred_username": username}
            if cfg["feature_gates"] is not None:
                claims["hfg"] = list(cfg["feature_gates"])
            answer = {"access_token": self._jwt(claims), "expires_in": int(cfg["expires_in"]),
                      "token_type": "Bearer", "not-before-policy": 0, "session_state": sid, "scope": "openid"}
            issued = {"grant": grant, "client_id": client_id, "username": username,
                      "access_token": answer["access_token"], "refresh_token": None, "time": time.time()}
            if with_refresh:
                rexp = now + int(cfg["refresh_expires_in"])
                refresh = self._jwt({"exp": rexp, "iat": now, "jti": str(uuid.uuid4()), "iss": iss, "sub": sub,
                                     "typ": "Refresh", "azp": client_id, "sid": sid})
                self.refresh_tokens[refresh] = {"sub": sub, "sid": sid, "client_id": client_id,
                                                "username": username, "exp": rexp}
                answer["refresh_token"] = refresh
                answer["refresh_expires_in"] = int(cfg["refresh_expires_in"])
                issued["refresh_token"] = refresh
            else:
                answer["refresh_expires_in"] = 0
            self.issued.append(issued)
            return 200, answer


STATE = State()


class BackendHandler(peercommon.Handler):
    def _handle(self):
        STATE.adjust_active(1)
        try:
            self._answer()
        finally:
            STATE.adjust_active(-1)

    def _answer(self):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        rec = {"time": time.time(), "method": self.command, "target": self.path, "path": path,
               "query": split.query, "version": self.request_version,
               "headers": [[k, v] for k, v in self.headers.items()], "body_b64": "",
               "scheme": self.scheme, "connection": self.conn_id, "status": None}
        body = self.read_body()
        rec["body_b64"] = base64.b64encode(body).decode()
        STATE.record(rec)

        answer = STATE.take_answer(self.command, path)
        if answer is None:
            answer = {"identity": True}
        if answer.get("delay_ms") and self.wait_or_hangup(answer["delay_ms"] / 1000.0):
            return self.abort_connection()
        if answer.get("hold") is not None and self.wait_for_release(STATE.hold(answer["hold"])):
            return self.abort_connection()
        if answer.get("close"):
            return self.abort_connection()
        if answer.get("identity"):
            answer = self._identity_answer(path, body, answer)
        self._send(answer, rec)

    def wait_for_release(self, released):
        """True when the client hangs up before the test releases the answer."""
        while not released.wait(0.05):
            # Clients here never pipeline, so anything readable now is the hang-up.
            readable, _, _ = select.select([self.request], [], [], 0)
            if readable:
                return True
        return False

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle

    def _identity_answer(self, path, body, scripted):
        if self.command == "GET" and path == "/api/auth":
            status, value = STATE.discovery()
        elif self.command == "POST" and path == STATE.token_path():
            form = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
            status, value = STATE.token(form)
        else:
            return {"status": 404, "body": "no script for %s %s\n" % (self.command, path)}
        headers = [["Cache-Control", "no-store"], ["Pragma", "no-cache"]] if "token" in path else []
        return {"status": status, "json": value, "headers": headers, "gzip": scripted.get("gzip", False)}

    def _send(self, answer, rec):
        headers = answer.get("headers") or []
        if isinstance(headers, dict):
            headers = list(headers.items())
        if "json" in answer:
            data = json.dumps(answer["json"]).encode()
            if not any(k.lower() == "content-type" for k, _ in headers):
                headers = [["Content-Type", "application/json"]] + list(headers)
        elif "body_b64" in answer:
            data = base64.b64decode(answer["body_b64"])
        else:
            data = answer.get("body", "").encode()
        if answer.get("gzip"):
            data = gzip.compress(data)
            headers = list(headers) + [["Content-Encoding", "gzip"]]
        status = int(answer.get("status", 200))
        rec["status"] = status
        self.send_response(status)
        for k, v in headers:
            if k.lower() != "content-length":
                self.send_header(k, v)
        if "fill" in answer:
            return self._send_fill(answer["fill"])
        self.send_header("Content-Length", str(len(data)))
        self.end_headers_with_body(data)

    def _send_fill(self, fill):
        total = fill.get("bytes")
        chunked = bool(fill.get("chunked"))
        if total is None and not chunked:
            raise ValueError("an endless fill must be chunked")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(total))
        self.end_headers()
        sent = 0
        # A client that hangs up ends the loop with an OSError, which the server ignores.
        while total is None or sent < total:
            n = len(FILL_CHUNK) if total is None else min(len(FILL_CHUNK), total - sent)
            piece = FILL_CHUNK[:n]
            self.wfile.write(b"%x\r\n%s\r\n" % (n, piece) if chunked else piece)
            sent += n
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--certdir", required=True)
    ap.add_argument("--plain", action="store_true")
    args = ap.parse_args()

    tls = peercommon.tls_paths(args.certdir)
    https = peercommon.make_listener(BackendHandler, tls)
    port = https.server_address[1]
    STATE.base_url = "https://127.0.0.1:%d" % port
    listeners = [https]
    http_port = None
    if args.plain:
        plain = peercommon.make_listener(BackendHandler)
        http_port = plain.server_address[1]
        listeners.append(plain)

    class Control(peercommon.ControlHandler):
        routes = {
            ("POST", "/script"): STATE.add_script,
            ("DELETE", "/script"): lambda b: STATE.clear_scripts(),
            ("GET", "/requests"): lambda b: STATE.snapshot(),
            ("POST", "/reset"): lambda b: STATE.reset(),
            ("POST", "/release"): STATE.release,
            ("POST", "/identity"): lambda b: STATE.set_identity(b, replace=False),
            ("PUT", "/identity"): lambda b: STATE.set_identity(b, replace=True),
            ("GET", "/identity"): lambda b: STATE.identity_info(),
        }

    control = peercommon.make_listener(Control)
    listeners.append(control)
    peercommon.serve(listeners)
    peercommon.run_forever({
        "port": port, "https_port": port, "http_port": http_port, "control_port": control.server_address[1],
        "base_url": STATE.base_url,
        "http_base_url": ("http://127.0.0.1:%d" % http_port) if http_port else None,
        "ca": tls["ca"], "cert": tls["cert"], "key": tls["key"],
        "realm": STATE.identity["realm"], "token_path": STATE.token_path(),
    })


if __name__ == "__main__":
    main()
