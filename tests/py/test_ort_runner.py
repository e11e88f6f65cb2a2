import numpy as np
import pytest
from onnx import TensorProto, helper

from ort_runner import OrtError


def _model(op, in_type, out_type, opset=13, **attrs):
    x = helper.make_tensor_value_info("x", in_type, None)
    y = helper.make_tensor_value_info("y", out_type, None)
    node = helper.make_node(op, ["x"], ["y"], **attrs)
    graph = helper.make_graph([node], "g", [x], [y])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


@pytest.mark.parametrize("dtype,onnx_type", [
    (np.float32, TensorProto.FLOAT), (np.float16, TensorProto.FLOAT16),
    (np.float64, TensorProto.DOUBLE), (np.int64, TensorProto.INT64),
    (np.int32, TensorProto.INT32), (np.int8, TensorProto.INT8), (np.uint8, TensorProto.UINT8),
])
def test_identity_round_trips_every_element_type(ort, dtype, onnx_type):
    x = (np.arange(12).reshape(3, 4) - 5).astype(dtype)
    out = ort.run(_model("Identity", onnx_type, onnx_type), {"x": x})
    np.testing.assert_array_equal(out["y"], x)
    assert out["y"].dtype == x.dtype


def test_bool_output_and_computation(ort):
    x = np.array([[1.5, -2.0], [0.0, 3.0]], dtype=np.float32)
    out = ort.run(_model("Relu", TensorProto.FLOAT, TensorProto.FLOAT), {"x": x})
    np.testing.assert_array_equal(out["y"], np.maximum(x, 0))
    m = _model("Not", TensorProto.BOOL, TensorProto.BOOL)
    b = np.array([True, False, True])
    np.testing.assert_array_equal(ort.run(m, {"x": b})["y"], ~b)


def test_invalid_model_raises(ort):
    with pytest.raises(OrtError):
        ort.run(b"not a model", {})
    # The runner keeps serving after a failure.
    x = np.ones(2, np.float32)
    np.testing.assert_array_equal(
        ort.run(_model("Identity", TensorProto.FLOAT, TensorProto.FLOAT), {"x": x})["y"], x)
