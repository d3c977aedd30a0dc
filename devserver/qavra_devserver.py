#!/usr/bin/python3
"""Local development backend of the Qavra launcher.

One process, several HTTP servers on 127.0.0.1: the API server (login information,
experimentation, telemetry), the identity service (login and registration pages, token
endpoint), the content host (slideshow and support pages), the download server (the update
root with a generated sample game) and a connectivity probe host. It prints one JSON ready
line on stdout and nothing after it; every request goes to a JSON-lines log when one is
given. See README.md beside this file.
"""

import argparse
import base64
import fnmatch
import gzip
import hashlib
import hmac
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import time
import traceback
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, quote, urlencode, urlsplit, unquote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source tree clean

import devgame  # noqa: E402
import featureproto  # noqa: E402
import pages  # noqa: E402

DEFAULT_CONFIG = os.path.join(HERE, "devserver.conf.json")
DEFAULT_SCHEMA = os.path.join(HERE, "..", "network", "proto", featureproto.SCHEMA)
SLIDESHOW_PATH = "/static/web/launcher/embed.html"
ARTICLE_PATH = "/static/web/launcher/article.html"
SUPPORT_ARTICLE_PATH = "/en_us/check-your-internet-connection-error-SJtFv63fr"
CODE_PREFIX = "qavra_refresh_token"
CODE_LIFETIME = 600
SESSION_COOKIE = "QAVRA_SESSION"
GARBAGE = b"this is not an XML document\n"
FAULT_KINDS = ("short", "corrupt", "garbage", "html404", "stall", "drop", "slow")
AUTH_MODES = ("ok", "badjson", "missing", "nodata", "drop", "noslash")
TOKEN_MODES = ("ok", "fail", "empty", "error")
TELEMETRY_MODES = ("batch", "gzip", "single", "off", "error")
EXPERIMENT_MODES = ("ok", "error")


class Request:
    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.notes = {}
        self.logged_body = None  # replaces the body in the log when it holds a password

    def header(self, name):
        return self.headers.get(name.lower())


