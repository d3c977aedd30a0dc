import http.client
import os
import shutil
import socket
import ssl
import tempfile
import threading
import time
import unittest

from peertesting import Peer, get

DATA = bytes((i * 7 + 3) % 256 for i in range(200000))


class DownloadServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qavra-dl-root-")
        os.makedirs(os.path.join(cls.root, "d"))
        with open(os.path.join(cls.root, "d", "f.bin"), "wb") as f:
            f.write(DATA)
        cls.peer = Peer("download_server.py", "--root", cls.root, "--plain")

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.peer.control("PUT", "/rules", {})
        self.peer.control("POST", "/reset")

    def rule(self, rule, path="/d/f.bin"):
        self.peer.control("POST", "/rules", {path: rule})

    def records(self):
        return self.peer.control("GET", "/requests")["requests"]

    def test_serves_files_over_verified_tls_with_keep_alive(self):
        for host in ("127.0.0.1", "localhost"):
            c = self.peer.https(host=host)
            r1, b1 = get(c, "/d/f.bin")
            r2, b2 = get(c, "/d/f.bin")
            self.assertEqual((r1.status, b1, r2.status, b2), (200, DATA, 200, DATA))
            self.assertEqual(r1.getheader("Content-Length"), str(len(DATA)))
            c.close()
        recs = self.records()
        self.assertEqual([r["path"] for r in recs], ["/d/f.bin"] * 4)
        self.assertEqual(recs[0]["connection"], recs[1]["connection"])
        self.assertEqual(recs[0]["bytes"], len(DATA))

    def test_client_without_the_test_ca_refuses_the_server(self):
        c = http.client.HTTPSConnection("127.0.0.1", self.peer.ready["port"], timeout=5,
                                        context=ssl.create_default_context())
        with self.assertRaises(ssl.SSLCertVerificationError):
            get(c, "/d/f.bin")

    def test_missing_files_and_escapes_are_404(self):
        c = self.peer.https()
        for path in ("/nope.bin", "/d/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/d"):
            r, _ = get(c, path)
            self.assertEqual(r.status, 404, path)

    def test_status_for_the_first_k_requests(self):
        for status in (403, 404, 500, 503):
            self.rule({"status": status, "count": 2})
            c = self.peer.https()
            got = [get(c, "/d/f.bin")[0].status for _ in range(3)]
            self.assertEqual(got, [status, status, 200])
        self.rule({"status": 404})
        c = self.peer.https()
        self.assertEqual([get(c, "/d/f.bin")[0].status for _ in range(3)], [404] * 3)

    def test_wildcard_rule_applies_after_exact_rules(self):
        self.peer.control("PUT", "/rules", {"/d/*": {"status": 500}, "/d/f.bin": {"status": 403}})
        c = self.peer.https()
        self.assertEqual(get(c, "/d/f.bin")[0].status, 403)
        self.assertEqual(get(c, "/d/other")[0].status, 500)

    def test_close_after_n_bytes(self):
        self.rule({"close_after": 1000})
        c = self.peer.https()
        c.request("GET", "/d/f.bin")
        r = c.getresponse()
        self.assertEqual(r.getheader("Content-Length"), str(len(DATA)))
        with self.assertRaises(http.client.IncompleteRead) as e:
            r.read()
        self.assertEqual(e.exception.partial, DATA[:1000])

    def test_short_body_has_a_matching_length(self):
        self.rule({"short_body": 1234})
        r, body = get(self.peer.https(), "/d/f.bin")
        self.assertEqual((r.status, body), (200, DATA[:1234]))

    def test_one_flipped_byte(self):
        for at in (0, 100, 65536, len(DATA) - 1):  # chunk edges included
            self.rule({"flip_byte": at, "count": 1})
            c = self.peer.https()
            _, bad = get(c, "/d/f.bin")
            _, good = get(c, "/d/f.bin")
            self.assertEqual(len(bad), len(DATA))
            self.assertEqual([i for i in range(len(DATA)) if bad[i] != DATA[i]], [at])
            self.assertEqual(bad[at], DATA[at] ^ 0xFF)
            self.assertEqual(good, DATA)

    def test_delay_before_headers(self):
        self.rule({"delay_ms": 300})
        start = time.monotonic()
        r, body = get(self.peer.https(), "/d/f.bin")
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(body, DATA)

    def test_client_hanging_up_ends_a_long_delay(self):
        self.rule({"delay_ms": 600000})
        c = self.peer.https(timeout=0.3)
        with self.assertRaises((socket.timeout, TimeoutError)):
            get(c, "/d/f.bin")
        c.close()
        self.wait_idle()
        self.assertIsNone(self.records()[0]["status"])

    def wait_idle(self):
        for _ in range(50):
            if self.peer.control("GET", "/requests")["active"] == 0:
                break
            time.sleep(0.1)
        self.assertEqual(self.peer.control("GET", "/requests")["active"], 0)

    def test_stall_after_n_bytes_until_the_client_gives_up(self):
        self.rule({"stall_after": 5000})
        c = self.peer.https(timeout=0.5)
        c.request("GET", "/d/f.bin")
        r = c.getresponse()
        got = b""
        with self.assertRaises((socket.timeout, TimeoutError)):
            while True:
                chunk = r.read1(65536)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(got, DATA[:5000])
        c.close()
        self.wait_idle()  # the server notices the hang-up and ends the response
        self.assertEqual(self.records()[0]["bytes"], 5000)

    def test_stall_then_resume(self):
        self.rule({"stall_after": 10, "stall_ms": 200})
        _, body = get(self.peer.https(), "/d/f.bin")
        self.assertEqual(body, DATA)

    def test_bandwidth_cap(self):
        self.rule({"rate": 200000})
        start = time.monotonic()
        _, body = get(self.peer.https(), "/d/f.bin")
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertEqual(body, DATA)

    def test_html_404_page_with_status_200(self):
        self.rule({"html_404": True})
        r, body = get(self.peer.https(), "/d/f.bin")
        self.assertEqual(r.status, 200)
        self.assertTrue(body.startswith(b"<html>"))
        self.assertIn(b"404 Not Found", body[:50])

    def test_redirect_loop(self):
        self.rule({"redirect_loop": True})
        r, _ = get(self.peer.https(), "/d/f.bin?x=1")
        self.assertEqual(r.status, 302)
        self.assertEqual(r.getheader("Location"), "https://127.0.0.1:%d/d/f.bin?x=1" % self.peer.ready["port"])

    def test_redirect_to_http(self):
        self.rule({"redirect_http": True})
        r, _ = get(self.peer.https(), "/d/f.bin")
        self.assertEqual(r.status, 302)
        loc = r.getheader("Location")
        self.assertEqual(loc, "%sd/f.bin" % self.peer.ready["http_base_url"])
        plain = http.client.HTTPConnection("127.0.0.1", self.peer.ready["http_port"], timeout=5)
        r2, body = get(plain, "/d/f.bin")
        self.assertEqual((r2.status, body), (200, DATA))
        self.assertEqual([r["scheme"] for r in self.records()], ["https", "http"])

    def test_records_concurrency(self):
        self.rule({"delay_ms": 800})
        barrier = threading.Barrier(8)
        statuses = []

        def fetch():
            c = self.peer.https()
            barrier.wait()
            statuses.append(get(c, "/d/f.bin")[0].status)

        threads = [threading.Thread(target=fetch) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(statuses, [200] * 8)
        snap = self.peer.control("GET", "/requests")
        self.assertEqual(snap["max_concurrent"], 8)
        self.assertEqual(sorted(r["concurrent"] for r in snap["requests"]), list(range(1, 9)))
        self.assertEqual(len({r["connection"] for r in snap["requests"]}), 8)

    def test_bad_rules_are_refused(self):
        with self.assertRaises(RuntimeError):
            self.peer.control("PUT", "/rules", {"/d/f.bin": {"stauts": 404}})


if __name__ == "__main__":
    unittest.main()
