#!/usr/bin/python3
"""Writes the models the load-time rewrite tests run, and their patched operator test models:

    make_rewrite_fixtures.py OUT_DIR [TESTDATA_NODE_DIR]

Own graphs (random weights, fixed seed): cone.onnx (a source cone ending in one Concat),
warp.onnx (cone -> GridSample -> Slice/Sub/Mul recombination -> Conv, with a mask multiply after),
lip.onnx (a unified compose tail), head.onnx (cubic 2x Resize -> Conv, 4 channels), head_fp16.onnx
(the same with float16 weights). Patched copies of the ONNX project's operator tests, each written
as NAME.onnx with NAME.in*.pb / NAME.out.pb beside it: gs_border (mode "bilinear" added),
blend_2d / blend_3d (MatMul renamed "/s2/blend"), resize_cubic (scales an initializer,
coordinate_transformation_mode spelled out, a 1x1 identity Conv after the Resize).
"""
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model

F = TensorProto.FLOAT
n = helper.make_node
vi = helper.make_tensor_value_info
c = lambda name, value: numpy_helper.from_array(np.asarray(value), name)


def cone(h=8, w=8):
    # tip = Concat(P_rgb, Relu(P_rgb * 2)); the per-frame part adds the keypoint planes.
    nodes = [
        n("Constant", [], ["two"], value=c("v", np.array(2.0, np.float32))),
        n("Mul", ["P_rgb", "two"], ["p2"]),
        n("Relu", ["p2"], ["p3"]),
        n("Concat", ["P_rgb", "p3"], ["tip"], axis=1),
        n("Add", ["tip", "kp"], ["s"]),
        n("Mul", ["s", "gain"], ["out"]),
    ]
    g = helper.make_graph(nodes, "cone", [vi("P_rgb", F, [1, 3, h, w]), vi("kp", F, [1, 6, h, w])],
                          [vi("out", F, [1, 6, h, w])], [c("gain", np.array(0.5, np.float32))],
                          value_info=[vi("tip", F, [1, 6, h, w])])
    return checked_model(g)


def warp(h=8, w=8):
    # The sampled planes recombine into r = a - 0.25 * b; the mask multiply reads a per-frame input,
    # so it belongs to the compose, not to the warp block.
    rng = np.random.default_rng(3)
    nodes = [
        n("Mul", ["P_rgb", "half"], ["ph"]),
        n("Concat", ["P_rgb", "ph"], ["tip"], axis=1),
        n("Add", ["grid0", "flow"], ["grid"]),
        n("GridSample", ["tip", "grid"], ["smp"], mode="bilinear", padding_mode="border", align_corners=0),
        n("Slice", ["smp", "s0", "s3", "ax1"], ["a"]),
        n("Slice", ["smp", "s3", "s6", "ax1"], ["b"]),
        n("Mul", ["b", "quarter"], ["bq"]),
        n("Sub", ["a", "bq"], ["r"]),
        n("Mul", ["r", "mask"], ["rm"]),
        n("Conv", ["rm", "cw"], ["out"], kernel_shape=[1, 1]),
    ]
    inits = [c("half", np.array(0.5, np.float32)), c("quarter", np.array(0.25, np.float32)),
             c("grid0", (rng.random((1, h, w, 2)) * 2 - 1).astype(np.float32)),
             c("s0", np.array([0], np.int64)), c("s3", np.array([3], np.int64)),
             c("s6", np.array([6], np.int64)), c("ax1", np.array([1], np.int64)),
             c("cw", rng.standard_normal((3, 3, 1, 1)).astype(np.float32))]
    g = helper.make_graph(nodes, "warp", [vi("P_rgb", F, [1, 3, h, w]), vi("flow", F, [1, h, w, 2]),
                                          vi("mask", F, [1, 1, h, w])],
                          [vi("out", F, [1, 3, h, w])], inits)
    return checked_model(g)


