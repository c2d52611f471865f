#!/usr/bin/python3
"""Writes director models that break or bend the renderer's input contract, for tests:

    make_director_variants.py OUT_DIR CROP

model_kp20.onnx / model_kp22.onnx / model_kpopen.onnx: keypoint inputs of 20, 22 or open rows;
model_openbatch.onnx: a pooled64 input whose batch is open; model_fs.onnx: a feature-synth graph
(fs_red, pooled, kd, ks); model_failabove.onnx: a run fails once a driven keypoint value passes 3.
Each output is "rgb" [B, 3, CROP, CROP].
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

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


def main(out_dir, crop):
    os.makedirs(out_dir, exist_ok=True)
    plain = lambda rows, batch=1: [("pooled64", [batch, 64, 32, 32]), ("P_rgb", [batch, 3, crop, crop]),
                                   ("kp_driving", [batch, rows, 3]), ("kp_source", [batch, rows, 3])]
    models = {
        "kp20": (plain(20), 1),
        "kp22": (plain(22), 1),
        "kpopen": (plain("R"), 1),
        "openbatch": (plain(21, "B"), -1),
        "fs": ([("fs_red", [1, 64, 64, 64]), ("pooled", [1, 64, 32, 32]), ("kd", [1, 21, 3]),
                ("ks", [1, 21, 3])], 1),
    }
    for key, (inputs, batch) in models.items():
        onnx.save(graph_model(inputs, crop, batch, key), os.path.join(out_dir, f"model_{key}.onnx"))
    onnx.save(fail_above_model(crop), os.path.join(out_dir, "model_failabove.onnx"))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
