"""reduce_sum/mean/max/min/prod/any/all, logsumexp and mean, run in onnxruntime against numpy.

Each program holds one reduction per combination of "dim", "keep_dim" and "reduce_all" over the
same input, so one conversion per operator, opset and data type covers the whole table."""
import itertools

import numpy as np
import onnx
import pytest

from fixture import BOOL, FP32, FP64, INT32, INT64, Program, Var, dtype_of
from convert_util import (assert_minimum_line, attr, node_types, nodes_of, opset_of, rand, run,
                          single_op_program)


def logsumexp(x, axis, keepdims):
    m = np.max(x, axis=axis, keepdims=True)
    s = np.log(np.sum(np.exp(x - m), axis=axis, keepdims=True)) + m
    return s if keepdims else np.squeeze(s, axis=axis)


NUMPY = {
    "reduce_sum": np.sum, "reduce_mean": np.mean, "reduce_max": np.max, "reduce_min": np.min,
    "reduce_prod": np.prod, "reduce_any": np.any, "reduce_all": np.all, "logsumexp": logsumexp,
}
ONNX_OP = {
    "reduce_sum": "ReduceSum", "reduce_mean": "ReduceMean", "reduce_max": "ReduceMax",
    "reduce_min": "ReduceMin", "reduce_prod": "ReduceProd", "reduce_any": "ReduceMax",
    "reduce_all": "ReduceMin", "logsumexp": "ReduceLogSumExp",
}
DIMS = [[1], [-1], [0, 1], []]


def reduce_attrs(op, dim, keep_dim, reduce_all):
    if op == "logsumexp":
        return {"axis": dim, "keepdim": keep_dim, "reduce_all": reduce_all}
    return {"dim": dim, "keep_dim": keep_dim, "reduce_all": reduce_all, "in_dtype": -1,
            "out_dtype": -1}


def reference(op, x, dim, keep_dim, reduce_all):
    """The framework's result: every axis under reduce_all (or an empty dim); a reduction over
    every axis without kept axes is a one-element 1-D tensor, except for an empty dim."""
    rank = x.ndim
    axes = tuple(range(rank)) if reduce_all or not dim else tuple(d % rank for d in dim)
    y = NUMPY[op](x, axis=axes, keepdims=keep_dim)
    if op == "reduce_mean" and np.issubdtype(x.dtype, np.integer):
        y = np.trunc(np.sum(x, axis=axes, keepdims=keep_dim) / np.prod([x.shape[a] for a in axes]))
    y = np.asarray(y).astype(x.dtype)
    if not keep_dim and (reduce_all or len(dim) == rank):
        y = y.reshape([1])
    return y


def sample(dtype, shape=(3, 4)):
    if dtype == np.bool_:
        x = rand(shape, np.bool_, seed=3)
        x[0, :] = True  # one row all true, so "all" sees both answers
        return x
    if dtype == np.int32:
        return rand(shape, np.int32, -3, 3)
    return rand(shape, dtype, 0.5, 1.5)  # positive: prod and logsumexp stay well conditioned


def table_program(op, x):
    """One reduction per (dim, keep_dim, reduce_all) combination; returns (program, refs)."""
    p = Program()
    p.feed("x", dtype_of(x), list(x.shape))
    refs = {}
    for i, (dim, keep, full) in enumerate(itertools.product(DIMS, [False, True], [False, True])):
        name = f"o{i}"
        ref = reference(op, x, dim, keep, full)
        p.op(op, {"X": ["x"]}, {"Out": [name]}, reduce_attrs(op, dim, keep, full),
             shapes={name: list(ref.shape)})
        p.fetch(name)
        refs[name] = ref
    return p, refs


DTYPES = {
    "reduce_sum": [np.float32, np.float64, np.int32],
    "reduce_mean": [np.float32, np.float64],
    "reduce_max": [np.float32, np.float64, np.int32],
    "reduce_min": [np.float32, np.float64, np.int32],
    "reduce_prod": [np.float32, np.float64, np.int32],
    "reduce_any": [np.bool_],
    "reduce_all": [np.bool_],
    "logsumexp": [np.float32, np.float64],
}
CASES = [(op, dt) for op, dts in DTYPES.items() for dt in dts]


