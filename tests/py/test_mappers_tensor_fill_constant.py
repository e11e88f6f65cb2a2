"""fill_constant and empty, run in onnxruntime against numpy, and the refusals of fill_constant."""
import numpy as np
import pytest

from fixture import BOOL, DTYPE_TO_NUMPY, FP16, FP32, FP64, INT32, INT64, Program, UINT8
from convert_util import (assert_minimum_line, assert_refused, attr, node_types, nodes_of, opset_of,
                          run, single_op_program)


def fill_program(dtype, shape=(2, 3), value=0.0, str_value="", inputs=None, out_shape=None):
    p = Program()
    attrs = {"dtype": dtype, "value": float(value), "str_value": str_value}
    if shape is not None:
        attrs["shape"] = list(shape)
    p.op("fill_constant", inputs or {}, {"Out": ["y"]}, attrs,
         shapes={"y": list(out_shape if out_shape is not None else shape)}, dtypes={"y": dtype})
    p.fetch("y")
    return p


def run_fill(ort, p, opset, feeds=None):
    return run(ort, p, feeds or {}, opset)


@pytest.mark.parametrize("opset", [7, 13, 18])
@pytest.mark.parametrize("dtype, value, want", [
    (FP32, 1.5, 1.5),
    (FP64, -0.25, -0.25),
    (INT64, 3.9, 3),
    (INT64, -3.9, -3),
    (INT32, 7.0, 7),
    (BOOL, 0.5, True),
    (BOOL, 0.0, False),
    (FP16, 1.5, 1.5),
])
def test_static_shape_fill(ort, opset, dtype, value, want):
    p = fill_program(dtype, (2, 3), value)
    model, got = run_fill(ort, p, opset)
    assert opset_of(model) == opset
    np.testing.assert_array_equal(got["y"], np.full((2, 3), want, DTYPE_TO_NUMPY[dtype]))
    assert got["y"].dtype == DTYPE_TO_NUMPY[dtype]
    if dtype != FP16:
        assert node_types(model) == ["Constant"]
        assert model.graph.node[0].output[0] == "y"


@pytest.mark.parametrize("dtype, str_value, value, want", [
    (FP32, "inf", 0.0, np.inf),
    (FP32, "-inf", 0.0, -np.inf),
    (FP32, "nan", 0.0, np.nan),
    (FP32, "Inf", 5.0, 0.0),           # not recognised: not a number either
    (FP32, "2.5", 1.0, 2.5),
    (FP32, "1e-3x", 1.0, 0.001),       # a leading number, the rest ignored
    (FP32, "abc", 1.0, 0.0),
    (FP64, "0.1", 0.0, 0.1),           # read as double, not through float
    (FP16, "-inf", 0.0, -np.inf),
    (INT64, "9007199254740993", 0.0, 9007199254740993),   # not representable as a double
    (INT64, "-9223372036854775808", 0.0, -9223372036854775808),
    (INT64, "2.5", 0.0, 2),
    (INT32, "-2147483648", 0.0, -2147483648),
    (BOOL, "nan", 0.0, True),
])
@pytest.mark.parametrize("runtime_shape", [False, True])
def test_str_value(ort, dtype, str_value, value, want, runtime_shape):
    np_type = DTYPE_TO_NUMPY[dtype]
    if runtime_shape:
        p = fill_program(dtype, None, value, str_value, {"ShapeTensor": ["s"]}, out_shape=[-1, -1])
        p.feed("s", INT64, [2])
        model, got = run_fill(ort, p, 9, {"s": np.array([2, 3], np.int64)})
        assert "ConstantOfShape" in node_types(model)
    else:
        p = fill_program(dtype, (2, 3), value, str_value)
        model, got = run_fill(ort, p, 13)
    assert got["y"].dtype == np_type
    np.testing.assert_array_equal(got["y"], np.full((2, 3), want, np_type))


