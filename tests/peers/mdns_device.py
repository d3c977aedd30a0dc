#!/usr/bin/python3
"""Loopback mDNS responder with exercise devices behind it.

Listens for queries on a UDP socket on 127.0.0.1 and answers each one, unicast to its sender. A query
with a PTR question gets one datagram per device: PTR (answer section), then SRV, TXT and A (additional
section). A query with an SRV question gets, for the device of that instance only, SRV (answer section),
TXT and A (additional section) and no PTR, as real responders answer. Every device has its own TCP
listener on 127.0.0.1. Names are text with "\." for a dot inside a label. Ready line:
{"control_port": n, "mdns_port": n}.

Control (plain HTTP JSON on control_port):
  POST /device   {"service", "instance", "txt": {k: v}, "refuse": bool, "listen": bool,
                  "addresses": [a, ...], "host": name, "silent": bool, "lower_owners": bool,
                  "flush": bool, "read": bool, "echo": bool, "srv_alone": bool} -> {"port": n}
                 refuse: nothing ever listens on the port; listen false: the port is bound and listens
                 only after POST /listen; read false: its connections are accepted and never read;
                 echo: what it reads it sends back; addresses: its host's A records, in order (default ["127.0.0.1"]);
                 host: the SRV target (default: a host of its own);
                 silent: queries are not answered for it (until /republish)
                 lower_owners: its SRV and TXT records carry the instance, its A records the host, in ASCII
                 lower case, while the PTR and SRV records point to them as written;
                 flush: its SRV, TXT and A records carry the cache-flush bit, as real responders send them
                 srv_alone: its answer to an SRV question holds SRV and A records, no TXT, as python3-zeroconf
                 answers one
  POST /announce {"instances": [...], "order": "zeroconf" | "avahi"}  sends the devices' records unasked, in
                 one datagram to the sender of the last query, as that responder orders them: zeroconf
                 answers [PTR of the last device, ..., PTR of the first] with additionals [NSEC, SRV, TXT
                 and A of the last device, then TXT and SRV of each other]; avahi announces [TXT, SRV, PTR]
                 of each device, then the A records of the last, all as answers (give them one host)
  POST /listen   {"instance"}            the device's port starts listening
  POST /refuse   {"instance"}            the device's port stops listening: new connections are refused; those
                                         open stay
  POST /goodbye  {"instance"}            sends the device's records with TTL 0 to the sender of the last
                                         query, and answers no more for it
  POST /republish {"instance"}           the device comes back on a new port (the old one keeps
                                         listening) -> {"port": n}
  POST /answering {"on": bool, "ptr": bool}  answer queries or stay silent; ptr false (default true): queries
                                         with a PTR question go unanswered
  POST /unanswered {"srv": n}           leaves the next n queries with an SRV question unanswered, as a
                                         responder does that multicast the record less than a second before
  GET  /queries                          -> {"queries": [hex, ...]} every query received
  POST /send     {"instance", "hex", "chunks": [sizes], "pause": s}  bytes to the device's client
  POST /close    {"instance"}            closes the device's open connections (once it has one)
  POST /received {"instance", "accepts": n}  (waits up to 10 s for n connections accepted)
                                         -> {"hex": all bytes the device received, "accepts": n,
                                             "ports": [the port of each connection accepted, in order]}
  POST /reset    {"instance", "on": bool}  while on, a connection is reset (RST) as soon as bytes arrive on it
  POST /txt      {"instance", "txt": {k: v}}  the device's TXT record from now on
  POST /txtflood {"instance", "answers": n, "strings": k, "size": s}  sends n answers to the sender of the last
                 query, each with one TXT record of the device (no PTR) holding k strings of s bytes, keys never
                 used before
  POST /flood    {"service", "prefix", "count", "resolved": bool}  sends count answers, each naming a new
                 instance prefix-N.service (PTR alone, or with SRV and A when resolved), to the sender of
                 the last query; -> {"sent": n}
"""
import binascii
import itertools
import socket
import struct
import threading
import time

import peercommon

lock = threading.Lock()
devices = {}
queries = []
state = {"answering": True, "answer_ptr": True, "last_sender": None, "unanswered_srv": 0}

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))


def labels(name):
    """The labels of a text name; a backslash takes the character after it into the label."""
    out, label, escaped = [], "", False
    for c in name:
        if escaped:
            label, escaped = label + c, False
        elif c == "\\":
            escaped = True
        elif c == ".":
            out.append(label)
            label = ""
        else:
            label += c
    out.append(label)
    return [part.encode() for part in out if part]


def encode_name(name):
    return b"".join(bytes([len(label)]) + label for label in labels(name)) + b"\0"


