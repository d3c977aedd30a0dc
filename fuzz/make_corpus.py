#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are what our own files, tests and loopback peers produce: the shipped version files and
language files, the update layouts the patcher tests publish, frames built by the peers' codec
model, streams of mDNS answers as the device peer sends them. Run it again after changing a format; the
files are checked in so the fuzz stage needs no generator.
"""
import gzip
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import frame_codec  # noqa: E402

RESOURCES = os.path.join(ROOT, "launcher", "resources")
OUT = os.path.join(ROOT, "fuzz", "corpus")


def write(target, samples):
    folder = os.path.join(OUT, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for sample in samples:
        data = sample if isinstance(sample, bytes) else sample.encode()
        with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)


def resource(name):
    with open(os.path.join(RESOURCES, name), "rb") as f:
        return f.read()


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


# The layouts the patcher tests publish on the download server.
def manifest_xml(folder, files):
    xml = '<manifest folder="%s">\n<files>\n' % folder
    for path, content in files:
        xml += ("  <file><path>%s</path><length>%d</length><modified>2019-3-4 10:20:30</modified>"
                "<checksum>%d</checksum></file>\n" % (path, len(content), crc(content)))
    return xml + "</files>\n</manifest>\n"


MANIFEST = manifest_xml("Qavra_1.2.3", [("data/a.pak", b"alpha"), ("data\\sub\\b.pak", b"beta" * 10)])


def version_files():
    return [
        resource("QavraMac_ver_cur.xml"),
        resource("LauncherMac_ver_cur.xml"),
        '<Qavra version="1.2.3" manifest="QavraMac_1.2.3_manifest.xml" manifest_checksum="%d" '
        'mandatory_version="1.0.0" />\n' % (crc(MANIFEST.encode()) - (1 << 32)),
        '<Qavra version="0.0.0" sversion="0.0.0" manifest="QavraMac_0.0.0_manifest.xml" />\n',
        '<Launcher version="2.0.1" URL="https://example.invalid/get" />\n',
    ]


def manifests():
    return [
        resource("QavraMac_0.0.0_manifest.xml"),
        MANIFEST,
        "<manifest>\n<files/>\n</manifest>\n",
        '<Manifest folder="v"><!-- list --><Files><f><path>a</path><length>1</length>'
        "<modified>2020-1-2 3:4:5</modified><checksum>-1</checksum></f></Files></Manifest>",
    ]


# Journals as the placement writes them, and as a crash, a cut or a hostile server could leave them, each over
# an install folder (layout lines, then 0x1E, then the journal; see fuzz_placement_journal.cc) as the
# placement and a crash leave it, links out of it included.
def placement_journals():
    def journal(*records):
        return b"".join(r.encode() + b"\0" for r in records)

    def state(lines, records):
        return "\n".join(lines).encode() + b"\x1e" + records

    undo = "install/Qavra_placement_undo/"
    placed = journal("R0 changed.bin", "C1 changed.bin", "D0 fresh", "D0 fresh/sub", "C2 fresh/sub/new.bin",
                     "R3 data/x", "D0 data/x", "C4 data/x/inner.bin", "R5 data/y", "C6 data/y", "R7 dropped.bin",
                     "R8 QavraMac_3.0.0_manifest.xml", "C9 QavraMac_3.1.0_manifest.xml", "R10 QavraMac_ver_cur.xml",
                     "C11 QavraMac_ver_cur.xml", "R12 Qavra_ver_cur_filename.txt", "C13 Qavra_ver_cur_filename.txt")
    # Half way through the placement of 3.1.0 over 3.0.0: what moved aside is kept, new files stand.
    half = ["f install/keep.bin kept", "f install/changed.bin new", "f " + undo + "0 old",
            "f install/fresh/sub/new.bin new", "f " + undo + "3 a file that becomes a folder",
            "f install/data/x/inner.bin new", "f " + undo + "5/inner.bin a folder that becomes a file",
            "f " + undo + "new-6 new", "f install/dropped.bin dropped",
            "f install/QavraMac_3.0.0_manifest.xml <manifest><files><file><path>dropped.bin</path>"
            "<length>7</length><checksum>-5</checksum></file></files></manifest>",
            "f install/QavraMac_ver_cur.xml <Qavra version=\"3.0.0\" manifest=\"QavraMac_3.0.0_manifest.xml\"/>",
            "f install/Qavra_ver_cur_filename.txt QavraMac_ver_cur.xml"]
    # Links out of the install folder where a record names a path below them.
    out = ["l install/data ../outside", "l install/sounds /outside", "f install/Qavra_ver_cur_filename.txt x.xml",
           "f install/x.xml <Qavra version=\"1.0.0\" manifest=\"m.xml\"/>",
           "f install/m.xml <manifest><files><file><path>data/victim</path><checksum>1</checksum></file>"
           "<file><path>sounds/victim</path></file></files></manifest>",
           "f install/other.xml <Qavra version=\"1.0.0\" manifest=\"data/m.xml\"/>"]
    return [
        state(half, placed[: len(placed) // 2]),
        state(half + ["f install/data/y now a file"], placed + journal("K0 ")),
        state(half + ["! install/changed.bin 1", "! " + undo + "5 0"], placed),
        state(out + ["f " + undo + "0 kept"], journal("R0 data/victim", "C1 data/victim")),
        state(out + ["f " + undo + "0 kept"], journal("R0 data/victim")),
        state(out, journal("C0 sounds/victim", "D0 data/new")),
        state(out + ["f " + undo + "0 kept"], journal("R0 data/victim", "X0 refused")),
        state(["f " + undo + "journal-unsettled-1 R0 a.bin\0", "f " + undo + "0 kept",
               "f " + undo + "18446744073709551615 kept"], journal("R18446744073709551615 a.bin")),
        state(["f " + undo + "journal-unsettled-1 R0 a.bin\0R18446744073709551615 b.bin\0", "f " + undo + "0 kept",
               "f " + undo + "18446744073709551615 kept"], journal("R1 c.bin")),
        state(["l " + undo + "0 /outside", "d " + undo + "new-1/deep", "l " + undo + "new-1/deep/out ../../../../outside"],
              journal("R0 a.bin", "C1 b.bin", "K0 ")),
        state(["l install/Qavra_placement_undo /outside"], journal("R0 a.bin")),
        journal("R0 sounds/ambient/wind", "D0 sounds/ambient/wind", "D0 sounds/ambient/wind/deep",
                "D0 sounds/ambient/wind/deep/er", "C0 sounds/ambient/wind/deep/er/y.bin"),
        journal("R5 ../planted.sh", "C0 ../victim.txt"),
        journal("C0 Qavra_placement_undo/journal"),
        b"",
    ]


def prefs():
    return [
        "<QAVRA><LANGUAGE>de</LANGUAGE></QAVRA>",
        "<QAVRA><CONFIG><DL_VER_CUR>QavraBeta_ver_cur.xml</DL_VER_CUR></CONFIG></QAVRA>",
        "<QAVRA>\n  <CONFIG>\n    <SERVER_URL>https://x</SERVER_URL>\n    <LANGUAGE> fr </LANGUAGE>\n"
        "    <WEB_LAUNCHER_URL_OVERRIDE>http://127.0.0.1:8080/</WEB_LAUNCHER_URL_OVERRIDE>\n  </CONFIG>\n</QAVRA>\n",
    ] + version_files()[:1]


def languages():
    samples = []
    for name in sorted(os.listdir(RESOURCES)):
        if name.endswith(".properties"):
            # The first lines are enough to show every construct of the files.
            samples.append(b"".join(resource(name).splitlines(True)[:40]))
    return samples


def login_answers():
    return [
        '{"launcher": "http://127.0.0.1:8080/launcher", "url": "http://127.0.0.1:8080/auth/", "realm": "qavra"}',
        "null",
        '{"launcher": "x", "realm": 5}',
    ]


def jwt(claims):
    import base64
    import json
    enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    return "%s.%s.%s" % (enc(b'{"alg":"none"}'), enc(json.dumps(claims).encode()), enc(b"sig"))


def tokens():
    import json
    access = jwt({"exp": 1893456000, "sub": "player-1", "sid": "session", "hfg": ["gate_a", "gate_b"]})
    refresh = jwt({"exp": 1893459600, "sub": "player-1"})
    answer = json.dumps({"access_token": access, "refresh_token": refresh, "expires_in": 300})
    partner = json.dumps({"token": "abc", "scopes": ["read", "write"], "expiration": "2030-01-02T03:04:05Z"})
    # The first byte picks the reader: 0 token, 1 answer (4: with the refresh token), 2 partner token.
    return [b"\0" + access.encode(), b"\1" + answer.encode(), b"\4" + answer.encode(), b"\2" + partner.encode()]


def protoc_module(folder):
    protos = os.path.join(ROOT, "network", "proto")
    subprocess.run(["protoc", "--python_out=" + folder, "-I", protos] +
                   [os.path.join(protos, name) for name in sorted(os.listdir(protos)) if name.endswith(".proto")],
                   check=True)
    sys.path.insert(0, folder)
    import qavra_protocol_pb2
    return qavra_protocol_pb2


def http_answers(pb):
    error = pb.HErrorMessageProtobuf(message="Player not found").SerializeToString()
    # The first byte's low bit: 0 an answer, 1 a failed request with this body.
    s2c = pb.ServerToClient()
    for field in s2c.DESCRIPTOR.fields:
        if field.type == field.TYPE_INT64 or field.type == field.TYPE_INT32:
            setattr(s2c, field.name, 7) if field.label != field.LABEL_REPEATED else None
    return [b"\0" + b'{"id": 42, "name": "ride"}', b"\0" + b"[1, 2.5, \"x\", null, true]", b"\1" + error,
            b"\0" + s2c.SerializePartialToString(), b"\1" + b"plain failure text"]


def gzips():
    return [gzip.compress(b'{"id": 42}'), gzip.compress(resource("QavraMac_ver_cur.xml")), b"{}"]


def mdns_streams():
    # Streams of answers as the fuzz target reads them (each led by its length in two bytes, big-endian): the
    # device peer's answers, built by its own helpers (the module binds a loopback socket), in the orders real
    # responders use.
    import mdns_device

    def device(service, instance, txt, port, addresses=("192.0.2.2",), host="trainer.local.", flush=False,
               lower_owners=False):
        d = mdns_device.Device.__new__(mdns_device.Device)
        d.service, d.instance, d.txt, d.port = service, instance, txt, port
        d.addresses, d.host, d.gone = list(addresses), host, False
        d.flush, d.lower_owners = flush, lower_owners
        return d

    def stream(*answers):
        return b"".join(struct.pack(">H", len(a)) + a for a in answers)

    def txt_answer(d, first, count):
        strings = [(b"k%d=" % n).ljust(255, b"v") for n in range(first, first + count)]
        txt = b"".join(bytes([len(s)]) + s for s in strings)
        return struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0) + mdns_device.record(d.instance, 16, txt)

    qavra = "_qavra-protocol._tcp.local."
    wahoo = "_wahoo-fitness-tnp._tcp.local."
    one = device(qavra, "Trainer 1." + qavra, {"serial": "1234", "ble-service-uuids": "0x1826"}, 36866)
    two = device(qavra, "Trainer 2." + qavra, {"serial": "5678"}, 36867)
    kickr = device(wahoo, "KICKR v5\\.2 1A2B." + wahoo, {}, 36868, ("127.0.0.1", "192.0.2.2"), "kickr.local.")
    known = device(qavra, "Known." + qavra, {"serial": "9"}, 36869, host="known.local.")
    flushing = device(qavra, "Changing." + qavra, {"serial": "7", "firmware": "1.0"}, 36870, flush=True)
    changed = device(qavra, "Changing." + qavra, {"serial": "7", "mode": "erg"}, 36870, flush=True)
    lower = device(wahoo, "KICKR 1234." + wahoo, {"serial": "1234"}, 36871, host="KICKR-1234.local.",
                   lower_owners=True)
    seeds = [stream(one.answer()), stream(kickr.answer()), stream(mdns_device.announcement([one, two], "zeroconf")),
             stream(mdns_device.announcement([one, kickr], "avahi")), stream(known.srv_answer()),
             stream(one.answer(), one.answer(ttl=0)), stream(flushing.answer(), changed.answer()),
             stream(lower.answer(), lower.srv_answer()),
             stream(one.answer(), txt_answer(one, 0, 8), txt_answer(one, 8, 8), txt_answer(one, 16, 8))]
    mdns_device.udp.close()
    return seeds


def device_frames():
    body = b"\x01\x02\x03"
    return [b"\x8a\x9a" + struct.pack("<H", len(body)) + body + b"\x8a\x9a\x00\x00"]


def frame_codec_programs():
    # Key, then operations (op byte, payload length, payload, bit to flip for op 1).
    key = bytes(range(16))
    return [key + bytes([0, 5]) + b"hello" + bytes([3, 3]) + b"abc" + bytes([0x20, 0]) + bytes([1, 2]) + b"xy\x05",
            key + bytes([0x30, 1]) + b"z" + bytes([2, 8]) + b"\x07\x00\x00\x00\x07\x00\x01\x02"]


def vop_streams():
    import vop_client
    frames = [b"hello", b"", b"x" * 300]
    return [b"".join(vop_client.varint(len(f)) + f for f in frames), vop_client.varint(65536)]


def companion_frames(pb):
    key = b"0123456789abcdef"
    phone = frame_codec.Peer(key, frame_codec.COMPANION_CLIENT, 4, 3)
    phone.connection = 0
    message = pb.PhoneToGame()
    for field in message.DESCRIPTOR.fields:
        if field.label != field.LABEL_REPEATED and field.type in (field.TYPE_INT64, field.TYPE_INT32,
                                                                  field.TYPE_UINT32, field.TYPE_UINT64):
            setattr(message, field.name, 3)
    clear = message.SerializePartialToString()
    encoded = phone.encode(clear)
    return [struct.pack(">I", len(encoded)) + encoded, clear]


def main():
    with tempfile.TemporaryDirectory() as folder:
        pb = protoc_module(folder)
        write("fuzz_version_file", version_files())
        write("fuzz_manifest", manifests() + ["Qavra_1.2.3/data/a.pak"])
        write("fuzz_placement_journal", placement_journals())
        write("fuzz_name_file", [b"QavraMac_ver_cur.xml\0", b"QavraDev_ver_cur.xml\0"])
        write("fuzz_prefs", prefs())
        write("fuzz_language", languages())
        write("fuzz_login_info", login_answers())
        write("fuzz_tokens", tokens())
        write("fuzz_http_answers", http_answers(pb))
        write("fuzz_gzip", gzips())
        write("fuzz_mdns", mdns_streams())
        write("fuzz_device_frame", device_frames())
        write("fuzz_frame_codec", frame_codec_programs())
        write("fuzz_vop_varint", vop_streams())
        write("fuzz_companion_frame", companion_frames(pb))


if __name__ == "__main__":
    main()
