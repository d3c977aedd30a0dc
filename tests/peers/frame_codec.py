"""An independent model of the live-session frame codec, written against the wire description
(AES-128-GCM, 4-byte tag, IV built from device, channel, connection id and counter, clear header
as AAD), used by the loopback relay peers and to cross-check the C++ codec.

Header: flags byte (4 = relay id follows, 2 = connection id, 1 = counter), then the fields
present, big-endian. IV: 00 00, device (16 bits), channel (16 bits), connection id (16 bits),
counter (32 bits).
"""
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TAG = 4
RELAY_CLIENT = 1
COMPANION_CLIENT = 2
UDP_CLIENT_TO_SERVER = 1
UDP_SERVER_TO_CLIENT = 2
TCP_CLIENT_TO_SERVER = 3
TCP_SERVER_TO_CLIENT = 4


class FrameError(Exception):
    pass


def iv(device, channel, connection, counter):
    return struct.pack(">HHHHI", 0, device, channel & 0xFFFF, connection, counter)


def header(relay_id=None, connection=None, counter=None):
    flags, rest = 0, b""
    if relay_id is not None:
        flags |= 4
        rest += struct.pack(">I", relay_id)
    if connection is not None:
        flags |= 2
        rest += struct.pack(">H", connection)
    if counter is not None:
        flags |= 1
        rest += struct.pack(">I", counter)
    return bytes([flags]) + rest


def parse_header(frame):
    """Returns (header length, relay id or None, connection or None, counter or None)."""
    if not frame:
        raise FrameError("message too short")
    flags = frame[0]
    if flags >= 16:
        raise FrameError("invalid protocol version")
    pos, relay, conn, counter = 1, None, None, None
    try:
        if flags & 4:
            relay = struct.unpack_from(">I", frame, pos)[0]
            pos += 4
        if flags & 2:
            conn = struct.unpack_from(">H", frame, pos)[0]
            pos += 2
        if flags & 1:
            counter = struct.unpack_from(">I", frame, pos)[0]
            pos += 4
    except struct.error:
        raise FrameError("message too short")
    return pos, relay, conn, counter


def seal(key, nonce, aad, plaintext):
    """Ciphertext followed by the GCM tag cut to 4 bytes (a cut tag is the prefix of the full one)."""
    enc = Cipher(algorithms.AES(key), modes.GCM(nonce)).encryptor()
    enc.authenticate_additional_data(aad)
    body = enc.update(plaintext) + enc.finalize()
    return body + enc.tag[:TAG]


def open_sealed(key, nonce, aad, sealed):
    if len(sealed) < TAG:
        raise FrameError("input too small")
    dec = Cipher(algorithms.AES(key), modes.GCM(nonce, sealed[-TAG:], min_tag_length=TAG)).decryptor()
    dec.authenticate_additional_data(aad)
    try:
        return dec.update(sealed[:-TAG]) + dec.finalize()
    except Exception:
        raise FrameError("tag mismatch")


class Peer:
    """The far end of one connection: decodes what the client's codec sends and encodes what it
    receives. Without a counter in the header, each direction counts frames from 0 on the
    connection id last seen."""

    def __init__(self, key, device, encode_channel, decode_channel, relay_id=None):
        self.key = bytes(key)
        self.device = device
        self.encode_channel = encode_channel
        self.decode_channel = decode_channel
        self.relay_id = relay_id
        self.connection = None
        self.decode_counter = 0
        self.encode_counter = 0
        self.last_iv = None  # the IV of the frame decode last opened, as hex
        self.last_encode_iv = None  # the IV encode last sealed under, as hex

    def decode(self, frame):
        pos, relay, conn, counter = parse_header(frame)
        if relay is not None and self.relay_id is not None and relay != self.relay_id:
            raise FrameError("invalid relay id")
        if conn is not None and conn != self.connection:
            self.connection = conn
            self.decode_counter = 0
            self.encode_counter = 0
        if self.connection is None:
            raise FrameError("no connection id yet")
        if counter is None:
            counter = self.decode_counter
        nonce = iv(self.device, self.decode_channel, self.connection, counter)
        plain = open_sealed(self.key, nonce, frame[:pos], frame[pos:])
        self.last_iv = nonce.hex()
        self.decode_counter = counter + 1
        return plain

    def encode(self, plaintext, relay_id=None, connection=False, counter=False):
        head = header(relay_id, self.connection if connection else None,
                      self.encode_counter if counter else None)
        nonce = iv(self.device, self.encode_channel, self.connection, self.encode_counter)
        self.last_encode_iv = nonce.hex()
        self.encode_counter += 1
        return head + seal(self.key, nonce, head, plaintext)
