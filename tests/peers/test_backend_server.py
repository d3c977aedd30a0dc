import base64
import gzip
import http.client
import json
import socket
import time
import unittest
import urllib.parse

from peertesting import Peer, get


def claims(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


class BackendServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = Peer("backend_server.py")
        cls.token_path = cls.peer.ready["token_path"]

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def setUp(self):
        self.peer.control("DELETE", "/script")
        self.peer.control("POST", "/reset")
        self.peer.control("PUT", "/identity", {})

    def records(self):
        return self.peer.control("GET", "/requests")["requests"]

    def idle(self):
        """The record once no request is being answered (or after five seconds)."""
        for _ in range(50):
            snap = self.peer.control("GET", "/requests")
            if snap["active"] == 0:
                break
            time.sleep(0.1)
        return snap

    def post_form(self, conn, fields):
        body = urllib.parse.urlencode(fields)
        conn.request("POST", self.token_path, body, {"Content-Type": "application/x-www-form-urlencoded",
                                                     "Accept": "application/json"})
        r = conn.getresponse()
        return r.status, json.loads(r.read())

    def test_records_headers_in_order_and_the_exact_body(self):
        c = self.peer.https()
        body = bytes(range(256))
        c.putrequest("PUT", "/api/thing?a=1&b=%20x", skip_host=True, skip_accept_encoding=True)
        for k, v in [("Host", "127.0.0.1"), ("Z-Last", "1"), ("Accept", "application/json"), ("a-first", "2"),
                     ("X-Dup", "one"), ("X-Dup", "two"), ("Content-Length", str(len(body)))]:
            c.putheader(k, v)
        c.endheaders(body)
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 404)
        rec = self.records()[0]
        self.assertEqual((rec["method"], rec["path"], rec["query"], rec["target"]),
                         ("PUT", "/api/thing", "a=1&b=%20x", "/api/thing?a=1&b=%20x"))
        self.assertEqual(rec["headers"], [["Host", "127.0.0.1"], ["Z-Last", "1"], ["Accept", "application/json"],
                                          ["a-first", "2"], ["X-Dup", "one"], ["X-Dup", "two"],
                                          ["Content-Length", "256"]])
        self.assertEqual(base64.b64decode(rec["body_b64"]), body)

    def test_chunked_request_body_is_recorded_whole(self):
        c = self.peer.https()
        c.request("POST", "/up", body=iter([b"abc", b"defg"]), encode_chunked=True,
                  headers={"Transfer-Encoding": "chunked"})
        c.getresponse().read()
        self.assertEqual(base64.b64decode(self.records()[0]["body_b64"]), b"abcdefg")

    def test_replays_queued_answers_then_the_default(self):
        self.peer.control("POST", "/script", {"method": "GET", "path": "/api/x", "answers": [
            {"status": 503, "body": "busy"},
            {"status": 201, "headers": [["X-B", "2"], ["X-A", "1"]], "body_b64": base64.b64encode(b"\0\1").decode()},
        ], "default": {"json": {"ok": True}}})
        c = self.peer.https()
        r1, b1 = get(c, "/api/x")
        r2, b2 = get(c, "/api/x?q=1")
        r3, b3 = get(c, "/api/x")
        r4, b4 = get(c, "/api/x")
        self.assertEqual((r1.status, b1), (503, b"busy"))
        self.assertEqual((r2.status, b2), (201, b"\0\1"))
        names = [k for k, _ in r2.getheaders()]
        self.assertLess(names.index("X-B"), names.index("X-A"))
        self.assertEqual((r3.status, json.loads(b3), r3.getheader("Content-Type")), (200, {"ok": True}, "application/json"))
        self.assertEqual(b4, b3)
        recs = self.records()
        self.assertEqual([r["status"] for r in recs], [503, 201, 200, 200])
        self.assertEqual(len({r["connection"] for r in recs}), 1)  # keep-alive

    def test_routes_match_method_and_wildcards(self):
        self.peer.control("POST", "/script", {"routes": [
            {"method": "POST", "path": "/api/*", "default": {"status": 202}},
            {"method": "POST", "path": "/api/exact", "default": {"status": 203}},
            {"method": "*", "path": "/any", "default": {"status": 204}},
        ]})
        c = self.peer.https()
        for method, path, status in [("POST", "/api/exact", 203), ("POST", "/api/other", 202),
                                     ("GET", "/api/other", 404), ("DELETE", "/any", 204)]:
            c.request(method, path, body=b"" if method == "POST" else None)
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, status, (method, path))

    def test_gzip_and_delay(self):
        self.peer.control("POST", "/script", {"method": "GET", "path": "/z",
                                              "answers": [{"body": "hello " * 100, "gzip": True, "delay_ms": 300}]})
        c = self.peer.https()
        start = time.monotonic()
        r, body = get(c, "/z", {"Accept-Encoding": "gzip,deflate"})
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(r.getheader("Content-Encoding"), "gzip")
        self.assertEqual(gzip.decompress(body), b"hello " * 100)

    def test_fill_with_length_chunked_and_endless(self):
        self.peer.control("POST", "/script", {"method": "GET", "path": "/fill", "answers": [
            {"status": 500, "fill": {"bytes": 200000}}, {"fill": {"bytes": 70000, "chunked": True}},
            {"fill": {"bytes": None, "chunked": True}}]})
        c = self.peer.https()
        r, body = get(c, "/fill")
        self.assertEqual((r.status, r.getheader("Content-Length"), body), (500, "200000", b"x" * 200000))
        r, body = get(c, "/fill")
        self.assertEqual((r.getheader("Transfer-Encoding"), body), ("chunked", b"x" * 70000))
        c.request("GET", "/fill")
        r = c.getresponse()
        self.assertEqual(r.read(1 << 20), b"x" * (1 << 20), "an endless fill outlasts any read")
        c.close()
        self.assertEqual(self.idle()["active"], 0, "a hang-up ends the endless fill")

    def test_close_drops_the_connection(self):
        self.peer.control("POST", "/script", {"method": "GET", "path": "/drop", "answers": [{"close": True}]})
        c = self.peer.https()
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            get(c, "/drop")

    def test_client_hanging_up_ends_a_long_delay(self):
        self.peer.control("POST", "/script", {"method": "GET", "path": "/slow", "default": {"delay_ms": 600000}})
        c = self.peer.https(timeout=0.3)
        with self.assertRaises((socket.timeout, TimeoutError)):
            get(c, "/slow")
        c.close()
        snap = self.idle()
        self.assertEqual(snap["active"], 0)
        self.assertIsNone(snap["requests"][0]["status"])

    def test_held_answer_waits_for_its_release_or_the_hang_up(self):
        self.peer.control("POST", "/script", {"method": "GET", "path": "/held", "answers": [
            {"body": "late", "hold": "first"}, {"body": "never", "hold": "second"}]})
        c = self.peer.https(timeout=30)
        c.request("GET", "/held")
        for _ in range(100):
            if self.records():
                break
            time.sleep(0.05)
        self.assertEqual(self.peer.control("GET", "/requests")["active"], 1, "received, not answered")
        self.peer.control("POST", "/release", {"name": "first"})
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (200, b"late"))
        c.close()

        c = self.peer.https(timeout=0.3)
        with self.assertRaises((socket.timeout, TimeoutError)):
            get(c, "/held")
        c.close()
        snap = self.idle()
        self.assertEqual(snap["active"], 0, "a hang-up ends the hold")
        self.assertIsNone(snap["requests"][1]["status"])

    def test_discovery(self):
        r, body = get(self.peer.https(), "/api/auth")
        self.assertEqual(json.loads(body), {"realm": "qavra", "url": self.peer.ready["base_url"]})
        self.peer.control("POST", "/identity", {"auth_url": "https://127.0.0.1:1/", "web_url": "https://web.test"})
        r, body = get(self.peer.https(), "/api/auth")
        self.assertEqual(json.loads(body), {"realm": "qavra", "url": "https://127.0.0.1:1/", "webUrl": "https://web.test"})

    def test_password_and_refresh_grants(self):
        self.peer.control("POST", "/identity", {"users": {"rider@example.test": "Secret"}, "expires_in": 120,
                                                "feature_gates": ["gate-a", "gate-b"]})
        c = self.peer.https()
        status, bad = self.post_form(c, {"grant_type": "password", "client_id": "game", "username": "rider@example.test",
                                         "password": "secret"})
        self.assertEqual((status, bad["error"]), (400, "invalid_grant"))
        status, tok = self.post_form(c, {"client_id": "game", "grant_type": "password", "password": "Secret",
                                         "username": "rider@example.test"})
        self.assertEqual(status, 200)
        self.assertEqual(tok["expires_in"], 120)
        access, refresh = claims(tok["access_token"]), claims(tok["refresh_token"])
        self.assertEqual(access["hfg"], ["gate-a", "gate-b"])
        self.assertEqual(access["sid"], refresh["sid"])
        self.assertAlmostEqual(access["exp"] - time.time(), 120, delta=5)
        self.assertTrue(access["sub"])
        status, again = self.post_form(c, {"grant_type": "refresh_token", "refresh_token": tok["refresh_token"],
                                           "client_id": "game"})
        self.assertEqual(status, 200)
        self.assertEqual(claims(again["access_token"])["sub"], access["sub"])
        self.assertNotEqual(again["access_token"], tok["access_token"])
        status, bad = self.post_form(c, {"grant_type": "refresh_token", "refresh_token": "x.y.z", "client_id": "game"})
        self.assertEqual((status, bad["error"]), (400, "invalid_grant"))
        issued = self.peer.control("GET", "/identity")["issued"]
        self.assertEqual([i["grant"] for i in issued], ["password", "refresh_token"])
        self.assertEqual(issued[1]["access_token"], again["access_token"])

    def test_client_credentials_grant_has_no_refresh_token(self):
        self.peer.control("POST", "/identity", {"clients": {"svc": "s3cret"}})
        c = self.peer.https()
        status, tok = self.post_form(c, {"grant_type": "client_credentials", "client_id": "svc",
                                         "client_secret": "s3cret"})
        self.assertEqual(status, 200)
        self.assertNotIn("refresh_token", tok)
        self.assertNotIn("hfg", claims(tok["access_token"]))
        status, bad = self.post_form(c, {"grant_type": "client_credentials", "client_id": "svc", "client_secret": "no"})
        self.assertEqual((status, bad["error"]), (401, "invalid_client"))

    def test_expired_refresh_token_is_refused(self):
        self.peer.control("POST", "/identity", {"refresh_expires_in": -10})
        c = self.peer.https()
        _, tok = self.post_form(c, {"grant_type": "password", "client_id": "g", "username": "u", "password": "p"})
        self.assertLess(claims(tok["refresh_token"])["exp"], time.time())
        status, bad = self.post_form(c, {"grant_type": "refresh_token", "refresh_token": tok["refresh_token"],
                                         "client_id": "g"})
        self.assertEqual((status, bad["error"]), (400, "invalid_grant"))

    def test_malformed_token_requests(self):
        c = self.peer.https()
        for fields, error in [({"grant_type": "password", "username": "u", "password": "p"}, "invalid_request"),
                              ({"grant_type": "magic", "client_id": "g"}, "unsupported_grant_type"),
                              ({"grant_type": "password", "client_id": "g"}, "invalid_request")]:
            status, bad = self.post_form(c, fields)
            self.assertEqual((status, bad["error"]), (400, error), fields)

    def test_identity_routes_can_be_scripted_to_fail_or_delay(self):
        self.peer.control("POST", "/script", {"method": "POST", "path": self.token_path, "answers": [
            {"status": 503, "body": "down"}, {"identity": True, "delay_ms": 300}]})
        c = self.peer.https()
        fields = {"grant_type": "password", "client_id": "g", "username": "u", "password": "p"}
        c.request("POST", self.token_path, urllib.parse.urlencode(fields))
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (503, b"down"))
        start = time.monotonic()
        status, tok = self.post_form(c, fields)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(status, 200)
        self.assertIn("access_token", tok)


if __name__ == "__main__":
    unittest.main()