def expected_opset(op, dtype, opset):
    if op == "reduce_sum":
        return max(opset, 13)
    if op in ("reduce_max", "reduce_min") and dtype == np.float64:
        return max(opset, 12)
    return opset


@pytest.mark.parametrize("opset", [11, 12, 13, 17, 18])
@pytest.mark.parametrize("op, dtype", CASES, ids=[f"{o}-{np.dtype(d).name}" for o, d in CASES])
def test_reduction_table(ort, op, dtype, opset):
    x = sample(dtype)
    p, refs = table_program(op, x)
    model, got = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == expected_opset(op, dtype, opset)
    for name, ref in refs.items():
        assert got[name].dtype == ref.dtype, name
        assert got[name].shape == ref.shape, name
        np.testing.assert_allclose(got[name], ref, rtol=1e-5, atol=1e-6, err_msg=name)
    # The axes are an attribute below opset 18 (13 for ReduceSum) and an input from there on.
    node = nodes_of(model, ONNX_OP[op])[0]
    as_input = opset_of(model) >= (13 if op == "reduce_sum" else 18)
    assert (len(node.input) == 2) == as_input
    assert (attr(node, "axes") is None) == as_input


@pytest.mark.parametrize("op", ["reduce_mean", "reduce_prod"])
@pytest.mark.parametrize("opset", [11, 12, 17, 18])
def test_fp64_mean_and_prod_compute_in_double(ort, op, opset):
    # Values that float32 rounds; the result must keep double precision.
    x = 1.0 / 3.0 + np.arange(12, dtype=np.float64).reshape(3, 4) * (1.0 + 2.0**-40)
    p = Program()
    p.feed("x", FP64, [3, 4])
    p.op(op, {"X": ["x"]}, {"Out": ["y"]}, reduce_attrs(op, [1], True, False), shapes={"y": [3, 1]})
    p.fetch("y")
    model, got = run(ort, p, {"x": x}, opset, auto_upgrade=False)
    assert node_types(model) == (["Constant"] if opset >= 18 else []) + [ONNX_OP[op], "Identity"]
    np.testing.assert_allclose(got["y"], NUMPY[op](x, axis=1, keepdims=True), rtol=1e-15, atol=0)


def test_bool_any_goes_through_int32(ort):
    x = sample(np.bool_)
    p = Program()
    p.feed("x", BOOL, [3, 4])
    p.op("reduce_any", {"X": ["x"]}, {"Out": ["y"]}, reduce_attrs("reduce_any", [1], False, False),
         shapes={"y": [3]})
    p.fetch("y")
    model, got = run(ort, p, {"x": x}, 13)
    assert node_types(model) == ["Cast", "ReduceMax", "Cast"]
    np.testing.assert_array_equal(got["y"], x.any(axis=1))


# Sum, mean and product of a BOOL input count the true entries, in the output's type.
@pytest.mark.parametrize("op, out_dtype, ref", [
    ("reduce_sum", INT64, lambda x: x.sum(axis=1).astype(np.int64)),
    ("reduce_sum", INT32, lambda x: x.sum(axis=1).astype(np.int32)),
    ("reduce_sum", FP32, lambda x: x.sum(axis=1).astype(np.float32)),
    ("reduce_mean", FP32, lambda x: x.mean(axis=1).astype(np.float32)),
    ("reduce_prod", INT64, lambda x: x.prod(axis=1).astype(np.int64)),
    ("reduce_prod", BOOL, lambda x: x.all(axis=1)),
])
@pytest.mark.parametrize("opset", [13, 17, 18])
def test_bool_sum_mean_prod_count_in_the_output_type(ort, op, out_dtype, ref, opset):
    x = sample(np.bool_)
    p = Program()
    p.feed("x", BOOL, [3, 4])
    p.op(op, {"X": ["x"]}, {"Out": ["y"]}, reduce_attrs(op, [1], False, False), shapes={"y": [3]},
         dtypes={"y": out_dtype})
    p.fetch("y")
    model, got = run(ort, p, {"x": x}, opset)
    assert [n.op_type for n in model.graph.node if "x" in n.input] == ["Cast"]
    if opset <= 17:
        onnx.shape_inference.infer_shapes(model, strict_mode=True)
    want = ref(x)
    assert got["y"].dtype == want.dtype
    np.testing.assert_allclose(got["y"], want, rtol=1e-6)


