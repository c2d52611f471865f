"""Writers of the four tessera members: the donor bank video, its sidecar, the head configuration and
the head weights. The head weights file is the zip-of-pickle archive a saved state dictionary makes,
written here without the tensor library: two stub modules stand in for the storage class and the
tensor-rebuild function the pickle names.
"""
import collections
import io
import os
import pickle
import subprocess
import sys
import tempfile
import types
import zipfile

import numpy as np

STAMP_KEYS = ["canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h", "pad",
              "band_r0", "band_r1", "band_c0", "band_c1", "shift_margin"]

# Tensor names and shapes of the blend head: the candidate branch, then the optional syn branch.
CAND_SHAPES = [("cand.0.weight", (16, 7, 3, 3)), ("cand.0.bias", (16,)),
               ("cand.2.weight", (16, 16, 3, 3)), ("cand.2.bias", (16,)),
               ("cand.4.weight", (1, 16, 3, 3)), ("cand.4.bias", (1,))]
SYN_SHAPES = [("syn.0.weight", (16, 3, 3, 3)), ("syn.0.bias", (16,)),
              ("syn.2.weight", (1, 16, 3, 3)), ("syn.2.bias", (1,))]


def _stub_module(name, **attrs):
    mod = sys.modules.get(name) or types.ModuleType(name)
    for k, v in attrs.items():
        setattr(mod, k, v)
    sys.modules[name] = mod
    return mod


def _rebuild_tensor_v2(*args):
    raise RuntimeError("stub: never called while writing")


class FloatStorage:
    pass


class DoubleStorage:
    pass


_rebuild_tensor_v2.__module__ = "torch._utils"
FloatStorage.__module__ = DoubleStorage.__module__ = "torch"
_torch = _stub_module("torch", FloatStorage=FloatStorage, DoubleStorage=DoubleStorage)
_torch._utils = _stub_module("torch._utils", _rebuild_tensor_v2=_rebuild_tensor_v2)


class _StorageRef:
    def __init__(self, key, storage_class, count):
        self.key, self.storage_class, self.count = key, storage_class, count


class _Tensor:
    def __init__(self, storage, offset, shape, strides):
        self.args = (storage, offset, tuple(shape), tuple(strides), False, collections.OrderedDict())

    def __reduce_ex__(self, protocol):
        return _rebuild_tensor_v2, self.args


def contiguous_strides(shape):
    strides, step = [], 1
    for n in reversed(shape):
        strides.insert(0, step)
        step *= n
    return strides


def head_pt(tensors, protocol=2, compression=zipfile.ZIP_STORED, archive="archive", storage_class=FloatStorage,
            strides=None, offsets=None, pickle_edit=None, storage_edit=None):
    """The archive bytes of a state dictionary: tensors is a list of (name, float32 array) in dictionary
    order (a name may repeat); each tensor gets a storage of its own unless offsets maps names to
    (shared storage key, element offset). strides maps names to stored strides; pickle_edit and
    storage_edit rewrite the pickle bytes and each (key, bytes) storage before they are zipped."""
    strides, offsets = strides or {}, offsets or {}
    storages = collections.OrderedDict()
    entries = []
    # A name may repeat, as in a hand-edited file.
    for i, (name, value) in enumerate(tensors):
        value = np.ascontiguousarray(value, np.float32)
        key, offset = offsets.get(name, (str(i), 0))
        flat = value.reshape(-1)
        held = storages.setdefault(key, np.zeros(0, np.float32))
        need = max(offset, 0) + flat.size
        if held.size < need:
            held = np.concatenate([held, np.zeros(need - held.size, np.float32)])
        held[max(offset, 0):need] = flat
        storages[key] = held
        entries.append((name, key, offset, value.shape, strides.get(name, contiguous_strides(value.shape))))
    refs = {key: _StorageRef(key, storage_class, data.size) for key, data in storages.items()}
    state = [(name, _Tensor(refs[key], offset, shape, st)) for name, key, offset, shape, st in entries]

    class Writer(pickle.Pickler):
        def persistent_id(self, obj):
            if isinstance(obj, _StorageRef):
                return ("storage", obj.storage_class, obj.key, "cpu", obj.count)
            return None

    buf = io.BytesIO()
    writer = Writer(buf, protocol=protocol)
    writer.dump(_StateDict(state))
    data = buf.getvalue()
    if pickle_edit:
        data = pickle_edit(data)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        z.writestr(zipfile.ZipInfo(f"{archive}/data.pkl"), data, compress_type=compression)
        for key, values in storages.items():
            raw = values.astype(np.float64 if storage_class is DoubleStorage else np.float32).tobytes()
            if storage_edit:
                raw = storage_edit(key, raw)
            z.writestr(zipfile.ZipInfo(f"{archive}/data/{key}"), raw, compress_type=compression)
    return out.getvalue()


class _StateDict:
    """Pickles as an ordered dictionary set item by item, so that a name may also repeat."""

    def __init__(self, items):
        self.items = items

    def __reduce_ex__(self, protocol):
        return collections.OrderedDict, (), None, None, iter(self.items)


def head_tensors(seed, syn=True):
    """Deterministic head weights: a list of (name, float32 array)."""
    rng = np.random.default_rng(seed)
    shapes = CAND_SHAPES + (SYN_SHAPES if syn else [])
    return [(name, (rng.standard_normal(shape) * 0.1).astype(np.float32)) for name, shape in shapes]


def head_config(kshort=64, aperture_tol=0.3, cut=32, K=8, hysteresis=4, lookahead=4):
    return {"format": "tessera_head.v1",
            "retrieval": {"kshort": kshort, "aperture_tol": aperture_tol, "cut": cut, "K": K},
            "temporal": {"hysteresis": hysteresis, "lookahead": lookahead},
            "decode": {"envelope_clamp_255": 12}}


def stored_size(stamp):
    """(rows, cols) of one stored donor patch."""
    return (stamp["band_r1"] - stamp["band_r0"] + 2 * stamp["shift_margin"],
            stamp["band_c1"] - stamp["band_c0"] + 2 * stamp["shift_margin"])


def sidecar(stamp, track_order, cent, aperture, c_canon, pix_fmt="gbrp"):
    return {"format": "tessera_bank.v1", "geometry": {k: stamp[k] for k in STAMP_KEYS},
            "n_donors": len(track_order), "track_order": [int(t) for t in track_order],
            "cent": [[float(x), float(y)] for x, y in cent], "aperture": [float(a) for a in aperture],
            "c_canon": [float(c) for c in c_canon], "codec": {"codec": "h264", "pix_fmt": pix_fmt}}


def encode_bank(frames, w, h, pix_fmt="gbrp"):
    """The MP4 bytes of rgb24 frames (h x w x 3 each): lossless libx264rgb for gbrp (decodes byte exact),
    libx264 for a chroma-subsampled format."""
    codec = ["-c:v", "libx264rgb", "-qp", "0"] if pix_fmt == "gbrp" else ["-c:v", "libx264", "-pix_fmt", pix_fmt]
    raw = b"".join(np.ascontiguousarray(f, np.uint8).tobytes() for f in frames)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "bank.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}",
                        "-r", "25", "-i", "-", *codec, "-preset", "veryfast", "-threads", "1", "-bitexact", out],
                       input=raw, check=True)
        with open(out, "rb") as f:
            return f.read()
