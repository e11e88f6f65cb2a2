""""elementwise_floordiv" and "elementwise_mod": rounding toward minus infinity, the sign of the
divisor, the graphs by operand type and backend, run in onnxruntime against numpy."""
import numpy as np
import onnx
import pytest

from convert_util import assert_converts, export_model
from fixture import DTYPE_TO_NUMPY, FP32, INT32, INT64
from test_mappers_elementwise_elementwise import binary_program, op_types, operands


SIGNS_X = [-7, 7, -7, 6, -5.5, 5.5, -6, 0, 7, -1]
SIGNS_Y = [2, -2, -2, 3, 2, -2, 4, 3, 1, 5]
SIGNS_MOD = [1, -1, -1, 0, 0.5, -0.5, 2, 0, 0, 4]


@pytest.mark.parametrize("dtype", [FP32, INT64, INT32], ids=["fp32", "int64", "int32"])
def test_mod_takes_the_sign_of_the_divisor(ort, dtype):
    np_type = DTYPE_TO_NUMPY[dtype]
    keep = [i for i, v in enumerate(SIGNS_X) if dtype == FP32 or float(v).is_integer()]
    x = np.array([SIGNS_X[i] for i in keep], np_type)
    y = np.array([SIGNS_Y[i] for i in keep], np_type)
    want = np.array([SIGNS_MOD[i] for i in keep], np_type)
    np.testing.assert_array_equal(np.mod(x, y), want)   # the table is Python's %
    program = binary_program("elementwise_mod", [len(keep)], [len(keep)], dtype)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": want}, opsets=[10, 13, 17])


@pytest.mark.parametrize("dtype", [FP32, INT64, INT32], ids=["fp32", "int64", "int32"])
def test_floordiv_rounds_toward_minus_infinity(ort, dtype):
    np_type = DTYPE_TO_NUMPY[dtype]
    x = np.array([-7, 7, -7, 7, 6, -6, 0], np_type)
    y = np.array([2, 2, -2, -2, 3, 4, 5], np_type)
    want = np.array([-4, 3, 3, -4, 2, -2, 0], np_type)
    program = binary_program("elementwise_floordiv", [7], [7], dtype)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": want}, opsets=[7, 13])


@pytest.mark.parametrize("dtype,cast", [(INT64, "Cast"), (FP32, "Identity")])
def test_floordiv_graph_computes_in_float(dtype, cast):
    model = export_model(binary_program("elementwise_floordiv", [3], [3], dtype), 13)
    assert op_types(model) == [cast, cast, "Div", "Floor", cast]
    assert model.graph.node[-1].output[0] == "out"


def test_integer_mod_is_one_mod_node():
    model = export_model(binary_program("elementwise_mod", [3], [3], INT64), 13)
    assert op_types(model) == ["Mod"]
    (node,) = model.graph.node
    assert list(node.input) == ["x", "y"] and list(node.output) == ["out"]
    assert [(a.name, a.i) for a in node.attribute] == [("fmod", 0)]


def test_float_mod_graph(ort):
    model = export_model(binary_program("elementwise_mod", [3], [3], FP32), 13)
    assert op_types(model) == ["Abs", "Abs", "Constant", "Mod", "Neg", "Less", "Cast", "Where",
                               "Add", "Mul", "Less", "Cast", "Where"]
    assert [(a.name, a.i) for a in model.graph.node[3].attribute] == [("fmod", 1)]
    assert model.graph.node[-1].output[0] == "out"


def test_mod_of_mixed_operand_types_casts_x_to_the_divisor_type(ort):
    x = np.array([-7, 7, -3, 9], np.int32)
    y = np.array([2, -2, 5, 4], np.int64)
    program = binary_program("elementwise_mod", [4], [4], INT32, y_dtype=INT64, out_dtype=INT64)
    model = export_model(program, 13)
    assert op_types(model) == ["Cast", "Mod"]
    assert_converts(ort, program, {"x": x, "y": y}, {"out": np.mod(x, y).astype(np.int64)},
                    opsets=[10])


def test_mod_on_tensorrt_uses_div_mul_sub(ort):
    program = binary_program("elementwise_mod", [4], [4], INT32)
    model = export_model(program, 13, backend="tensorrt")
    assert op_types(model) == ["Identity", "Div", "Mul", "Sub"]
    identity, div, mul, sub = model.graph.node
    assert list(div.input) == [identity.output[0], "y"]
    assert list(mul.input) == ["y", div.output[0]]
    assert list(sub.input) == [identity.output[0], mul.output[0]] and list(sub.output) == ["out"]
    # Integer Div truncates, so this remainder follows the sign of X.
    x = np.array([7, -7, 7, -7], np.int32)
    y = np.array([2, 2, -2, -2], np.int32)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": np.fmod(x, y)}, opsets=[10],
                    backend="tensorrt")


def test_mod_on_tensorrt_casts_x_to_the_divisor_type():
    program = binary_program("elementwise_mod", [4], [4], INT32, y_dtype=INT64, out_dtype=INT64)
    model = export_model(program, 13, backend="tensorrt")
    assert op_types(model) == ["Cast", "Div", "Mul", "Sub"]
    cast, div, _, sub = model.graph.node
    assert cast.attribute[0].i == onnx.TensorProto.INT64
    assert div.input[0] == cast.output[0] and sub.input[0] == cast.output[0]


def test_float_mod_on_tensorrt_keeps_the_sign_correcting_graph():
    model = export_model(binary_program("elementwise_mod", [3], [3], FP32), 13, backend="tensorrt")
    assert op_types(model)[:4] == ["Abs", "Abs", "Constant", "Mod"]


def test_mod_broadcasts_y_along_axis(ort):
    x, y = operands("elementwise_mod", [2, 3, 4], [3], INT64)
    program = binary_program("elementwise_mod", [2, 3, 4], [3], INT64, axis=1)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": np.mod(x, y.reshape(1, 3, 1))},
                    opsets=[10, 13])


def test_mod_without_axis_attribute_broadcasts_like_numpy(ort):
    x, y = operands("elementwise_mod", [2, 3], [3], FP32)
    program = binary_program("elementwise_mod", [2, 3], [3], FP32, axis=None)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": np.mod(x, y)}, opsets=[10])


def test_mod_below_opset_10_is_raised_to_10():
    model = export_model(binary_program("elementwise_mod", [3], [3], INT64), 9, auto_upgrade=True)
    assert model.opset_import[0].version == 10
