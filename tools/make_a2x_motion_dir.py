#!/usr/bin/python3
"""Writes the sample avatar's a2x motion directory: the mouth opens with the loudness of the speech.

    make_a2x_motion_dir.py OUT_DIR [--nt N]

OUT_DIR receives the motion members (a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin,
a2x_enc_stream.onnx, a2x_dec.onnx) and the 8 s speech encoder w2v_loudness.onnx, which $W2V_ONNX
names. The encoder turns each 40 ms frame into its loudness (RMS of the normalised window), the stream
encoder averages it over the attended frames and the decoder opens the lips of the target frame by
that amount, so a driven frame is the rest face plus min(0.7 x loudness, 1) of the open mouth. The N
target frames (default 50, the bundle's NT) are the rest face. Deterministic.
"""
import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model

H = 2
GAIN = 0.7


def save(path, nodes, inits, inputs, outputs):
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs, initializer=inits)
    onnx.save(checked_model(graph, "qv-a2x"), path)


def tensor(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def loudness_encoder(path):
    inits = [tensor("frames", np.array([200, 640], np.int64)), tensor("out", np.array([12, 200, 768], np.int64)),
             tensor("col", np.array([1, 200, 1], np.int64))]
    nodes = [
        helper.make_node("Reshape", ["input_values", "frames"], ["x"]),
        helper.make_node("Mul", ["x", "x"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["ms"], axes=[1], keepdims=0),
        helper.make_node("Sqrt", ["ms"], ["rms"]),
        helper.make_node("Reshape", ["rms", "col"], ["r3"]),
        helper.make_node("Expand", ["r3", "out"], ["audio_emb"]),
    ]
    save(path, nodes, inits, [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, 128000])],
         [helper.make_tensor_value_info("audio_emb", TensorProto.FLOAT, [12, 200, 768])])


def stream_encoder(path):
    # Mean loudness over the frames the mask lets each frame attend; the positions are not needed.
    inits = [tensor("st", np.array([0, 0], np.int64)), tensor("en", np.array([1, 1], np.int64)),
             tensor("ax23", np.array([2, 3], np.int64)), tensor("ax01", np.array([0, 1], np.int64)),
             tensor("ax0", np.array([0], np.int64)), tensor("ax1", np.array([1], np.int64)),
             tensor("hshape", np.array([1, -1, H], np.int64)), tensor("ones", np.ones((1, H), np.float32))]
    nodes = [
        helper.make_node("Slice", ["feat", "st", "en", "ax23"], ["f4"]),
        helper.make_node("Squeeze", ["f4", "ax0"], ["f3"]),
        helper.make_node("Squeeze", ["f3", "ax1"], ["loud"]),          # [T, 1]
        helper.make_node("Exp", ["attn"], ["a4"]),
        helper.make_node("Squeeze", ["a4", "ax01"], ["a"]),             # [T, T]
        helper.make_node("MatMul", ["a", "loud"], ["num"]),
        helper.make_node("ReduceSum", ["a", "ax1"], ["den"], keepdims=1),
        helper.make_node("Div", ["num", "den"], ["mean"]),
        helper.make_node("MatMul", ["mean", "ones"], ["wide"]),         # [T, H]
        helper.make_node("Reshape", ["wide", "hshape"], ["enc"]),
    ]
    save(path, nodes, inits, [
        helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, "T", 12, 768]),
        helper.make_tensor_value_info("pos_window", TensorProto.FLOAT, [1, "T", H]),
        helper.make_tensor_value_info("attn", TensorProto.FLOAT, [1, 1, "T", "T"]),
    ], [helper.make_tensor_value_info("enc", TensorProto.FLOAT, [1, "T", H])])


def decoder(path, opening):
    # m = min(GAIN x loudness, 1) x the opening; the state carries the loudness and prev is unused.
    inits = [tensor("gain", np.array([[GAIN, 0.0]], np.float32).T), tensor("one", np.array(1.0, np.float32)),
             tensor("zero", np.array(0.0, np.float32)), tensor("dir", opening.reshape(1, 63).astype(np.float32)),
             tensor("h3", np.array([1, 1, H], np.int64)), tensor("noprev", np.zeros((63, 1), np.float32))]
    nodes = [
        helper.make_node("MatMul", ["ctx_t", "gain"], ["g"]),           # [1, 1]
        helper.make_node("MatMul", ["prev", "noprev"], ["p0"]),
        helper.make_node("Add", ["g", "p0"], ["g0"]),
        helper.make_node("Clip", ["g0", "zero", "one"], ["amount"]),
        helper.make_node("Mul", ["amount", "dir"], ["m"]),
        helper.make_node("Reshape", ["ctx_t", "h3"], ["h_out"]),
    ]
    save(path, nodes, inits, [
        helper.make_tensor_value_info("ctx_t", TensorProto.FLOAT, [1, H]),
        helper.make_tensor_value_info("prev", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 1, H]),
    ], [helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [1, 1, H])])


def make_a2x_motion_dir(out_dir, nt, rest_kp, open_kp):
    os.makedirs(out_dir, exist_ok=True)
    p = lambda name: os.path.join(out_dir, name)
    with open(p("a2x_meta.json"), "w") as f:
        json.dump({"h": H, "window": 1, "left": 1, "layers": 1, "silence_prime": 0}, f)
    np.zeros((2, H), np.float32).tofile(p("a2x_pos.f32"))
    np.concatenate([np.zeros(63), np.ones(63)]).astype(np.float32).tofile(p("a2x_norm.f32"))
    np.tile(rest_kp.reshape(1, 63), (nt, 1)).astype(np.float32).tofile(p("xs_target.bin"))
    loudness_encoder(p("w2v_loudness.onnx"))
    stream_encoder(p("a2x_enc_stream.onnx"))
    decoder(p("a2x_dec.onnx"), (open_kp - rest_kp).reshape(63))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--nt", type=int, default=50)
    args = ap.parse_args()
    from make_sample_bundle import keypoints
    make_a2x_motion_dir(args.out_dir, args.nt, keypoints(0.0), keypoints(1.0))


if __name__ == "__main__":
    main()
