"""Loopback relay TCP peer: the server end of the encrypted relay TCP channel.

Usage: relay_tcp_server.py --key HEX [--relay-id N] [--listeners N]

Listens on N relay ports on 127.0.0.1 and one plain-HTTP control port; prints one ready line
{"ports": [P, ...], "control_port": C}. Client frames are a 16-bit big-endian length and a codec
frame whose plaintext is [0x02][command][ClientToServer]; server frames are a 16-bit length and a
codec frame of a bare ServerToClient (length 0 = keep-alive). Every TCP connection has its own codec
state (frame_codec.Peer: device 1, server encodes on channel 4 and decodes channel 3).

Control API (JSON):
  GET  /records        -> {"events": [...]} in arrival order; an event is
                          {"kind": "accept"|"close", "listener": i, "connection": k} or
                          {"kind": "frame", "listener": i, "connection": k, "flags": f, "relay_id": r|null,
                           "connection_id": c|null, "command": n, "c2s": hex, "iv": hex} or
                          {"kind": "bad_frame", "listener": i, "connection": k, "error": text}
  POST /reset          -> forget the records
  POST /behaviour      {"ack_after": n (segment subscriptions are acknowledged from their n-th
                          subscribe frame on; 0 = never), "segments": {"id": n} (the same per segment),
                          "ack_hello": bool,
                          "refuse": [listener indexes whose connections are closed at once]}
  POST /send           {"s2c": hex of a serialized ServerToClient} | {"keepalive": true} |
                       {"raw": hex of a whole frame body, sent behind a length}; optional
                       "listener": i (default: the newest open connection)
  POST /close          close every open connection
"""
import argparse
import os
import socket
import struct
import sys
import threading

# The generated schema modules live in the build tree.
_proto_dir = os.environ.get("QAVRA_PYTHON_PROTO_DIR") or os.path.join(os.environ.get("QAVRA_BINARY_DIR", "."),
                                                                        "python_proto")
sys.path.insert(0, _proto_dir)

import frame_codec  # noqa: E402
import peercommon  # noqa: E402
import qavra_protocol_pb2 as pb  # noqa: E402

HELLO, SEGMENT_RESULTS = 0, 1


class State:
    def __init__(self, key, relay_id):
        self.key = key
        self.relay_id = relay_id
        self.lock = threading.Lock()
        self.events = []
        self.connections = []  # open: (listener, index, Conn)
        self.next_index = 1
        self.ack_after = 1
        self.segment_ack_after = {}
        self.ack_hello = True
        self.refuse = set()
        self.subscribe_counts = {}

    def record(self, event):
        with self.lock:
            self.events.append(event)