@pytest.mark.parametrize("dtype, str_value, value, reason", [
    (INT64, "9223372036854775808", 0.0, "is out of the range of int64"),
    (INT32, "2147483648", 0.0, "is out of the range of the output data type"),
    (INT64, "inf", 0.0, "cannot be stored in an integer tensor"),
    (INT32, "nan", 0.0, "cannot be stored in an integer tensor"),
    (INT64, "", 1e30, "cannot be stored in an integer tensor"),
    (FP32, "1e39", 0.0, "out of the range of float32"),
    (FP64, "1e400", 0.0, "out of the range of float64"),
    (UINT8, "", 1.0,
     "Only support int32/int64/float16/float32/float64/bool data type in fill_constant operator."),
])
def test_unstorable_values_are_refused(dtype, str_value, value, reason):
    assert_refused(fill_program(dtype, (2,), value, str_value), 13, reason)


@pytest.mark.parametrize("opset", [7, 13])
def test_constant_shape_tensor(ort, opset):
    p = fill_program(FP32, None, 4.0, "", {"ShapeTensor": ["s"]}, out_shape=[3, 2])
    p.param("s", np.array([3, 2], np.int32))
    model, got = run_fill(ort, p, opset)
    assert opset_of(model) == opset
    # One full Constant into Out; the shape tensor is read when converting.
    assert [n.op_type for n in model.graph.node if "y" in n.output] == ["Constant"]
    assert "ConstantOfShape" not in node_types(model)
    np.testing.assert_array_equal(got["y"], np.full((3, 2), 4.0, np.float32))


@pytest.mark.parametrize("dtype", [FP32, INT32, INT64, BOOL, FP16, FP64])
@pytest.mark.parametrize("opset", [9, 13, 18])
def test_runtime_shape_tensor(ort, dtype, opset):
    p = fill_program(dtype, None, 2.0, "", {"ShapeTensor": ["s"]}, out_shape=[-1, -1])
    p.feed("s", INT32, [2])
    model, got = run_fill(ort, p, 7, {"s": np.array([2, 4], np.int32)})
    assert opset_of(model) == 9
    assert node_types(model) == ["Cast", "ConstantOfShape"]
    value = attr(nodes_of(model, "ConstantOfShape")[0], "value")
    assert value.name.startswith("ConstantOfShape.tensor") and list(value.dims) == [1]
    np_type = DTYPE_TO_NUMPY[dtype]
    np.testing.assert_array_equal(got["y"], np.full((2, 4), 2.0, np_type))
    assert got["y"].dtype == np_type


def test_shape_tensor_list(ort):
    p = fill_program(INT64, None, 5.0, "", {"ShapeTensorList": ["a", "b", "c"]},
                     out_shape=[-1, -1, -1])
    p.feed("a", INT32, [1])
    p.feed("b", INT64, [])
    p.param("c", np.array([2], np.int64))    # constant, but a list always needs opset 9
    model, got = run_fill(ort, p, 7, {"a": np.array([1], np.int32), "b": np.array(3, np.int64)})
    assert opset_of(model) == 9
    np.testing.assert_array_equal(got["y"], np.full((1, 3, 2), 5, np.int64))


@pytest.mark.parametrize("shape_input", [False, True])
@pytest.mark.parametrize("dtype, v_dtype", [(FP32, FP32), (INT64, INT32), (FP64, FP32),
                                            (BOOL, BOOL)])
def test_value_tensor(ort, shape_input, dtype, v_dtype):
    np_type, v_type = DTYPE_TO_NUMPY[dtype], DTYPE_TO_NUMPY[v_dtype]
    v = np.array([1, 0, 3], v_type)
    inputs = {"ValueTensor": ["v"]}
    feeds = {"v": v}
    if shape_input:
        inputs["ShapeTensor"] = ["s"]
        feeds["s"] = np.array([2, 3], np.int64)
    p = fill_program(dtype, None if shape_input else (2, 3), 9.0, "7", inputs,
                     out_shape=[-1, -1] if shape_input else [2, 3])
    p.feed("v", v_dtype, [3])
    if shape_input:
        p.feed("s", INT64, [2])
    model, got = run_fill(ort, p, 13, feeds)
    # "value" and "str_value" play no part: zeros plus the broadcast value tensor.
    np.testing.assert_array_equal(got["y"], np.broadcast_to(v.astype(np_type), (2, 3)))
    assert got["y"].dtype == np_type


