#!/usr/bin/python3
"""Writes the head weights and bank track fixtures of the tessera tests: one valid file of each and a
table of variants, each breaking one thing.

    make_tessera_fixtures.py OUT_DIR [--bench]

OUT_DIR/head/*.pt with valid.f32 (the valid head's values, field after field), and OUT_DIR/bank/*
with valid.rgb (the valid track's patches in donor order). --bench writes instead a realistic bank
of 256 donors of 96 x 64 (OUT_DIR/bank256.mp4, its order in bank256.order as int32) and one head
(OUT_DIR/head.pt). Deterministic.
"""
import io
import os
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile

import numpy as np

import tessera_members as tm


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def cut_inside_first_string(data):
    at = data.index(b"X")  # the first BINUNICODE (the first name) follows the dictionary's globals
    return data[:at + 3]


def zip_of_pickle(pickle_bytes):
    return lambda _: pickle_bytes


def after_protocol(prefix):
    """A pickle edit that runs prefix first; what it leaves on the stack lies below the state dictionary."""
    return lambda data: data[:2] + prefix + data[2:]


def memo_bomb():
    # Each round pairs the top value with itself: 2^40 leaves from 200 bytes, were memo reads copies.
    return b")" + b"q\x00h\x00h\x00\x86" * 40


def memo_reuse(size):
    """About size bytes that read one memoised tuple of a thousand small ints back again and again,
    a thousand reads to a tuple. Memo slot 5000 lies far above the ones the state dictionary uses."""
    slot = struct.pack("<I", 5000)
    out = b"(" + b"K\x07" * 1000 + b"tr" + slot
    rounds = (size - len(out)) // (2 + 5 * 1000)
    return out + (b"(" + (b"j" + slot) * 1000 + b"t") * rounds


def flag_entry(data, name, bit):
    """Sets a general-purpose flag bit of one entry, in its local header and in the central directory."""
    data = bytearray(data)
    raw = name.encode()
    # (signature, offset of the name length, of the name, of the flags)
    for sig, len_at, name_at, flags_at in ((b"PK\x03\x04", 26, 30, 6), (b"PK\x01\x02", 28, 46, 8)):
        pos = data.index(sig)
        while struct.unpack_from("<H", data, pos + len_at)[0] != len(raw) or \
                data[pos + name_at:pos + name_at + len(raw)] != raw:
            pos = data.index(sig, pos + 1)
        data[pos + flags_at] |= bit
    return bytes(data)


def with_entry(data, name, payload):
    """The archive with one more stored entry, appended after the others (a name may repeat)."""
    out = io.BytesIO(data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a repeated name is the point
        with zipfile.ZipFile(out, "a", zipfile.ZIP_STORED) as z:
            z.writestr(zipfile.ZipInfo(name), payload)
    return out.getvalue()


def head_variants():
    full = tm.head_tensors(11)
    names = [n for n, _ in full]
    by_name = dict(full)
    biases = [n for n in names if n.endswith("bias")]
    # The biases share one storage at consecutive offsets, as a saved module's parameters may.
    shared, at = {}, 0
    for n in biases:
        shared[n] = ("b", at)
        at += by_name[n].size
    v = {
        "valid": dict(tensors=full, offsets=shared),
        "cand_only": dict(tensors=tm.head_tensors(12, syn=False)),
        "protocol4": dict(tensors=full, protocol=4),
        "deflated": dict(tensors=full, compression=zipfile.ZIP_DEFLATED),
        "wrong_shape": dict(tensors=[(n, a.reshape(16, 7, 9)[..., :3] if n == "cand.0.weight" else a)
                                     for n, a in full]),
        "truncated": dict(tensors=full, pickle_edit=cut_inside_first_string),
        "storage_short": dict(tensors=full, storage_edit=lambda key, raw: raw[:-4] if key == "2" else raw),
        "negative_offset": dict(tensors=full, offsets={"cand.0.bias": ("1", -1)}),
        "double_storage": dict(tensors=full, storage_class=tm.DoubleStorage),
        "channels_last": dict(tensors=full, strides={"cand.0.weight": (63, 1, 21, 7)}),
        "syn_partial": dict(tensors=full[:7]),
        "repeated_name": dict(tensors=full[:2] + full[1:]),
        "non_finite": dict(tensors=[(n, np.full_like(a, np.nan) if n == "cand.2.bias" else a) for n, a in full]),
        "memo_bomb": dict(tensors=full, offsets=shared, pickle_edit=after_protocol(memo_bomb())),
        "memo_reuse": dict(tensors=full, offsets=shared, pickle_edit=after_protocol(memo_reuse(44 << 10))),
        "value_flood": dict(tensors=full, pickle_edit=after_protocol(b"N" * 200000)),
        "shared_short": dict(tensors=full, offsets=shared, storage_edit=lambda key, raw: raw[:-4] if key == "b" else raw),
        "encrypted": dict(tensors=full, archive_edit=lambda z: flag_entry(z, "archive/data/2", 1)),
        "storage_twice": dict(tensors=full, archive_edit=lambda z: with_entry(z, "archive/data/2", bytes(9216))),
        "memo_far": dict(tensors=full, pickle_edit=zip_of_pickle(b"\x80\x02)r\xf0\xff\xff\xff.")),
        "calls_code": dict(tensors=full, pickle_edit=zip_of_pickle(b"\x80\x02cos\nsystem\nX\x04\x00\x00\x00echo\x85R.")),
    }
    return v, full


def patches(n, h, w, seed):
    """n patches of h x w RGB: a dark mouth with a row of light teeth whose height grows with the donor."""
    rng = np.random.default_rng(seed)
    out = np.zeros((n, h, w, 3), np.uint8)
    yy, xx = np.mgrid[0:h, 0:w]
    for d in range(n):
        img = np.stack([60 + 40 * yy / h, 20 + 10 * xx / w, 30 + 0 * xx], -1)
        teeth = (yy >= h // 4) & (yy < h // 4 + 2 + (d * (h // 2)) // max(n, 1)) & (xx % 6 != 0)
        img[teeth] = (235, 230, 215)
        out[d] = np.clip(img + rng.integers(-3, 4, img.shape), 0, 255).astype(np.uint8)
    return out


def raw_h264(frames, w, h, codec):
    raw = b"".join(f.tobytes() for f in frames)
    return subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-i", "-",
                           *codec, "-threads", "1", "-bitexact", "-f", "h264", "-"],
                          input=raw, check=True, capture_output=True).stdout


