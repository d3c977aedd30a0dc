"""Reads lines "<full message name> <hex>", parses each with the generated Python classes and
prints the hex of its deterministic re-serialisation, or "error" when the bytes do not parse."""
import glob
import importlib
import os
import sys

from google.protobuf import symbol_database
from google.protobuf.message import DecodeError

proto_dir = os.environ.get('QAVRA_PYTHON_PROTO_DIR') or sys.path[0]
sys.path.insert(0, proto_dir)
for path in sorted(glob.glob(os.path.join(proto_dir, '*_pb2.py'))):
    importlib.import_module(os.path.basename(path)[:-3])

db = symbol_database.Default()
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    name, _, data = line.partition(' ')
    msg = db.GetSymbol(name)()
    try:
        msg.ParseFromString(bytes.fromhex(data))
        print(msg.SerializePartialToString(deterministic=True).hex())
    except DecodeError:
        print('error')