def test_value_tensor_into_fp16(ort):
    v = np.array([0.5, -2.0], np.float32)
    p = fill_program(FP16, (3, 2), 0.0, "", {"ValueTensor": ["v"]})
    p.feed("v", FP32, [2])
    _, got = run_fill(ort, p, 13, {"v": v})
    np.testing.assert_array_equal(got["y"], np.broadcast_to(v.astype(np.float16), (3, 2)))


# ---- empty ---------------------------------------------------------------------------------------

def empty_program(dtype, shape=None, inputs=None, out_shape=None):
    p = Program()
    attrs = {"dtype": dtype}
    if shape is not None:
        attrs["shape"] = list(shape)
    p.op("empty", inputs or {}, {"Out": ["y"]}, attrs,
         shapes={"y": list(out_shape if out_shape is not None else shape)}, dtypes={"y": dtype})
    p.fetch("y")
    return p


@pytest.mark.parametrize("dtype", [FP32, INT64, BOOL, FP16, FP64, INT32])
def test_empty_static_shape(ort, dtype):
    model, got = run(ort, empty_program(dtype, (2, 2)), {}, 7)
    assert opset_of(model) == 11
    np.testing.assert_array_equal(got["y"], np.zeros((2, 2), DTYPE_TO_NUMPY[dtype]))
    assert got["y"].dtype == DTYPE_TO_NUMPY[dtype]


@pytest.mark.parametrize("dtype", [FP32, INT64, BOOL, FP16])
@pytest.mark.parametrize("s_dtype, as_list", [(INT64, False), (INT32, False), (INT32, True)])
def test_empty_runtime_shape(ort, dtype, s_dtype, as_list):
    s_type = DTYPE_TO_NUMPY[s_dtype]
    if as_list:
        p = empty_program(dtype, None, {"ShapeTensorList": ["a", "b"]}, out_shape=[-1, -1])
        p.feed("a", s_dtype, [1])
        p.feed("b", s_dtype, [1])
        feeds = {"a": np.array([3], s_type), "b": np.array([2], s_type)}
    else:
        p = empty_program(dtype, None, {"ShapeTensor": ["s"]}, out_shape=[-1, -1])
        p.feed("s", s_dtype, [2])
        feeds = {"s": np.array([3, 2], s_type)}
    model, got = run(ort, p, feeds, 11)
    np.testing.assert_array_equal(got["y"], np.zeros((3, 2), DTYPE_TO_NUMPY[dtype]))
    node = nodes_of(model, "ConstantOfShape")[0]
    value = attr(node, "value")
    assert value.name == "y" and list(value.dims) == [1]
    if not as_list:
        assert node_types(model)[0] == ("Identity" if s_dtype == INT64 else "Cast")


@pytest.mark.parametrize("text", ["0.1", "-1e-5", "6e-8", "65504", "65520", "70000", "-0", "1.00048828125",
                                  "3.0517578125e-05"])
def test_fp16_value_of_constant_of_shape_rounds_like_a_cast(ort, text):
    # The one FLOAT16 element is written directly: round to nearest even, subnormals, overflow
    # to infinity, as a float -> half cast does.
    p = fill_program(FP16, None, 0.0, text, {"ShapeTensor": ["s"]}, out_shape=[-1])
    p.feed("s", INT64, [1])
    _, got = run_fill(ort, p, 9, {"s": np.array([2], np.int64)})
    with np.errstate(over="ignore"):
        want = np.full(2, np.float32(float(text)), np.float32).astype(np.float16)
    assert got["y"].dtype == np.float16
    assert got["y"].tobytes() == want.tobytes()


@pytest.mark.parametrize("program, minimum, line", [
    (single_op_program("empty", {}, {"dtype": 5, "shape": [2]}), 11,
     "Requires the minimal opset version of 11."),
])
def test_minimum_opset_lines(program, minimum, line):
    assert_minimum_line(program, minimum, line)