def test_reduction_of_a_0d_input_is_one_element(ort):
    p = Program()
    p.feed("x", FP32, [])
    p.op("reduce_sum", {"X": ["x"]}, {"Out": ["y"]}, reduce_attrs("reduce_sum", [], False, False),
         shapes={"y": [1]})
    p.fetch("y")
    _, got = run(ort, p, {"x": np.array(2.5, np.float32)}, 13)
    np.testing.assert_array_equal(got["y"], np.array([2.5], np.float32))


ZERO_D_CASES = [
    # operator, input, output type
    ("reduce_sum", np.float32(2.5), FP32),
    ("reduce_sum", np.bool_(True), INT64),
    ("reduce_mean", np.float64(1.0 / 3.0), FP64),
    ("reduce_max", np.int64(2**53 + 1), INT64),
    ("reduce_min", np.int32(-7), FP32),
    ("reduce_prod", np.float32(-3.5), FP32),
    ("reduce_any", np.bool_(False), BOOL),
    ("reduce_all", np.bool_(True), BOOL),
    ("logsumexp", np.float32(0.75), FP32),
]


@pytest.mark.parametrize("opset", [13, 18])
@pytest.mark.parametrize("keep_dim", [False, True])
@pytest.mark.parametrize("op, value, out_type", ZERO_D_CASES)
def test_reduce_all_of_a_0d_input_is_the_input(ort, op, value, out_type, keep_dim, opset):
    # Nothing to reduce: the result is the input, in the output's type.
    x = np.array(value)
    p = Program()
    p.feed("x", dtype_of(x), [])
    p.op(op, {"X": ["x"]}, {"Out": ["y"]}, reduce_attrs(op, [], keep_dim, True), shapes={"y": []},
         dtypes={"y": out_type})
    p.fetch("y")
    _, got = run(ort, p, {"x": x}, opset)
    want = x.astype({FP32: np.float32, FP64: np.float64, INT64: np.int64, BOOL: np.bool_}[out_type])
    assert got["y"].dtype == want.dtype and got["y"].shape == ()
    np.testing.assert_array_equal(got["y"], want)


# ---- a "dim" held by a variable ------------------------------------------------------------------

@pytest.mark.parametrize("op", list(NUMPY))
@pytest.mark.parametrize("opset", [11, 13, 18])
def test_constant_variable_dim_is_read(ort, op, opset):
    dtype = np.bool_ if op in ("reduce_any", "reduce_all") else np.float32
    x = sample(dtype)
    p = Program()
    p.feed("x", dtype_of(x), [3, 4])
    p.param("d", np.array([1], np.int32))
    a = reduce_attrs(op, [0], False, False)
    a["axis" if op == "logsumexp" else "dim"] = Var("d")
    p.op(op, {"X": ["x"]}, {"Out": ["y"]}, a, shapes={"y": [3]})
    p.fetch("y")
    model, got = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == expected_opset(op, dtype, opset)
    np.testing.assert_allclose(got["y"], reference(op, x, [1], False, False), rtol=1e-5)


@pytest.mark.parametrize("op", list(NUMPY))
@pytest.mark.parametrize("keep_dim", [False, True])
def test_computed_dim_is_the_axes_input(ort, op, keep_dim):
    # The axes are computed at run time: the reduction needs the axes input (opset 18, or 13 for
    # reduce_sum), and the variable is cast to INT64.
    dtype = np.bool_ if op in ("reduce_any", "reduce_all") else np.float32
    x = sample(dtype, (2, 3, 4))
    p = Program()
    p.feed("x", dtype_of(x), [2, 3, 4])
    p.feed("d", INT32, [2])
    a = reduce_attrs(op, [0], keep_dim, False)
    a["axis" if op == "logsumexp" else "dim"] = Var("d")
    ref = reference(op, x, [0, 2], keep_dim, False)
    p.op(op, {"X": ["x"]}, {"Out": ["y"]}, a, shapes={"y": list(ref.shape)})
    p.fetch("y")
    model, got = run(ort, p, {"x": x, "d": np.array([0, 2], np.int32)}, 11)
    assert opset_of(model) == (13 if op == "reduce_sum" else 18)
    np.testing.assert_allclose(got["y"], ref, rtol=1e-5)


