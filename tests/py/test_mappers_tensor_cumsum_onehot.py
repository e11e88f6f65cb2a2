"""cumsum and one_hot_v2, run in onnxruntime against numpy, with their refusals and node forms."""
import numpy as np
import pytest

from fixture import FP16, FP32, FP64, INT32, INT64, INT8, Program, Var
from convert_util import (assert_converts, assert_fatal, assert_minimum_line, assert_refused,
                          constant_value, convert, node_types, nodes_of, opset_of, rand,
                          single_op_program)

NP = {FP16: np.float16, FP32: np.float32, FP64: np.float64, INT8: np.int8, INT32: np.int32,
      INT64: np.int64}


# ---- cumsum ---------------------------------------------------------------------------------------

def cumsum_program(shape, attrs, dtype=FP32, out_shape=None, extra=None):
    p = Program()
    p.feed("x", dtype, list(shape))
    for name, (t, s) in (extra or {}).items():
        p.feed(name, t, s)
    p.op("cumsum", {"X": ["x"]}, {"Out": ["y"]}, attrs,
         shapes={"y": list(shape) if out_shape is None else out_shape})
    p.fetch("y")
    return p


def np_cumsum(x, axis, exclusive=False, reverse=False):
    data = np.flip(x, axis) if reverse else x
    out = np.cumsum(data, axis=axis, dtype=x.dtype)
    if exclusive:
        out = out - data
    return np.flip(out, axis) if reverse else out


CUMSUM_CASES = [
    # shape, axis, flatten, exclusive, reverse
    ([2, 3], -1, False, False, False),
    ([2, 3, 4], 1, False, False, False),
    ([2, 3, 4], 0, False, True, False),
    ([2, 3, 4], -2, False, False, True),
    ([5], 0, False, True, True),
    ([2, 3], 1, True, False, False),
    ([2, 3, 2], -1, True, True, False),
]


@pytest.mark.parametrize("dtype", [FP32, FP64, INT32, INT64])
@pytest.mark.parametrize("shape, axis, flatten, exclusive, reverse", CUMSUM_CASES)
def test_cumsum(ort, dtype, shape, axis, flatten, exclusive, reverse):
    attrs = {"axis": axis, "flatten": flatten, "exclusive": exclusive, "reverse": reverse}
    x = rand(shape, NP[dtype], -9, 9)
    data = x.reshape(-1) if flatten else x
    want = np_cumsum(data, 0 if flatten else axis, exclusive, reverse)
    p = cumsum_program(shape, attrs, dtype, list(want.shape))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[11, 14, 18])


def test_cumsum_nodes():
    model = convert(cumsum_program([2, 3], {"axis": -1, "flatten": False}), 11)
    assert node_types(model) == ["Constant", "CumSum"]
    cumsum = model.graph.node[1]
    assert list(cumsum.input) == ["x", model.graph.node[0].output[0]]
    assert list(cumsum.output) == ["y"]
    axis = constant_value(model, cumsum.input[1])
    assert axis.shape == () and axis.dtype == np.int64 and axis == -1
    assert [a.name for a in cumsum.attribute] == []
    flat = convert(cumsum_program([2, 3], {"axis": 1, "flatten": True}, out_shape=[6]), 11)
    assert node_types(flat) == ["Constant", "Constant", "Reshape", "CumSum"]


@pytest.mark.parametrize("dtype, tol", [(FP16, 1e-2), (INT8, 0)])
def test_cumsum_of_other_types_sums_in_float(ort, dtype, tol):
    x = rand([3, 4], NP[dtype], -3, 3)
    want = np.cumsum(x.astype(np.float64), axis=1).astype(NP[dtype])
    p = cumsum_program([3, 4], {"axis": 1, "flatten": False}, dtype)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[11, 17], rtol=tol, atol=tol)


@pytest.mark.parametrize("flatten, out_shape", [(False, []), (True, [1])])
@pytest.mark.parametrize("dtype", [FP32, INT64, FP16])
def test_cumsum_of_a_0d_input(ort, flatten, out_shape, dtype):
    x = np.array(2.5).astype(NP[dtype])
    p = cumsum_program([], {"axis": 3, "flatten": flatten}, dtype, out_shape)
    assert_converts(ort, p, {"x": x}, {"y": x.reshape(out_shape)}, opsets=[11, 13, 18])
    model = convert(p, 11)
    assert node_types(model)[-1] in (("Identity", "Cast") if flatten else ("Squeeze", "Cast"))


@pytest.mark.parametrize("var_dtype", [INT32, INT64])
def test_cumsum_axis_from_a_variable(ort, var_dtype):
    x = rand([2, 3, 4])
    p = cumsum_program([2, 3, 4], {"axis": Var("ax"), "flatten": False},
                       extra={"ax": (var_dtype, [])})
    ax = np.array(1, NP[var_dtype])
    assert_converts(ort, p, {"x": x, "ax": ax}, {"y": np.cumsum(x, axis=1)}, opsets=[11, 18])
    first = convert(p, 11).graph.node[0]
    assert first.op_type == ("Cast" if var_dtype == INT32 else "Identity")
    assert first.input[0] == "ax"


@pytest.mark.parametrize("axis", [2, -3, 7])
def test_cumsum_refuses_an_axis_out_of_range(axis):
    p = cumsum_program([2, 3], {"axis": axis, "flatten": False})
    assert_refused(p, 11, f"The axis {axis} of cumsum is out of the range of the input's 2 axes.")


