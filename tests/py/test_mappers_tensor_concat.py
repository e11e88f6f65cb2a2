""""concat", "partial_concat" and "partial_sum", run in onnxruntime against numpy, and their
refusals."""
import numpy as np
import pytest

from fixture import FP16, FP32, INT32, INT64, Program, Var, dtype_of
from convert_util import assert_refused, attr, node_types, nodes_of, rand, run


@pytest.mark.parametrize("out_dtype", [FP32, INT64])
def test_concat_mixed_types_negative_axis(ort, out_dtype):
    a = rand([2, 3, 2], np.int64, -5, 5)
    b = rand([2, 3, 4], np.float32)
    p = Program()
    p.feed("a", INT64, [2, 3, 2])
    p.feed("b", FP32, [2, 3, 4])
    p.op("concat", {"X": ["a", "b"]}, {"Out": ["y"]}, {"axis": -1}, shapes={"y": [2, 3, 6]},
         dtypes={"y": out_dtype})
    p.fetch("y")
    model, out = run(ort, p, {"a": a, "b": b}, 7)
    ref = np.concatenate([a.astype(np.float32), b], axis=2)
    np.testing.assert_array_equal(out["y"], ref.astype(out["y"].dtype))
    assert out["y"].dtype == (np.float32 if out_dtype == FP32 else np.int64)
    assert attr(nodes_of(model, "Concat")[0], "axis") == 2


@pytest.mark.parametrize("axis_source", ["tensor", "variable"])
def test_concat_axis_from_a_constant_tensor(ort, axis_source):
    a = rand([2, 3], seed=1)
    b = rand([2, 3], seed=2)
    p = Program()
    p.feed("a", FP32, [2, 3])
    p.feed("b", FP32, [2, 3])
    p.param("axis_t", np.array([1], np.int32))
    inputs = {"X": ["a", "b"]}
    attrs = {"axis": 0}
    if axis_source == "tensor":
        inputs["AxisTensor"] = ["axis_t"]
    else:
        attrs["axis"] = Var("axis_t")
    p.op("concat", inputs, {"Out": ["y"]}, attrs, shapes={"y": [2, 6]})
    p.fetch("y")
    _, out = run(ort, p, {"a": a, "b": b}, 11)
    np.testing.assert_array_equal(out["y"], np.concatenate([a, b], axis=1))


def test_concat_of_fp16_inputs(ort):
    xs = [rand([2, 2], np.float16, seed=i) for i in range(3)]
    p = Program()
    for i in range(3):
        p.feed("x%d" % i, FP16, [2, 2])
    p.op("concat", {"X": ["x0", "x1", "x2"]}, {"Out": ["y"]}, {"axis": 0}, shapes={"y": [6, 2]})
    p.fetch("y")
    model, out = run(ort, p, {"x%d" % i: xs[i] for i in range(3)}, 13)
    np.testing.assert_array_equal(out["y"], np.concatenate(xs, axis=0))
    assert node_types(model) == ["Identity"] * 3 + ["Concat", "Identity"]


@pytest.mark.parametrize("axis_source, line", [
    ("tensor", "While AxisTensor as input exists, it's not supported unless it's a constant "
               "tensor."),
    ("variable", "While Attribute(axis)'s type is Tensor, it's not supported unless it's a "
                 "constant tensor."),
    ("empty", "The axis tensor axis_e holds no value."),
])
def test_concat_refuses_axis_tensors_without_a_value(axis_source, line):
    p = Program()
    p.feed("a", FP32, [2, 3])
    p.feed("axis_r", INT32, [1])
    p.param("axis_e", np.zeros([0], np.int32))
    inputs = {"X": ["a", "a"]}
    attrs = {"axis": 0}
    if axis_source == "tensor":
        inputs["AxisTensor"] = ["axis_r"]
    elif axis_source == "variable":
        attrs["axis"] = Var("axis_r")
    else:
        inputs["AxisTensor"] = ["axis_e"]
    p.op("concat", inputs, {"Out": ["y"]}, attrs, shapes={"y": [-1, -1]})
    p.fetch("y")
    _, _, err = assert_refused(p, 11, "[ERROR][Tarvel2ONNX] [concat: y] " + line)
    assert "[ERROR] Due to the unsupported operators, the conversion is aborted: concat\n" in err


# ---- partial_concat / partial_sum -----------------------------------------------------------

