"""Deterministic sample game served by the development download server.

Two versions of a small game are written below an update root at start-up. Every byte
follows from the file's path and revision, so manifests and checksums are the same on
every machine and every run, and nothing binary lives in the source tree.
"""

import os
import random
import zlib
from xml.sax.saxutils import escape, quoteattr

VERSIONS = ("1.0.0", "1.0.1")
UPDATE_ROOT_PATH = "/gameassets/Qavra_Updates_Root/"
DEFAULT_VER_CUR = "QavraMac_ver_cur.xml"
DEV_VER_CUR = "QavraDev_ver_cur.xml"
LAUNCHER_VER_CUR = "LauncherMac_ver_cur.xml"
GAME_EXECUTABLE = "QavraApp"
# Manifest dates, fixed so the manifests never change between runs.
MODIFIED = {"1.0.0": "2026-11-02 10:00:00", "1.0.1": "2026-12-01 10:00:00"}

_FOLDERS = ("data/textures", "data/audio", "data/worlds/islands", "data/worlds/harbor",
            "data/ui", "shaders")

GAME_SCRIPT = """#!/usr/bin/python3
# Sample game of the development backend: records how it was started, then exits.
import json, os, sys, time
VERSION = "{version}"
record = os.environ.get("QAVRA_DEVGAME_RECORD") or os.path.join(
    os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state"),
    "qavra-devgame", "launches.jsonl")
os.makedirs(os.path.dirname(record), exist_ok=True)
entry = {{"version": VERSION, "argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(),
         "executable": os.path.abspath(sys.argv[0]), "time": time.time()}}
# The arguments hold the player's token: the record is readable by its owner only.
fd = os.open(record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
with os.fdopen(fd, "a", encoding="utf-8") as f:
    f.write(json.dumps(entry) + "\\n")
time.sleep(float(os.environ.get("QAVRA_DEVGAME_SECONDS") or 0))
sys.exit(int(os.environ.get("QAVRA_DEVGAME_EXIT_CODE") or 0))
"""


def version_folder(version):
    return "Qavra_" + version


def manifest_name(version):
    return "QavraMac_%s_manifest.xml" % version


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def _payload(path, revision, size):
    return random.Random("%s|%d" % (path, revision)).randbytes(size)


def _size(path, index):
    if index % 50 == 7:
        return 192 * 1024 + index
    return random.Random("size|" + path).randint(64, 6000)


def game_files(version, count):
    """The files of one version as an ordered {path: bytes}.

    The newer version changes about one file in seven, drops the last few and adds a
    folder of new ones, so an update from the older one is a real incremental update.
    """
    newer = version != VERSIONS[0]
    files = {GAME_EXECUTABLE: GAME_SCRIPT.format(version=version).encode()}
    files["version.txt"] = ("Qavra sample game %s\n" % version).encode()
    kept = count - 10 if newer else count
    for i in range(kept):
        path = "%s/asset_%03d.bin" % (_FOLDERS[i % len(_FOLDERS)], i)
        revision = 1 if newer and i % 7 == 3 else 0
        files[path] = _payload(path, revision, _size(path, i))
    if newer:
        for i in range(15):
            path = "data/dlc/season1/new_%02d.bin" % i
            files[path] = _payload(path, 0, _size(path, i))
    return files


class GameTree:
    """Writes both versions and their manifests below root/gameassets/Qavra_Updates_Root/."""

    def __init__(self, root, file_count=300, backslash_paths=False):
        self.update_root = os.path.join(root, UPDATE_ROOT_PATH.strip("/"))
        self.files = {}      # version -> {path: (length, crc)}
        self.manifests = {}  # version -> manifest bytes
        for version in VERSIONS:
            content = game_files(version, file_count)
            folder = os.path.join(self.update_root, version_folder(version))
            for path, data in content.items():
                target = os.path.join(folder, *path.split("/"))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(data)
                if path == GAME_EXECUTABLE:
                    os.chmod(target, 0o755)
            self.files[version] = {p: (len(d), crc32(d)) for p, d in content.items()}
            manifest = build_manifest(version, self.files[version], backslash_paths)
            self.manifests[version] = manifest
            with open(os.path.join(self.update_root, manifest_name(version)), "wb") as f:
                f.write(manifest)

    def total_bytes(self, version):
        return sum(length for length, _ in self.files[version].values())


def build_manifest(version, entries, backslash_paths=False):
    # No white space between elements: the reader takes the root's first child node as the
    # file list and every child node of the list as an entry.
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             "<manifest folder=%s><files>" % quoteattr(version_folder(version))]
    for path, (length, crc) in entries.items():
        shown = path.replace("/", "\\") if backslash_paths else path
        parts.append("<file><path>%s</path><length>%d</length><modified>%s</modified>"
                     "<checksum>%d</checksum></file>"
                     % (escape(shown), length, MODIFIED[version], crc))
    parts.append("</files></manifest>\n")
    return "".join(parts).encode()


def build_game_version_file(version, manifest_bytes, mandatory_version):
    attrs = [("version", version), ("sversion", version), ("manifest", manifest_name(version)),
             ("manifest_checksum", str(crc32(manifest_bytes))), ("ver_cur_checksum", "-1")]
    if mandatory_version:
        attrs.append(("mandatory_version", mandatory_version))
    body = " ".join("%s=%s" % (k, quoteattr(v)) for k, v in attrs)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Qavra %s/>\n' % body).encode()


def build_launcher_version_file(version, url):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Launcher version=%s URL=%s/>\n'
            % (quoteattr(version), quoteattr(url))).encode()