def test_cumsum_raises_the_opset_to_11():
    assert opset_of(convert(cumsum_program([2, 3], {"axis": 0, "flatten": False}), 7)) == 11


def test_cumsum_without_axis_is_fatal():
    assert_fatal(cumsum_program([2, 3], {"flatten": False}), 11,
                 "Cannot found attribute axis in op: cumsum")


# ---- one_hot_v2 -----------------------------------------------------------------------------------

def one_hot_program(x_dtype, out_dtype, depth, dtype_attr=None, depth_tensor=None,
                    allow=False, shape=(2, 3)):
    p = Program()
    p.feed("x", x_dtype, list(shape))
    inputs = {"X": ["x"]}
    if depth_tensor is not None:
        p.feed("d", depth_tensor, [1])
        inputs["depth_tensor"] = ["d"]
    p.op("one_hot_v2", inputs, {"Out": ["y"]},
         {"allow_out_of_range": allow, "depth": depth,
          "dtype": out_dtype if dtype_attr is None else dtype_attr},
         dtypes={"y": out_dtype}, shapes={"y": list(shape) + [depth]})
    p.fetch("y")
    return p


# The index, depth and value types onnxruntime has OneHot kernels for.
@pytest.mark.parametrize("x_dtype, out_dtype", [(INT32, FP32), (INT64, FP32), (INT64, INT64)])
def test_one_hot(ort, x_dtype, out_dtype):
    x = rand([2, 3], NP[x_dtype], 0, 4)
    want = np.eye(5, dtype=NP[out_dtype])[x]
    p = one_hot_program(x_dtype, out_dtype, 5)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[9, 11, 18])
    model = convert(p, 9)
    assert node_types(model) == ["Cast" if x_dtype == INT32 else "Identity", "Constant",
                                 "Constant", "OneHot"]
    one_hot = model.graph.node[3]
    values = constant_value(model, one_hot.input[2])
    assert values.tolist() == [0, 1] and values.dtype == NP[out_dtype]
    depth = constant_value(model, one_hot.input[1])
    assert depth.tolist() == [5] and depth.dtype == NP[x_dtype]
    assert list(one_hot.output) == ["y"] and len(one_hot.attribute) == 0


@pytest.mark.parametrize("x_dtype, depth_tensor", [(INT64, None), (INT32, None), (INT64, INT32)])
def test_one_hot_float16(ort, x_dtype, depth_tensor):
    # Encoded in FLOAT and cast to FLOAT16.
    x = rand([2, 3], NP[x_dtype], 0, 3)
    x.flat[0] = 3
    p = one_hot_program(x_dtype, FP16, 4, depth_tensor=depth_tensor)
    feeds = {"x": x} if depth_tensor is None else {"x": x, "d": np.array([4], np.int32)}
    assert_converts(ort, p, feeds, {"y": np.eye(4, dtype=np.float16)[x]}, opsets=[9, 11, 18])
    model = convert(p, 9)
    one_hot = nodes_of(model, "OneHot")[0]
    assert constant_value(model, one_hot.input[2]).dtype == np.float32
    assert [n.op_type for n in model.graph.node][-1] == "Cast"
    assert list(model.graph.node[-1].input) == [one_hot.output[0]]
    assert list(model.graph.node[-1].output) == ["y"]


def test_one_hot_depth_tensor(ort):
    x = rand([4], np.int64, 0, 2)
    p = one_hot_program(INT64, FP32, 3, depth_tensor=INT32, shape=(4,))
    want = np.eye(3, dtype=np.float32)[x]
    assert_converts(ort, p, {"x": x, "d": np.array([3], np.int32)}, {"y": want}, opsets=[9, 13])
    model = convert(p, 9)
    assert node_types(model) == ["Identity", "Constant", "OneHot"]
    assert model.graph.node[2].input[1] == "d"


@pytest.mark.parametrize("kwargs, reason", [
    ({"allow": True}, "allow_out_of_range is not supported in one_hot_v2."),
    ({"dtype_attr": INT64}, "dtype attribute and output dtype do not match."),
])
def test_one_hot_refusals(kwargs, reason):
    assert_refused(one_hot_program(INT64, FP32, 4, **kwargs), 13, reason)


def test_one_hot_raises_the_opset_to_9():
    assert opset_of(convert(one_hot_program(INT64, FP32, 4), 7)) == 9


@pytest.mark.parametrize("x_dtype, out_dtype", [(INT32, FP64), (INT64, INT32)])
def test_one_hot_values_and_depth_types(x_dtype, out_dtype):
    # The off/on values take the output's type and the depth the indices' type, also where
    # onnxruntime has no kernel for the combination.
    model = convert(one_hot_program(x_dtype, out_dtype, 6), 11)
    one_hot = nodes_of(model, "OneHot")[0]
    assert constant_value(model, one_hot.input[2]).dtype == NP[out_dtype]
    depth = constant_value(model, one_hot.input[1])
    assert depth.dtype == NP[x_dtype] and depth.tolist() == [6]


@pytest.mark.parametrize("program, minimum, line", [
    (single_op_program("cumsum", {"X": ("x", FP32, [1, 4, 2, 2])}, {"axis": 0, "flatten": False}), 11,
     "Requires the minimal opset version of 11."),
])
def test_minimum_opset_lines(program, minimum, line):
    assert_minimum_line(program, minimum, line)
