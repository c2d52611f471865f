#!/usr/bin/env python3
"""Writes a few small ".opq" containers as seeds for the container fuzzer: python3 make_opq_seeds.py DIR."""
import os
import struct
import sys

MANIFEST = (b'{"format": "qv-bundle-v0", "agent": "a", "NT": 2, "H": 48, "W": 64, "M_src_w": 64, '
            b'"M_src_h": 48, "crop": 16, "amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": 1}')


def spans(members, payload):
    """Members (name, offset into payload, size) that may share or overlap one payload."""
    start = 8 + sum(2 + len(name) + 16 for name, _, _ in members)
    table = b"".join(struct.pack("<H", len(name)) + name + struct.pack("<QQ", start + at, size)
                     for name, at, size in members)
    return b"OPQ\0" + struct.pack("<HH", 2, len(members)) + table + payload


def container(members):
    """Members (name, bytes), their payloads in table order."""
    table, at = [], 0
    for name, data in members:
        table.append((name, at, len(data)))
        at += len(data)
    return spans(table, b"".join(data for _, data in members))


SEEDS = {
    "bundle.opq": container([(b"manifest.json", MANIFEST), (b"drive/si.i32", b"\0" * 4), (b"M.f32", b"\0" * 48)]),
    "synthetic.opq": container([(b"manifest.json", b'{"_opq_synthetic_manifest": 1}'), (b"a/b/c", b"x")]),
    "duplicates.opq": container([(b"x.part", b"1"), (b"x", b"2"), (b"x", b"3"), (b"d/", b"")]),
    "empty.opq": container([]),
    "shared.opq": spans([(b"a", 0, 9000), (b"d/b", 0, 9000), (b"c", 10, 100)], b"s" * 9000),
    "overlapping.opq": spans([(b"m%d" % i, i, 9000 - i) for i in range(120)], b"o" * 9000),
}

if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
