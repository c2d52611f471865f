#!/usr/bin/python3
"""Writes mid-size random-weight a2x models at the engine's tensor contracts, for benchmarks only
(fixed seed): an 8 s encoder, a short-window trunk and head, and a motion directory (hidden 256).

  w2v8.onnx    [1,128000] -> [12,200,768]: a frame projection, then 12 dense layers over 200 frames
  trunk.onnx   [1,32000] -> float16 [1,640,400]: a step projection and two dense layers over 400 steps
  head.onnx    [8,640] -> [8,9216]: 12 dense layers over the block's 8 frames
  motion/      a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin, a2x_enc_stream.onnx (one
               attention layer with the additive mask) and a2x_dec.onnx (a tanh recurrence)
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model

RNG = np.random.default_rng(11)
H = 256


def weight(name, rows, cols):
    w = (RNG.standard_normal((rows, cols)) / np.sqrt(rows)).astype(np.float32)
    return numpy_helper.from_array(w, name)


def ints(name, *v):
    return numpy_helper.from_array(np.array(v, np.int64), name)


def save(path, nodes, inits, inputs, outputs):
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, initializer=inits)
    onnx.save(checked_model(graph), path)


def dense_stack(src, width, layers, prefix, nodes, inits):
    """Relu layers over src; returns the names of every layer's output."""
    outs, cur = [], src
    for i in range(layers):
        inits.append(weight(f"{prefix}w{i}", width, width))
        nodes += [helper.make_node("MatMul", [cur, f"{prefix}w{i}"], [f"{prefix}m{i}"]),
                  helper.make_node("Relu", [f"{prefix}m{i}"], [f"{prefix}y{i}"])]
        cur = f"{prefix}y{i}"
        outs.append(cur)
    return outs


def w2v8(path):
    nodes, inits = [], [ints("shape", 200, 640), weight("proj", 640, 768), ints("ax0", 0)]
    nodes += [helper.make_node("Reshape", ["input_values", "shape"], ["x"]),
              helper.make_node("MatMul", ["x", "proj"], ["p"])]
    outs = dense_stack("p", 768, 12, "l", nodes, inits)
    for i, o in enumerate(outs):
        nodes.append(helper.make_node("Unsqueeze", [o, "ax0"], [f"u{i}"]))
    nodes.append(helper.make_node("Concat", [f"u{i}" for i in range(12)], ["audio_emb"], axis=0))
    save(path, nodes, inits, [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, 128000])],
         [helper.make_tensor_value_info("audio_emb", TensorProto.FLOAT, [12, 200, 768])])


def trunk(path):
    nodes, inits = [], [ints("shape", 400, 80), weight("proj", 80, 640), ints("ax0", 0)]
    nodes += [helper.make_node("Reshape", ["input_values", "shape"], ["x"]),
              helper.make_node("MatMul", ["x", "proj"], ["p"])]
    last = dense_stack("p", 640, 2, "t", nodes, inits)[-1]
    nodes += [helper.make_node("Transpose", [last], ["tr"], perm=[1, 0]),
              helper.make_node("Unsqueeze", ["tr", "ax0"], ["u"]),
              helper.make_node("Cast", ["u"], ["hidden"], to=TensorProto.FLOAT16)]
    save(path, nodes, inits, [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, 32000])],
         [helper.make_tensor_value_info("hidden", TensorProto.FLOAT16, [1, 640, 400])])


def head(path):
    nodes, inits = [helper.make_node("MatMul", ["x", "proj"], ["p"])], [weight("proj", 640, 768)]
    outs = dense_stack("p", 768, 12, "h", nodes, inits)
    nodes.append(helper.make_node("Concat", outs, ["emb"], axis=1))
    save(path, nodes, inits, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [8, 640])],
         [helper.make_tensor_value_info("emb", TensorProto.FLOAT, [8, 9216])])


