#!/usr/bin/python3
"""Writes the fca decoder's test models, two clips and, for each clip, the deltas that the decoder's
arithmetic gives, computed here step by step in numpy with the engine's float order.

    make_fca_fixtures.py OUT_DIR

  fca_enc.onnx   input_values [1,128000] -> audio_emb [10,200,768]: (l, j, c) = x[640 j + c mod 640] x s_l
  fca_enc9.onnx  the same with 9 layers only, one too few
  fca_dec.onnx   cond [1,5376], prev [1,63], h [1,1,384] -> m = (cond[IDX_M] + 0.5 prev) + h[:63],
                 hn = cond[IDX_H] + 0.9 h: only exact element-wise operations
  fca_ramp.onnx  the same inputs -> m = prev + 1 (frame t's delta is t + 1 everywhere), hn = h
  fca_nan.onnx   m = sqrt(2.5 - t), t counted in h: finite for frames 0 to 2, NaN from frame 3 on
  fca_inf.onnx   m = 1e10 prev + 1: 1e30 at frame 3, overflowing to infinity at frame 4
  long.f32       250 frames (the last one short) of tone bursts of varying loudness and silence
  short.f32      5 frames of +a, -a pairs (zero mean, so frame 1's silence stays zero), 0 < a
  NAME.expected.f32  the deltas of NAME.f32
Deterministic.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model

F32 = np.float32
LAYERS = 10
SCALES = (0.3 + 0.11 * np.arange(LAYERS)).astype(F32)
# m reads 9 channels of each of the 7 window frames; hn reads every 14th value of the row.
IDX_M = np.array([o * 768 + c for o in range(7) for c in (0, 1, 5, 100, 255, 400, 639, 640, 767)], np.int64)
IDX_H = (np.arange(384, dtype=np.int64) * 14) % 5376


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_v"))


def save(path, nodes, inputs, outputs):
    onnx.save(checked_model(helper.make_graph(nodes, os.path.basename(path), inputs, outputs)), path)


def encoder(path, layers=LAYERS):
    nodes = [
        const("shape", np.array([200, 640], np.int64)), const("s0", np.array([0], np.int64)),
        const("s1", np.array([128], np.int64)), const("ax1", np.array([1], np.int64)),
        const("ax0", np.array([0], np.int64)), const("scale", SCALES[:layers].reshape(layers, 1, 1)),
        helper.make_node("Reshape", ["input_values", "shape"], ["x"]),
        helper.make_node("Slice", ["x", "s0", "s1", "ax1"], ["xs"]),
        helper.make_node("Concat", ["x", "xs"], ["x768"], axis=1),
        helper.make_node("Unsqueeze", ["x768", "ax0"], ["x3"]),
        helper.make_node("Mul", ["x3", "scale"], ["audio_emb"]),
    ]
    save(path, nodes, [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, 128000])],
         [helper.make_tensor_value_info("audio_emb", TensorProto.FLOAT, [layers, 200, 768])])


def save_decoder(path, nodes):
    """The fca decoder's contract: cond [1,5376], prev [1,63], h [1,1,384] -> m [1,63], hn [1,1,384]."""
    f = TensorProto.FLOAT
    save(path, nodes, [helper.make_tensor_value_info("cond", f, [1, 5376]),
                       helper.make_tensor_value_info("prev", f, [1, 63]),
                       helper.make_tensor_value_info("h", f, [1, 1, 384])],
         [helper.make_tensor_value_info("m", f, [1, 63]), helper.make_tensor_value_info("hn", f, [1, 1, 384])])


def decoder(path):
    nodes = [
        const("idx_m", IDX_M), const("idx_h", IDX_H), const("half", np.array(0.5, F32)),
        const("keep", np.array(0.9, F32)), const("flat", np.array([1, 384], np.int64)),
        const("h3", np.array([1, 1, 384], np.int64)), const("s0", np.array([0], np.int64)),
        const("s63", np.array([63], np.int64)), const("ax1", np.array([1], np.int64)),
        helper.make_node("Gather", ["cond", "idx_m"], ["gm"], axis=1),
        helper.make_node("Mul", ["prev", "half"], ["p"]),
        helper.make_node("Add", ["gm", "p"], ["gp"]),
        helper.make_node("Reshape", ["h", "flat"], ["h2"]),
        helper.make_node("Slice", ["h2", "s0", "s63", "ax1"], ["hs"]),
        helper.make_node("Add", ["gp", "hs"], ["m"]),
        helper.make_node("Gather", ["cond", "idx_h"], ["gh"], axis=1),
        helper.make_node("Mul", ["h2", "keep"], ["hk"]),
        helper.make_node("Add", ["gh", "hk"], ["hn2"]),
        helper.make_node("Reshape", ["hn2", "h3"], ["hn"]),
    ]
    save_decoder(path, nodes)


def ramp_decoder(path):
    nodes = [const("one", np.array(1.0, F32)),
             helper.make_node("Add", ["prev", "one"], ["m"]),
             helper.make_node("Identity", ["h"], ["hn"])]
    save_decoder(path, nodes)


