#!/usr/bin/python3
"""Writes the head weights and bank track fixtures of the tessera tests: one valid file of each and a
table of variants, each breaking one thing.

    make_tessera_fixtures.py OUT_DIR [--bench]

OUT_DIR/head/*.pt with valid.f32 (the valid head's values, field after field), OUT_DIR/bank/*
with valid.rgb (the valid track's patches in donor order), and OUT_DIR/bank_members/*.seed, each
track with a sidecar and manifest that describe it (the seeds of the members-and-decoder fuzzer). --bench writes instead a realistic bank
of 256 donors of 96 x 64 (OUT_DIR/bank256.mp4, its order in bank256.order as int32) and one head
(OUT_DIR/head.pt). Deterministic.
"""
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile
import zlib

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


def elementary(frames, w, h, codec, fmt="h264"):
    """The bare video stream (no container) of rgb24 frames."""
    raw = b"".join(f.tobytes() for f in frames)
    return subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-i", "-",
                           *codec, "-threads", "1", "-bitexact", "-f", fmt, "-"],
                          input=raw, check=True, capture_output=True).stdout


def ffmpeg_remux(data, suffix, *args):
    """The MP4 ffmpeg writes from data saved to a file (SRC in args stands for its path)."""
    with tempfile.TemporaryDirectory() as tmp:
        src, out = os.path.join(tmp, "in." + suffix), os.path.join(tmp, "out.mp4")
        write(src, data)
        subprocess.run(["ffmpeg", "-v", "error", *(src if a == "SRC" else a for a in args), "-bitexact", out],
                       check=True)
        with open(out, "rb") as f:
            return f.read()


def mp4_of(stream, fmt="h264"):
    """A bare video stream muxed into MP4 as it stands (parameter sets changing mid-stream stay in band)."""
    return ffmpeg_remux(stream, fmt, "-f", fmt, "-r", "25", "-i", "SRC", "-c:v", "copy")


def with_audio_first(video):
    return ffmpeg_remux(video, "mp4", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-i", "SRC", "-map", "0:a",
                        "-map", "1:v", "-c:v", "copy", "-c:a", "aac", "-shortest")


class Bits:
    """An H.264 RBSP writer: fixed-width fields and unsigned Exp-Golomb codes."""

    def __init__(self):
        self.bits = []

    def u(self, width, value):
        self.bits += [(value >> (width - 1 - i)) & 1 for i in range(width)]

    def ue(self, value):
        code = value + 1
        self.u(2 * code.bit_length() - 1, code)

    def nal(self, header):
        self.bits.append(1)  # the stop bit, then zeros to the byte
        self.bits += [0] * (-len(self.bits) % 8)
        raw = bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))
        out = bytearray([header])
        for b in raw:  # emulation prevention
            if len(out) >= 3 and out[-2:] == b"\0\0" and b <= 3:
                out.append(3)
            out.append(b)
        return bytes(out)


def box(kind, *payload):
    body = b"".join(payload)
    return struct.pack(">I", 8 + len(body)) + kind + body


def full_box(kind, flags, *payload):
    return box(kind, struct.pack(">I", flags), *payload)