@pytest.mark.parametrize("op", ["partial_concat", "partial_sum"])
@pytest.mark.parametrize("start, length", [(2, 3), (0, -1), (-3, 2), (-4, -1), (10, 0), (4, 6)])
@pytest.mark.parametrize("batch", [4, -1])
def test_partial_ops_windows(ort, op, start, length, batch):
    xs = [rand([4, 10], seed=i) for i in range(3)]
    p = Program()
    for i in range(3):
        p.feed("x%d" % i, FP32, [batch, 10])
    p.op(op, {"X": ["x0", "x1", "x2"]}, {"Out": ["y"]}, {"start_index": start, "length": length},
         shapes={"y": [-1, -1]})
    p.fetch("y")
    begin = start + 10 if start < 0 else start
    end = 10 if length < 0 else begin + length
    windows = [x[:, begin:end] for x in xs]
    ref = np.concatenate(windows, axis=1) if op == "partial_concat" else sum(windows)
    _, out = run(ort, p, {"x%d" % i: xs[i] for i in range(3)}, 7)
    np.testing.assert_allclose(out["y"], ref, rtol=1e-6)


@pytest.mark.parametrize("start, length", [(-3, -1), (-3, 3), (-5, 2), (1, -1)])
def test_partial_ops_with_a_dynamic_second_dim(ort, start, length):
    xs = [rand([2, 7], seed=i) for i in range(2)]
    p = Program()
    for i in range(2):
        p.feed("x%d" % i, FP32, [-1, -1])
    p.op("partial_concat", {"X": ["x0", "x1"]}, {"Out": ["y"]},
         {"start_index": start, "length": length}, shapes={"y": [-1, -1]})
    p.fetch("y")
    begin = start + 7 if start < 0 else start
    end = 7 if length < 0 else begin + length
    _, out = run(ort, p, {"x0": xs[0], "x1": xs[1]}, 11)
    np.testing.assert_array_equal(out["y"], np.concatenate([x[:, begin:end] for x in xs], 1))


@pytest.mark.parametrize("op", ["partial_concat", "partial_sum"])
@pytest.mark.parametrize("dtype, values", [
    (np.int64, [[2**53 + 1, -(2**24 + 3), 5, 2**40 + 7], [2**24 + 1, 2**62, -(2**60), 3]]),
    (np.int32, [[2**24 + 1, -(2**24 + 3), 5, 2**29 + 7], [2**24 + 1, 2**30, -(2**29), 3]]),
    (np.float64, [[0.1, 1e300, 1e-30, 2.0**40 + 0.5], [0.2, -1e299, 1.0, 1.0 / 3.0]]),
])
@pytest.mark.parametrize("opset", [7, 13])
def test_partial_ops_keep_wide_values(ort, op, dtype, values, opset):
    # The window is columns 1 and 2 of both rows, in the inputs' own type.
    xs = [np.array([v, v[::-1]], dtype) for v in values]
    p = Program()
    p.feed("x0", dtype_of(xs[0]), [2, 4])
    p.feed("x1", dtype_of(xs[1]), [2, 4])
    p.op(op, {"X": ["x0", "x1"]}, {"Out": ["y"]}, {"start_index": 1, "length": 2},
         shapes={"y": [2, -1]}, dtypes={"y": dtype_of(xs[0])})
    p.fetch("y")
    model, out = run(ort, p, {"x0": xs[0], "x1": xs[1]}, opset, auto_upgrade=False)
    windows = [x[:, 1:3] for x in xs]
    ref = np.concatenate(windows, axis=1) if op == "partial_concat" else windows[0] + windows[1]
    assert out["y"].dtype == dtype
    np.testing.assert_array_equal(out["y"], ref)
    assert not nodes_of(model, "Cast")
    if op == "partial_concat":
        assert attr(nodes_of(model, "Concat")[0], "axis") == 1


@pytest.mark.parametrize("op", ["partial_sum", "partial_concat"])
@pytest.mark.parametrize("shapes, start, length, line", [
    ([[4, 10], [4, 8]], 0, -1, "The batch_size and max_length of all inputs must be same in %s OP."),
    ([[4, 10], [3, 10]], 0, -1, "The batch_size and max_length of all inputs must be same in %s OP."),
    ([[4, 10, 2], [4, 10, 2]], 0, -1, "The input dim of %s OP must be 2."),
    ([[4, 10], [4, 10]], 11, -1, "start_index must be less than input len in %s OP."),
    ([[4, 10], [4, 10]], 8, 3, "start_index + length is larger than input length in %s OP."),
    ([[4, 10], [4, 10]], -11, 2, "start_index is out of range in %s OP."),
])
def test_partial_ops_refusals(op, shapes, start, length, line):
    p = Program()
    for i, s in enumerate(shapes):
        p.feed("x%d" % i, FP32, s)
    p.op(op, {"X": ["x0", "x1"]}, {"Out": ["y"]}, {"start_index": start, "length": length},
         shapes={"y": [-1, -1]})
    p.fetch("y")
    assert_refused(p, 11, "[ERROR][Tarvel2ONNX] [%s: y] " % op + line % op)
