"""The one way the fixture generators turn a graph into a model: opset 17 and IR 8, which the
Debian python3-onnx writes and the engine's runtime reads, checked before it is saved."""
import onnx
from onnx import helper


def checked_model(graph, producer="qv"):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name=producer)
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model
