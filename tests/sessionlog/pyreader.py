"""Reads a session log with python3-protobuf and compares its frames with the
JSON export; writes the first block's signed bytes and signature for openssl.
usage: pyreader.py LOG EXPORT_JSON BLOCK_PREFIX"""
import json
import struct
import sys

from google.protobuf import json_format

import connection_log_pb2 as cl


def varint(buf, pos):
    shift = value = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, pos
        shift += 7


def main():
    log, exported, prefix = sys.argv[1:4]
    data = open(log, "rb").read()
    assert data[:3] == b"ZNA" and data[4] == 0
    pos = 5
    frames = cl.Frames()
    first = None
    while pos < len(data):
        n, pos = varint(data, pos)
        block = cl.Block()
        block.ParseFromString(data[pos:pos + n])
        pos += n
        signed = block.data
        (k,) = struct.unpack_from("<H", signed, 2)
        payload = signed[10 + k:len(signed) - 64]
        if first is None:
            first = signed
        f = cl.Frames()
        f.ParseFromString(payload)
        frames.frames.extend(f.frames)
    want = json.loads(json_format.MessageToJson(frames, including_default_value_fields=True))
    got = json.loads(open(exported).read())
    if want != got:
        print("json_format differs:\nwant", json.dumps(want, indent=1)[:2000], "\ngot", json.dumps(got, indent=1)[:2000])
        sys.exit(1)
    open(prefix + ".msg", "wb").write(first[:-64])
    open(prefix + ".sig", "wb").write(first[-64:])


main()
