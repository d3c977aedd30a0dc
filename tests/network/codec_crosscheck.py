"""Runs frame operations of the independent Python codec model for the C++ codec tests.

stdin: {"key": hex, "device": n, "encode_channel": n, "decode_channel": n, "relay_id": n|null,
        "ops": [{"op": "decode", "frame": hex}
                | {"op": "encode", "plain": hex, "relay": bool, "conn": bool, "counter": bool}
                | {"op": "set_connection", "connection": n}
                | {"op": "seal", "iv": hex, "aad": hex, "plain": hex}]}
stdout: one JSON list with {"plain": hex} | {"frame": hex} | {"error": text} | {} per op.
"""
import json
import sys

import frame_codec

req = json.load(sys.stdin)
peer = frame_codec.Peer(bytes.fromhex(req["key"]), req["device"], req["encode_channel"],
                        req["decode_channel"], req.get("relay_id"))
out = []
for op in req["ops"]:
    kind = op["op"]
    try:
        if kind == "decode":
            out.append({"plain": peer.decode(bytes.fromhex(op["frame"])).hex()})
        elif kind == "encode":
            relay = peer.relay_id if op.get("relay") else None
            out.append({"frame": peer.encode(bytes.fromhex(op["plain"]), relay, op.get("conn", False),
                                             op.get("counter", False)).hex()})
        elif kind == "set_connection":
            peer.connection = op["connection"]
            peer.encode_counter = 0
            peer.decode_counter = 0
            out.append({})
        elif kind == "seal":
            out.append({"frame": frame_codec.seal(peer.key, bytes.fromhex(op["iv"]), bytes.fromhex(op["aad"]),
                                                  bytes.fromhex(op["plain"])).hex()})
    except frame_codec.FrameError as e:
        out.append({"error": str(e)})
json.dump(out, sys.stdout)
