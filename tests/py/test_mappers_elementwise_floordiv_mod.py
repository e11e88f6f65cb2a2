""""elementwise_floordiv" and "elementwise_mod": rounding toward minus infinity, the sign of the
divisor, the graphs by operand type and backend, run in onnxruntime against numpy."""
import numpy as np
import onnx
import pytest

from convert_util import assert_converts, export_model
from fixture import DTYPE_TO_NUMPY, FP32, FP64, INT8, INT32, INT64
from test_mappers_elementwise_elementwise import binary_program, op_types, operands


SIGNS_X = [-7, 7, -7, 6, -5.5, 5.5, -6, 0, 7, -1]
SIGNS_Y = [2, -2, -2, 3, 2, -2, 4, 3, 1, 5]
SIGNS_MOD = [1, -1, -1, 0, 0.5, -0.5, 2, 0, 0, 4]


# Wide operands per type: (x, y, Python's x % y, Python's x // y).
WIDE_DIVISIONS = {
    INT32: [(2**24 + 1, 2, 1, 2**23), (-(2**24 + 1), 2, 1, -(2**23 + 1)),
            (2**25 + 1, -3, 0, -11184811), (2**31 - 1, -7, -6, -306783379)],
    INT64: [(2**25 + 1, 1, 0, 2**25 + 1), (2**53 + 1, -2, -1, -(2**52 + 1)),
            (-(2**62 + 1), 3, 1, -1537228672809129302), (2**62 + 3, -(2**61 + 1), -(2**61), -3)],
    # Near-ties: 0.3 / 0.1 is just below 3 in double, 3 in float32; float32 holds 1e10 + 0.5
    # only as 1e10.
    FP64: [(0.3, 0.1, 0.09999999999999998, 2.0), (-0.3, 0.1, 2.7755575615628914e-17, -3.0),
           (1e10 + 0.5, 7.0, 4.5, 1428571428.0), (-(1e10 + 0.5), 7.0, 2.5, -1428571429.0)],
}


def sign_operands(dtype):
    """The signs table (its integral rows for integer types) and the wide rows of the type."""
    keep = [i for i, v in enumerate(SIGNS_X) if dtype in (FP32, FP64) or float(v).is_integer()]
    rows = [(SIGNS_X[i], SIGNS_Y[i], SIGNS_MOD[i]) for i in keep]
    rows += [(x, y, m) for x, y, m, _ in WIDE_DIVISIONS.get(dtype, [])]
    np_type = DTYPE_TO_NUMPY[dtype]
    return [np.array(column, np_type) for column in zip(*rows)]


@pytest.mark.parametrize("backend", ["onnxruntime", "tensorrt"])
@pytest.mark.parametrize("dtype", [FP32, FP64, INT64, INT32], ids=["fp32", "fp64", "int64", "int32"])
def test_mod_takes_the_sign_of_the_divisor(ort, dtype, backend):
    x, y, want = sign_operands(dtype)
    np.testing.assert_array_equal(np.mod(x, y), want)   # the table is Python's %
    program = binary_program("elementwise_mod", [len(x)], [len(x)], dtype)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": want}, opsets=[10, 13, 17],
                    backend=backend)


@pytest.mark.parametrize("dtype", [FP32, FP64, INT64, INT32], ids=["fp32", "fp64", "int64", "int32"])
def test_floordiv_rounds_toward_minus_infinity(ort, dtype):
    rows = [(-7, 2, -4), (7, 2, 3), (-7, -2, 3), (7, -2, -4), (6, 3, 2), (-6, 4, -2), (0, 5, 0)]
    rows += [(x, y, q) for x, y, _, q in WIDE_DIVISIONS.get(dtype, [])]
    x, y, want = [np.array(column, DTYPE_TO_NUMPY[dtype]) for column in zip(*rows)]
    np.testing.assert_array_equal(np.floor_divide(x, y), want)   # the table is Python's //
    program = binary_program("elementwise_floordiv", [len(x)], [len(x)], dtype)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": want}, opsets=[7, 13])


INTEGER_FLOORDIV = ["Div", "Mul", "Sub", "Cast", "Cast", "Mul", "Constant", "Less", "Cast", "Sub"]


@pytest.mark.parametrize("dtype,cast,middle", [
    (INT64, "Identity", INTEGER_FLOORDIV), (FP32, "Identity", ["Div", "Floor"]),
    (FP64, "Identity", ["Div", "Floor"]), (INT8, "Cast", ["Div", "Floor"]),
])
def test_floordiv_graph_computes_in_the_widest_exact_type(dtype, cast, middle):
    model = export_model(binary_program("elementwise_floordiv", [3], [3], dtype), 13)
    assert op_types(model) == [cast, cast] + middle + [cast]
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


def test_mod_on_tensorrt_uses_div_mul_sub_and_corrects_the_sign(ort):
    program = binary_program("elementwise_mod", [4], [4], INT32)
    model = export_model(program, 13, backend="tensorrt")
    # No Mod, Where or integer comparison: node types that backend takes.
    assert op_types(model) == ["Identity", "Div", "Mul", "Sub", "Cast", "Cast", "Mul", "Constant",
                               "Less", "Cast", "Mul", "Add"]
    identity, div, mul, sub = model.graph.node[:4]
    assert list(div.input) == [identity.output[0], "y"]
    assert list(mul.input) == ["y", div.output[0]]
    assert list(sub.input) == [identity.output[0], mul.output[0]]
    assert list(model.graph.node[-1].output) == ["out"]
    # The remainder takes the sign of the divisor, as on every other backend.
    x = np.array([7, -7, 7, -7], np.int32)
    y = np.array([2, 2, -2, -2], np.int32)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": np.array([1, 1, -1, -1], np.int32)},
                    opsets=[10], backend="tensorrt")


def test_mod_on_tensorrt_casts_x_to_the_divisor_type():
    program = binary_program("elementwise_mod", [4], [4], INT32, y_dtype=INT64, out_dtype=INT64)
    model = export_model(program, 13, backend="tensorrt")
    assert op_types(model)[:4] == ["Cast", "Div", "Mul", "Sub"]
    cast, div, _, sub = model.graph.node[:4]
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
