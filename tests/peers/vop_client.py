#!/usr/bin/python3
"""A local client of the vop server, run once per test: python3 vop_client.py PORT, with a JSON list of
steps on standard input. Steps, in order:
  {"send": hex, "chunks": [sizes]}   raw bytes, optionally split into separate writes
  {"frame": hex}                     one varint-framed payload
  {"expect_frame": hex}              reads one framed payload and records whether it matched
  {"expect_frames": n}               reads n framed payloads and records their hex
  {"expect_close": true}             waits (up to 20 s) for the server to close the connection
  {"sleep": seconds}
  {"close": true}
Prints {"frames": [hex...], "closed": bool, "ok": bool, "error": text}. With a second argument N the
steps run on N connections at once and the output is {"clients": [one result per connection]}.
"""
import binascii
import json
import socket
import sys
import threading
import time


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def read_frame(sock):
    shift = 0
    length = 0
    while True:
        b = read_exact(sock, 1)[0]
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return read_exact(sock, length)


def run(steps):
    result = {"frames": [], "closed": False, "ok": True, "error": ""}
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
    try:
        for step in steps:
            if "send" in step:
                data = binascii.unhexlify(step["send"])
                pos = 0
                for size in step.get("chunks") or [len(data)]:
                    sock.sendall(data[pos:pos + size])
                    pos += size
                    time.sleep(0.02)
                if pos < len(data):
                    sock.sendall(data[pos:])
            elif "frame" in step:
                payload = binascii.unhexlify(step["frame"])
                sock.sendall(varint(len(payload)) + payload)
            elif "expect_frame" in step:
                got = binascii.hexlify(read_frame(sock)).decode()
                result["frames"].append(got)
                if got != step["expect_frame"]:
                    result["ok"] = False
            elif "expect_frames" in step:
                for _ in range(step["expect_frames"]):
                    result["frames"].append(binascii.hexlify(read_frame(sock)).decode())
            elif "expect_close" in step:
                try:
                    result["closed"] = sock.recv(1) == b""
                except ConnectionResetError:
                    result["closed"] = True
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "close" in step:
                sock.close()
                break
    except Exception as e:  # reported to the test, which asserts on it
        result["ok"] = False
        result["error"] = "%s: %s" % (type(e).__name__, e)
    return result


def main():
    steps = json.load(sys.stdin)
    if len(sys.argv) < 3:
        print(json.dumps(run(steps)))
        return
    results = [None] * int(sys.argv[2])

    def one(i):
        results[i] = run(steps)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"clients": results}))


if __name__ == "__main__":
    main()