class Conn:
    def __init__(self, state, sock, listener, index):
        self.state = state
        self.sock = sock
        self.listener = listener
        self.index = index
        self.codec = frame_codec.Peer(state.key, frame_codec.RELAY_CLIENT, frame_codec.TCP_SERVER_TO_CLIENT,
                                      frame_codec.TCP_CLIENT_TO_SERVER, state.relay_id)
        self.send_lock = threading.Lock()

    def send_raw(self, body):
        with self.send_lock:
            self.sock.sendall(struct.pack(">H", len(body)) + body)

    def send_s2c(self, data):
        with self.send_lock:
            frame = self.codec.encode(data)
            self.sock.sendall(struct.pack(">H", len(frame)) + frame)

    def keepalive(self):
        with self.send_lock:
            self.sock.sendall(b"\x00\x00")

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("closed")
            out += chunk
        return out

    def run(self):
        st = self.state
        try:
            while True:
                (length,) = struct.unpack(">H", self.read_exact(2))
                frame = self.read_exact(length)
                base = {"listener": self.listener, "connection": self.index}
                try:
                    _, relay, conn_id, _ = frame_codec.parse_header(frame)
                    plain = self.codec.decode(frame)
                    if len(plain) < 2 or plain[0] != 2:
                        raise frame_codec.FrameError("bad plaintext prefix")
                except frame_codec.FrameError as e:
                    st.record(dict(base, kind="bad_frame", error=str(e)))
                    continue
                command, body = plain[1], plain[2:]
                st.record(dict(base, kind="frame", flags=frame[0], relay_id=relay, connection_id=conn_id,
                               command=command, c2s=body.hex(), iv=self.codec.last_iv))
                self.answer(command, body)
        except (OSError, ConnectionError, struct.error):
            pass
        finally:
            with st.lock:
                st.connections = [c for c in st.connections if c[2] is not self]
                st.events.append({"kind": "close", "listener": self.listener, "connection": self.index})
            try:
                self.sock.close()
            except OSError:
                pass

    def answer(self, command, body):
        st = self.state
        msg = pb.ClientToServer()
        msg.ParseFromString(body)
        acks = []
        with st.lock:
            for segment in msg.subscribe_to_segment_id:
                if command == HELLO:
                    if st.ack_hello:
                        acks.append(segment)
                    continue
                st.subscribe_counts[segment] = st.subscribe_counts.get(segment, 0) + 1
                after = st.segment_ack_after.get(segment, st.ack_after)
                if after and st.subscribe_counts[segment] >= after:
                    acks.append(segment)
        if acks:
            reply = pb.ServerToClient()
            reply.send_time = 1
            reply.ack_subscribed_segment_id.extend(acks)
            self.send_s2c(reply.SerializeToString())


def accept_loop(state, server, listener):
    while True:
        sock, _ = server.accept()
        with state.lock:
            index = state.next_index
            state.next_index += 1
            state.events.append({"kind": "accept", "listener": listener, "connection": index})
            refused = listener in state.refuse
        if refused:
            sock.close()
            state.record({"kind": "close", "listener": listener, "connection": index})
            continue
        conn = Conn(state, sock, listener, index)
        with state.lock:
            state.connections.append((listener, index, conn))
        threading.Thread(target=conn.run, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key", required=True)
    ap.add_argument("--relay-id", type=int, default=None)
    ap.add_argument("--listeners", type=int, default=1)
    args = ap.parse_args()
    state = State(bytes.fromhex(args.key), args.relay_id)

    ports = []
    for i in range(args.listeners):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        ports.append(server.getsockname()[1])
        threading.Thread(target=accept_loop, args=(state, server, i), daemon=True).start()

    def records(_):
        with state.lock:
            return {"events": list(state.events)}

    def reset(_):
        with state.lock:
            state.events.clear()
            state.subscribe_counts.clear()

    def behaviour(body):
        with state.lock:
            if "ack_after" in body:
                state.ack_after = int(body["ack_after"])
            if "segments" in body:
                state.segment_ack_after = {int(k): int(v) for k, v in body["segments"].items()}
            if "ack_hello" in body:
                state.ack_hello = bool(body["ack_hello"])
            if "refuse" in body:
                state.refuse = set(body["refuse"])

    def target(body):
        with state.lock:
            open_conns = [c for c in state.connections
                          if body.get("listener") is None or c[0] == body["listener"]]
        if not open_conns:
            raise RuntimeError("no open connection")
        return open_conns[-1][2]

    def send(body):
        conn = target(body)
        if body.get("keepalive"):
            conn.keepalive()
        elif "raw" in body:
            conn.send_raw(bytes.fromhex(body["raw"]))
        else:
            conn.send_s2c(bytes.fromhex(body["s2c"]))

    def close(_):
        with state.lock:
            conns = [c[2] for c in state.connections]
        for conn in conns:
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    class Control(peercommon.ControlHandler):
        routes = {("GET", "/records"): records, ("POST", "/reset"): reset, ("POST", "/behaviour"): behaviour,
                  ("POST", "/send"): send, ("POST", "/close"): close}

    control = peercommon.make_listener(Control)
    peercommon.serve([control])
    peercommon.run_forever({"ports": ports, "control_port": control.server_address[1]})


if __name__ == "__main__":
    main()
