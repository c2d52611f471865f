#!/usr/bin/python3
"""Writes the small a2x test models into a directory: every output is a simple known function of
the inputs, so a test can predict each number.

  w2v8.onnx        input_values [1,128000] -> audio_emb [12,200,768]: (l, j, c) = x[640 j + c mod 640] + l
  w2v8_badin.onnx  the same with its input named "samples"
  w2v8_small.onnx  audio_emb of only [1,200,768]
  trunk.onnx       input_values [1,32000] -> float16 hidden [1,640,400]: (c, t) = x[80 t + c mod 80] + c div 80
  trunk_dyn.onnx   the same over any length: its time dimension is unknown before a run
  head.onnx        x [8,640] -> emb [8,9216]: (r, 768 l + c) = x[r, c mod 640] + l
  enc.onnx         feat [1,T,12,768], pos_window [1,T,4], attn [1,1,T,T] -> enc [1,T,4]:
                   exp(attn) @ feat[:, :, 0, :4] + pos_window
  enc_wn.onnx      the same plus wn [1,T]: the number of frames each row attends
  enc_layers.onnx, enc_layers_wn.onnx
                   the same with every layer weighed in: feat[:, :, 0, :4] becomes
                   sum over l of feat[:, :, l, :4] / (l + 1)
  dec.onnx         ctx_t [1,4], prev [1,63], h [1,1,4] -> h_out = h + ctx_t,
                   m = 0.5 prev + sum(h_out) + 0.01 k
  dec_fail.onnx    the same, but the run fails once sum(h_out) exceeds 100
  refused_*.onnx   models the runtime refuses to open (Erf over doubles has no kernel); the node's
                   name, which the refusal quotes, names "Gelu" and "float16", only one, or neither
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model

H = 4


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_v"))


def i64(*v):
    return np.array(v, np.int64)


def save(path, nodes, inputs, outputs):
    graph = helper.make_graph(nodes, os.path.basename(path), inputs, outputs)
    onnx.save(checked_model(graph), path)


def w2v8(path, in_name="input_values", layers=12):
    nodes = [
        const("shape", i64(200, 640)), const("s0", i64(0)), const("s1", i64(128)), const("ax1", i64(1)),
        const("ax0", i64(0)),
        const("layer", np.arange(layers, dtype=np.float32).reshape(layers, 1, 1)),
        helper.make_node("Reshape", [in_name, "shape"], ["x"]),
        helper.make_node("Slice", ["x", "s0", "s1", "ax1"], ["xs"]),
        helper.make_node("Concat", ["x", "xs"], ["x768"], axis=1),
        helper.make_node("Unsqueeze", ["x768", "ax0"], ["x3"]),
        helper.make_node("Add", ["x3", "layer"], ["audio_emb"]),
    ]
    save(path, nodes, [helper.make_tensor_value_info(in_name, TensorProto.FLOAT, [1, 128000])],
         [helper.make_tensor_value_info("audio_emb", TensorProto.FLOAT, [layers, 200, 768])])


def trunk(path, dynamic):
    # The dynamic variant takes any whole number of 80-sample steps, so its time length is unknown
    # until it runs.
    nodes = [
        const("shape", i64(-1 if dynamic else 400, 80)), const("reps", i64(1, 8)), const("ax0", i64(0)),
        const("chan", (np.arange(640) // 80).astype(np.float32)),
        helper.make_node("Reshape", ["input_values", "shape"], ["x"]),
        helper.make_node("Tile", ["x", "reps"], ["xt"]),
        helper.make_node("Add", ["xt", "chan"], ["xc"]),
        helper.make_node("Transpose", ["xc"], ["xtr"], perm=[1, 0]),
        helper.make_node("Unsqueeze", ["xtr", "ax0"], ["x3"]),
        helper.make_node("Cast", ["x3"], ["hidden"], to=TensorProto.FLOAT16),
    ]
    save(path, nodes,
         [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, "N" if dynamic else 32000])],
         [helper.make_tensor_value_info("hidden", TensorProto.FLOAT16, [1, 640, "LT" if dynamic else 400])])


def head(path):
    offs = np.repeat(np.arange(12, dtype=np.float32), 768)
    nodes = [
        const("s0", i64(0)), const("s1", i64(128)), const("ax1", i64(1)), const("reps", i64(1, 12)),
        const("layer", offs),
        helper.make_node("Slice", ["x", "s0", "s1", "ax1"], ["xs"]),
        helper.make_node("Concat", ["x", "xs"], ["x768"], axis=1),
        helper.make_node("Tile", ["x768", "reps"], ["xt"]),
        helper.make_node("Add", ["xt", "layer"], ["emb"]),
    ]
    save(path, nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [8, 640])],
         [helper.make_tensor_value_info("emb", TensorProto.FLOAT, [8, 9216])])


def enc(path, width, every_layer=False):
    nodes = [
        const("ax01", i64(0, 1)), const("ax0", i64(0)), const("ax2", i64(2)),
        const("st", i64(0, 0)), const("en", i64(12 if every_layer else 1, H)), const("sax", i64(2, 3)),
        helper.make_node("Exp", ["attn"], ["a4"]),
        helper.make_node("Squeeze", ["a4", "ax01"], ["a"]),
        helper.make_node("Slice", ["feat", "st", "en", "sax"], ["f4"]),
    ]
    if every_layer:
        # [1, T, 12, 4] -> [1, T, 4, 12] @ [12, 1]: a distinct weight per layer.
        nodes += [
            const("lw", (1.0 / np.arange(1, 13, dtype=np.float32)).reshape(12, 1)), const("ax3", i64(3)),
            helper.make_node("Transpose", ["f4"], ["ft"], perm=[0, 1, 3, 2]),
            helper.make_node("MatMul", ["ft", "lw"], ["fw"]),
            helper.make_node("Squeeze", ["fw", "ax3"], ["f3"]),
        ]
    else:
        nodes.append(helper.make_node("Squeeze", ["f4", "ax2"], ["f3"]))
    nodes += [
        helper.make_node("Squeeze", ["f3", "ax0"], ["f"]),
        helper.make_node("MatMul", ["a", "f"], ["af"]),
        helper.make_node("Squeeze", ["pos_window", "ax0"], ["p"]),
        helper.make_node("Add", ["af", "p"], ["e2"]),
        helper.make_node("Unsqueeze", ["e2", "ax0"], ["enc"]),
    ]
    outputs = [helper.make_tensor_value_info("enc", TensorProto.FLOAT, [1, "T", H])]
    if width:
        nodes += [
            const("ax1", i64(1)),
            helper.make_node("ReduceSum", ["a", "ax1"], ["w1"], keepdims=0),
            helper.make_node("Unsqueeze", ["w1", "ax0"], ["wn"]),
        ]
        outputs.append(helper.make_tensor_value_info("wn", TensorProto.FLOAT, [1, "T"]))
    save(path, nodes, [
        helper.make_tensor_value_info("feat", TensorProto.FLOAT, [1, "T", 12, 768]),
        helper.make_tensor_value_info("pos_window", TensorProto.FLOAT, [1, "T", H]),
        helper.make_tensor_value_info("attn", TensorProto.FLOAT, [1, 1, "T", "T"]),
    ], outputs)


def dec(path, fail_above=None):
    nodes = [
        const("hshape", i64(1, 1, H)), const("half", np.array(0.5, np.float32)),
        const("ramp", (np.arange(63) * 0.01).astype(np.float32)),
        helper.make_node("Reshape", ["ctx_t", "hshape"], ["c3"]),
        helper.make_node("Add", ["h", "c3"], ["h_out"]),
        helper.make_node("ReduceSum", ["h_out"], ["sum"], keepdims=0),
        helper.make_node("Mul", ["prev", "half"], ["ph"]),
        helper.make_node("Add", ["ph", "sum"], ["m0"]),
        helper.make_node("Add", ["m0", "ramp"], ["m1"]),
    ]
    if fail_above is None:
        nodes.append(helper.make_node("Identity", ["m1"], ["m"]))
    else:
        # Reshaping to [1, 64] fails at run time once the state passes the threshold.
        nodes += [
            const("limit", np.array(fail_above, np.float32)), const("base", i64(1, 63)),
            helper.make_node("Greater", ["sum", "limit"], ["over"]),
            helper.make_node("Cast", ["over"], ["over64"], to=TensorProto.INT64),
            helper.make_node("Add", ["base", "over64"], ["mshape"]),
            helper.make_node("Reshape", ["m1", "mshape"], ["m"]),
        ]
    save(path, nodes, [
        helper.make_tensor_value_info("ctx_t", TensorProto.FLOAT, [1, H]),
        helper.make_tensor_value_info("prev", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 1, H]),
    ], [
        helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, 63]),
        helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [1, 1, H]),
    ])


def refused(path, node_name):
    nodes = [helper.make_node("Erf", ["x"], ["y"], name=node_name)]
    save(path, nodes, [helper.make_tensor_value_info("x", TensorProto.DOUBLE, [1, 4])],
         [helper.make_tensor_value_info("y", TensorProto.DOUBLE, [1, 4])])


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    p = lambda name: os.path.join(out_dir, name)
    w2v8(p("w2v8.onnx"))
    w2v8(p("w2v8_badin.onnx"), in_name="samples")
    w2v8(p("w2v8_small.onnx"), layers=1)
    trunk(p("trunk.onnx"), False)
    trunk(p("trunk_dyn.onnx"), True)
    head(p("head.onnx"))
    enc(p("enc.onnx"), False)
    enc(p("enc_wn.onnx"), True)
    enc(p("enc_layers.onnx"), False, every_layer=True)
    enc(p("enc_layers_wn.onnx"), True, every_layer=True)
    dec(p("dec.onnx"))
    dec(p("dec_fail.onnx"), fail_above=100.0)
    for tag, node in [("both", "float16_Gelu"), ("gelu", "Gelu_only"), ("f16", "only_float16"), ("none", "erf")]:
        refused(p(f"refused_{tag}.onnx"), node)


if __name__ == "__main__":
    main(sys.argv[1])