def with_audio_first(video):
    with tempfile.TemporaryDirectory() as tmp:
        src, out = os.path.join(tmp, "v.mp4"), os.path.join(tmp, "av.mp4")
        write(src, video)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-i", src,
                        "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-c:a", "aac", "-shortest", "-bitexact", out],
                       check=True)
        with open(out, "rb") as f:
            return f.read()


def bank_variants(out_dir):
    n, h, w, order = 5, 16, 24, [2, 0, 4, 1, 3]
    donors = patches(n, h, w, 5)
    track = [donors[t] for t in order]  # frame k holds donor order[k]
    write(os.path.join(out_dir, "valid.rgb"), donors.tobytes())
    valid = tm.encode_bank(track, w, h)
    files = {
        "valid.mp4": valid,
        "more.mp4": tm.encode_bank(track + [donors[0]], w, h),
        "fewer.mp4": tm.encode_bank(track[:-1], w, h),
        "size.mp4": tm.encode_bank([f.reshape(w, h, 3) for f in track], h, w),
        "yuv420p.mp4": tm.encode_bank(track, w, h, pix_fmt="yuv420p"),
        "half.mp4": valid[:len(valid) // 2],
        "format_change.h264": raw_h264(track[:3], w, h, ["-c:v", "libx264rgb", "-qp", "0"]) +
                              raw_h264(track[3:], w, h, ["-c:v", "libx264", "-pix_fmt", "yuv420p"]),
        "audio_first.mp4": with_audio_first(valid),
    }
    for name, data in files.items():
        write(os.path.join(out_dir, name), data)


def bench_files(out):
    n, h, w = 256, 64, 96
    order = np.random.default_rng(9).permutation(n).astype(np.int32)
    donors = patches(n, h, w, 8)
    write(os.path.join(out, "bank256.mp4"), tm.encode_bank([donors[t] for t in order], w, h))
    write(os.path.join(out, "bank256.order"), order.tobytes())
    write(os.path.join(out, "head.pt"), tm.head_pt(tm.head_tensors(4)))


def main():
    out = sys.argv[1]
    if sys.argv[2:] == ["--bench"]:
        bench_files(out)
        return
    variants, full = head_variants()
    for name, args in variants.items():
        edit = args.pop("archive_edit", lambda z: z)
        write(os.path.join(out, "head", name + ".pt"), edit(tm.head_pt(**args)))
    write(os.path.join(out, "head", "valid.f32"), b"".join(a.astype(np.float32).tobytes() for _, a in full))
    bank_variants(os.path.join(out, "bank"))


if __name__ == "__main__":
    main()
