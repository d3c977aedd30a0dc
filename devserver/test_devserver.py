#!/usr/bin/python3
"""Self-test of the development backend: starts it and talks to every endpoint with plain clients."""

import base64
import gzip
import http.client as httpclient
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib
from html.parser import HTMLParser
from urllib.parse import parse_qsl, quote, urljoin, urlsplit

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import featureproto  # noqa: E402

SERVER = os.path.join(HERE, "qavra_devserver.py")
TREE_SCHEMA = os.path.join(HERE, "..", "network", "proto", featureproto.SCHEMA)
with open(os.path.join(HERE, "devserver.conf.json"), encoding="utf-8") as _f:
    CONFIG = json.load(_f)
REDIRECT = CONFIG["redirect_uri"]
CLIENT = "Game_Launcher"
MARKER = "code=qavra_refresh_token"

# The experimentation messages as the service's field table gives them; used only when the tree
# has no schema file yet, so the test always checks the server against real generated classes.
FALLBACK_SCHEMA = """
syntax = "proto3";
package qavra.protobuf.experimentation;
message FeatureResponse {
  message Params { string featureKey = 1; bool enabled = 2; Struct variables = 3; }
  repeated Params params = 1;
}
message FeatureRequest {
  message Params { string featureKey = 1; }
  repeated Params params = 1;
  string userId = 2;
  map<string, string> userAttributes = 3;
}
message Struct { map<string, Value> fields = 1; }
message Value {
  reserved 6;
  reserved "struct_value";
  oneof kind { NullValue null_value = 1; double double_value = 2; string string_value = 3;
               bool bool_value = 4; int64 int_value = 5; }
}
enum NullValue { NULL_VALUE = 0; }
"""

ATTRIBUTES = {"QAVRA_LAUNCHER_OSX_OS_NAME": "Debian GNU/Linux 12",
              "QAVRA_LAUNCHER_OSX_PROCESSOR_NAME": "Test CPU",
              "QAVRA_LAUNCHER_OSX_MODEL_ID": "Test Model",
              "QAVRA_LAUNCHER_OSX_GPU": "model:Test GPU deviceid:4660",
              "QAVRA_LAUNCHER_OSX_ARCH": "x86_64"}


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def http(base, method, path, body=None, headers=None):
    split = urlsplit(base)
    conn = httpclient.HTTPConnection(split.hostname, split.port, timeout=20)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def get(url, headers=None):
    split = urlsplit(url)
    path = split.path + ("?" + split.query if split.query else "")
    return http("http://%s" % split.netloc, "GET", path, headers=headers)


class FormParser(HTMLParser):
    """Collects the first form: its action and the values of its inputs, as a browser submits them."""

    def __init__(self):
        super().__init__()
        self.action = None
        self.fields = []
        self.scripts = []
        self._in_script = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form" and self.action is None:
            self.action = attrs.get("action")
        elif tag == "input" and attrs.get("name"):
            self.fields.append((attrs["name"], attrs.get("value", "")))
        self._in_script = tag == "script"

    def handle_endtag(self, tag):
        self._in_script = False

    def handle_data(self, data):
        if self._in_script:
            self.scripts.append(data)


class LinkParser(HTMLParser):
    """Every link of a page as (id, href)."""

    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a" and attrs.get("href"):
            self.links.append((attrs.get("id"), attrs["href"]))


def page_links(html):
    parser = LinkParser()
    parser.feed(html.decode("utf-8"))
    return parser.links


LANGUAGES = {"de", "en", "es", "fr", "it", "ja", "ko", "nl", "zh"}


def session_cookie(headers):
    """The name=value part of the Set-Cookie header."""
    return headers.get("set-cookie", "").split(";", 1)[0]


def parse_form(html):
    parser = FormParser()
    parser.feed(html.decode("utf-8"))
    return parser


def form_body(fields):
    return "&".join("%s=%s" % (quote(k, safe=""), quote(v, safe="")) for k, v in fields)


def login_query():
    return ("client_id=Game_Launcher&redirect_uri=" + quote(REDIRECT + "/", safe="") +
            "&login=true&response_type=code")


def registration_query():
    return ("redirect_uri=" + quote(REDIRECT + "/", safe="") +
            "&login=true&client_id=Game_Launcher&response_type=code")


def token_body(code_part):
    return "grant_type=authorization_code&" + code_part + "&redirect_url=" + REDIRECT + "&client_id=" + CLIENT


TOKEN_HEADERS = {"Content-Type": "application/x-www-form-urlencoded", "Accept": "application/json"}


