#!/usr/bin/python3
"""Writes the models of the model-rewrite benchmark:

    make_rewrite_bench_models.py OUT_DIR

big.onnx: a chain of 50 Adds over 50 float32 initializers of 1024 x 1024 (about 200 MB of
initializers, random, fixed seed). head64.onnx: the head's cubic 2x Resize of 64 channels from
128 x 128, read by a depthwise 1x1 Conv.
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model

F = TensorProto.FLOAT


def big():
    rng = np.random.default_rng(1)
    n = 50
    inits = [numpy_helper.from_array(rng.standard_normal((1024, 1024), dtype=np.float32), f"w{i}") for i in range(n)]
    nodes = [helper.make_node("Add", [f"x{i}", f"w{i}"], [f"x{i + 1}"], name=f"add{i}") for i in range(n)]
    g = helper.make_graph(nodes, "big", [helper.make_tensor_value_info("x0", F, [1024, 1024])],
                          [helper.make_tensor_value_info(f"x{n}", F, [1024, 1024])], inits)
    return checked_model(g)


def head64(c=64, side=128):
    rng = np.random.default_rng(2)
    nodes = [
        helper.make_node("Resize", ["x", "", "scales"], ["up"], mode="cubic",
                         coordinate_transformation_mode="half_pixel"),
        helper.make_node("Conv", ["up", "w"], ["y"], kernel_shape=[1, 1], group=c),
    ]
    inits = [numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales"),
             numpy_helper.from_array(rng.standard_normal((c, 1, 1, 1)).astype(np.float32), "w")]
    g = helper.make_graph(nodes, "head64", [helper.make_tensor_value_info("x", F, [1, c, side, side])],
                          [helper.make_tensor_value_info("y", F, [1, c, 2 * side, 2 * side])], inits)
    return checked_model(g)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, model in (("head64", head64()), ("big", big())):
        with open(os.path.join(out_dir, name + ".onnx"), "wb") as f:
            f.write(model.SerializeToString())


if __name__ == "__main__":
    main(sys.argv[1])
