"""The sample avatar's fca model "fca_stream.onnx": the mouth opens with the loudness of the speech.

With the loudness encoder of tools/make_a2x_motion_dir.py every feature channel is a frame's
loudness, centred on the mean loudness of the loud frames so far. The model takes the mean of the
frame and the next one, opens the mouth by clip(0.5 + 0.6 x that, 0, 1), smooths the opening with
its recurrent state (half the last opening, half the new one) and returns the opening times the
open-mouth keypoint delta.
"""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model


def fca_model(opening):
    c = lambda name, value: numpy_helper.from_array(np.asarray(value), name)
    inits = [
        c("now_next", np.array([768, 1536], np.int64)), c("bias", np.array(0.5, np.float32)),
        c("slope", np.array(0.6, np.float32)), c("zero", np.array(0.0, np.float32)),
        c("one", np.array(1.0, np.float32)), c("half", np.array(0.5, np.float32)),
        c("flat", np.array([1, 384], np.int64)), c("s0", np.array([0], np.int64)),
        c("s1", np.array([1], np.int64)), c("ax1", np.array([1], np.int64)),
        c("rest", np.zeros((1, 383), np.float32)), c("h3", np.array([1, 1, 384], np.int64)),
        c("dir", opening.reshape(1, 63).astype(np.float32)),
    ]
    n = helper.make_node
    nodes = [
        n("Gather", ["cond", "now_next"], ["loud2"], axis=1),
        n("ReduceMean", ["loud2"], ["loud"], axes=[1], keepdims=1),   # [1, 1]
        n("Mul", ["loud", "slope"], ["scaled"]),
        n("Add", ["scaled", "bias"], ["raw"]),
        n("Clip", ["raw", "zero", "one"], ["target"]),
        n("Reshape", ["h", "flat"], ["h2"]),
        n("Slice", ["h2", "s0", "s1", "ax1"], ["last"]),
        n("Add", ["last", "target"], ["both"]),
        n("Mul", ["both", "half"], ["amount"]),
        n("Mul", ["amount", "dir"], ["m"]),
        n("Concat", ["amount", "rest"], ["hn2"], axis=1),
        n("Reshape", ["hn2", "h3"], ["hn"]),
    ]
    f = TensorProto.FLOAT
    graph = helper.make_graph(
        nodes, "fca_stream",
        [helper.make_tensor_value_info("cond", f, [1, 5376]), helper.make_tensor_value_info("prev", f, [1, 63]),
         helper.make_tensor_value_info("h", f, [1, 1, 384])],
        [helper.make_tensor_value_info("m", f, [1, 63]), helper.make_tensor_value_info("hn", f, [1, 1, 384])],
        inits)
    return checked_model(graph, "qv-sample")