def decode_name(data, offset):
    """The labels of an uncompressed name (queries use no compression) and the offset after it."""
    out = []
    while data[offset]:
        length = data[offset]
        out.append(data[offset + 1:offset + 1 + length])
        offset += 1 + length
    return out, offset + 1


def ascii_lower(name):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in name)


def record(name, rtype, rdata, ttl=120, flush=False):
    rclass = 0x8001 if flush else 1
    return encode_name(name) + struct.pack(">HHIH", rtype, rclass, ttl, len(rdata)) + rdata


hosts = itertools.count(1)


class Device:
    def __init__(self, service, instance, txt, refuse, listen=True, addresses=("127.0.0.1",), host=None,
                 lower_owners=False, flush=False, read=True, echo=False, srv_alone=False):
        self.service = service
        self.srv_alone = srv_alone
        self.read = read
        self.echo = echo
        self.lower_owners = lower_owners
        self.flush = flush
        self.instance = instance
        self.txt = txt
        self.addresses = list(addresses)
        self.host = host or "device-%d.local." % next(hosts)
        self.gone = False
        self.conns = []
        self.received = bytearray()
        self.accepts = 0
        self.accepted_ports = []
        self.reset = False
        self.open_listener(refuse, listen)

    def open_listener(self, refuse=False, listen=True):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        if refuse:
            self.listener.close()  # nothing listens on the port any more: connections are refused
        elif listen:
            self.listen()

    def listen(self):
        self.listener.listen(8)
        threading.Thread(target=self.accept_loop, args=(self.listener,), daemon=True).start()

    def accept_loop(self, listener):
        port = listener.getsockname()[1]
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return  # the listener was closed
            with lock:
                self.accepts += 1
                self.accepted_ports.append(port)
                self.conns.append(conn)
            if self.read:
                threading.Thread(target=self.read_loop, args=(conn,), daemon=True).start()

    def refuse(self):
        # Shut down first: close alone leaves the thread blocked in accept holding the socket open.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def read_loop(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            if self.echo:
                conn.sendall(data)
            with lock:
                self.received += data
                resetting = self.reset
                if resetting and conn in self.conns:
                    self.conns.remove(conn)
            if resetting:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return

    def records(self, ttl=120):
        txt = b"".join(bytes([len(s)]) + s for s in
                       (("%s=%s" % (k, v)).encode() for k, v in sorted(self.txt.items())))
        owner = ascii_lower if self.lower_owners else (lambda name: name)
        ptr = record(self.service, 12, encode_name(self.instance), ttl)
        srv = record(owner(self.instance), 33, struct.pack(">HHH", 0, 0, self.port) + encode_name(self.host), ttl,
                     self.flush)
        addresses = [record(owner(self.host), 1, socket.inet_aton(a), ttl, self.flush) for a in self.addresses]
        return ptr, srv, record(owner(self.instance), 16, txt or b"\0", ttl, self.flush), addresses

    def answer(self, ttl=120):
        ptr, srv, txt, addresses = self.records(ttl)
        header = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 2 + len(addresses))
        return header + ptr + srv + txt + b"".join(addresses)

    def srv_answer(self):
        _, srv, txt, addresses = self.records()
        additionals = ([] if self.srv_alone else [txt]) + addresses
        header = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, len(additionals))
        return header + srv + b"".join(additionals)


def questions(data):
    """(type, labels) of each question of a query."""
    count = struct.unpack(">H", data[4:6])[0]
    offset, out = 12, []
    for _ in range(count):
        name, offset = decode_name(data, offset)
        out.append((struct.unpack(">H", data[offset:offset + 2])[0], name))
        offset += 4
    return out


def answers_for(query):
    asked = questions(query)
    live = [d for d in devices.values() if not d.gone]
    if any(qtype == 12 for qtype, _ in asked):
        return [d.answer() for d in live] if state["answer_ptr"] else []
    if state["unanswered_srv"] > 0:
        state["unanswered_srv"] -= 1
        return []
    return [d.srv_answer() for d in live for qtype, name in asked if qtype == 33 and name == labels(d.instance)]


def responder():
    while True:
        data, sender = udp.recvfrom(2048)
        with lock:
            queries.append(binascii.hexlify(data).decode())
            state["last_sender"] = sender
            # Sent under the lock: an answer never follows the goodbye of a device it names.
            for a in answers_for(data) if state["answering"] else []:
                udp.sendto(a, sender)


def add_device(body):
    device = Device(body["service"], body["instance"], body.get("txt", {}), body.get("refuse", False),
                    body.get("listen", True), body.get("addresses") or ["127.0.0.1"], body.get("host"),
                    body.get("lower_owners", False), body.get("flush", False), body.get("read", True),
                    body.get("echo", False), body.get("srv_alone", False))
    device.gone = bool(body.get("silent", False))
    with lock:
        devices[(device.service, device.instance)] = device
    return {"port": device.port}


