"""arg_max / arg_min and argsort, run in onnxruntime against numpy, and their refusals."""
import numpy as np
import pytest

from fixture import DTYPE_TO_NUMPY, FP32, FP64, INT32, INT64, Program, Var
from convert_util import (assert_converts, assert_raised_minimum_line, assert_refused, attr,
                          convert, node_types, nodes_of, rand)


def arg_program(op, x_dtype, x_shape, axis=1, keepdims=False, flatten=False, out_dtype=INT64,
                axis_param=None, out_shape=None):
    p = Program()
    p.feed("x", x_dtype, list(x_shape))
    attrs = {"flatten": flatten, "keepdims": keepdims, "dtype": out_dtype}
    if axis_param is not None:
        p.param("axis_t", np.array(axis_param, np.int64))
        attrs["axis"] = Var("axis_t")
    elif axis is not None:
        attrs["axis"] = axis
    p.op(op, {"X": ["x"]}, {"Out": ["y"]}, attrs,
         shapes={"y": list(out_shape or [])}, dtypes={"y": out_dtype})
    p.fetch("y")
    return p


def ops(model):
    """Node types without the Constant nodes that carry shapes and axes."""
    return [t for t in node_types(model) if t != "Constant"]


def arg_reference(op, x, axis, keepdims, flatten):
    fn = np.argmax if op == "arg_max" else np.argmin
    if flatten:
        r = np.array(fn(x.reshape(-1), axis=axis))
        return r.reshape([1] * x.ndim) if keepdims else r
    r = fn(x, axis=axis)
    return np.expand_dims(r, axis) if keepdims else r


@pytest.mark.parametrize("op", ["arg_max", "arg_min"])
@pytest.mark.parametrize("x_dtype, out_dtype, axis, keepdims, flatten, shape", [
    (FP32, INT64, 1, False, False, (2, 3)),
    (FP32, INT32, 1, False, False, (2, 3)),
    (FP32, INT64, -1, True, False, (2, 3, 4)),
    (FP32, INT64, 0, True, True, (2, 3)),
    (FP32, INT32, 0, False, True, (2, 3)),
    (FP64, INT64, 0, False, False, (4, 3)),
    (INT64, INT64, 1, False, False, (3, 5)),
    (INT64, INT32, 0, False, True, (3, 5)),
    (FP64, INT64, 1, True, False, (3, 5)),
    (INT32, INT32, 2, True, False, (2, 3, 4)),
])
def test_arg_reductions(ort, op, x_dtype, out_dtype, axis, keepdims, flatten, shape):
    # distinct values so that the position of the extreme is unique; INT64 and FP64 values that
    # INT32 or FP32 would make equal
    x = np.random.default_rng(1).permutation(np.prod(shape)).reshape(shape) - 5
    if x_dtype == INT64:
        x = x * 2**40 + 1
    elif x_dtype == FP64:
        x = 1.0 + x * 1e-12
    x = x.astype(DTYPE_TO_NUMPY[x_dtype])
    want = arg_reference(op, x, axis, keepdims, flatten).astype(DTYPE_TO_NUMPY[out_dtype])
    p = arg_program(op, x_dtype, shape, axis, keepdims, flatten, out_dtype)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 13, 18])


def test_arg_max_graph_casts():
    model = convert(arg_program("arg_max", FP32, (2, 3), out_dtype=INT32), 13)
    assert ops(model) == ["ArgMax", "Cast"]
    assert [a.name for a in model.graph.node[0].attribute] == ["axis", "keepdims"]
    model = convert(arg_program("arg_min", INT64, (2, 3)), 13)
    assert ops(model) == ["ArgMin", "Identity"]
    model = convert(arg_program("arg_max", FP32, (2, 3), 0, True, True), 13)
    assert ops(model) == ["Reshape", "ArgMax", "Reshape", "Identity"]


@pytest.mark.parametrize("dtype,values,want", [
    (INT64, [1, 2**32, 5], 1),                       # 2^32 is 0 in INT32
    (FP64, [1.0, 1.0 + 2**-30, 1.0 + 2**-31], 1),    # all 1.0 in FP32
])
def test_arg_max_compares_wide_values_unnarrowed(ort, dtype, values, want):
    x = np.array(values, DTYPE_TO_NUMPY[dtype])
    p = arg_program("arg_max", dtype, (3,), axis=0)
    assert_converts(ort, p, {"x": x}, {"y": np.array(want, np.int64)}, opsets=[7, 13])


def test_arg_max_axis_from_a_parameter(ort):
    x = rand((3, 4))
    p = arg_program("arg_max", FP32, (3, 4), axis_param=[1])
    assert_converts(ort, p, {"x": x}, {"y": np.argmax(x, 1)}, opsets=[7, 13])
    assert attr(nodes_of(convert(p, 13), "ArgMax")[0], "axis") == 1


