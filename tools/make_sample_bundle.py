#!/usr/bin/python3
"""Writes a small sample avatar bundle as a ".opq" container (deterministic)."""
import json
import struct
import sys

import numpy as np


def container(members):
    head = b"OPQ\0" + struct.pack("<HH", 2, len(members))
    offset = len(head) + sum(2 + len(name.encode()) + 16 for name, _ in members)
    toc, payload = b"", b""
    for name, data in members:
        raw = name.encode()
        toc += struct.pack("<H", len(raw)) + raw + struct.pack("<QQ", offset, len(data))
        offset += len(data)
        payload += data
    return head + toc + payload


def main(out_path):
    rng = np.random.default_rng(7)
    nt, crop, w, h, frames = 8, 256, 640, 480, 50
    manifest = {
        "format": "qv-bundle-v0", "agent": "sample-face", "NT": nt, "H": h, "W": w,
        "M_src_w": w, "M_src_h": h, "crop": crop,
        "unsharp": {"amount": 1.3, "sigma": 2.0, "ksize": 13}, "frames": frames,
    }
    # The manifest scanner reads the unsharp keys wherever they sit, once each.
    paste = np.tile(np.array([1, 0, (w - crop) / 2, 0, 1, (h - crop) / 2], np.float32), (nt, 1))
    members = [
        ("manifest.json", json.dumps(manifest, indent=1).encode()),
        ("paste_transform.f32", paste.tobytes()),
        ("idle_loop/source_index.i32", (np.arange(frames) % nt).astype(np.int32).tobytes()),
        ("idle_loop/source_keypoints.f32", rng.standard_normal((frames, 63)).astype(np.float32).tobytes()),
        ("idle_loop/driven_keypoints.f32", rng.standard_normal((frames, 63)).astype(np.float32).tobytes()),
    ]
    with open(out_path, "wb") as f:
        f.write(container(members))


if __name__ == "__main__":
    main(sys.argv[1])