def test_computed_dim_over_every_axis_is_one_element(ort):
    x = sample(np.float32)
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.feed("d", INT64, [2])
    a = reduce_attrs("reduce_sum", [0], False, False)
    a["dim"] = Var("d")
    p.op("reduce_sum", {"X": ["x"]}, {"Out": ["y"]}, a, shapes={"y": [1]})
    p.fetch("y")
    _, got = run(ort, p, {"x": x, "d": np.array([0, 1], np.int64)}, 13)
    np.testing.assert_allclose(got["y"], [x.sum()], rtol=1e-5)


def test_reduce_all_wins_over_a_computed_dim(ort):
    x = sample(np.float32)
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.feed("d", INT64, [1])
    a = reduce_attrs("reduce_max", [0], False, True)
    a["dim"] = Var("d")
    p.op("reduce_max", {"X": ["x"]}, {"Out": ["y"]}, a, shapes={"y": [1]})
    p.fetch("y")
    model, got = run(ort, p, {"x": x, "d": np.array([1], np.int64)}, 11)
    assert opset_of(model) == 11
    np.testing.assert_array_equal(got["y"], [x.max()])


def test_computed_dim_without_auto_upgrade_is_not_converted():
    import convert_util
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.feed("d", INT64, [1])
    a = reduce_attrs("reduce_mean", [0], False, False)
    a["dim"] = Var("d")
    p.op("reduce_mean", {"X": ["x"]}, {"Out": ["y"]}, a)
    p.fetch("y")
    code, out, err, data = convert_util.export_capturing(p, 13, auto_upgrade=False, verbose=True)
    assert data == b""
    assert "While the axes are computed at run time, Requires the minimal opset version of 18." in out


# ---- mean ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("opset", [7, 13, 17, 18, 19])
@pytest.mark.parametrize("dtype, shape", [(np.float32, [2, 3]), (np.float64, [2, 3, 4]),
                                          (np.float32, [])])
def test_mean_of_all_elements(ort, opset, dtype, shape):
    x = rand(shape, dtype)
    p = Program()
    p.feed("x", dtype_of(x), shape)
    p.op("mean", {"X": ["x"]}, {"Out": ["y"]}, shapes={"y": [1]})
    p.fetch("y")
    model, got = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == opset
    assert got["y"].dtype == x.dtype
    np.testing.assert_allclose(got["y"], [x.mean()], rtol=1e-6)
    node = nodes_of(model, "ReduceMean")[0]
    assert (len(node.input) == 2) == (opset >= 18)


@pytest.mark.parametrize("opset", [13, 18])
def test_computed_0d_dim(ort, opset):
    x = sample(np.float32)
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.feed("d", INT64, [])
    a = reduce_attrs("reduce_sum", [0], True, False)
    a["dim"] = Var("d")
    p.op("reduce_sum", {"X": ["x"]}, {"Out": ["y"]}, a, shapes={"y": [3, 1]})
    p.fetch("y")
    _, got = run(ort, p, {"x": x, "d": np.array(-1, np.int64)}, opset)
    np.testing.assert_allclose(got["y"], x.sum(axis=1, keepdims=True), rtol=1e-5)


REDUCE_DIM_1 = {"dim": [1], "keep_dim": False, "reduce_all": False, "in_dtype": -1, "out_dtype": -1}


@pytest.mark.parametrize("program, minimum, line", [
    (single_op_program("reduce_sum", {"X": ("x", FP32, [2, 3])}, REDUCE_DIM_1), 13,
     "Requires the minimal opset version of 13."),
    (single_op_program("reduce_max", {"X": ("x", FP64, [2, 3])}, REDUCE_DIM_1), 12,
     "Requires the minimal opset version of 12."),
    (single_op_program("reduce_min", {"X": ("x", FP32, [2, 3])}, REDUCE_DIM_1), 11,
     "Requires the minimal opset version of 11."),
    (single_op_program("logsumexp", {"X": ("x", FP32, [2, 3])},
                       {"axis": [1], "keepdim": False, "reduce_all": False}), 11,
     "Requires the minimal opset version of 11."),
])
def test_minimum_opset_lines(program, minimum, line):
    assert_minimum_line(program, minimum, line)