def declared_only_mp4(w, h):
    """A few hundred bytes of MP4 whose H.264 track declares a w x h picture (in its sample entry and its
    parameter sets) and carries one sample with no picture in it: an access unit delimiter."""
    sps = Bits()
    sps.u(8, 66), sps.u(8, 0), sps.u(8, 52)  # baseline profile, level 5.2
    for v in (0, 0, 2, 1):  # parameter set id, log2 max frame num - 4, poc type 2, one reference
        sps.ue(v)
    sps.u(1, 0)
    sps.ue(w // 16 - 1), sps.ue(h // 16 - 1)
    sps.u(1, 1), sps.u(1, 1), sps.u(1, 0), sps.u(1, 0)  # frames only, direct 8x8, no cropping, no VUI
    pps = Bits()
    pps.ue(0), pps.ue(0), pps.u(1, 0), pps.u(1, 0), pps.ue(0), pps.ue(0), pps.ue(0), pps.u(1, 0), pps.u(2, 0)
    pps.ue(0), pps.ue(0), pps.ue(0)  # qp, qs and chroma offsets of 0 (signed codes of 0)
    pps.u(1, 1), pps.u(1, 0), pps.u(1, 0)
    sps_nal, pps_nal = sps.nal(0x67), pps.nal(0x68)
    sample = struct.pack(">I", 2) + b"\x09\xf0"
    avcc = box(b"avcC", bytes([1, 66, 0, 52, 0xFF, 0xE1]), struct.pack(">H", len(sps_nal)), sps_nal,
               bytes([1]), struct.pack(">H", len(pps_nal)), pps_nal)
    avc1 = box(b"avc1", bytes(6), struct.pack(">H", 1), bytes(16), struct.pack(">HHIIIH", w, h, 0x480000, 0x480000, 0, 1),
               bytes(32), struct.pack(">Hh", 24, -1), avcc)
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    ftyp = box(b"ftyp", b"isom", struct.pack(">I", 512), b"isomiso2avc1mp41")
    mdat = box(b"mdat", sample)
    stbl = box(b"stbl", full_box(b"stsd", 0, struct.pack(">I", 1), avc1),
               full_box(b"stts", 0, struct.pack(">III", 1, 1, 1)),
               full_box(b"stsc", 0, struct.pack(">IIII", 1, 1, 1, 1)),
               full_box(b"stsz", 0, struct.pack(">III", 0, 1, len(sample))),
               full_box(b"stco", 0, struct.pack(">II", 1, len(ftyp) + 8)))
    minf = box(b"minf", full_box(b"vmhd", 1, bytes(8)),
               box(b"dinf", full_box(b"dref", 0, struct.pack(">I", 1), full_box(b"url ", 1))), stbl)
    mdia = box(b"mdia", full_box(b"mdhd", 0, struct.pack(">IIIIHH", 0, 0, 25, 1, 0x55C4, 0)),
               full_box(b"hdlr", 0, struct.pack(">I", 0), b"vide", bytes(12), b"bank\0"), minf)
    tkhd = full_box(b"tkhd", 3, struct.pack(">IIIIIQHHHH", 0, 0, 1, 0, 40, 0, 0, 0, 0, 0), matrix,
                    struct.pack(">II", w << 16, h << 16))
    mvhd = full_box(b"mvhd", 0, struct.pack(">IIIIIH", 0, 0, 1000, 40, 0x10000, 0x100), bytes(10), matrix, bytes(24),
                    struct.pack(">I", 2))
    return ftyp + mdat + box(b"moov", mvhd, box(b"trak", tkhd, mdia))


def boxes(data, start, end):
    """(type, start, end) of each box in data[start:end] (32-bit sizes only, as ffmpeg writes small files)."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, at)
        yield kind, at, at + size
        at += size


def find_box(data, path, start=0, end=None):
    """Start and end of the first box along path (a list of types), or None."""
    for kind, at, stop in boxes(data, start, len(data) if end is None else end):
        if kind == path[0]:
            return (at, stop) if len(path) == 1 else find_box(data, path[1:], at + 8, stop)
    return None


def declaring_samples(mp4, count):
    """The MP4 with its first track's tables claiming count samples of one byte each, all in the first
    chunk, of one duration: a few bytes that would have the demuxer index count samples."""
    data = bytearray(mp4)
    stbl = [b"moov", b"trak", b"mdia", b"minf", b"stbl"]
    at, _ = find_box(data, stbl + [b"stsz"])
    struct.pack_into(">II", data, at + 12, 1, count)  # sample size, sample count
    at, _ = find_box(data, stbl + [b"stsc"])
    struct.pack_into(">I", data, at + 20, count)  # the first entry's samples per chunk
    at, _ = find_box(data, stbl + [b"stts"])
    struct.pack_into(">I", data, at + 16, count)  # the first entry's sample count
    return bytes(data)


def each_track_declaring(mp4):
    """The MP4 with every track's stsz claiming three fifths of the file's size in one-byte samples."""
    data = bytearray(mp4)
    moov = find_box(data, [b"moov"])
    for kind, at, stop in boxes(data, moov[0] + 8, moov[1]):
        if kind == b"trak":
            stsz, _ = find_box(data, [b"mdia", b"minf", b"stbl", b"stsz"], at + 8, stop)
            struct.pack_into(">II", data, stsz + 12, 1, len(data) * 3 // 5)
    return bytes(data)


def compressed_header(mp4):
    """The MP4 with its movie header deflated into a cmov, as old QuickTime files carry it (the media data
    comes first, so no offset moves)."""
    at, stop = find_box(mp4, [b"moov"])
    assert mp4.index(b"mdat") < at
    moov = mp4[at:stop]
    cmov = box(b"cmov", box(b"dcom", b"zlib"), box(b"cmvd", struct.pack(">I", len(moov)), zlib.compress(moov)))
    return mp4[:at] + box(b"moov", cmov) + mp4[stop:]


def sizes_in_edit_box(mp4):
    """The MP4 with its stsz moved into an edts before the media box: the demuxer takes a table by its
    type wherever it sits in the track."""
    data = bytearray(mp4)
    stsz, stsz_end = find_box(data, [b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stsz"])
    table = bytes(data[stsz:stsz_end])
    data[stsz + 4:stsz + 8] = b"free"
    moov, _ = find_box(data, [b"moov"])
    trak, trak_end = find_box(data, [b"moov", b"trak"])
    mdia, _ = find_box(data, [b"mdia"], trak + 8, trak_end)
    edts = box(b"edts", table)
    for at in (moov, trak):  # the boxes around the insertion grow by it
        struct.pack_into(">I", data, at, struct.unpack_from(">I", data, at)[0] + len(edts))
    assert data.index(b"mdat") < moov  # the media data comes first, so no chunk offset moves
    return bytes(data[:mdia] + edts + data[mdia:])


def fragmented(mp4):
    return ffmpeg_remux(mp4, "mp4", "-i", "SRC", "-c", "copy", "-movflags", "frag_keyframe+empty_moov")


def trun_declaring(mp4, count):
    """The fragmented MP4 with its first run claiming count samples that take every value from the
    defaults (flags: a data offset only)."""
    data = bytearray(mp4)
    at, _ = find_box(data, [b"moof", b"traf", b"trun"])
    struct.pack_into(">II", data, at + 8, 0x000001, count)
    return bytes(data)


def bank_variants(out_dir):
    n, h, w, order = 5, 16, 24, [2, 0, 4, 1, 3]
    donors = patches(n, h, w, 5)
    track = [donors[t] for t in order]  # frame k holds donor order[k]
    write(os.path.join(out_dir, "valid.rgb"), donors.tobytes())
    valid = tm.encode_bank(track, w, h)
    lossless = ["-c:v", "libx264rgb", "-qp", "0"]
    files = {
        "valid.mp4": valid,
        "more.mp4": tm.encode_bank(track + [donors[0]], w, h),
        "fewer.mp4": tm.encode_bank(track[:-1], w, h),
        "size.mp4": tm.encode_bank([f.reshape(w, h, 3) for f in track], h, w),
        "yuv420p.mp4": tm.encode_bank(track, w, h, pix_fmt="yuv420p"),
        "half.mp4": valid[:len(valid) // 2],
        "format_change.mp4": mp4_of(elementary(track[:3], w, h, lossless) +
                                    elementary(track[3:], w, h, ["-c:v", "libx264", "-pix_fmt", "yuv420p"])),
        "audio_first.mp4": with_audio_first(valid),
        "hevc.mp4": mp4_of(elementary(track, w, h, ["-c:v", "libx265", "-x265-params", "log-level=error"], "hevc"),
                           "hevc"),
        "declared_16000.mp4": declared_only_mp4(16000, 16000),
        # Mid-track parameter sets: a transposed picture of the same area, and a picture 400 times larger.
        "size_change.mp4": mp4_of(elementary(track[:3], w, h, lossless) +
                                  elementary([f.reshape(w, h, 3) for f in track[3:]], h, w, lossless)),
        "grows.mp4": mp4_of(elementary(track[:3], w, h, lossless) +
                            elementary([np.full((20 * h, 20 * w, 3), 128, np.uint8)] * 2, 20 * w, 20 * h, lossless)),
    }
    # Index bombs: a few KB whose sample tables claim 80 million samples.
    files["declares_80m.mp4"] = declaring_samples(valid, 80_000_000)
    files["edts_declares_80m.mp4"] = sizes_in_edit_box(files["declares_80m.mp4"])
    files["fragment_declares_80m.mp4"] = trun_declaring(fragmented(valid), 80_000_000)
    files["compressed_header.mp4"] = compressed_header(valid)
    files["tracks_declare_120pc.mp4"] = each_track_declaring(files["audio_first.mp4"])
    for name, data in files.items():
        write(os.path.join(out_dir, name), data)
    return files, order


def bank_member_seeds(out_dir, tracks, order):
    """Seeds of the members-and-decoder fuzzer: a sidecar and manifest for the tracks' 16 x 24 patches,
    then each track, joined by 0x01 bytes."""
    stamp = dict(zip(tm.STAMP_KEYS, [64, 64, 20, 30, 24, 16, 4, 2, 14, 2, 22, 2]))
    assert tm.stored_size(stamp) == (16, 24)
    cent = [(32.0 + d, 38.0) for d in range(len(order))]
    sidecar = json.dumps(tm.sidecar(stamp, order, cent, [1.0 + d for d in range(len(order))], (32.0, 38.0)))
    manifest = json.dumps({"format": "qv-bundle-v0", "crop": 64, "tessera": {"geometry": stamp}})
    for name, data in tracks.items():
        if name.endswith(".mp4"):
            write(os.path.join(out_dir, name[:-4] + ".seed"), sidecar.encode() + b"\1" + manifest.encode() + b"\1" + data)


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
    tracks, order = bank_variants(os.path.join(out, "bank"))
    bank_member_seeds(os.path.join(out, "bank_members"), tracks, order)


if __name__ == "__main__":
    main()