class DevServer:
    """The backend as a child process, stopped even when a test fails."""

    def __init__(self, *args):
        self.tmp = tempfile.TemporaryDirectory(prefix="devserver-test-")
        self.log_path = os.path.join(self.tmp.name, "requests.jsonl")
        self.settings_path = os.path.join(self.tmp.name, "settings.json")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--log", self.log_path, "--settings-out", self.settings_path] + list(args),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            self.stop()
            raise RuntimeError("devserver did not report ready")
        self.ready = json.loads(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.tmp.cleanup()

    def __getitem__(self, key):
        return self.ready[key]

    def control(self, **changes):
        status, _, body = http(self["api"], "POST", "/devserver/control", json.dumps(changes).encode(),
                               {"Content-Type": "application/json"})
        if status != 200:
            raise AssertionError("control %s refused: %s" % (changes, body))
        return json.loads(body)

    def requests(self, path=None):
        with open(self.log_path, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f if line.strip()]
        return [e for e in entries if path is None or e["path"] == path]


class ServerTest(unittest.TestCase):
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.server = DevServer(*cls.ARGS)
        cls.addClassCleanup(cls.server.stop)

    def login_page(self, query=None):
        path = "/realms/%s/protocol/openid-connect/auth?%s" % (CONFIG["realm"], query or login_query())
        return get(self.server["identity"] + path)

    def submit(self, page_base, parser):
        status, headers, body = http(page_base, "POST", parser.action, form_body(parser.fields).encode(),
                                     {"Content-Type": "application/x-www-form-urlencoded"})
        return status, headers, body

    def sign_in(self):
        """Follows the login page like a browser and returns the code part of the redirect."""
        status, _, page = self.login_page()
        self.assertEqual(status, 200)
        status, headers, _ = self.submit(self.server["identity"], parse_form(page))
        location = self.follow_launcher_page(status, headers)
        return location, location[location.index(MARKER):]

    def follow_launcher_page(self, status, headers):
        """A sign-in leads to the signed-in launcher page, which goes on to the code redirect."""
        self.assertEqual(status, 302)
        launcher_page = headers["location"]
        self.assertEqual(launcher_page, self.server["identity"] + "/realms/%s/launcher/" % CONFIG["realm"])
        status, headers, _ = get(launcher_page, {"Cookie": session_cookie(headers)})
        self.assertEqual(status, 302)
        return headers["location"]

    def exchange(self, code_part, body=None, headers=None):
        status, _, answer = http(self.server["identity"], "POST",
                                 "/realms/%s/protocol/openid-connect/token" % CONFIG["realm"],
                                 (body or token_body(code_part)).encode(), headers or TOKEN_HEADERS)
        return status, answer


class StartupTest(ServerTest):
    def test_ready_line_and_settings_file_agree(self):
        s = self.server
        for key in ("api", "identity", "content", "download", "update_root", "probe_host", "ports", "pid"):
            self.assertIn(key, s.ready)
        self.assertTrue(s["update_root"].endswith("/gameassets/Qavra_Updates_Root/"))
        with open(s.settings_path, encoding="utf-8") as f:
            settings = json.load(f)
        self.assertEqual(settings["default_server_url"], s["api"])
        self.assertEqual(settings["update_root_url"], s["update_root"])
        self.assertEqual(settings["probe_public_host"], s["probe_host"])
        self.assertEqual(settings["probe_fallback_host"], s["probe_host"])
        self.assertEqual(settings["login_redirect_uri"], REDIRECT)
        self.assertEqual(settings["slideshow_url"], s["content"] + "/static/web/launcher/embed.html")
        self.assertTrue(settings["connectivity_article_url"].endswith(
            "/en_us/check-your-internet-connection-error-SJtFv63fr"))
        self.assertEqual(settings["crash_dsn"], "")
        self.assertEqual(settings["apps_to_stop_before_launch"], [])
        for key in ("default_server_url", "update_root_url", "slideshow_url", "support_site_url",
                    "connectivity_article_url"):
            self.assertEqual(get(settings[key] + ("QavraMac_ver_cur.xml" if key == "update_root_url" else
                                                  "/api/auth" if key == "default_server_url" else ""))[0],
                             200, key)
        for secret in (CONFIG["demo_account"]["password"], CONFIG["token_signing_key"], CONFIG["telemetry_key"]):
            self.assertNotIn(secret, json.dumps(settings))

    def test_probe_host_answers_anything(self):
        for method, path in (("GET", "/"), ("HEAD", "/anything"), ("POST", "/x")):
            self.assertEqual(http("http://" + self.server["probe_host"], method, path, b"")[0], 200)

    def test_unknown_control_values_are_refused(self):
        for body in ({"auth": "sometimes"}, {"no_such_key": 1}, {"faults": ["no-equals-sign"]},
                     {"faults": [{"path": "*", "kind": "explode"}]}, [1, 2], {"rate": "fast"},
                     {"auto_submit": 1}, {"features": []}, {"features": {"k": {"variables": [1]}}}, {"stall_seconds": True}):
            status, _, _ = http(self.server["api"], "POST", "/devserver/control", json.dumps(body).encode())
            self.assertEqual(status, 400, body)


class LoginTest(ServerTest):
    ARGS = ("--auto-submit",)

    def setUp(self):
        self.server.control(auth="ok", token="ok", login_locale="")

    def test_login_information_builds_reachable_addresses(self):
        status, headers, body = get(self.server["api"] + "/api/auth")
        self.assertEqual(status, 200)
        info = json.loads(body)
        self.assertEqual(set(info), {"launcher", "url", "realm"})
        self.assertTrue(info["url"].endswith("/"))
        login = info["launcher"] + "/realms/" + info["realm"] + "/protocol/openid-connect/auth?" + login_query()
        self.assertEqual(get(login)[0], 200)
        token_url = info["url"] + "realms/" + info["realm"] + "/protocol/openid-connect/token"
        self.assertEqual(urlsplit(token_url).path, "/realms/%s/protocol/openid-connect/token" % CONFIG["realm"])

    def test_login_information_failure_modes(self):
        cases = {"badjson": lambda s, b: self.assertRaises(ValueError, json.loads, b),
                 "missing": lambda s, b: self.assertEqual(json.loads(b)["realm"], ""),
                 "nodata": lambda s, b: self.assertEqual(b, b""),
                 "noslash": lambda s, b: self.assertFalse(json.loads(b)["url"].endswith("/"))}
        for mode, check in cases.items():
            with self.subTest(mode=mode):
                self.server.control(auth=mode)
                status, _, body = get(self.server["api"] + "/api/auth")
                self.assertEqual(status, 200)
                check(status, body)
        self.server.control(auth="drop")
        with self.assertRaises((httpclient.HTTPException, ConnectionError)):
            get(self.server["api"] + "/api/auth")

    def test_self_submitting_login_page_leads_to_code_redirect_and_token(self):
        status, _, page = self.login_page()
        self.assertEqual(status, 200)
        form = parse_form(page)
        self.assertIn("kc-form", "".join(form.scripts))  # submits itself on load
        self.assertIn(".submit()", "".join(form.scripts))
        location, code_part = self.sign_in()
        self.assertTrue(location.startswith(REDIRECT + "/?"), location)
        self.assertNotIn("registration=new", location)

        status, answer = self.exchange(code_part)
        self.assertEqual(status, 200, answer)
        token = json.loads(answer)
        for key in ("access_token", "refresh_token", "expires_in", "token_type"):
            self.assertIn(key, token)
        header, payload, signature = token["access_token"].split(".")
        claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
        self.assertEqual(claims["email"], CONFIG["demo_account"]["username"])
        for claim in ("exp", "sub", "sid"):
            self.assertIn(claim, claims)
        self.assertEqual(self.exchange(code_part)[0], 400)  # a code is good for one token only

        logged = self.server.requests("/realms/%s/protocol/openid-connect/token" % CONFIG["realm"])[-2]
        self.assertEqual(logged["body"], token_body(code_part))
        self.assertEqual(logged["headers"]["content-type"], "application/x-www-form-urlencoded")
        self.assertEqual(logged["token_request"], "accepted")
        posted = self.server.requests("/realms/%s/login-actions/authenticate" % CONFIG["realm"])[-1]
        self.assertNotIn(CONFIG["demo_account"]["password"], json.dumps(posted))

    def test_token_endpoint_insists_on_the_exact_request(self):
        _, code_part = self.sign_in()
        wrong = {
            "redirect_uri field": (token_body(code_part).replace("redirect_url", "redirect_uri"), TOKEN_HEADERS),
            "trailing slash": (token_body(code_part).replace(REDIRECT, REDIRECT + "/"), TOKEN_HEADERS),
            "reordered": ("client_id=Game_Launcher&grant_type=authorization_code&" + code_part +
                          "&redirect_url=" + REDIRECT, TOKEN_HEADERS),
            "json content type": (token_body(code_part), dict(TOKEN_HEADERS, **{"Content-Type": "application/json"})),
            "no accept": (token_body(code_part), {"Content-Type": "application/x-www-form-urlencoded"}),
            "unknown code": (token_body(MARKER + ".feedface"), TOKEN_HEADERS),
        }
        for name, (body, headers) in wrong.items():
            with self.subTest(name):
                self.assertEqual(self.exchange(code_part, body, headers)[0], 400)
        self.assertEqual(self.exchange(code_part)[0], 200)  # refusals did not burn the code

    def test_refused_exchange_leaves_the_code_usable(self):
        _, code_part = self.sign_in()
        for mode, status in (("fail", 400), ("empty", 204), ("error", 500)):
            self.server.control(token=mode)
            got, body = self.exchange(code_part)
            self.assertEqual(got, status, mode)
            if mode == "empty":
                self.assertEqual(body, b"")
        self.server.control(token="ok")
        self.assertEqual(self.exchange(code_part)[0], 200)

    def test_wrong_password_shows_the_form_again(self):
        status, _, page = self.login_page()
        form = parse_form(page)
        form.fields = [(k, "wrong" if k == "password" else v) for k, v in form.fields]
        status, headers, body = self.submit(self.server["identity"], form)
        self.assertEqual(status, 200)
        self.assertNotIn("location", headers)
        self.assertIn(b"Invalid username or password", body)
        self.assertNotIn(b".submit()", body)  # no endless auto-submit loop

    def test_login_page_refuses_other_queries(self):
        for query in (login_query().replace("Game_Launcher", "Other"),
                      login_query().replace(quote(REDIRECT + "/", safe=""), quote("http://evil/", safe="")),
                      login_query().replace(quote(REDIRECT + "/", safe=""), REDIRECT + "/"),
                      registration_query()):
            with self.subTest(query=query):
                self.assertEqual(self.login_page(query)[0], 400)

    def test_registration_redirect_marks_a_new_account(self):
        path = "/realms/%s/protocol/openid-connect/registrations?%s" % (CONFIG["realm"], registration_query())
        status, headers, page = get(self.server["identity"] + path)
        self.assertEqual(status, 302)  # to the same page with its language
        status, _, page = get(self.server["identity"] + headers["location"])
        self.assertEqual(status, 200)
        status, headers, _ = self.submit(self.server["identity"], parse_form(page))
        location = self.follow_launcher_page(status, headers)
        self.assertIn("registration=new", location)
        self.assertEqual(self.exchange(location[location.index(MARKER):])[0], 200)

    def test_language_variant_redirects_to_a_page_with_the_marker(self):
        self.server.control(login_locale="fr")
        status, headers, _ = self.login_page()
        self.assertEqual(status, 302)
        self.assertTrue(headers["location"].endswith("&kc_locale=fr"))
        status, _, page = get(self.server["identity"] + headers["location"])
        self.assertEqual(status, 200)
        self.assertIn(b'lang="fr"', page)
        self.assertIn(b"kc_locale=de", page)  # language links keep the marker form

    def test_content_pages(self):
        base = self.server["content"] + "/static/web/launcher/embed.html"
        status, _, page = get(base)
        self.assertEqual(status, 200)
        self.assertIn(b'target="_blank"', page)
        self.assertIn(b"Welcome", get(base + "?registration=true")[2])
        self.assertIn(b".click()", get(base + "?autoopen=1")[2])
        for path, location in (("/web/launcher", "/web/launcher/"), ("/web/logout", "/web/logout/")):
            status, headers, _ = get(self.server["content"] + path)
            self.assertEqual((status, headers["location"]), (302, location))
            self.assertEqual(get(self.server["content"] + location)[0], 200)
        with self.assertRaises((httpclient.HTTPException, ConnectionError)):
            get(self.server["content"] + "/web/drop")


class SignInPagesTest(ServerTest):
    """The pages a player moves between: every language from every page, registration and
    sign-in linked both ways, and the signed-in launcher page with its "ride" address."""

    def setUp(self):
        self.server.control(login_locale="", launcher_page_waits=False)

    def url(self, path_and_query):
        return self.server["identity"] + path_and_query

    def entry(self, flow):
        path = "/realms/%s/protocol/openid-connect/%s?%s" % (
            CONFIG["realm"], "auth" if flow == "login" else "registrations",
            login_query() if flow == "login" else registration_query())
        return self.url(path)

    def registration_page(self):
        status, headers, _ = get(self.entry("registration"))
        self.assertEqual(status, 302)
        address = self.url(headers["location"])
        status, _, page = get(address)
        self.assertEqual(status, 200)
        return address, page

    def signed_in(self, registered=False):
        """The session cookie of a fresh sign-in (or registration)."""
        if registered:
            _, page = self.registration_page()
        else:
            _, _, page = get(self.entry("login"))
        status, headers, _ = self.submit(self.server["identity"], parse_form(page))
        self.assertEqual(status, 302)
        self.assertTrue(headers["location"].endswith("/launcher/"), headers["location"])
        cookie = session_cookie(headers)
        self.assertTrue(cookie.startswith("QAVRA_SESSION="), headers)
        self.assertIn("HttpOnly", headers["set-cookie"])
        return cookie

    def pages(self):
        """(name, address, page, cookie) of every page the player can be shown."""
        out = [("sign-in", self.entry("login")) + get(self.entry("login"))[2:] + ("",)]
        form = parse_form(out[0][2])
        form.fields = [(k, "wrong" if k == "password" else v) for k, v in form.fields]
        status, _, page = self.submit(self.server["identity"], form)
        self.assertEqual(status, 200)
        out.append(("wrong password", self.url(form.action), page, ""))
        address, page = self.registration_page()
        out.append(("registration", address, page, ""))
        form = parse_form(page)
        form.fields = [(k, "other" if k == "password-confirm" else v) for k, v in form.fields]
        status, _, page = self.submit(self.server["identity"], form)
        self.assertEqual(status, 200)
        self.assertIn(b"do not match", page)
        out.append(("registration refused", self.url(form.action), page, ""))
        self.server.control(launcher_page_waits=True)
        cookie = self.signed_in()
        address = self.url("/realms/%s/launcher/" % CONFIG["realm"])
        status, _, page = get(address, {"Cookie": cookie})
        self.assertEqual(status, 200)
        out.append(("signed in", address, page, cookie))
        return out

    def test_every_page_links_every_language_and_each_link_shows_its_page(self):
        for name, address, page, cookie in self.pages():
            links = {}
            for _, href in page_links(page):
                query = dict(parse_qsl(urlsplit(href).query))
                if "kc_locale" in query:
                    links[query["kc_locale"]] = href
            with self.subTest(page=name):
                self.assertEqual(set(links), LANGUAGES)
            for code, href in sorted(links.items()):
                with self.subTest(page=name, language=code):
                    target = urljoin(address, href.replace("&amp;", "&"))
                    status, _, shown = get(target, {"Cookie": cookie} if cookie else None)
                    self.assertEqual(status, 200, target)
                    self.assertIn(('lang="%s"' % code).encode(), shown)
                    self.assertIn(b"kc_locale=", target.encode())

    def test_language_names_are_written_in_their_own_language(self):
        _, _, page = get(self.entry("login"))
        for name in ("English", "Fran\u00e7ais", "Deutsch", "Espa\u00f1ol", "Italiano", "\u65e5\u672c\u8a9e",
                     "\ud55c\uad6d\uc5b4", "Nederlands", "\u4e2d\u6587"):
            self.assertIn(name.encode("utf-8"), page)

    def test_registration_page_carries_the_language_marker(self):
        for setting, expected in (("", "en"), ("de", "de")):
            with self.subTest(login_locale=setting):
                self.server.control(login_locale=setting)
                status, headers, _ = get(self.entry("registration"))
                self.assertEqual(status, 302)
                self.assertTrue(headers["location"].endswith("&kc_locale=" + expected), headers["location"])
                status, _, page = get(self.url(headers["location"]))
                self.assertEqual(status, 200)
                self.assertIn(('lang="%s"' % expected).encode(), page)

    def test_registration_and_sign_in_link_to_each_other(self):
        _, registration = self.registration_page()
        _, _, sign_in = get(self.entry("login"))
        for page, link_id, path in ((registration, "kc-login-link", "/protocol/openid-connect/auth"),
                                    (sign_in, "kc-registration", "/protocol/openid-connect/registrations")):
            with self.subTest(link=link_id):
                hrefs = [href.replace("&amp;", "&") for i, href in page_links(page) if i == link_id]
                self.assertEqual(len(hrefs), 1, page_links(page))
                self.assertIn(path + "?", hrefs[0])
                status, headers, shown = get(self.url(hrefs[0]))
                if status == 302:  # the registration page first adds its language
                    status, _, shown = get(self.url(headers["location"]))
                self.assertEqual(status, 200, hrefs[0])
                self.assertEqual(self.server.requests()[-1]["query_ok"], True)
                self.assertIn(b"kc-form", shown)
        _, _, sign_in = get(self.entry("login"))
        self.assertIn(CONFIG["demo_account"]["username"].encode(), sign_in)

    def test_signed_in_page_and_its_ride_address_lead_to_the_code_redirect(self):
        launcher_page = self.url("/realms/%s/launcher/" % CONFIG["realm"])
        cases = (
            # (what, page waits, registered, address asked, expected registration marker)
            ("the page goes on by itself", False, False, launcher_page, False),
            ("ride from the waiting page", True, False, launcher_page + "ride", False),
            ("ride after a registration", True, True, launcher_page + "ride", True),
        )
        for what, waits, registered, address, marked in cases:
            with self.subTest(what):
                self.server.control(launcher_page_waits=waits)
                cookie = self.signed_in(registered)
                if waits:
                    status, _, page = get(launcher_page, {"Cookie": cookie})
                    self.assertEqual(status, 200)
                    self.assertIn(("ride", "ride"), [(i, h) for i, h in page_links(page) if i == "ride"])
                status, headers, _ = get(address, {"Cookie": cookie})
                self.assertEqual(status, 302)
                location = headers["location"]
                self.assertTrue(location.startswith(REDIRECT + "/?"), location)
                self.assertEqual("registration=new" in location, marked, location)
                self.assertEqual(self.exchange(location[location.index(MARKER):])[0], 200)
                # The welcome marker belongs to the first code only.
                status, headers, _ = get(launcher_page + "ride", {"Cookie": cookie})
                self.assertEqual(status, 302)
                self.assertNotIn("registration=new", headers["location"])

    def test_without_a_session_the_launcher_page_and_ride_lead_to_the_sign_in_page(self):
        for address in (self.url("/realms/%s/launcher/" % CONFIG["realm"]),
                        self.url("/realms/%s/launcher/ride" % CONFIG["realm"])):
            for cookie in (None, {"Cookie": "QAVRA_SESSION=not-a-session"}):
                with self.subTest(address=address, cookie=cookie):
                    status, headers, _ = get(address, cookie)
                    self.assertEqual(status, 302)
                    self.assertEqual(self.url(headers["location"]) if headers["location"].startswith("/")
                                     else headers["location"], self.entry("login"))

    def test_web_launcher_ride_leads_to_the_identity_services_ride(self):
        status, headers, _ = get(self.server["content"] + "/web/launcher/ride")
        self.assertEqual(status, 302)
        self.assertEqual(headers["location"], self.url("/realms/%s/launcher/ride" % CONFIG["realm"]))


class DownloadTest(ServerTest):
    def setUp(self):
        self.server.control(faults=[], game_version="1.0.1")

    def fetch_version(self, version):
        self.server.control(game_version=version)
        status, _, body = get(self.server["update_root"] + "QavraMac_ver_cur.xml")
        self.assertEqual(status, 200)
        root = ET.fromstring(body)
        self.assertEqual(root.tag, "Qavra")
        return root, body

    def fetch_manifest(self, version):
        root, _ = self.fetch_version(version)
        status, _, manifest = get(self.server["update_root"] + root.get("manifest"))
        self.assertEqual(status, 200)
        return root, manifest

    def test_manifests_match_the_served_files(self):
        listing = {}
        for version in self.server["versions"]:
            with self.subTest(version=version):
                root, manifest = self.fetch_manifest(version)
                self.assertEqual(root.get("version"), version)
                self.assertEqual(int(root.get("manifest_checksum")), crc32(manifest))
                self.assertNotIn(b"><!--", manifest)
                tree = ET.fromstring(manifest)
                folder = tree.get("folder")
                self.assertTrue(folder)
                self.assertIsNone(tree.text)  # the file list is the root's first node
                entries = list(tree[0])
                self.assertGreaterEqual(len(entries), 200)
                listing[version] = {}
                for entry in entries:
                    self.assertIsNone(entry.text)
                    path = entry.findtext("path")
                    status, _, data = get(self.server["update_root"] + folder + "/" + path.replace("\\", "/"))
                    self.assertEqual(status, 200, path)
                    self.assertEqual(int(entry.findtext("length")), len(data), path)
                    self.assertEqual(int(entry.findtext("checksum")), crc32(data), path)
                    self.assertRegex(entry.findtext("modified"), r"^\d+-\d+-\d+ \d+:\d+:\d+$")
                    listing[version][path] = entry.findtext("checksum")
                self.assertIn("QavraApp", listing[version])
        old, new = listing["1.0.0"], listing["1.0.1"]
        changed = [p for p in new if old.get(p) != new[p]]
        self.assertTrue(0 < len(changed) < len(new) // 2, len(changed))
        self.assertTrue(set(old) - set(new))  # some files leave with the update

    def test_version_files(self):
        root, _ = self.fetch_version("1.0.0")
        self.assertEqual(root.get("mandatory_version"), "1.0.0")
        self.assertEqual(root.get("sversion"), "1.0.0")
        for name in ("QavraDev_ver_cur.xml", "QavraMac_1.0.1_ver_cur.xml"):
            status, _, body = get(self.server["update_root"] + name)
            self.assertEqual(status, 200)
            self.assertIn(ET.fromstring(body).get("version"), ("1.0.0", "1.0.1"))
        status, _, body = get(self.server["update_root"] + "LauncherMac_ver_cur.xml")
        launcher = ET.fromstring(body)
        self.assertEqual(launcher.get("version"), CONFIG["launcher_version"])
        self.assertEqual(get(launcher.get("URL"))[0], 200)

    def test_sample_game_records_its_arguments(self):
        root, manifest = self.fetch_manifest("1.0.1")
        folder = ET.fromstring(manifest).get("folder")
        status, _, script = get(self.server["update_root"] + folder + "/QavraApp")
        with tempfile.TemporaryDirectory() as tmp:
            exe = os.path.join(tmp, "QavraApp")
            with open(exe, "wb") as f:
                f.write(script)
            os.chmod(exe, 0o755)
            record = os.path.join(tmp, "launches.jsonl")
            argv = ["--launcher_version=1.2.0", '--token={"access_token":"a b"}', "-a", "", "-b"]
            subprocess.run([exe] + argv, check=True, env=dict(os.environ, QAVRA_DEVGAME_RECORD=record))
            with open(record, encoding="utf-8") as f:
                entry = json.loads(f.read())
            self.assertEqual(os.stat(record).st_mode & 0o777, 0o600)
        self.assertEqual(entry["argv"], argv)
        self.assertEqual(entry["version"], "1.0.1")

    def test_faults(self):
        root, manifest = self.fetch_manifest("1.0.1")
        folder = ET.fromstring(manifest).get("folder")
        url = self.server["update_root"] + folder + "/version.txt"
        good = get(url)[2]
        cases = [
            ("404", lambda s, b: self.assertEqual(s, 404)),
            ("500", lambda s, b: self.assertEqual(s, 500)),
            ("short", lambda s, b: self.assertEqual(b, good[:-1])),
            ("corrupt", lambda s, b: (self.assertEqual(len(b), len(good)), self.assertNotEqual(b, good))),
            ("html404", lambda s, b: (self.assertEqual(s, 200), self.assertIn(b"404 Not Found", b[:50]))),
            ("slow", lambda s, b: self.assertEqual((s, b), (200, good))),
        ]
        for kind, check in cases:
            with self.subTest(kind=kind):
                self.server.control(faults=[folder + "/version.*=" + kind + ":1"])
                status, _, body = get(url)
                check(status, body)
                self.assertEqual(get(url)[2], good)  # the fault was good for one request
        self.server.control(faults=[folder + "/version.txt=stall:1"], stall_seconds=0.3)
        with self.assertRaises(httpclient.IncompleteRead):
            get(url)
        self.server.control(faults=[folder + "/version.txt=drop:1"], stall_seconds=60)
        with self.assertRaises((httpclient.HTTPException, ConnectionError)):
            get(url)
        self.assertEqual(get(url)[2], good)

    def test_a_rate_change_reaches_a_transfer_under_way(self):
        # At 1,000 bytes per second the file would take minutes, far past the client's time-out.
        self.server.control(rate=1000)
        split = urlsplit(self.server["update_root"])
        conn = httpclient.HTTPConnection(split.hostname, split.port, timeout=20)
        try:
            conn.request("GET", split.path + "Qavra_1.0.1/data/audio/asset_007.bin")
            resp = conn.getresponse()
            first = resp.read(100)
            self.server.control(rate=0)
            rest = resp.read()
        finally:
            conn.close()
            self.server.control(rate=0)
        self.assertEqual(len(first) + len(rest), 192 * 1024 + 7)

    def test_garbage_manifest_keeps_its_checksum_right(self):
        self.server.control(faults=["QavraMac_1.0.1_manifest.xml=garbage"])
        root, manifest = self.fetch_manifest("1.0.1")
        self.assertRaises(ET.ParseError, ET.fromstring, manifest)
        self.assertEqual(int(root.get("manifest_checksum")), crc32(manifest))

    def test_nothing_outside_the_update_root(self):
        for path in ("%2E%2E/%2E%2E/%2E%2E/etc/passwd", "..%2F..%2Fproto_py", "Qavra_1.0.1/", ""):
            with self.subTest(path=path):
                status, _, _ = get(self.server["update_root"] + path)
                self.assertEqual(status, 403)
        self.assertEqual(get(self.server["download"] + "/elsewhere")[0], 404)


class BackendServicesTest(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        schema = TREE_SCHEMA
        if not os.path.exists(schema):
            schema = os.path.join(cls.tmp.name, featureproto.SCHEMA)
            with open(schema, "w", encoding="utf-8") as f:
                f.write(FALLBACK_SCHEMA)
        cls.pb = featureproto.generate_module(schema, cls.tmp.name)

    def feature_request(self, *keys):
        msg = self.pb.FeatureRequest()
        for key in keys:
            msg.params.add().featureKey = key
        msg.userId = "0b9c7e5e-1111-4222-8333-444455556666"
        msg.userAttributes.update(ATTRIBUTES)
        return msg.SerializeToString()

    def post_features(self, path, body, extra=None):
        headers = {"Content-Type": "application/x-protobuf-lite", "Accept": "application/x-protobuf-lite"}
        headers.update(extra or {})
        return http(self.server["api"], "POST", path, body, headers)

    def variables(self, params):
        out = {}
        for name, value in params.variables.fields.items():
            out[name] = getattr(value, value.WhichOneof("kind"))
        return out

    def test_features_by_machine_id(self):
        expected_codec = "generated" if os.path.exists(TREE_SCHEMA) else "wire"
        self.assertEqual(self.server["experimentation_codec"], expected_codec)
        cases = {"qavra_launcher_osx_rollout": (True, {"ver_cur": "QavraMac_ver_cur.xml"}),
                 "qavra_launcher_osx_config": (True, CONFIG["features"]["qavra_launcher_osx_config"]["variables"]),
                 "no_such_feature": (False, {})}
        for key, (enabled, variables) in cases.items():
            with self.subTest(key=key):
                status, headers, body = self.post_features("/experimentation/v1/machine-id-variant",
                                                           self.feature_request(key))
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "application/x-protobuf-lite")
                answer = self.pb.FeatureResponse()
                answer.ParseFromString(body)
                self.assertEqual(len(answer.params), 1)
                self.assertEqual(answer.params[0].featureKey, key)
                self.assertEqual(answer.params[0].enabled, enabled)
                self.assertEqual(self.variables(answer.params[0]), variables)
        logged = self.server.requests("/experimentation/v1/machine-id-variant")[-1]
        self.assertEqual(logged["feature_request"]["userAttributes"], ATTRIBUTES)
        self.assertEqual(logged["headers"]["accept"], "application/x-protobuf-lite")

    def test_features_follow_the_control_state(self):
        before = self.server.control()["features"]
        self.addCleanup(self.server.control, features=before, experimentation="ok")
        self.server.control(features={"qavra_launcher_osx_config": {
            "enabled": True, "variables": {"exe_name": "QavraAppDev", "commands": "-a  -b"}}})
        status, _, body = self.post_features("/experimentation/v1/machine-id-variant",
                                             self.feature_request("qavra_launcher_osx_config",
                                                                  "qavra_launcher_osx_rollout"))
        answer = self.pb.FeatureResponse()
        answer.ParseFromString(body)
        self.assertEqual(self.variables(answer.params[0]), {"exe_name": "QavraAppDev", "commands": "-a  -b"})
        self.assertEqual((answer.params[1].featureKey, answer.params[1].enabled), ("qavra_launcher_osx_rollout", False))
        self.server.control(experimentation="error")
        status, _, body = self.post_features("/experimentation/v1/machine-id-variant", self.feature_request("x"))
        self.assertEqual(status, 503)

    def test_wire_codec_agrees_with_generated_classes(self):
        variables = {"s": "x", "t": True, "f": False, "i": 42, "n": -7, "d": 2.5, "z": 0, "e": "", "u": None}
        answer = self.pb.FeatureResponse()
        answer.ParseFromString(featureproto.WireCodec.encode_response(
            [("k", True, variables), ("", False, {}), ("off", False, None)]))
        self.assertEqual(self.variables(answer.params[0]), dict(variables, u=0))
        self.assertTrue(answer.params[1].HasField("variables"))
        self.assertFalse(answer.params[2].HasField("variables"))
        decoded = featureproto.WireCodec.decode_request(self.feature_request("a", "b"))
        self.assertEqual([p["featureKey"] for p in decoded["params"]], ["a", "b"])
        self.assertEqual(decoded["userAttributes"], ATTRIBUTES)
        self.assertRaises(ValueError, featureproto.WireCodec.decode_request, b"\x0a\x05ab")

    def test_experimentation_failures(self):
        cases = [
            ("/experimentation/v1/variant", b"", {}, 401, "Unauthorized"),
            ("/experimentation/v1/variant", b"", {"Authorization": "Bearer nope"}, 401, "Unauthorized"),
            ("/experimentation/v1/machine-id-variant", b"\x0a\x05ab", {}, 400, "Malformed FeatureRequest"),
        ]
        for path, body, headers, status, message in cases:
            with self.subTest(path=path, headers=headers):
                got, _, answer = self.post_features(path, body or self.feature_request("x"), headers)
                self.assertEqual(got, status)
                self.assertEqual(list(featureproto.iter_fields(answer)), [(1, 2, message.encode())])

    def test_variant_with_a_token_from_the_login(self):
        _, code_part = self.sign_in()
        _, answer = self.exchange(code_part)
        bearer = {"Authorization": "Bearer " + json.loads(answer)["access_token"]}
        status, _, body = self.post_features("/experimentation/v1/variant",
                                             self.feature_request("qavra_launcher_osx_rollout"), bearer)
        self.assertEqual(status, 200)
        logged = self.server.requests("/experimentation/v1/variant")[-1]
        self.assertEqual(logged["headers"]["authorization"], "Bearer <redacted>")
        self.assertEqual(logged["bearer"], "valid")

    def test_telemetry_config_and_upload(self):
        for mode in ("batch", "gzip", "single", "off"):
            with self.subTest(mode=mode):
                self.server.control(telemetry=mode)
                status, _, body = get(self.server["api"] + "/api/telemetry/config", {"Accept": "application/json"})
                self.assertEqual(status, 200)
                config = json.loads(body)
                self.assertEqual(config["isEnabled"], mode != "off")
                if mode == "off":
                    continue
                self.assertEqual("urlBatch" in config, mode in ("batch", "gzip"))
                url = urlsplit(config["urlBatch"] if "urlBatch" in config else config["url"])
                payload = json.dumps({"batch": [{"type": "track", "event": "OSXLauncherError",
                                                 "anonymousId": "m", "properties": {"Message": "x"}}],
                                      "context": {"direct": True}}).encode()
                headers = {"Authorization": "Basic " + config["key"], "Content-Type": "application/json",
                           "Accept": "application/json"}
                if config.get("gzip"):
                    payload = gzip.compress(payload)
                    headers["Content-Encoding"] = "gzip"
                status, _, answer = http(self.server["api"], "POST", url.path, payload, headers)
                self.assertEqual((status, json.loads(answer)), (200, {"success": True}))
                logged = self.server.requests(url.path)[-1]
                self.assertEqual(logged["telemetry"]["batch"][0]["event"], "OSXLauncherError")
                self.assertEqual(logged["headers"]["authorization"], "Basic <redacted>")
        status, _, answer = http(self.server["api"], "POST", "/telemetry/v1/batch", b"{}",
                                 {"Authorization": "Basic wrong"})
        self.assertEqual(status, 401)
        self.assertFalse(json.loads(answer)["success"])
        self.assertIn("cause", json.loads(answer))

    def test_every_request_is_logged(self):
        get(self.server["content"] + "/support/?from=test")
        entry = self.server.requests("/support/")[-1]
        self.assertEqual((entry["method"], entry["query"], entry["server"], entry["status"]),
                         ("GET", "from=test", "content", 200))
        self.assertIn("host", entry["headers"])


class ApiTlsTest(ServerTest):
    ARGS = ("--api-tls",)

    def test_api_speaks_https_that_its_own_certificate_verifies(self):
        import ssl
        import urllib.request
        s = self.server
        self.assertTrue(s["api"].startswith("https://127.0.0.1:"))
        with open(s.settings_path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["default_server_url"], s["api"])
        trusting = ssl.create_default_context(cafile=s["api_ca_file"])
        with urllib.request.urlopen(s["api"] + "/api/auth", context=trusting, timeout=10) as answer:
            self.assertEqual(json.loads(answer.read())["realm"], CONFIG["realm"])
        # Without that certificate the handshake fails, and the server goes on serving others.
        with self.assertRaises(urllib.error.URLError):
            urllib.request.urlopen(s["api"] + "/api/auth", context=ssl.create_default_context(), timeout=10)
        with urllib.request.urlopen(s["api"] + "/api/auth", context=trusting, timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        self.assertTrue(s["identity"].startswith("http://"))


class RedirectUriTest(ServerTest):
    OTHER = "http://127.0.0.1:9"
    ARGS = ("--redirect-uri", OTHER + "/")

    def test_every_place_of_the_redirect_address_follows_the_option(self):
        s = self.server
        with open(s.settings_path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["login_redirect_uri"], self.OTHER)
        query = login_query().replace(quote(REDIRECT + "/", safe=""), quote(self.OTHER + "/", safe=""))
        self.assertEqual(self.login_page()[0], 400)
        status, _, page = self.login_page(query)
        self.assertEqual(status, 200)
        status, headers, _ = self.submit(s["identity"], parse_form(page))
        location = self.follow_launcher_page(status, headers)
        self.assertTrue(location.startswith(self.OTHER + "/?"), location)
        code_part = location[location.index(MARKER):]
        self.assertEqual(self.exchange(code_part)[0], 400)  # the default address no longer fits
        self.assertEqual(self.exchange(code_part, token_body(code_part).replace(REDIRECT, self.OTHER))[0], 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
