#!/usr/bin/python3
"""Throw-away test certificate authority for the loopback peers.

make_ca(folder) writes into folder (created when missing):
  ca.pem      the CA certificate (point the client's CA bundle here)
  ca.key      the CA key
  server.pem  a server certificate for 127.0.0.1, ::1 and localhost, signed by the CA
  server.key  its key
Files already there are reused, so several peers (even in several processes) can share one
folder and one CA.

Run as a program: testca.py FOLDER  prints the four paths as one JSON line.
"""
import datetime
import fcntl
import ipaddress
import json
import os
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

_lock = threading.Lock()


def _write(path, data):
    tmp = path + ".tmp%d" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _key_bytes(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_ca(folder):
    folder = os.path.abspath(folder)
    os.makedirs(folder, exist_ok=True)
    paths = {
        "ca": os.path.join(folder, "ca.pem"),
        "ca_key": os.path.join(folder, "ca.key"),
        "cert": os.path.join(folder, "server.pem"),
        "key": os.path.join(folder, "server.key"),
    }
    with _lock, open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if all(os.path.exists(p) for p in paths.values()):
            return paths
        now = datetime.datetime.now(datetime.timezone.utc)
        start = now - datetime.timedelta(days=1)
        end = now + datetime.timedelta(days=30)

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Qavra Test CA")])
        ca_cert = (x509.CertificateBuilder()
                   .subject_name(ca_name).issuer_name(ca_name)
                   .public_key(ca_key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(start).not_valid_after(end)
                   .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                                content_commitment=False, key_encipherment=False,
                                                data_encipherment=False, key_agreement=False,
                                                encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
                   .sign(ca_key, hashes.SHA256()))

        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
                .issuer_name(ca_name)
                .public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(start).not_valid_after(end)
                .add_extension(x509.SubjectAlternativeName([
                    x509.DNSName("localhost"),
                    x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                    x509.IPAddress(ipaddress.ip_address("::1")),
                ]), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                               critical=False)
                .sign(ca_key, hashes.SHA256()))

        _write(paths["ca_key"], _key_bytes(ca_key))
        _write(paths["key"], _key_bytes(key))
        _write(paths["cert"], cert.public_bytes(serialization.Encoding.PEM))
        # Written last: its presence means the set is complete.
        _write(paths["ca"], ca_cert.public_bytes(serialization.Encoding.PEM))
        return paths


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: testca.py FOLDER\n")
        sys.exit(2)
    print(json.dumps(make_ca(sys.argv[1])))