def last_sender():
    with lock:
        sender = state["last_sender"]
    if sender is None:
        raise KeyError("no query received yet")
    return sender


def listen(body):
    by_instance(body).listen()


def refuse(body):
    by_instance(body).refuse()


def goodbye(body):
    d = by_instance(body)
    sender = last_sender()
    with lock:
        d.gone = True
        udp.sendto(d.answer(ttl=0), sender)


def announce(body):
    chosen = [by_instance({"instance": instance}) for instance in body["instances"]]
    udp.sendto(announcement(chosen, body["order"]), last_sender())


def announcement(chosen, order):
    parts = [d.records() for d in chosen]
    if order == "zeroconf":
        ptr_last, srv_last, txt_last, addresses = parts[-1]
        bitmap = b"\x00\x05\x00\x00\x80\x00\x40"  # TXT and SRV
        nsec = record(chosen[-1].instance, 47, encode_name(chosen[-1].instance) + bitmap)
        answers = [p[0] for p in reversed(parts)]
        additionals = [nsec, srv_last, txt_last] + addresses
        for ptr, srv, txt, _ in reversed(parts[:-1]):
            additionals += [txt, srv]
    else:
        answers = [r for ptr, srv, txt, _ in parts for r in (txt, srv, ptr)] + parts[-1][3]
        additionals = []
    header = struct.pack(">HHHHHH", 0, 0x8400, 0, len(answers), 0, len(additionals))
    return header + b"".join(answers) + b"".join(additionals)


def republish(body):
    d = by_instance(body)
    d.open_listener()
    with lock:
        d.gone = False
    return {"port": d.port}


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
    # The client may see its connection before this peer's accept thread has recorded it.
    deadline = time.monotonic() + 10
    while True:
        with lock:
            if d.accepts >= body.get("accepts", 0) or time.monotonic() > deadline:
                break
        time.sleep(0.02)
    with lock:
        return {"hex": binascii.hexlify(bytes(d.received)).decode(), "accepts": d.accepts,
                "ports": list(d.accepted_ports)}


def spoofed_answer(service, instance, resolved):
    additional = []
    if resolved:
        additional = [record(instance, 33, struct.pack(">HHH", 0, 0, 9) + encode_name("spoof.local.")),
                      record("spoof.local.", 1, socket.inet_aton("127.0.0.1"))]
    header = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, len(additional))
    return header + record(service, 12, encode_name(instance)) + b"".join(additional)


def flood(body):
    sender = last_sender()
    count = int(body["count"])
    for n in range(count):
        instance = "%s-%d.%s" % (body["prefix"], n, body["service"])
        udp.sendto(spoofed_answer(body["service"], instance, body.get("resolved", False)), sender)
    return {"sent": count}


def set_txt(body):
    d = by_instance(body)
    with lock:
        d.txt = body["txt"]


flooded_keys = itertools.count()


def txt_flood(body):
    d = by_instance(body)
    sender = last_sender()
    size = int(body["size"])
    for _ in range(int(body["answers"])):
        strings = []
        for _ in range(int(body["strings"])):
            key = b"k%d=" % next(flooded_keys)
            strings.append(key + b"v" * (size - len(key)))
        txt = b"".join(bytes([len(s)]) + s for s in strings)
        header = struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0)
        udp.sendto(header + record(d.instance, 16, txt), sender)


def reset(body):
    d = by_instance(body)
    with lock:
        d.reset = bool(body["on"])


def leave_unanswered(body):
    with lock:
        state["unanswered_srv"] = int(body["srv"])


def answering(body):
    with lock:
        state["answering"] = bool(body["on"])
        state["answer_ptr"] = bool(body.get("ptr", True))


def get_queries(_):
    with lock:
        return {"queries": list(queries)}


class Control(peercommon.ControlHandler):
    routes = {
        ("POST", "/device"): add_device,
        ("POST", "/listen"): listen,
        ("POST", "/refuse"): refuse,
        ("POST", "/goodbye"): goodbye,
        ("POST", "/announce"): announce,
        ("POST", "/republish"): republish,
        ("POST", "/answering"): answering,
        ("POST", "/unanswered"): leave_unanswered,
        ("GET", "/queries"): get_queries,
        ("POST", "/send"): send,
        ("POST", "/close"): close,
        ("POST", "/received"): received,
        ("POST", "/flood"): flood,
        ("POST", "/txt"): set_txt,
        ("POST", "/txtflood"): txt_flood,
        ("POST", "/reset"): reset,
    }


if __name__ == "__main__":
    control = peercommon.make_listener(Control)
    peercommon.serve([control])
    threading.Thread(target=responder, daemon=True).start()
    peercommon.run_forever({"control_port": control.server_address[1], "mdns_port": udp.getsockname()[1]})
