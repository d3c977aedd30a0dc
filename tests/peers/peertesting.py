"""Helpers for the peers' own tests: start a peer, talk to its control port."""
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


class Peer:
    def __init__(self, script, *args):
        self.tmp = tempfile.mkdtemp(prefix="qavra-peer-test-")
        self.certdir = os.path.join(self.tmp, "certs")
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, script), "--certdir", self.certdir] +
                                     list(args), stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            self.stop()
            raise RuntimeError("peer did not start: " + script)
        self.ready = json.loads(line)
        self.ssl = ssl.create_default_context(cafile=self.ready["ca"])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def https(self, timeout=10, host="127.0.0.1"):
        return http.client.HTTPSConnection(host, self.ready["port"], context=self.ssl, timeout=timeout)

    def control(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.ready["control_port"], timeout=10)
        c.request(method, path, json.dumps(body) if body is not None else None)
        r = c.getresponse()
        data = json.loads(r.read())
        c.close()
        if r.status != 200:
            raise RuntimeError("control %s %s: %d %s" % (method, path, r.status, data))
        return data


def get(conn, path, headers=None):
    conn.request("GET", path, headers=headers or {})
    r = conn.getresponse()
    return r, r.read()
