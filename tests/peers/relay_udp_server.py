#!/usr/bin/python3
"""Loopback relay UDP server for the UDP relay client's tests: opens the client's sealed
datagrams with the frame-codec model, records them, answers world updates and sends what the
test asks for.

Usage: relay_udp_server.py --key-hex HEX --relay-id N --proto-dir DIR

Listens for UDP on 127.0.0.1 (ephemeral port). Prints one ready line, then serves until SIGTERM:
  {"udp_port": U, "control_port": C}

Each client address has its own codec state (frame_codec.Peer: device 1, decode channel 1,
encode channel 2); answers carry the frame counter only.

Control API (plain HTTP on control_port, JSON bodies):
  GET  /received  {"datagrams": [RECORD...]}
  POST /reset     forget the record
  POST /config    merge settings: {"auto_reply": bool (default true), "silent": bool (record
                  but never answer), "player_states_b64": [serialised PlayerState...] added to
                  every answer, "server_time": ms (default: this process's clock)}
  POST /send      {"plaintext_b64": b64, "sealed": bool (default true), "counter": bool (default
                  true), "hold": bool} -> {"sent": n}: to the latest client address; sealed with that
                  client's codec state (the header names the frame counter unless "counter" is false,
                  when the client must know it), or sent as is.
                  With "hold" the datagram is kept instead -> {"held": its index}
  POST /release   {"order": [index, ...]} sends held datagrams as they were, in that order (an index
                  may come twice: a replay)
RECORD: {"time", "port" (client's), "flags", "relay_id", "connection", "counter", "error" (or
null), "plaintext_b64" (opened datagram, version byte included), "iv" (hex, or null)}
Auto answer (to a datagram whose version byte is 1 and whose ClientToServer has world_id > 0):
a ServerToClient with that world_id, player_id, send_time = server time, an own increasing
sequence_number, last_message_received = the client's sequence_number, and the configured
player states.
"""
import argparse
import base64
import socket
import sys
import threading
import time

import frame_codec
import peercommon


class State:
    def __init__(self, key, relay_id):
        self.lock = threading.Lock()
        self.key = key
        self.relay_id = relay_id
        self.peers = {}
        self.records = []
        self.latest = None
        self.sequence = 0
        self.held = []
        self.config = {"auto_reply": True, "silent": False, "player_states_b64": [], "server_time": None}

    def peer(self, address):
        if address not in self.peers:
            self.peers[address] = frame_codec.Peer(self.key, frame_codec.RELAY_CLIENT,
                                                   frame_codec.UDP_SERVER_TO_CLIENT,
                                                   frame_codec.UDP_CLIENT_TO_SERVER, self.relay_id)
        return self.peers[address]


def serve_udp(sock, state, pb):
    while True:
        data, address = sock.recvfrom(65536)
        with state.lock:
            state.latest = address
            record = {"time": time.time(), "port": address[1], "flags": data[0] if data else None,
                      "relay_id": None, "connection": None, "counter": None, "error": None,
                      "plaintext_b64": None, "iv": None}
            try:
                _, relay, conn, counter = frame_codec.parse_header(data)
                record.update({"relay_id": relay, "connection": conn, "counter": counter})
                plain = state.peer(address).decode(data)
                record["plaintext_b64"] = base64.b64encode(plain).decode()
                record["iv"] = state.peer(address).last_iv
            except frame_codec.FrameError as e:
                record["error"] = str(e)
                plain = None
            state.records.append(record)
            if plain is None or state.config["silent"] or not state.config["auto_reply"]:
                continue
            if not plain or plain[0] != 1:
                continue
            message = pb.ClientToServer()
            try:
                message.ParseFromString(plain[1:])
            except Exception:
                continue
            if message.world_id <= 0:
                continue
            state.sequence += 1
            answer = pb.ServerToClient()
            answer.world_id = message.world_id
            answer.player_id = message.player_id
            server_time = state.config["server_time"]
            answer.send_time = int(time.monotonic() * 1000) if server_time is None else server_time
            answer.sequence_number = state.sequence
            answer.last_message_received = message.sequence_number
            for b64 in state.config["player_states_b64"]:
                answer.player_state.add().ParseFromString(base64.b64decode(b64))
            sealed = state.peer(address).encode(answer.SerializeToString(), counter=True)
            sock.sendto(sealed, address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--key-hex", required=True)
    ap.add_argument("--relay-id", type=int, required=True)
    ap.add_argument("--proto-dir", required=True)
    args = ap.parse_args()
    sys.path.insert(0, args.proto_dir)
    import qavra_protocol_pb2 as pb

    state = State(bytes.fromhex(args.key_hex), args.relay_id)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))

    def received(_):
        with state.lock:
            return {"datagrams": list(state.records)}

    def reset(_):
        with state.lock:
            state.records = []

    def configure(body):
        with state.lock:
            body = dict(body or {})
            if "relay_id" in body:
                state.relay_id = body.pop("relay_id")
                for peer in state.peers.values():
                    peer.relay_id = state.relay_id
            state.config.update(body)

    def send(body):
        with state.lock:
            if state.latest is None:
                raise ValueError("no client yet")
            payload = base64.b64decode(body["plaintext_b64"])
            if body.get("sealed", True):
                payload = state.peer(state.latest).encode(payload, counter=body.get("counter", True))
            if body.get("hold", False):
                state.held.append(payload)
                return {"held": len(state.held) - 1}
            return {"sent": sock.sendto(payload, state.latest)}

    def release(body):
        with state.lock:
            for index in body["order"]:
                sock.sendto(state.held[index], state.latest)

    class Control(peercommon.ControlHandler):
        routes = {
            ("GET", "/received"): received,
            ("POST", "/reset"): reset,
            ("POST", "/config"): configure,
            ("POST", "/send"): send,
            ("POST", "/release"): release,
        }

    control = peercommon.make_listener(Control)
    peercommon.serve([control])
    threading.Thread(target=serve_udp, args=(sock, state, pb), daemon=True).start()
    peercommon.run_forever({"udp_port": sock.getsockname()[1], "control_port": control.server_address[1]})


if __name__ == "__main__":
    main()
