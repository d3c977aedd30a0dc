#!/usr/bin/python3
"""Loopback mDNS responder with exercise devices behind it.

Listens for queries on a UDP socket on 127.0.0.1 and answers each one, unicast to its sender, with
one datagram per device: PTR (answer section), then SRV, TXT and A (additional section). Every device
has its own TCP listener on 127.0.0.1. Ready line: {"control_port": n, "mdns_port": n}.

Control (plain HTTP JSON on control_port):
  POST /device   {"service", "instance", "txt": {k: v}, "refuse": bool} -> {"port": n}
  POST /answering {"on": bool}          answer queries or stay silent
  GET  /queries                          -> {"queries": [hex, ...]} every query received
  POST /send     {"instance", "hex", "chunks": [sizes], "pause": s}  bytes to the device's client
  POST /close    {"instance"}            closes the device's open connections (once it has one)
  POST /received {"instance"}            -> {"hex": all bytes the device received, "accepts": n}
  POST /reset    {"instance", "on": bool}  while on, a connection is reset (RST) as soon as bytes arrive on it
  POST /flood    {"service", "prefix", "count", "resolved": bool}  sends count answers, each naming a new
                 instance prefix-N.service (PTR alone, or with SRV and A when resolved), to the sender of
                 the last query; -> {"sent": n}
"""
import binascii
import socket
import struct
import threading
import time

import peercommon

lock = threading.Lock()
devices = {}
queries = []
state = {"answering": True, "last_sender": None}

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))


def encode_name(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def record(name, rtype, rdata):
    return encode_name(name) + struct.pack(">HHIH", rtype, 1, 120, len(rdata)) + rdata


class Device:
    def __init__(self, service, instance, txt, refuse):
        self.service = service
        self.instance = instance
        self.txt = txt
        self.conns = []
        self.received = bytearray()
        self.accepts = 0
        self.reset = False
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        if refuse:
            self.listener.close()  # nothing listens on the port any more: connections are refused
        else:
            self.listener.listen(8)
            threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            conn, _ = self.listener.accept()
            with lock:
                self.accepts += 1
                self.conns.append(conn)
            threading.Thread(target=self.read_loop, args=(conn,), daemon=True).start()

    def read_loop(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            with lock:
                self.received += data
                resetting = self.reset
                if resetting and conn in self.conns:
                    self.conns.remove(conn)
            if resetting:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return

    def answer(self):
        txt = b"".join(bytes([len(s)]) + s for s in
                       (("%s=%s" % (k, v)).encode() for k, v in sorted(self.txt.items())))
        header = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 3)
        return (header + record(self.service, 12, encode_name(self.instance)) +
                record(self.instance, 33, struct.pack(">HHH", 0, 0, self.port) + encode_name("device.local.")) +
                record(self.instance, 16, txt or b"\0") +
                record("device.local.", 1, socket.inet_aton("127.0.0.1")))


def responder():
    while True:
        data, sender = udp.recvfrom(2048)
        with lock:
            queries.append(binascii.hexlify(data).decode())
            state["last_sender"] = sender
            answers = [d.answer() for d in devices.values()] if state["answering"] else []
        for a in answers:
            udp.sendto(a, sender)


def add_device(body):
    device = Device(body["service"], body["instance"], body.get("txt", {}), body.get("refuse", False))
    with lock:
        devices[(device.service, device.instance)] = device
    return {"port": device.port}


def by_instance(body):
    with lock:
        for d in devices.values():
            if d.instance == body["instance"] and (not body.get("service") or d.service == body["service"]):
                return d
    raise KeyError(body["instance"])


def accepted(d):
    # The client may see its connection before this peer's accept thread has recorded it.
    deadline = time.monotonic() + 10
    while True:
        with lock:
            conns = list(d.conns)
        if conns or time.monotonic() > deadline:
            return conns
        time.sleep(0.02)


def send(body):
    d = by_instance(body)
    data = binascii.unhexlify(body["hex"])
    chunks = body.get("chunks") or [len(data)]
    conn = accepted(d)[-1]
    pos = 0
    for size in chunks:
        conn.sendall(data[pos:pos + size])
        pos += size
        time.sleep(body.get("pause", 0.05))
    if pos < len(data):
        conn.sendall(data[pos:])


def close(body):
    d = by_instance(body)
    accepted(d)
    with lock:
        conns, d.conns = d.conns, []
    for c in conns:
        try:
            c.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        c.close()


def received(body):
    d = by_instance(body)
    with lock:
        return {"hex": binascii.hexlify(bytes(d.received)).decode(), "accepts": d.accepts}


def spoofed_answer(service, instance, resolved):
    additional = []
    if resolved:
        additional = [record(instance, 33, struct.pack(">HHH", 0, 0, 9) + encode_name("spoof.local.")),
                      record("spoof.local.", 1, socket.inet_aton("127.0.0.1"))]
    header = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, len(additional))
    return header + record(service, 12, encode_name(instance)) + b"".join(additional)


def flood(body):
    with lock:
        sender = state["last_sender"]
    if sender is None:
        raise KeyError("no query received yet")
    count = int(body["count"])
    for n in range(count):
        instance = "%s-%d.%s" % (body["prefix"], n, body["service"])
        udp.sendto(spoofed_answer(body["service"], instance, body.get("resolved", False)), sender)
    return {"sent": count}


def reset(body):
    d = by_instance(body)
    with lock:
        d.reset = bool(body["on"])


def answering(body):
    with lock:
        state["answering"] = bool(body["on"])


def get_queries(_):
    with lock:
        return {"queries": list(queries)}


class Control(peercommon.ControlHandler):
    routes = {
        ("POST", "/device"): add_device,
        ("POST", "/answering"): answering,
        ("GET", "/queries"): get_queries,
        ("POST", "/send"): send,
        ("POST", "/close"): close,
        ("POST", "/received"): received,
        ("POST", "/flood"): flood,
        ("POST", "/reset"): reset,
    }


if __name__ == "__main__":
    control = peercommon.make_listener(Control)
    peercommon.serve([control])
    threading.Thread(target=responder, daemon=True).start()
    peercommon.run_forever({"control_port": control.server_address[1], "mdns_port": udp.getsockname()[1]})
