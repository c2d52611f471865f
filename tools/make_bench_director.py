#!/usr/bin/python3
"""Writes model_conv.onnx into a bundle directory: a mid-size random-weight convolutional director
(three 3x3 convolutions over the warp prior, plus terms of the pooled features and keypoints) for
the renderer benchmark.

    make_bench_director.py BUNDLE_DIR CROP
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model


def main(out_dir, crop):
    rng = np.random.default_rng(3)
    c = lambda name, value: numpy_helper.from_array(np.asarray(value, np.float32), name)
    widths = [3, 32, 32, 3]
    inits, nodes, x = [], [], "P_rgb"
    for i in range(3):
        w = rng.standard_normal((widths[i + 1], widths[i], 3, 3)) * np.sqrt(2.0 / (9 * widths[i]))
        inits += [c(f"w{i}", w), c(f"b{i}", np.zeros(widths[i + 1]))]
        nodes.append(helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        x = f"c{i}"
        if i < 2:
            nodes.append(helper.make_node("Relu", [x], [f"r{i}"]))
            x = f"r{i}"
    nodes += [
        helper.make_node("ReduceMean", ["pooled64"], ["pm"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("ReduceMean", ["kp_driving"], ["kdm"], axes=[1, 2], keepdims=1),
        helper.make_node("ReduceMean", ["kp_source"], ["ksm"], axes=[1, 2], keepdims=1),
        helper.make_node("Sub", ["kdm", "ksm"], ["kpd"]),
        helper.make_node("Unsqueeze", ["kpd", "ax"], ["kpd4"]),
        helper.make_node("Add", [x, "pm"], ["s0"]),
        helper.make_node("Add", ["s0", "kpd4"], ["rgb"]),
    ]
    inits.append(numpy_helper.from_array(np.array([3], np.int64), "ax"))
    f = TensorProto.FLOAT
    graph = helper.make_graph(
        nodes, "conv_director",
        [helper.make_tensor_value_info("pooled64", f, [1, 64, 32, 32]),
         helper.make_tensor_value_info("P_rgb", f, [1, 3, crop, crop]),
         helper.make_tensor_value_info("kp_driving", f, [1, 21, 3]),
         helper.make_tensor_value_info("kp_source", f, [1, 21, 3])],
        [helper.make_tensor_value_info("rgb", f, [1, 3, crop, crop])], inits)
    onnx.save(checked_model(graph), os.path.join(out_dir, "model_conv.onnx"))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
