"""A loopback stand-in for the companion phone app: listens on 127.0.0.1 for the game's companion
link, takes its frames apart (4-byte big-endian length, then the payload; with --key the payload is
the frame codec's output, device 2, game-to-phone channel 3, phone-to-game channel 4) and sends
the frames the test asks for. Like the phone, it ends the link on a frame longer than 65,534 bytes.

    companion_phone.py [--key HEX] [--stall] [--proto-dir DIR]

Ready line: {"port": link port, "control_port": plain-HTTP control port}.
With --stall the link port accepts nothing and its backlog is kept full, so a connection attempt
never completes.

Control routes (JSON):
  GET  /state   {"connections": accepted so far, "open": the newest one is open,
                 "frames": [{"conn": index from 0, "hex": plaintext payload, "sequence": the
                 GameToPhone's sequence_number as the Python classes read it, or null, "iv": the
                 frame's IV as hex, or null without a key}],
                 "errors": [text of each frame that did not decode], "sent_ivs": [IV of each frame
                 this phone sealed, as hex], "bytes_in": link bytes read, "bytes_out": link bytes written}
  POST /send    {"messages": [hex payload, ...], "mode": "each" | "coalesced" | "split"}
                each: one send per frame; coalesced: all frames in one send; split: a few bytes per
                send with short pauses, so frames arrive cut at any point. Payloads are framed and,
                with a key, encoded first.
  POST /send_raw {"hex": bytes sent as they are}
  POST /close   {"reset": true for an abortive close} closes the newest connection
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

import frame_codec
import peercommon

COMPANION_CLIENT = 2
GAME_TO_PHONE_CHANNEL = 3
PHONE_TO_GAME_CHANNEL = 4
MAX_FRAME_LENGTH = 65534


class Phone:
    def __init__(self, key, game_to_phone_class):
        self.key = key
        self.game_to_phone_class = game_to_phone_class
        self.lock = threading.Lock()
        self.connections = []  # (socket, codec peer or None)
        self.open = False
        self.frames = []
        self.errors = []
        self.sent_ivs = []
        self.bytes_in = 0
        self.bytes_out = 0

    def _codec(self):
        if self.key is None:
            return None
        return frame_codec.Peer(self.key, COMPANION_CLIENT, PHONE_TO_GAME_CHANNEL, GAME_TO_PHONE_CHANNEL)

    def accept_loop(self, listener):
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                index = len(self.connections)
                codec = self._codec()
                self.connections.append((sock, codec))
                self.open = True
            threading.Thread(target=self.read_loop, args=(sock, codec, index), daemon=True).start()

    def _read_exactly(self, sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        with self.lock:
            self.bytes_in += len(data)
        return data

    def _sequence(self, payload):
        if self.game_to_phone_class is None:
            return None
        message = self.game_to_phone_class()
        try:
            message.ParseFromString(payload)
        except Exception:
            return None
        return message.sequence_number if message.HasField("sequence_number") else None

    def read_loop(self, sock, codec, index):
        try:
            while True:
                head = self._read_exactly(sock, 4)
                if head is None:
                    break
                (length,) = struct.unpack(">I", head)
                if length > MAX_FRAME_LENGTH:
                    # As the phone does: such a frame ends the link.
                    with self.lock:
                        self.errors.append("frame of %d bytes refused" % length)
                    sock.close()
                    break
                payload = self._read_exactly(sock, length)
                if payload is None:
                    break
                nonce = None
                if codec is not None:
                    try:
                        payload = codec.decode(payload)
                        nonce = codec.last_iv
                    except frame_codec.FrameError as e:
                        with self.lock:
                            self.errors.append(str(e))
                        continue
                record = {"conn": index, "hex": payload.hex(), "sequence": self._sequence(payload), "iv": nonce}
                with self.lock:
                    self.frames.append(record)
        except OSError:
            pass
        with self.lock:
            if self.connections and self.connections[-1][0] is sock:
                self.open = False

    def newest(self):
        with self.lock:
            if not self.connections:
                raise RuntimeError("no connection yet")
            return self.connections[-1]

    def _write(self, sock, data):
        sock.sendall(data)
        with self.lock:
            self.bytes_out += len(data)

    def send(self, arg):
        sock, codec = self.newest()
        frames = []
        for text in arg["messages"]:
            payload = bytes.fromhex(text)
            if codec is not None:
                payload = codec.encode(payload)
                with self.lock:
                    self.sent_ivs.append(codec.last_encode_iv)
            frames.append(struct.pack(">I", len(payload)) + payload)
        mode = arg.get("mode", "each")
        if mode == "coalesced":
            self._write(sock, b"".join(frames))
        elif mode == "split":
            data = b"".join(frames)
            pos, step = 0, 1
            while pos < len(data):
                self._write(sock, data[pos:pos + step])
                pos += step
                step = step % 3 + 1
                time.sleep(0.002)
        else:
            for frame in frames:
                self._write(sock, frame)

    def send_raw(self, arg):
        sock, _ = self.newest()
        self._write(sock, bytes.fromhex(arg["hex"]))

    def close(self, arg):
        sock, _ = self.newest()
        # The reading thread is woken first: a socket closed under a blocked recv is only released (and its
        # FIN or RST sent) once that recv returns.
        reset = bool(arg and arg.get("reset"))
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            sock.shutdown(socket.SHUT_RD if reset else socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()

    def state(self, _arg):
        with self.lock:
            return {"connections": len(self.connections), "open": self.open, "frames": list(self.frames),
                    "errors": list(self.errors), "sent_ivs": list(self.sent_ivs), "bytes_in": self.bytes_in,
                    "bytes_out": self.bytes_out}


def game_to_phone_class(proto_dir):
    if proto_dir:
        sys.path.insert(0, proto_dir)
    try:
        import qavra_protocol_pb2
    except ImportError:
        return None
    return qavra_protocol_pb2.GameToPhone


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--proto-dir", default=os.environ.get("QAVRA_PYTHON_PROTO_DIR"))
    args = parser.parse_args()

    key = bytes.fromhex(args.key) if args.key else None
    phone = Phone(key, game_to_phone_class(args.proto_dir))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    fillers = []
    if args.stall:
        # A full accept queue makes the kernel drop further connection requests unanswered.
        listener.listen(0)
        for _ in range(3):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(filler)
        time.sleep(0.2)
    else:
        listener.listen(8)
        threading.Thread(target=phone.accept_loop, args=(listener,), daemon=True).start()

    class Control(peercommon.ControlHandler):
        routes = {
            ("GET", "/state"): phone.state,
            ("POST", "/send"): phone.send,
            ("POST", "/send_raw"): phone.send_raw,
            ("POST", "/close"): phone.close,
        }

    control = peercommon.make_listener(Control)
    peercommon.serve([control])
    peercommon.run_forever({"port": port, "control_port": control.server_address[1]})


if __name__ == "__main__":
    main()