class Response:
    def __init__(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = [("Content-Type", content_type)] if content_type else []
        self.headers += headers or []
        self.fault = None  # "stall", "drop" or "slow": how the bytes go out

    @staticmethod
    def json(status, value):
        return Response(status, json.dumps(value, separators=(",", ":")), "application/json")

    @staticmethod
    def html(status, body):
        return Response(status, body, "text/html; charset=utf-8")

    @staticmethod
    def redirect(location):
        return Response(302, b"", None, [("Location", location)])


class RequestLog:
    """JSON-lines record of every request, written before the answer leaves."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, server, req, resp):
        if self._file is None:
            return
        headers = {}
        for name, value in req.headers.items():
            if name == "authorization":
                scheme = value.split(" ", 1)[0]
                value = scheme + " <redacted>"
            headers[name] = value
        entry = {"time": time.time(), "server": server, "method": req.method, "path": req.path,
                 "query": req.query, "headers": headers, "status": resp.status}
        body = req.logged_body if req.logged_body is not None else req.body
        try:
            entry["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_base64"] = base64.b64encode(body).decode("ascii")
        entry.update(req.notes)
        line = json.dumps(entry, ensure_ascii=False)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class Backend:
    """State shared by all servers; every mutable member is guarded by `lock`."""

    def __init__(self, args, config, workdir, codec):
        self.args = args
        self.config = config
        self.workdir = workdir
        self.codec = codec
        self.log = RequestLog(args.log)
        self.stop = threading.Event()
        self.realm = config["realm"]
        self.client_id = config["client_id"]
        self.redirect_uri = (args.redirect_uri or config["redirect_uri"]).rstrip("/")
        self.game = devgame.GameTree(workdir, args.game_files, args.backslash_paths)
        self.urls = {}
        self.lock = threading.Lock()
        self.users = {config["demo_account"]["username"]: config["demo_account"]["password"]}
        self.codes = {}          # code -> {"user", "sid", "issued", "used"}
        self.sessions = {}       # session cookie value -> {"user", "registered", "locale"}
        self.access_tokens = set()
        self.registrations = 0
        self.state = {
            "auth": args.auth,
            "token": args.token,
            "game_version": args.game_version,
            "mandatory_version": args.mandatory_version,
            "telemetry": args.telemetry,
            "experimentation": args.experimentation,
            "login_locale": args.login_locale,
            "launcher_page_waits": args.launcher_page_waits,
            "auto_submit": args.auto_submit,
            "auto_submit_delay_ms": args.auto_submit_delay_ms,
            "stall_seconds": args.stall_seconds,
            "rate": args.rate,
            "faults": [parse_fault(text) for text in args.fault],
            "features": feature_config(config, args),
        }

    # --- control ---------------------------------------------------------------------

    def snapshot(self):
        with self.lock:
            return json.loads(json.dumps(self.state))

    def update(self, changes):
        if not isinstance(changes, dict):
            raise ValueError("control body must be a JSON object")
        checks = {"auth": AUTH_MODES, "token": TOKEN_MODES, "game_version": devgame.VERSIONS,
                  "telemetry": TELEMETRY_MODES, "experimentation": EXPERIMENT_MODES}
        types = {"mandatory_version": str, "login_locale": str, "auto_submit": bool, "launcher_page_waits": bool,
                 "auto_submit_delay_ms": (int, float), "stall_seconds": (int, float), "rate": (int, float),
                 "faults": list, "features": dict}
        checked = {}
        for key, value in changes.items():
            if key not in self.state:
                raise ValueError("unknown control key %r" % key)
            if key in checks and value not in checks[key]:
                raise ValueError("%s must be one of %s" % (key, ", ".join(checks[key])))
            if key in types and (not isinstance(value, types[key]) or
                                 (types[key] != bool and isinstance(value, bool))):
                raise ValueError("%s has the wrong type" % key)
            if key == "faults":
                value = [parse_fault(f) if isinstance(f, str) else check_fault(f) for f in value]
            if key == "features" and not all(isinstance(f, dict) and isinstance(f.get("variables", {}), dict)
                                             for f in value.values()):
                raise ValueError("features map keys to {\"enabled\": bool, \"variables\": {...}}")
            checked[key] = value
        with self.lock:
            self.state.update(checked)

    def setting(self, key):
        with self.lock:
            return self.state[key]

    def take_fault(self, rel_path):
        """The first fault whose pattern matches, counting down limited ones."""
        with self.lock:
            for fault in self.state["faults"]:
                if fault["count"] != 0 and fnmatch.fnmatchcase(rel_path, fault["path"]):
                    if fault["count"] > 0:
                        fault["count"] -= 1
                    return dict(fault)
        return None

    def has_fault(self, rel_path, kind):
        with self.lock:
            return any(f["count"] != 0 and f["kind"] == kind and fnmatch.fnmatchcase(rel_path, f["path"])
                       for f in self.state["faults"])

    # --- tokens ------------------------------------------------------------------------

    def issue_code(self, user):
        code = "%s.%s" % (CODE_PREFIX, secrets.token_hex(20))
        sid = str(uuid.uuid4())
        with self.lock:
            self.codes[code] = {"user": user, "sid": sid, "issued": time.time(), "used": False}
        return code, sid

    def open_session(self, user, registered, locale):
        session = secrets.token_urlsafe(24)
        with self.lock:
            self.sessions[session] = {"user": user, "registered": registered, "locale": locale}
        return session

    def session(self, req, ride=False):
        """(user, registered, locale) of the request's session cookie, or None. A ride takes the
        account's newness: only the session's first code tells that the account is new."""
        key = None
        for part in (req.header("cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == SESSION_COOKIE:
                key = value
        with self.lock:
            session = self.sessions.get(key)
            if session is None:
                return None
            registered = session["registered"]
            if ride:
                session["registered"] = False
            return session["user"], registered, session["locale"]

    def redeem_code(self, code):
        with self.lock:
            grant = self.codes.get(code)
            if grant is None or grant["used"] or time.time() - grant["issued"] > CODE_LIFETIME:
                return None
            grant["used"] = True
            return dict(grant)

    def release_code(self, code):
        with self.lock:
            if code in self.codes:
                self.codes[code]["used"] = False

    def make_jwt(self, claims):
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = b64url(json.dumps(claims, separators=(",", ":")).encode())
        key = self.config["token_signing_key"].encode()
        signature = hmac.new(key, (header + "." + payload).encode(), hashlib.sha256).digest()
        return header + "." + payload + "." + b64url(signature)

    def token_answer(self, grant):
        now = int(time.time())
        subject = str(uuid.uuid5(uuid.NAMESPACE_URL, "qavra-dev-user:" + grant["user"]))
        issuer = "%s/realms/%s" % (self.urls["identity"], self.realm)
        common = {"iat": now, "iss": issuer, "sub": subject, "sid": grant["sid"], "azp": self.client_id}
        access = self.make_jwt(dict(common, exp=now + 3600, typ="Bearer", hfg=[],
                                    preferred_username=grant["user"], email=grant["user"]))
        refresh = self.make_jwt(dict(common, exp=now + 86400, typ="Refresh"))
        with self.lock:
            self.access_tokens.add(access)
        return {"access_token": access, "expires_in": 3600, "refresh_expires_in": 86400,
                "refresh_token": refresh, "token_type": "Bearer", "not-before-policy": 0,
                "session_state": grant["sid"], "scope": "openid email profile"}

    def bearer_valid(self, header):
        if not header or not header.startswith("Bearer "):
            return False
        with self.lock:
            return header[len("Bearer "):] in self.access_tokens

    # --- settings ----------------------------------------------------------------------

    def launcher_settings(self):
        content = self.urls["content"]
        probe = self.urls["probe_host"]
        return {
            "default_server_url": self.urls["api"],
            "update_root_url": self.urls["update_root"],
            "probe_public_host": probe,
            "probe_fallback_host": probe,
            "login_redirect_uri": self.redirect_uri,
            "slideshow_url": content + SLIDESHOW_PATH,
            "support_site_url": content + "/support/",
            "connectivity_article_url": content + SUPPORT_ARTICLE_PATH,
            "crash_dsn": "",
            "apps_to_stop_before_launch": [],
            "allow_http": True,
        }


def feature_config(config, args):
    features = json.loads(json.dumps(config.get("features", {})))
    rollout = features.setdefault("qavra_launcher_osx_rollout", {"enabled": True, "variables": {}})
    settings = features.setdefault("qavra_launcher_osx_config", {"enabled": True, "variables": {}})
    if args.exp_ver_cur is not None:
        rollout.setdefault("variables", {})["ver_cur"] = args.exp_ver_cur
    for name in ("exe_name", "exe_name_silicon", "commands"):
        value = getattr(args, "exp_" + name)
        if value is not None:
            settings.setdefault("variables", {})[name] = value
    return features


def check_fault(fault):
    if not isinstance(fault, dict) or not isinstance(fault.get("path"), str):
        raise ValueError("a fault needs a path pattern")
    kind = str(fault.get("kind", ""))
    if kind not in FAULT_KINDS and not (kind.isdigit() and 300 <= int(kind) <= 599):
        raise ValueError("unknown fault kind %r" % kind)
    return {"path": fault["path"], "kind": kind, "count": int(fault.get("count", -1))}


def parse_fault(text):
    """PATTERN=KIND[:COUNT], e.g. 'Qavra_1.0.1/data/ui/*=corrupt:2' or '*.xml=500'."""
    if not isinstance(text, str) or "=" not in text:
        raise ValueError("fault %r is not PATTERN=KIND[:COUNT]" % (text,))
    pattern, rule = text.rsplit("=", 1)
    kind, _, count = rule.partition(":")
    return check_fault({"path": pattern, "kind": kind, "count": int(count) if count else -1})


# --- servers ---------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QavraDevServer/1.0"

    def log_message(self, fmt, *args):
        if self.server.backend.args.verbose:
            sys.stderr.write("devserver %s: %s\n" % (self.server.name, fmt % args))

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = do_GET

    def _handle(self):
        backend = self.server.backend
        body = self._read_body()
        split = urlsplit(self.path)
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        req = Request(self.command, split.path, split.query, headers, body)
        try:
            resp = self.server.route(backend, req)
        except Exception:  # a broken handler must not take the server down
            traceback.print_exc(file=sys.stderr)
            resp = Response(500, "internal error")
        backend.log.write(self.server.name, req, resp)
        self._send(backend, resp)

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, backend, resp):
        if resp.fault == "drop":
            self.close_connection = True
            return
        self.send_response(resp.status)
        for name, value in resp.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(resp.body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command == "HEAD":
            return
        if resp.fault == "stall":
            # Half the body, then silence until the client gives up or the server stops.
            self.wfile.write(resp.body[:len(resp.body) // 2])
            self.wfile.flush()
            backend.stop.wait(backend.setting("stall_seconds"))
            self.close_connection = True
            return
        # The rate is read for every slice, so a change reaches the transfers under way too.
        start = 0
        while start < len(resp.body):
            rate = backend.setting("rate") or (16 * 1024 if resp.fault == "slow" else 0)
            if not rate:
                self.wfile.write(resp.body[start:])
                return
            if backend.stop.is_set():
                self.close_connection = True
                return
            chunk = max(1, int(rate) // 20)
            self.wfile.write(resp.body[start:start + chunk])
            self.wfile.flush()
            start += chunk
            time.sleep(0.05)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name, port, route, backend):
        super().__init__(("127.0.0.1", port), Handler)
        self.name = name
        self.route = route
        self.backend = backend
        self.tls = None  # an ssl.SSLContext when this server speaks https

    def finish_request(self, request, client_address):
        if self.tls is None:
            return super().finish_request(request, client_address)
        # The handshake runs in the connection's own thread, so a silent client stalls nobody else.
        import ssl
        request.settimeout(30)
        try:
            secure = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return None
        try:
            return super().finish_request(secure, client_address)
        finally:
            secure.close()


# --- API server ------------------------------------------------------------------------

def api_route(backend, req):
    path = req.path
    if path == "/api/auth" and req.method == "GET":
        return auth_info(backend)
    if path in ("/experimentation/v1/machine-id-variant", "/experimentation/v1/variant"):
        return experimentation(backend, req)
    if path == "/api/telemetry/config" and req.method == "GET":
        return telemetry_config(backend)
    if path in ("/telemetry/v1/track", "/telemetry/v1/batch"):
        return telemetry_upload(backend, req)
    if path == "/devserver/control":
        return control(backend, req)
    return Response.json(404, {"error": "not found", "path": path})


def auth_info(backend):
    mode = backend.setting("auth")
    identity = backend.urls["identity"]
    info = {"launcher": identity, "url": identity + "/", "realm": backend.realm}
    if mode == "badjson":
        return Response(200, b'{"launcher": "' + identity.encode() + b'", "url": ', "application/json")
    if mode == "missing":
        info["realm"] = ""
    elif mode == "nodata":
        return Response(200, b"", "application/json")
    elif mode == "drop":
        resp = Response(200)
        resp.fault = "drop"
        return resp
    elif mode == "noslash":
        info["url"] = identity
    return Response.json(200, info)


def experimentation(backend, req):
    if req.method != "POST":
        return Response(405, featureproto.encode_error("POST only"), "application/x-protobuf-lite")
    by_machine = req.path.endswith("machine-id-variant")
    if not by_machine:
        ok = backend.bearer_valid(req.header("authorization"))
        req.notes["bearer"] = "valid" if ok else "invalid"
        if not ok:
            return Response(401, featureproto.encode_error("Unauthorized"), "application/x-protobuf-lite")
    if backend.setting("experimentation") == "error":
        return Response(503, featureproto.encode_error("Experimentation unavailable"),
                        "application/x-protobuf-lite")
    try:
        request = backend.codec.decode_request(req.body)
    except Exception as e:  # any undecodable body is the client's fault
        req.notes["decode_error"] = str(e)
        return Response(400, featureproto.encode_error("Malformed FeatureRequest"),
                        "application/x-protobuf-lite")
    req.notes["feature_request"] = request
    features = backend.setting("features")
    answer = []
    for param in request["params"]:
        key = param["featureKey"]
        feature = features.get(key)
        if feature is None:
            answer.append((key, False, None))
        else:
            answer.append((key, bool(feature.get("enabled", True)), feature.get("variables", {})))
    return Response(200, backend.codec.encode_response(answer), "application/x-protobuf-lite")


def telemetry_config(backend):
    mode = backend.setting("telemetry")
    if mode == "error":
        return Response.json(503, {"error": "telemetry configuration unavailable"})
    if mode == "off":
        return Response.json(200, {"isEnabled": False})
    api = backend.urls["api"]
    config = {"isEnabled": True, "telemetryEvents": True, "url": api + "/telemetry/v1/track",
              "key": backend.config["telemetry_key"], "sampleInterval": 60,
              "innermostCullingRadius": 1500}
    if mode in ("batch", "gzip"):
        config.update({"urlBatch": api + "/telemetry/v1/batch", "batchInterval": 120,
                       "gzip": mode == "gzip", "analyticsEvents": True})
    return Response.json(200, config)


def telemetry_upload(backend, req):
    if req.method != "POST":
        return Response.json(405, {"success": False, "cause": "POST only"})
    expected = "Basic " + backend.config["telemetry_key"]
    ok = hmac.compare_digest((req.header("authorization") or "").encode(), expected.encode())
    req.notes["authorization"] = "valid" if ok else "invalid"
    if not ok:
        return Response.json(401, {"success": False, "cause": "Invalid telemetry key"})
    body = req.body
    if (req.header("content-encoding") or "").lower() == "gzip":
        try:
            body = gzip.decompress(body)
        except (OSError, EOFError) as e:
            req.notes["decode_error"] = str(e)
            return Response.json(400, {"success": False, "cause": "Bad gzip body"})
    try:
        req.notes["telemetry"] = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        req.notes["decode_error"] = str(e)
        return Response.json(400, {"success": False, "cause": "Body is not JSON"})
    return Response.json(200, {"success": True})


def control(backend, req):
    if req.method == "POST":
        try:
            backend.update(json.loads(req.body.decode("utf-8") or "{}"))
        except (ValueError, TypeError, AttributeError) as e:
            return Response.json(400, {"error": str(e)})
    return Response.json(200, backend.snapshot())


# --- identity service ------------------------------------------------------------------

def identity_route(backend, req):
    prefix = "/realms/%s/" % backend.realm
    if not req.path.startswith(prefix):
        return Response.html(404, pages.error_page("Not found", "Realm not found."))
    rest = req.path[len(prefix):]
    if rest == "protocol/openid-connect/auth" and req.method == "GET":
        return entry_page(backend, req, "login")
    if rest == "protocol/openid-connect/registrations" and req.method == "GET":
        return entry_page(backend, req, "registration")
    if rest == "login-actions/authenticate" and req.method == "POST":
        return authenticate(backend, req)
    if rest == "login-actions/registration" and req.method == "POST":
        return register(backend, req)
    if rest == "protocol/openid-connect/token":
        return token(backend, req)
    if rest in ("launcher/", "launcher/ride") and req.method == "GET":
        return launcher_page(backend, req, rest == "launcher/ride")
    return Response.html(404, pages.error_page("Not found", "Unknown identity address."))


def expected_entry_query(backend, flow):
    redirect = backend.redirect_uri + "/"
    if flow == "login":
        return [("client_id", backend.client_id), ("redirect_uri", redirect), ("login", "true"),
                ("response_type", "code")]
    return [("redirect_uri", redirect), ("login", "true"), ("client_id", backend.client_id),
            ("response_type", "code")]


def entry_page(backend, req, flow):
    pairs = parse_qsl(req.query, keep_blank_values=True)
    extras = {k: v for k, v in pairs if k in ("kc_locale", "autosubmit")}
    core = [(k, v) for k, v in pairs if k not in extras]
    raw_redirect = [p for p in req.query.split("&") if p.startswith("redirect_uri=")]
    encoded = bool(raw_redirect) and not any(c in raw_redirect[0][len("redirect_uri="):] for c in ":/")
    query_ok = core == expected_entry_query(backend, flow) and encoded
    req.notes["query_ok"] = query_ok
    if not query_ok:
        return Response.html(400, pages.error_page("We are sorry...", "Invalid parameter: redirect_uri"))
    locale = extras.get("kc_locale") or backend.setting("login_locale")
    if flow == "registration":
        # The page a first run shows names its language, which the launcher keeps in its
        # preference file: the next start then shows the sign-in page.
        locale = locale or "en"
    if locale and "kc_locale" not in extras:
        return Response.redirect(req.path + "?" + req.query + "&kc_locale=" + quote(locale, safe=""))
    return render_entry(backend, flow, locale, extras.get("autosubmit") == "1", "")


def auto_delay(backend, forced):
    return backend.setting("auto_submit_delay_ms") if forced or backend.setting("auto_submit") else None


def entry_url(backend, flow, locale):
    """The login or registration page as the launcher asks for it, in the given language."""
    path = "protocol/openid-connect/auth" if flow == "login" else "protocol/openid-connect/registrations"
    query = urlencode(expected_entry_query(backend, flow), quote_via=quote)
    return "/realms/%s/%s?%s%s" % (backend.realm, path, query, "&kc_locale=" + quote(locale, safe="") if locale else "")


def launcher_page_url(backend):
    return "%s/realms/%s/launcher/" % (backend.urls["identity"], backend.realm)


def action_url(backend, flow, locale):
    action = "login-actions/authenticate" if flow == "login" else "login-actions/registration"
    query = [("client_id", backend.client_id), ("redirect_uri", backend.redirect_uri + "/")]
    if locale:
        query.append(("kc_locale", locale))
    return "/realms/%s/%s?%s" % (backend.realm, action, urlencode(query))


def render_entry(backend, flow, locale, forced_auto, error, email=None):
    """The login or registration form; a refused registration shows the address it was given."""
    delay = auto_delay(backend, forced_auto)
    links = pages.language_links(lambda code: entry_url(backend, flow, code))
    if flow == "login":
        demo = backend.config["demo_account"]
        return Response.html(200, pages.login_form(action_url(backend, "login", locale), demo["username"],
                                                   demo["password"], error, links,
                                                   entry_url(backend, "registration", locale), delay, locale))
    password = ""
    if email is None:
        with backend.lock:
            backend.registrations += 1
            email = "rider-%d-%d@qavra.test" % (os.getpid(), backend.registrations)
        password = backend.config["demo_account"]["password"]
    return Response.html(200, pages.registration_form(action_url(backend, "registration", locale), email,
                                                      password, error, links, entry_url(backend, "login", locale),
                                                      delay, locale))


def launcher_page(backend, req, ride):
    """The signed-in launcher page goes on to the code redirect, or, while pages wait, shows a Ride
    link to "ride" beside it, which does; without a session both lead to the sign-in page."""
    ride = ride or not backend.setting("launcher_page_waits")
    session = backend.session(req, ride)
    if session is None:
        return Response.redirect(backend.urls["identity"] + entry_url(backend, "login", ""))
    user, registered, locale = session
    if ride:
        return code_redirect(backend, user, registered)
    query = dict(parse_qsl(req.query, keep_blank_values=True))
    locale = query.get("kc_locale") or locale
    links = pages.language_links(lambda code: "?kc_locale=" + quote(code, safe=""))
    return Response.html(200, pages.launcher_page(user, links, locale))


def signed_in(backend, user, registered, locale):
    """A sign-in or registration opens a session and leads to the signed-in launcher page."""
    session = backend.open_session(user, registered, locale)
    cookie = "%s=%s; Path=/realms/%s/; HttpOnly; SameSite=Lax" % (SESSION_COOKIE, session, backend.realm)
    return Response(302, b"", None, [("Location", launcher_page_url(backend)), ("Set-Cookie", cookie)])


def form_target_ok(backend, req):
    query = dict(parse_qsl(req.query, keep_blank_values=True))
    return (query.get("client_id") == backend.client_id
            and query.get("redirect_uri") == backend.redirect_uri + "/"), query.get("kc_locale")


def redact_password(req, form):
    req.logged_body = urlencode([(k, "<redacted>" if k.startswith("password") else v)
                                 for k, v in form]).encode()


def code_redirect(backend, user, registered):
    code, sid = backend.issue_code(user)
    query = ("registration=new&" if registered else "") + "session_state=" + sid + "&code=" + code
    return Response.redirect(backend.redirect_uri + "/?" + query)


def authenticate(backend, req):
    form = parse_qsl(req.body.decode("utf-8", "replace"), keep_blank_values=True)
    redact_password(req, form)
    target_ok, locale = form_target_ok(backend, req)
    if not target_ok:
        return Response.html(400, pages.error_page("We are sorry...", "Invalid parameter: redirect_uri"))
    fields = dict(form)
    user, password = fields.get("username", ""), fields.get("password", "")
    with backend.lock:
        known = backend.users.get(user)
    if known is None or not hmac.compare_digest(known.encode(), password.encode()):
        req.notes["login"] = "rejected"
        return render_entry(backend, "login", locale, False, "Invalid username or password.")
    req.notes["login"] = "accepted"
    return signed_in(backend, user, False, locale)


def register(backend, req):
    form = parse_qsl(req.body.decode("utf-8", "replace"), keep_blank_values=True)
    redact_password(req, form)
    target_ok, locale = form_target_ok(backend, req)
    if not target_ok:
        return Response.html(400, pages.error_page("We are sorry...", "Invalid parameter: redirect_uri"))
    fields = dict(form)
    email, password = fields.get("email", "").strip(), fields.get("password", "")
    error = ""
    if "@" not in email or not password:
        error = "Please give an email address and a password."
    elif password != fields.get("password-confirm"):
        error = "The passwords do not match."
    else:
        with backend.lock:
            if email in backend.users:
                error = "Email already exists."
            else:
                backend.users[email] = password
    if error:
        req.notes["registration"] = "rejected"
        return render_entry(backend, "registration", locale, False, error, email)
    req.notes["registration"] = "accepted"
    return signed_in(backend, email, True, locale)


def token(backend, req):
    """Authorization-code exchange; the form body must have the launcher's exact shape."""
    if req.method != "POST":
        return Response.json(405, {"error": "invalid_request", "error_description": "POST only"})
    problems = []
    if req.header("content-type") != "application/x-www-form-urlencoded":
        problems.append("Content-Type must be application/x-www-form-urlencoded")
    if req.header("accept") != "application/json":
        problems.append("Accept must be application/json")
    body = req.body.decode("utf-8", "replace")
    head = "grant_type=authorization_code&code="
    tail = "&redirect_url=%s&client_id=%s" % (backend.redirect_uri, backend.client_id)
    code = body[len(head):len(body) - len(tail)] if body.startswith(head) and body.endswith(tail) else None
    if code is None or not code:
        problems.append("body must be grant_type=authorization_code&code=...%s" % tail)
    req.notes["token_request"] = "rejected: " + "; ".join(problems) if problems else "well-formed"
    if problems:
        return Response.json(400, {"error": "invalid_request", "error_description": "; ".join(problems)})
    mode = backend.setting("token")
    if mode == "error":
        return Response.json(500, {"error": "server_error"})
    grant = backend.redeem_code(code)
    if grant is None:
        req.notes["token_request"] = "rejected: unknown, used or expired code"
        return Response.json(400, {"error": "invalid_grant", "error_description": "Code not valid"})
    if mode in ("fail", "empty"):
        backend.release_code(code)  # the launcher may try the same code again
        if mode == "empty":
            return Response(204, b"", None)
        return Response.json(400, {"error": "invalid_grant", "error_description": "Refused by devserver"})
    req.notes["token_request"] = "accepted"
    return Response.json(200, backend.token_answer(grant))


# --- content host ----------------------------------------------------------------------

def content_route(backend, req):
    base = backend.urls["content"]
    query = dict(parse_qsl(req.query, keep_blank_values=True))
    path = req.path
    if path == SLIDESHOW_PATH:
        return Response.html(200, pages.slideshow(query.get("registration") == "true",
                                                  base + ARTICLE_PATH, query.get("autoopen") == "1"))
    if path == ARTICLE_PATH:
        return Response.html(200, pages.simple("Qavra news", "Season 1 starts next week."))
    if path in ("/web/launcher", "/web/logout"):
        return Response.redirect(path + "/")
    if path == "/web/launcher/ride":
        # The play-now button's address beside this signed-in page: on to the identity service's.
        return Response.redirect(launcher_page_url(backend) + "ride")
    if path == "/web/drop":
        resp = Response(200)
        resp.fault = "drop"  # a page whose load fails in transport
        return resp
    if path == "/web/launcher/":
        return Response.html(200, pages.simple("Qavra", "You are signed in to the web launcher."))
    if path == "/web/logout/":
        return Response.html(200, pages.simple("Qavra", "You are signed out."))
    if path == "/support/":
        return Response.html(200, pages.simple("Qavra support", "How can we help?",
                                               [(SUPPORT_ARTICLE_PATH, "Internet connection problems")]))
    if path == SUPPORT_ARTICLE_PATH:
        return Response.html(200, pages.simple("Check your internet connection",
                                               "The launcher could not reach the Qavra servers."))
    if path == "/launcher/download.html":
        return Response.html(200, pages.simple("Qavra launcher", "The newest launcher is installed."))
    return Response.html(404, pages.error_page("Not found", "No such page."))


# --- download server -------------------------------------------------------------------

def download_route(backend, req):
    root = devgame.UPDATE_ROOT_PATH
    if req.method not in ("GET", "HEAD"):
        return Response(405, "GET only")
    if not req.path.startswith(root):
        return Response(404, "not found")
    rel = unquote(req.path[len(root):])
    version = backend.setting("game_version")
    data = None
    content_type = "application/octet-stream"
    if rel == devgame.LAUNCHER_VER_CUR:
        data = devgame.build_launcher_version_file(backend.config["launcher_version"],
                                                   backend.urls["content"] + "/launcher/download.html")
    else:
        served = {devgame.DEFAULT_VER_CUR: version, devgame.DEV_VER_CUR: version}
        served.update({"QavraMac_%s_ver_cur.xml" % v: v for v in devgame.VERSIONS})
        if rel in served:
            v = served[rel]
            manifest = backend.game.manifests[v]
            if backend.has_fault(devgame.manifest_name(v), "garbage"):
                manifest = GARBAGE
            data = devgame.build_game_version_file(v, manifest, backend.setting("mandatory_version"))
    if data is not None:
        content_type = "application/xml"
    else:
        target = os.path.realpath(os.path.join(backend.game.update_root, *rel.split("/")))
        inside = os.path.commonpath([target, backend.game.update_root]) == backend.game.update_root
        if not rel or not inside or os.path.isdir(target):
            return Response(403, "forbidden")
        if not os.path.isfile(target):
            return Response(404, "not found")
        with open(target, "rb") as f:
            data = f.read()
        if rel.endswith(".xml"):
            content_type = "application/xml"
    resp = Response(200, data, content_type)
    fault = backend.take_fault(rel)
    if fault:
        req.notes["fault"] = fault["kind"]
        apply_fault(resp, fault["kind"])
    return resp


def apply_fault(resp, kind):
    if kind.isdigit():
        resp.status = int(kind)
        resp.body = b"<html><body>%d</body></html>" % resp.status
        resp.headers = [("Content-Type", "text/html")]
    elif kind == "short":
        resp.body = resp.body[:-1] if resp.body else b""
    elif kind == "corrupt" and resp.body:
        resp.body = bytes([resp.body[0] ^ 0xFF]) + resp.body[1:]
    elif kind == "garbage":
        resp.body = GARBAGE
    elif kind == "html404":
        resp.body = b"<html><head><title>404 Not Found</title></head><body>Not Found</body></html>"
        resp.headers = [("Content-Type", "text/html")]
    else:
        resp.fault = kind


# --- probe host ------------------------------------------------------------------------

def probe_route(backend, req):
    return Response(200, "ok\n")


# --- process ---------------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(description="Qavra local development backend")
    p.add_argument("--log", help="JSON-lines file that receives every request")
    p.add_argument("--settings-out", help="write a launcher settings file (JSON) here")
    p.add_argument("--config", default=DEFAULT_CONFIG, help="development config (demo account, keys)")
    p.add_argument("--schema", default=DEFAULT_SCHEMA, help="experimentation .proto to generate classes from")
    p.add_argument("--workdir", help="folder for the generated game (default: a temporary folder, removed at exit)")
    for name in ("api", "identity", "content", "download", "probe"):
        p.add_argument("--%s-port" % name, type=int, default=0)
    p.add_argument("--game-version", choices=devgame.VERSIONS, default=devgame.VERSIONS[-1])
    p.add_argument("--mandatory-version", default="1.0.0",
                   help="lowest playable game version in the version file; empty for none")
    p.add_argument("--game-files", type=int, default=300)
    p.add_argument("--backslash-paths", action="store_true", help="write manifest paths with backslashes")
    p.add_argument("--fault", action="append", default=[], metavar="PATTERN=KIND[:COUNT]",
                   help="download fault: KIND is an HTTP status or one of " + ", ".join(FAULT_KINDS))
    p.add_argument("--stall-seconds", type=float, default=60.0)
    p.add_argument("--rate", type=int, default=0, help="download bytes per second per transfer (0: no limit)")
    p.add_argument("--auth", choices=AUTH_MODES, default="ok")
    p.add_argument("--token", choices=TOKEN_MODES, default="ok")
    p.add_argument("--telemetry", choices=TELEMETRY_MODES, default="batch")
    p.add_argument("--experimentation", choices=EXPERIMENT_MODES, default="ok")
    p.add_argument("--auto-submit", action="store_true", help="login and registration pages submit themselves")
    p.add_argument("--auto-submit-delay-ms", type=int, default=500)
    p.add_argument("--login-locale", default="", help="login page redirects to itself with kc_locale=<code>")
    p.add_argument("--launcher-page-waits", action="store_true",
                   help="the signed-in launcher page shows a Ride link instead of going on to the code redirect")
    p.add_argument("--redirect-uri", help="redirect address of the login flow (default: the config's), e.g. a "
                   "loopback listener that stands in for the redirect host")
    p.add_argument("--exp-ver-cur")
    p.add_argument("--exp-exe-name")
    p.add_argument("--exp-exe-name-silicon")
    p.add_argument("--exp-commands")
    p.add_argument("--api-tls", action="store_true",
                   help="serve the API over https with a certificate made at start (see api_ca_file)")
    p.add_argument("--verbose", action="store_true")
    return p.parse_args(argv)


def make_api_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and localhost; it is its own trust anchor, so a
    client that trusts this one file verifies the API like any other https host."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Qavra development API")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    os.makedirs(folder, exist_ok=True)
    cert_file, key_file = os.path.join(folder, "api-cert.pem"), os.path.join(folder, "api-key.pem")
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_file, key_file