def lip(s=16):
    # out = a * X + (1 - a) * clip(Y), with a from an initializer of the canvas' shape.
    rng = np.random.default_rng(5)
    nodes = [
        n("Conv", ["P_rgb", "wx"], ["X"], kernel_shape=[1, 1]),
        n("Add", ["P_rgb", "kp"], ["Y0"]),
        n("Clip", ["Y0", "lo", "hi"], ["Yc"]),
        n("Mul", ["ellipse", "kgain"], ["a"]),
        n("Mul", ["a", "X"], ["ax"]),
        n("Sub", ["one", "a"], ["na"]),
        n("Mul", ["na", "Yc"], ["ny"]),
        n("Add", ["ax", "ny"], ["rgb"]),
    ]
    yy, xx = np.mgrid[0:s, 0:s]
    ell = np.clip(1.2 - np.hypot((xx - s / 2) / (s / 3), (yy - s / 2) / (s / 4)), 0, 1).astype(np.float32)
    inits = [c("wx", rng.standard_normal((3, 3, 1, 1)).astype(np.float32)), c("lo", np.array(0.0, np.float32)),
             c("hi", np.array(1.0, np.float32)), c("one", np.array(1.0, np.float32)),
             c("ellipse", ell.reshape(1, 1, s, s))]
    g = helper.make_graph(nodes, "lip", [vi("P_rgb", F, [1, 3, s, s]), vi("kp", F, [1, 3, s, s]),
                                         vi("kgain", F, [1, 1, 1, 1]), vi("pooled64", F, [1, 64, 4, 4])],
                          [vi("rgb", F, [1, 3, s, s])], inits)
    return checked_model(g)


def head(channels, side, half=False):
    # x -> Add(bias [C,1,1]) -> cubic 2x Resize -> Conv 3x3.
    rng = np.random.default_rng(11)
    t = np.float16 if half else np.float32
    ft = TensorProto.FLOAT16 if half else F
    nodes = [
        n("Add", ["x", "bias"], ["xb"]),
        n("Resize", ["xb", "", "scales"], ["up"], mode="cubic", coordinate_transformation_mode="half_pixel"),
        n("Conv", ["up", "w"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
    ]
    inits = [c("bias", rng.standard_normal((channels, 1, 1)).astype(t)),
             c("scales", np.array([1, 1, 2, 2], np.float32)),
             c("w", (rng.standard_normal((channels, channels, 3, 3)) * 0.1).astype(t))]
    g = helper.make_graph(nodes, "head", [vi("x", ft, [1, channels, side, side])],
                          [vi("y", ft, [1, channels, 2 * side, 2 * side])], inits)
    return checked_model(g)


def copy_data(src_dir, name, out_dir):
    data = os.path.join(src_dir, "test_data_set_0")
    for f in sorted(os.listdir(data)):
        kind = "in" + f[len("input_"):-3] if f.startswith("input_") else "out"
        shutil.copy(os.path.join(data, f), os.path.join(out_dir, f"{name}.{kind}.pb"))


def patched(node_dir, out_dir):
    m = onnx.load(os.path.join(node_dir, "test_gridsample_border_padding", "model.onnx"))
    m.graph.node[0].attribute.append(helper.make_attribute("mode", "bilinear"))
    onnx.save(m, os.path.join(out_dir, "gs_border.onnx"))
    copy_data(os.path.join(node_dir, "test_gridsample_border_padding"), "gs_border", out_dir)

    for test, name in (("test_matmul_2d", "blend_2d"), ("test_matmul_3d", "blend_3d")):
        m = onnx.load(os.path.join(node_dir, test, "model.onnx"))
        m.graph.node[0].name = "/s2/blend"
        onnx.save(m, os.path.join(out_dir, name + ".onnx"))
        copy_data(os.path.join(node_dir, test), name, out_dir)

    src = os.path.join(node_dir, "test_resize_upsample_scales_cubic")
    m = onnx.load(os.path.join(src, "model.onnx"))
    scales = onnx.load_tensor(os.path.join(src, "test_data_set_0", "input_1.pb"))
    scales.name = "scales"
    m.graph.initializer.append(scales)
    del m.graph.input[1]
    rs = m.graph.node[0]
    rs.attribute.append(helper.make_attribute("coordinate_transformation_mode", "half_pixel"))
    rs.output[0] = "Y_up"
    m.graph.initializer.append(c("one_w", np.ones((1, 1, 1, 1), np.float32)))
    m.graph.node.append(n("Conv", ["Y_up", "one_w"], ["Y"], kernel_shape=[1, 1]))
    onnx.save(m, os.path.join(out_dir, "resize_cubic.onnx"))
    shutil.copy(os.path.join(src, "test_data_set_0", "input_0.pb"), os.path.join(out_dir, "resize_cubic.in0.pb"))
    shutil.copy(os.path.join(src, "test_data_set_0", "output_0.pb"), os.path.join(out_dir, "resize_cubic.out.pb"))


def main(out_dir, node_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, model in (("cone", cone()), ("warp", warp()), ("lip", lip()), ("head", head(4, 6)),
                        ("head_fp16", head(4, 6, True))):
        onnx.save(model, os.path.join(out_dir, name + ".onnx"))
    patched(node_dir, out_dir)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "/usr/share/libonnx-testdata/data/node")
