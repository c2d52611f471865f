"""The blend head's three 3x3 layers (7 -> 16 -> 16 -> 1 channels, ReLU between) as an ONNX model
for the head benchmark, with its random weights also written raw for the engine's forward.

usage: make_teeth_bench_head.py OUT_DIR
Writes head.onnx (input "x" [N, 7, H, W], output "score" [N, 1, H, W], N, H and W free) and
head.f32 (cand0 weight, bias, cand2 weight, bias, cand4 weight, bias in stored order).
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_model import checked_model

LAYERS = [(7, 16), (16, 16), (16, 1)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(1518)
    inits, nodes, raw = [], [], []
    x = "x"
    for i, (cin, cout) in enumerate(LAYERS):
        w = (rng.standard_normal((cout, cin, 3, 3)) * 0.2).astype(np.float32)
        b = (rng.standard_normal(cout) * 0.1).astype(np.float32)
        raw += [w.ravel(), b]
        inits += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(b, f"b{i}")]
        y = "score" if i == len(LAYERS) - 1 else f"c{i}"
        nodes.append(helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [y if i == 2 else f"c{i}"],
                                      kernel_shape=[3, 3], pads=[1, 1, 1, 1]))
        if i < len(LAYERS) - 1:
            nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
            y = f"r{i}"
        x = y
    graph = helper.make_graph(
        nodes, "blend_head",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 7, "H", "W"])],
        [helper.make_tensor_value_info("score", TensorProto.FLOAT, ["N", 1, "H", "W"])], inits)
    with open(os.path.join(out, "head.onnx"), "wb") as f:
        f.write(checked_model(graph).SerializeToString())
    np.concatenate(raw).astype(np.float32).tofile(os.path.join(out, "head.f32"))


if __name__ == "__main__":
    main()