def encoder(path):
    inits = [ints("flat", -1, 9216), weight("proj", 9216, H), weight("wo", H, H), ints("ax0", 0),
             ints("ax01", 0, 1), ints("ax1", 1), numpy_helper.from_array(np.array(1 / 16, np.float32), "scale")]
    nodes = [
        helper.make_node("Reshape", ["feat", "flat"], ["f"]),
        helper.make_node("MatMul", ["f", "proj"], ["p"]),
        helper.make_node("Squeeze", ["pos_window", "ax0"], ["pw"]),
        helper.make_node("Add", ["p", "pw"], ["x"]),
        helper.make_node("Transpose", ["x"], ["xt"], perm=[1, 0]),
        helper.make_node("MatMul", ["x", "xt"], ["s0"]),
        helper.make_node("Mul", ["s0", "scale"], ["s1"]),
        helper.make_node("Squeeze", ["attn", "ax01"], ["mask"]),
        helper.make_node("Add", ["s1", "mask"], ["s2"]),
        helper.make_node("Softmax", ["s2"], ["a"], axis=1),
        helper.make_node("MatMul", ["a", "x"], ["ax"]),
        helper.make_node("MatMul", ["ax", "wo"], ["o"]),
        helper.make_node("Tanh", ["o"], ["ot"]),
        helper.make_node("Unsqueeze", ["ot", "ax0"], ["enc"]),
        helper.make_node("ReduceMean", ["ot"], ["w1"], axes=[1], keepdims=0),
        helper.make_node("Unsqueeze", ["w1", "ax0"], ["wn"]),
    ]
    save(path, nodes, inits, [
        helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, "T", 12, 768]),
        helper.make_tensor_value_info("pos_window", TensorProto.FLOAT, [1, "T", H]),
        helper.make_tensor_value_info("attn", TensorProto.FLOAT, [1, 1, "T", "T"]),
    ], [helper.make_tensor_value_info("enc", TensorProto.FLOAT, [1, "T", H]),
        helper.make_tensor_value_info("wn", TensorProto.FLOAT, [1, "T"])])


def decoder(path):
    inits = [weight("wc", H, H), weight("wh", H, H), weight("wp", 63, H), weight("wm", H, 63),
             ints("h2", 1, H), ints("h3", 1, 1, H)]
    nodes = [
        helper.make_node("Reshape", ["h", "h2"], ["hf"]),
        helper.make_node("MatMul", ["ctx_t", "wc"], ["a"]),
        helper.make_node("MatMul", ["hf", "wh"], ["b"]),
        helper.make_node("MatMul", ["prev", "wp"], ["c"]),
        helper.make_node("Sum", ["a", "b", "c"], ["s"]),
        helper.make_node("Tanh", ["s"], ["hn"]),
        helper.make_node("Reshape", ["hn", "h3"], ["h_out"]),
        helper.make_node("MatMul", ["hn", "wm"], ["m"]),
    ]
    save(path, nodes, inits, [
        helper.make_tensor_value_info("ctx_t", TensorProto.FLOAT, [1, H]),
        helper.make_tensor_value_info("prev", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 1, H]),
    ], [helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [1, 1, H])])


def main(out_dir):
    motion = os.path.join(out_dir, "motion")
    os.makedirs(motion, exist_ok=True)
    w2v8(os.path.join(out_dir, "w2v8.onnx"))
    trunk(os.path.join(out_dir, "trunk.onnx"))
    head(os.path.join(out_dir, "head.onnx"))
    encoder(os.path.join(motion, "a2x_enc_stream.onnx"))
    decoder(os.path.join(motion, "a2x_dec.onnx"))
    with open(os.path.join(motion, "a2x_meta.json"), "w") as f:
        json.dump({"h": H, "window": 2, "left": 8, "layers": 4, "width": True}, f)
    RNG.standard_normal((600, H)).astype(np.float32).tofile(os.path.join(motion, "a2x_pos.f32"))
    np.concatenate([np.zeros(63), np.full(63, 0.01)]).astype(np.float32).tofile(os.path.join(motion, "a2x_norm.f32"))
    RNG.standard_normal((16, 63)).astype(np.float32).tofile(os.path.join(motion, "xs_target.bin"))


if __name__ == "__main__":
    main(sys.argv[1])
