#!/usr/bin/python3
"""Writes director models that break or bend the renderer's input contract, for tests:

    make_director_variants.py OUT_DIR CROP

model_kp20.onnx / model_kp22.onnx / model_kpopen.onnx: keypoint inputs of 20, 22 or open rows;
model_openbatch.onnx: a pooled64 input whose batch is open; model_batch32.onnx, model_batch33.onnx,
model_batch100000.onnx: graphs declaring those batches; model_fs.onnx: a feature-synth graph
(fs_red, pooled, kd, ks); model_failabove.onnx: a run fails once a driven keypoint value passes 3;
model_baked.onnx: a source cone that carries com.corvatel::GridSampleFast; model_lip.onnx: a
compose tail a X + (1 - a) clip(Y) whose alpha is an ellipse scaled by a keypoint term;
model_lipcone.onnx: the same tail over a source cone that hoists; model_lipwide.onnx: a tail whose
alpha is cut from an ellipse of twice the crop; model_nan.onnx: a plain graph whose crop is finite
except its last value, a NaN added from an initializer. Each output is "rgb" [B, 3, CROP, CROP].
With the bundle's model_b1.onnx already in OUT_DIR: model_ext.onnx, the same graph with its cone's
blur_w and its per-frame grid4 stored in model_ext.weights beside it, and model_extcwd.onnx,
model_extup.onnx, model_extabs.onnx naming the same bytes as "ext_cwd.weights" (not in the bundle),
"../ext_up.weights" and the absolute path of model_ext.weights.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, external_data_helper, helper, numpy_helper

from onnx_model import checked_model


def graph_model(inputs, crop, batch, name):
    # rgb = broadcast of the first input's mean: enough for the runtime to load and run the graph.
    f = TensorProto.FLOAT
    shape = numpy_helper.from_array(np.array([batch if batch > 0 else 1, 3, crop, crop], np.int64), "shape")
    nodes = [helper.make_node("ReduceMean", [inputs[0][0]], ["m"], keepdims=0),
             helper.make_node("Expand", ["m", "shape"], ["rgb"])]
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info(n, f, s) for n, s in inputs],
        [helper.make_tensor_value_info("rgb", f, [batch if batch > 0 else "B", 3, crop, crop])], [shape])
    return checked_model(graph)


def nan_model(crop):
    # Only the very last value of the crop is NaN: a check of part of the crop would miss it.
    f = TensorProto.FLOAT
    bias = np.zeros((1, 3, crop, crop), np.float32)
    bias.flat[-1] = np.nan
    n = helper.make_node
    nodes = [n("ReduceMean", ["P_rgb"], ["m"], keepdims=0), n("Add", ["m", "bias"], ["rgb"])]
    inputs = [("pooled64", [1, 64, 32, 32]), ("P_rgb", [1, 3, crop, crop]), ("kp_driving", [1, 21, 3]),
              ("kp_source", [1, 21, 3])]
    graph = helper.make_graph(
        nodes, "nan", [helper.make_tensor_value_info(k, f, s) for k, s in inputs],
        [helper.make_tensor_value_info("rgb", f, [1, 3, crop, crop])], [numpy_helper.from_array(bias, "bias")])
    return checked_model(graph)


def fail_above_model(crop, limit=3.0):
    # Reshaping to a batch of 2 fails at run time once the largest driven keypoint value passes limit.
    f = TensorProto.FLOAT
    inits = [numpy_helper.from_array(np.array([1, 3, crop, crop], np.int64), "shape"),
             numpy_helper.from_array(np.array([1, 0, 0, 0], np.int64), "batch_step"),
             numpy_helper.from_array(np.array(limit, np.float32), "limit")]
    nodes = [helper.make_node("ReduceMean", ["P_rgb"], ["m"], keepdims=0),
             helper.make_node("Expand", ["m", "shape"], ["flat"]),
             helper.make_node("ReduceMax", ["kp_driving"], ["top"], keepdims=0),
             helper.make_node("Greater", ["top", "limit"], ["over"]),
             helper.make_node("Cast", ["over"], ["over64"], to=TensorProto.INT64),
             helper.make_node("Mul", ["batch_step", "over64"], ["extra"]),
             helper.make_node("Add", ["shape", "extra"], ["want"]),
             helper.make_node("Reshape", ["flat", "want"], ["rgb"])]
    inputs = [("pooled64", [1, 64, 32, 32]), ("P_rgb", [1, 3, crop, crop]), ("kp_driving", [1, 21, 3]),
              ("kp_source", [1, 21, 3])]
    graph = helper.make_graph(
        nodes, "failabove", [helper.make_tensor_value_info(n, f, s) for n, s in inputs],
        [helper.make_tensor_value_info("rgb", f, [1, 3, crop, crop])], inits)
    return checked_model(graph)


def baked_cone_model(crop):
    """The prior and a GridSampleFast resample of it (a fixed half-pixel shift) stacked into a source
    cone; the per-frame part blends the two planes by a keypoint term."""
    f = TensorProto.FLOAT
    lin = (np.arange(crop, dtype=np.float32) * 2 + 1) / crop - 1 + 1.0 / crop
    gy, gx = np.meshgrid(lin, lin, indexing="ij")
    c = lambda name, v: numpy_helper.from_array(np.asarray(v), name)
    inits = [c("shift_grid", np.stack([gx, gy], -1)[None].astype(np.float32)),
             c("s0", np.array([0], np.int64)), c("s3", np.array([3], np.int64)), c("s6", np.array([6], np.int64)),
             c("ax1", np.array([1], np.int64)), c("gain", np.array(0.5, np.float32))]
    n = helper.make_node
    nodes = [n("GridSampleFast", ["P_rgb", "shift_grid"], ["shifted"], domain="com.corvatel"),
             n("Concat", ["P_rgb", "shifted"], ["planes"], axis=1),
             n("Slice", ["planes", "s0", "s3", "ax1"], ["a"]),
             n("Slice", ["planes", "s3", "s6", "ax1"], ["b"]),
             n("ReduceMean", ["kp_driving"], ["kdm"], keepdims=1),
             n("Mul", ["kdm", "gain"], ["t3"]),
             n("Unsqueeze", ["t3", "ax1"], ["t"]),
             n("Sub", ["b", "a"], ["ba"]),
             n("Mul", ["ba", "t"], ["bat"]),
             n("Add", ["a", "bat"], ["rgb"])]
    inputs = [("pooled64", [1, 64, 32, 32]), ("P_rgb", [1, 3, crop, crop]), ("kp_driving", [1, 21, 3]),
              ("kp_source", [1, 21, 3])]
    graph = helper.make_graph(nodes, "baked", [helper.make_tensor_value_info(k, f, s) for k, s in inputs],
                              [helper.make_tensor_value_info("rgb", f, [1, 3, crop, crop])], inits,
                              # The custom node has no shape inference: its output's shape is declared.
                              value_info=[helper.make_tensor_value_info("shifted", f, [1, 3, crop, crop])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.corvatel", 1)],
                              producer_name="qv")
    model.ir_version = 8
    return model


def lip_tail_model(crop, cone=False, canvas=None):
    """The compose tail; with cone, X and Y read a source cone (the prior and its detail, ending at one
    Concat), so the graph also hoists; with canvas, the alpha is cut from a canvas x canvas ellipse."""
    f = TensorProto.FLOAT
    rng = np.random.default_rng(9)
    side = canvas or crop
    yy, xx = np.mgrid[0:side, 0:side]
    ell = np.clip(1.2 - np.hypot((xx - crop / 2) / (crop / 3), (yy - crop / 2) / (crop / 4)), 0, 1)
    c = lambda name, v: numpy_helper.from_array(np.asarray(v, np.float32), name)
    ints = lambda name, v: numpy_helper.from_array(np.array(v, np.int64), name)
    inits = [c("wx", rng.standard_normal((3, 6 if cone else 3, 1, 1))), c("lo", 0.0), c("hi", 1.0), c("one", 1.0),
             c("ellipse", ell.reshape(1, 1, side, side)), ints("ax", [3])]
    n = helper.make_node
    image = prior = "P_rgb"
    nodes = []
    if cone:
        blur = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], np.float32) / 16
        inits += [c("blur_w", np.tile(blur, (3, 1, 1, 1))), ints("c0", [0]), ints("c3", [3]), ints("ax1", [1])]
        nodes = [n("Conv", ["P_rgb", "blur_w"], ["blurred"], group=3, pads=[1, 1, 1, 1]),
                 n("Sub", ["P_rgb", "blurred"], ["detail"]),
                 n("Concat", ["P_rgb", "detail"], ["planes"], axis=1),
                 n("Slice", ["planes", "c0", "c3", "ax1"], ["prior"])]
        image, prior = "planes", "prior"
    nodes += [n("Conv", [image, "wx"], ["X"], kernel_shape=[1, 1]),
              n("ReduceMean", ["kp_driving"], ["kdm"], axes=[1, 2], keepdims=1),
              n("Unsqueeze", ["kdm", "ax"], ["kd4"]),
              n("Add", [prior, "kd4"], ["Y0"]),
              n("Clip", ["Y0", "lo", "hi"], ["Yc"]),
              n("Add", ["kd4", "one"], ["gain"])]
    if canvas:
        inits += [ints("at0", [0, 0]), ints("atcrop", [crop, crop]), ints("ax23", [2, 3])]
        nodes.append(n("Slice", ["ellipse", "at0", "atcrop", "ax23"], ["a"]))
    else:
        nodes.append(n("Mul", ["ellipse", "gain"], ["a"]))
    nodes += [n("Mul", ["a", "X"], ["ax_"]),
              n("Sub", ["one", "a"], ["na"]),
              n("Mul", ["na", "Yc"], ["ny"]),
              n("Add", ["ax_", "ny"], ["rgb"])]
    inputs = [("pooled64", [1, 64, 32, 32]), ("P_rgb", [1, 3, crop, crop]), ("kp_driving", [1, 21, 3]),
              ("kp_source", [1, 21, 3])]
    graph = helper.make_graph(nodes, "lip", [helper.make_tensor_value_info(k, f, s) for k, s in inputs],
                              [helper.make_tensor_value_info("rgb", f, [1, 3, crop, crop])], inits)
    return checked_model(graph)


def external_variants(out_dir):
    base = onnx.load(os.path.join(out_dir, "model_b1.onnx"))
    spans, blob = {}, b""
    for t in base.graph.initializer:
        if t.name in ("blur_w", "grid4"):
            spans[t.name] = (len(blob), len(t.raw_data))
            blob += t.raw_data
    assert len(spans) == 2
    with open(os.path.join(out_dir, "model_ext.weights"), "wb") as f:
        f.write(blob)
    locations = {"ext": "model_ext.weights", "extcwd": "ext_cwd.weights", "extup": "../ext_up.weights",
                 "extabs": os.path.abspath(os.path.join(out_dir, "model_ext.weights"))}
    for key, location in locations.items():
        m = onnx.ModelProto()
        m.CopyFrom(base)
        for t in m.graph.initializer:
            if t.name in spans:
                external_data_helper.set_external_data(t, location, *spans[t.name])
                t.ClearField("raw_data")
        with open(os.path.join(out_dir, f"model_{key}.onnx"), "wb") as f:
            f.write(m.SerializeToString())


def main(out_dir, crop):
    os.makedirs(out_dir, exist_ok=True)
    plain = lambda rows, batch=1: [("pooled64", [batch, 64, 32, 32]), ("P_rgb", [batch, 3, crop, crop]),
                                   ("kp_driving", [batch, rows, 3]), ("kp_source", [batch, rows, 3])]
    models = {
        "kp20": (plain(20), 1),
        "kp22": (plain(22), 1),
        "kpopen": (plain("R"), 1),
        "openbatch": (plain(21, "B"), -1),
        **{f"batch{b}": (plain(21, b), b) for b in (32, 33, 100000)},
        "fs": ([("fs_red", [1, 64, 64, 64]), ("pooled", [1, 64, 32, 32]), ("kd", [1, 21, 3]),
                ("ks", [1, 21, 3])], 1),
    }
    for key, (inputs, batch) in models.items():
        onnx.save(graph_model(inputs, crop, batch, key), os.path.join(out_dir, f"model_{key}.onnx"))
    onnx.save(fail_above_model(crop), os.path.join(out_dir, "model_failabove.onnx"))
    onnx.save(nan_model(crop), os.path.join(out_dir, "model_nan.onnx"))
    onnx.save(baked_cone_model(crop), os.path.join(out_dir, "model_baked.onnx"))
    onnx.save(lip_tail_model(crop), os.path.join(out_dir, "model_lip.onnx"))
    onnx.save(lip_tail_model(crop, cone=True), os.path.join(out_dir, "model_lipcone.onnx"))
    onnx.save(lip_tail_model(crop, canvas=2 * crop), os.path.join(out_dir, "model_lipwide.onnx"))
    external_variants(out_dir)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
