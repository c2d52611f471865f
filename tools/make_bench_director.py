#!/usr/bin/python3
"""Writes model_conv.onnx into a bundle directory: a mid-size random-weight convolutional director
for the renderer benchmark: a 3x3 convolution of the warp prior stacked on it (a source cone the
renderer hoists), scaled by a keypoint term, then two more 3x3 convolutions and a pooled term.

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
    conv = lambda i, cin, cout: [c(f"w{i}", rng.standard_normal((cout, cin, 3, 3)) * np.sqrt(2.0 / (9 * cin))),
                                 c(f"b{i}", np.zeros(cout))]
    inits = conv(0, 3, 32) + conv(1, 35, 32) + conv(2, 32, 3)
    n = helper.make_node
    nodes = [
        # Source cone: features of the prior alone, stacked on the prior.
        n("Conv", ["P_rgb", "w0", "b0"], ["c0"], pads=[1, 1, 1, 1]),
        n("Relu", ["c0"], ["r0"]),
        n("Concat", ["P_rgb", "r0"], ["source_features"], axis=1),
        # Per frame: the features scaled by a keypoint term, then two convolutions.
        n("ReduceMean", ["kp_driving"], ["kdm"], axes=[1, 2], keepdims=1),
        n("ReduceMean", ["kp_source"], ["ksm"], axes=[1, 2], keepdims=1),
        n("Sub", ["kdm", "ksm"], ["kpd"]),
        n("Unsqueeze", ["kpd", "ax"], ["kpd4"]),
        n("Add", ["kpd4", "one"], ["scale"]),
        n("Mul", ["source_features", "scale"], ["driven"]),
        n("Conv", ["driven", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
        n("Relu", ["c1"], ["r1"]),
        n("Conv", ["r1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1]),
        n("ReduceMean", ["pooled64"], ["pm"], axes=[1, 2, 3], keepdims=1),
        n("Add", ["c2", "pm"], ["rgb"]),
    ]
    inits += [numpy_helper.from_array(np.array([3], np.int64), "ax"), c("one", np.array(1.0))]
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