def write_settings(path, settings):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(settings, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)


def main(argv):
    args = parse_args(argv)
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    own_workdir = args.workdir is None
    workdir = tempfile.mkdtemp(prefix="qavra-devserver-") if own_workdir else os.path.abspath(args.workdir)
    servers = []
    try:
        codec, warning = featureproto.load_codec(args.schema, os.path.join(workdir, "proto_py"))
        if warning:
            sys.stderr.write("devserver: %s\n" % warning)
        backend = Backend(args, config, workdir, codec)
        routes = (("api", api_route), ("identity", identity_route), ("content", content_route),
                  ("download", download_route), ("probe", probe_route))
        api_ca_file = ""
        for name, route in routes:
            server = Server(name, getattr(args, name + "_port"), route, backend)
            servers.append(server)
            scheme = "http"
            if name == "api" and args.api_tls:
                import ssl
                api_ca_file, key_file = make_api_certificate(os.path.join(workdir, "tls"))
                server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                server.tls.load_cert_chain(api_ca_file, key_file)
                scheme = "https"
            backend.urls[name] = "%s://127.0.0.1:%d" % (scheme, server.server_address[1])
        backend.urls["update_root"] = backend.urls["download"] + devgame.UPDATE_ROOT_PATH
        backend.urls["probe_host"] = backend.urls["probe"][len("http://"):]
        for server in servers:
            threading.Thread(target=server.serve_forever, args=(0.05,), name=server.name, daemon=True).start()

        if args.settings_out:
            write_settings(args.settings_out, backend.launcher_settings())
        signal.signal(signal.SIGTERM, lambda *_: backend.stop.set())
        signal.signal(signal.SIGINT, lambda *_: backend.stop.set())
        ready = {"ready": True, "pid": os.getpid(),
                 "ports": {s.name: s.server_address[1] for s in servers},
                 "api": backend.urls["api"], "identity": backend.urls["identity"],
                 "content": backend.urls["content"], "download": backend.urls["download"],
                 "update_root": backend.urls["update_root"], "probe_host": backend.urls["probe_host"],
                 "game_version": args.game_version, "versions": list(devgame.VERSIONS),
                 "experimentation_codec": codec.name, "settings_file": args.settings_out or "",
                 "log": args.log or "", "workdir": workdir, "api_ca_file": api_ca_file}
        sys.stdout.write(json.dumps(ready) + "\n")
        sys.stdout.flush()
        while not backend.stop.wait(1.0):
            pass
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()
        if own_workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