@pytest.mark.parametrize("op", ["arg_max", "arg_min"])
@pytest.mark.parametrize("shape, axis, keepdims, flatten, below_11", [
    ((2, 3, 4), -1, False, False, 2),
    ((2, 3, 4), -2, True, False, 1),
    ((3, 5), -1, True, True, 0),     # the flattened input has the one axis 0
    ((-1, 4), -1, False, False, 1),  # the rank is declared, the extents need not be
])
def test_arg_reduction_negative_axis_below_opset_11(ort, op, shape, axis, keepdims, flatten,
                                                    below_11):
    # ONNX ArgMax/ArgMin take a negative axis only from opset 11 on.
    real = tuple(3 if d < 0 else d for d in shape)
    x = (np.random.default_rng(5).permutation(np.prod(real)).reshape(real) - 9).astype(np.float32)
    want = arg_reference(op, x, axis, keepdims, flatten).astype(np.int64)
    p = arg_program(op, FP32, shape, axis, keepdims, flatten)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 9, 10, 11, 13])
    node_type = "ArgMax" if op == "arg_max" else "ArgMin"
    for opset in (7, 9, 10):
        model = convert(p, opset, auto_upgrade=False)
        assert attr(nodes_of(model, node_type)[0], "axis") == below_11, opset


def test_arg_max_refusals():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.feed("a", INT64, [1])
    p.op("arg_max", {"X": ["x"]}, {"Out": ["y"]},
         {"flatten": False, "keepdims": False, "dtype": INT64, "axis": Var("a")}, dtypes={"y": INT64})
    p.fetch("y")
    assert_refused(p, 13, "While Attribute(axis)'s type is Tensor, it's not supported unless it's "
                          "a constant tensor.")
    assert_refused(arg_program("arg_min", FP32, (2, 3), axis=2), 13, "is out of the range")
    assert_refused(arg_program("arg_min", FP32, (2, 3), axis_param=np.zeros([0])), 13,
                   "holds no value")


def argsort_program(x_dtype, shape, axis, descending):
    p = Program()
    p.feed("x", x_dtype, list(shape))
    p.op("argsort", {"X": ["x"]}, {"Out": ["out"], "Indices": ["idx"]},
         {"axis": axis, "descending": descending}, dtypes={"idx": INT64})
    p.fetch("out")
    p.fetch("idx")
    return p


@pytest.mark.parametrize("x_dtype, shape, axis, descending, opsets", [
    (FP32, (4, 5), -1, True, [7, 9, 10, 11, 17]),
    (FP32, (4, 5), 0, True, [7, 13]),
    (FP32, (-1, -1), 1, True, [10, 11, 18]),
    (FP32, (4, 5), 1, False, [11, 13, 18]),
    (INT64, (3, 6), 0, False, [11, 17]),
    (FP64, (2, 3, 4), 1, True, [7, 18]),
    (INT32, (2, 7), -1, False, [11]),
])
def test_argsort(ort, x_dtype, shape, axis, descending, opsets):
    real = tuple(4 if d < 0 else d for d in shape)
    x = np.random.default_rng(3).permutation(np.prod(real)).reshape(real)
    x = (x - 7).astype(DTYPE_TO_NUMPY[x_dtype])
    order = np.argsort(-x if descending else x, axis=axis, kind="stable")
    want = np.take_along_axis(x, order, axis=axis)
    p = argsort_program(x_dtype, shape, axis, descending)
    assert_converts(ort, p, {"x": x}, {"out": want, "idx": order.astype(np.int64)}, opsets=opsets)


def test_argsort_graphs_and_minimum():
    m7 = convert(argsort_program(FP32, (4, 5), -1, True), 7, auto_upgrade=False)
    topk = nodes_of(m7, "TopK")[0]
    assert node_types(m7) == ["TopK"] and attr(topk, "axis") == 1 and attr(topk, "k") == 5
    dyn = argsort_program(FP32, (-1, -1), 1, True)
    m10 = convert(dyn, 10, auto_upgrade=False)
    assert ops(m10) == ["Shape", "Slice", "TopK"]
    assert attr(nodes_of(m10, "TopK")[0], "largest") is None
    m11 = convert(dyn, 11, auto_upgrade=False)
    assert attr(nodes_of(m11, "TopK")[0], "largest") == 1
    asc = convert(argsort_program(FP32, (4, 5), 1, False), 11)
    assert attr(nodes_of(asc, "TopK")[0], "largest") == 0
    # the minimum is raised by the direction and by a dynamic extent
    from convert_util import opset_of
    assert opset_of(convert(argsort_program(FP32, (4, 5), 1, False), 7)) == 11
    assert opset_of(convert(dyn, 7)) == 10


def test_argsort_axis_out_of_range():
    assert_refused(argsort_program(FP32, (4, 5), 2, True), 13, "is out of the range")
    assert_refused(argsort_program(FP32, (4, 5), -3, True), 13, "is out of the range")


@pytest.mark.parametrize("build, minimum, line", [
    (lambda: argsort_program(FP32, (4, 5), 1, False), 11,
     "[argsort: out] While descending=False, Requires the minimal opset version of 11."),
    (lambda: argsort_program(FP32, (-1, -1), 1, True), 10,
     "[argsort: out] While input shape is dynamic, Requires the minimal opset version of 10."),
])
def test_raised_minimum_line(build, minimum, line):
    assert_raised_minimum_line(build(), minimum, line)
