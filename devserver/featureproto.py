"""FeatureRequest / FeatureResponse bodies of the experimentation endpoints.

When the tree has the experimentation schema, Python classes are generated from it at
start-up with protoc and used; otherwise a small wire-format codec with the same field
numbers stands in. Both offer decode_request(bytes) -> dict and
encode_response(list of (key, enabled, variables)) -> bytes.
"""

import importlib
import os
import struct
import subprocess
import sys

SCHEMA = "qavra_experimentation_protocol.proto"


# --- wire format -----------------------------------------------------------------------

def _varint(value):
    value &= 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _key(number, wire_type):
    return _varint((number << 3) | wire_type)


def _len_field(number, payload):
    return _key(number, 2) + _varint(len(payload)) + payload


def _read_varint(data, pos):
    result = shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return result, pos


def iter_fields(data):
    """Yields (number, wire_type, value) of a message; value is int or bytes."""
    pos = 0
    while pos < len(data):
        key, pos = _read_varint(data, pos)
        number, wire_type = key >> 3, key & 7
        if number == 0:
            raise ValueError("field number 0")
        if wire_type == 0:
            value, pos = _read_varint(data, pos)
        elif wire_type == 1:
            if pos + 8 > len(data):
                raise ValueError("truncated fixed64")
            value, pos = data[pos:pos + 8], pos + 8
        elif wire_type == 2:
            length, pos = _read_varint(data, pos)
            if pos + length > len(data):
                raise ValueError("truncated length-delimited field")
            value, pos = data[pos:pos + length], pos + length
        elif wire_type == 5:
            if pos + 4 > len(data):
                raise ValueError("truncated fixed32")
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError("unsupported wire type %d" % wire_type)
        yield number, wire_type, value


def _text(value):
    return value.decode("utf-8")


class WireCodec:
    name = "wire"

    @staticmethod
    def decode_request(data):
        request = {"params": [], "userId": "", "userAttributes": {}}
        for number, wire_type, value in iter_fields(data):
            if wire_type != 2:
                continue
            if number == 1:
                key = ""
                for n, w, v in iter_fields(value):
                    if n == 1 and w == 2:
                        key = _text(v)
                request["params"].append({"featureKey": key})
            elif number == 2:
                request["userId"] = _text(value)
            elif number == 3:
                entry = {1: "", 2: ""}
                for n, w, v in iter_fields(value):
                    if n in entry and w == 2:
                        entry[n] = _text(v)
                request["userAttributes"][entry[1]] = entry[2]
        return request

    @staticmethod
    def _value(value):
        if value is None:
            return _key(1, 0) + _varint(0)
        if isinstance(value, bool):
            return _key(4, 0) + _varint(int(value))
        if isinstance(value, int):
            return _key(5, 0) + _varint(value)
        if isinstance(value, float):
            return _key(2, 1) + struct.pack("<d", value)
        return _len_field(3, str(value).encode("utf-8"))

    @classmethod
    def encode_response(cls, features):
        out = bytearray()
        for key, enabled, variables in features:
            params = bytearray()
            if key:
                params += _len_field(1, key.encode("utf-8"))
            if enabled:
                params += _key(2, 0) + _varint(1)
            if variables is not None:
                fields = b"".join(
                    _len_field(1, _len_field(1, name.encode("utf-8")) +
                               _len_field(2, cls._value(value)))
                    for name, value in variables.items())
                params += _len_field(3, fields)
            out += _len_field(1, bytes(params))
        return bytes(out)


def encode_error(message):
    """The backend error body: a message with the error text in field 1."""
    return _len_field(1, message.encode("utf-8"))


# --- generated classes -----------------------------------------------------------------

class GeneratedCodec:
    name = "generated"

    def __init__(self, module):
        self.pb = module

    def decode_request(self, data):
        msg = self.pb.FeatureRequest()
        msg.ParseFromString(data)
        return {"params": [{"featureKey": p.featureKey} for p in msg.params],
                "userId": msg.userId, "userAttributes": dict(msg.userAttributes)}

    def encode_response(self, features):
        msg = self.pb.FeatureResponse()
        for key, enabled, variables in features:
            p = msg.params.add()
            p.featureKey = key
            p.enabled = enabled
            if variables is None:
                continue
            p.variables.SetInParent()
            for name, value in variables.items():
                v = p.variables.fields[name]
                if value is None:
                    v.null_value = 0
                elif isinstance(value, bool):
                    v.bool_value = value
                elif isinstance(value, int):
                    v.int_value = value
                elif isinstance(value, float):
                    v.double_value = value
                else:
                    v.string_value = str(value)
        return msg.SerializeToString()


def generate_module(proto_path, out_dir, protoc="protoc"):
    """Runs protoc --python_out for one schema and imports the result."""
    proto_dir, proto_file = os.path.split(os.path.abspath(proto_path))
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run([protoc, "-I", proto_dir, "--python_out=" + out_dir, proto_file],
                   check=True, capture_output=True)
    if out_dir not in sys.path:
        sys.path.insert(0, out_dir)
    return importlib.import_module(os.path.splitext(proto_file)[0] + "_pb2")


def load_codec(proto_path, out_dir):
    """Generated classes when the schema exists and compiles, else the wire codec."""
    if proto_path and os.path.exists(proto_path):
        try:
            return GeneratedCodec(generate_module(proto_path, out_dir)), None
        except subprocess.CalledProcessError as e:
            detail = e.stderr.decode("utf-8", "replace").strip()
            return WireCodec(), "schema %s unusable (%s); using the wire codec" % (proto_path, detail)
        except (OSError, ImportError) as e:
            return WireCodec(), "schema %s unusable (%s); using the wire codec" % (proto_path, e)
    return WireCodec(), None