def nan_decoder(path):
    # h counts the frames (hn = h + 1); m = sqrt(2.5 - t) in every value.
    nodes = [const("one", np.array(1.0, F32)), const("top", np.array(2.5, F32)), const("zero", np.array(0.0, F32)),
             helper.make_node("ReduceMax", ["h"], ["t"], keepdims=0),
             helper.make_node("Sub", ["top", "t"], ["room"]),
             helper.make_node("Sqrt", ["room"], ["root"]),
             helper.make_node("Mul", ["prev", "zero"], ["zeros"]),
             helper.make_node("Add", ["zeros", "root"], ["m"]),
             helper.make_node("Add", ["h", "one"], ["hn"])]
    save_decoder(path, nodes)


def overflow_decoder(path):
    nodes = [const("one", np.array(1.0, F32)), const("big", np.array(1e10, F32)),
             helper.make_node("Mul", ["prev", "big"], ["grown"]),
             helper.make_node("Add", ["grown", "one"], ["m"]),
             helper.make_node("Identity", ["h"], ["hn"])]
    save_decoder(path, nodes)


def seq_sum(v):
    """Left-to-right double sum, as the engine adds."""
    return np.cumsum(v, dtype=np.float64)[-1]


def normalise(w):
    mean = seq_sum(w.astype(np.float64)) / w.size
    d = w.astype(np.float64) - mean
    var = seq_sum(d * d) / w.size
    inv = F32(1) / np.sqrt(F32(var) + F32(1e-7))
    return ((w.astype(np.float64) - mean) * np.float64(inv)).astype(F32)


def emb_of(window):
    x = window.reshape(200, 640)
    x768 = np.concatenate([x, x[:, :128]], axis=1)
    return x768[None] * SCALES.reshape(LAYERS, 1, 1)


def reference(x):
    n = x.size
    N = (n + 639) // 640
    feat = np.zeros((N, 768), F32)
    filled = np.zeros(N, bool)
    for w0 in range(0, N, 100):
        win = np.zeros(128000, F32)
        have = n - 640 * w0
        if have > 0:
            k = min(have, 128000)
            win[:k] = x[640 * w0:640 * w0 + k]
        emb = emb_of(normalise(win))
        for j in range(0 if w0 == 0 else 50, 200):
            t = w0 + j
            if t >= N:
                break
            if not filled[t]:
                s = np.zeros(768, F32)
                for layer in (4, 5, 6, 7, 8, 9):
                    s = s + emb[layer, j]
                feat[t] = s / F32(6)
                filled[t] = True
    e = np.array([F32(np.sqrt(seq_sum(feat[t].astype(np.float64) ** 2))) for t in range(N)], F32)
    total = np.zeros(768, F32)
    count = 0
    centred = np.zeros_like(feat)
    for t in range(N):
        if t <= 6:
            loud = e[t] > 0
        else:
            s = np.sort(e[:t + 1])
            pos = 0.2 * t
            lo, hi = int(np.floor(pos)), int(np.ceil(pos))
            thr = s[lo] + (s[hi] - s[lo]) * F32(pos - lo)
            loud = e[t] > thr
        if loud:
            total = total + feat[t]
            count += 1
        centred[t] = feat[t] - total * (F32(1) / F32(max(count, 1)))
    out = np.zeros((N, 63), F32)
    prev = np.zeros(63, F32)
    h = np.zeros(384, F32)
    for t in range(N):
        cond = np.concatenate([centred[min(max(t + o, 0), N - 1)] for o in (-1, 0, 1, 2, 3, 4, 5)])
        m = (cond[IDX_M] + prev * F32(0.5)) + h[:63]
        h = cond[IDX_H] + h * F32(0.9)
        out[t] = m
        prev = m
    return out


def long_clip():
    rng = np.random.default_rng(16)
    n = 250 * 640 - 123
    i = np.arange(n)
    amp = rng.uniform(0.0, 0.8, 250).astype(F32)
    amp[rng.choice(250, 40, replace=False)] = 0
    tone = np.sin(2 * np.pi * 180 * i / 16000) + 0.3 * rng.standard_normal(n)
    return (amp[i // 640] * tone).astype(F32)


def short_clip():
    pattern = np.tile(np.array([1, -1], F32), 320)
    return np.concatenate([a * pattern for a in (F32(0.3), F32(0), F32(0.1), F32(0.5), F32(0.2))]).astype(F32)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    encoder(os.path.join(out, "fca_enc.onnx"))
    encoder(os.path.join(out, "fca_enc9.onnx"), 9)
    decoder(os.path.join(out, "fca_dec.onnx"))
    ramp_decoder(os.path.join(out, "fca_ramp.onnx"))
    nan_decoder(os.path.join(out, "fca_nan.onnx"))
    overflow_decoder(os.path.join(out, "fca_inf.onnx"))
    for name, clip in (("long", long_clip()), ("short", short_clip())):
        clip.tofile(os.path.join(out, name + ".f32"))
        reference(clip).tofile(os.path.join(out, name + ".expected.f32"))


if __name__ == "__main__":
    main()
