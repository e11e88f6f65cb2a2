"""fill_constant_batch_size_like, fill_any_like and fill_zeros_like, run in onnxruntime against
numpy, and the refusals of the batch-size form."""
import numpy as np
import pytest

from fixture import BOOL, DTYPE_TO_NUMPY, FP16, FP32, FP64, INT32, INT64, Program
from convert_util import (assert_converts, assert_fatal, assert_raised_minimum_line, assert_refused,
                          attr, constant_value, convert, node_types, nodes_of, rand)


def batch_like_program(in_shape, shape, output_dim_idx, input_dim_idx=0, value=0.0, str_value="",
                       out_dtype=FP32):
    p = Program()
    p.feed("x", FP32, list(in_shape))
    p.op("fill_constant_batch_size_like", {"Input": ["x"]}, {"Out": ["y"]},
         {"dtype": out_dtype, "value": float(value), "shape": list(shape), "str_value": str_value,
          "input_dim_idx": input_dim_idx, "output_dim_idx": output_dim_idx},
         shapes={"y": list(shape)}, dtypes={"y": out_dtype})
    p.fetch("y")
    return p


@pytest.mark.parametrize("in_shape, real_in, shape, out_idx, in_idx, want_shape, graph", [
    ((-1, 3), (4, 3), (-1, 5), 0, 0, (4, 5), ["Shape", "Slice", "Concat", "Tile"]),
    ((-1, 3), (4, 3), (5, -1), 1, 0, (5, 4), ["Shape", "Slice", "Concat", "Tile"]),
    ((-1, 3), (6, 3), (2, -1, 3), 1, 0, (2, 6, 3),
     ["Shape", "Slice", "Concat", "Tile", "Transpose"]),
    ((-1,), (7,), (-1,), 0, 0, (7,), ["Shape", "Slice", "Tile"]),
    ((2, 3, -1), (2, 3, 5), (-1, 2), 0, 2, (5, 2), ["Shape", "Slice", "Concat", "Tile"]),
    ((-1, 2), (3, 2), (2, 3, -1, 4), 2, 0, (2, 3, 3, 4),
     ["Shape", "Slice", "Concat", "Tile", "Transpose"]),
])
def test_batch_size_like_shapes(ort, in_shape, real_in, shape, out_idx, in_idx, want_shape,
                                graph):
    p = batch_like_program(in_shape, shape, out_idx, in_idx, value=1.5)
    x = rand(real_in)
    assert_converts(ort, p, {"x": x}, {"y": np.full(want_shape, 1.5, np.float32)},
                    opsets=[7, 13, 18])
    model = convert(p, 13)
    assert [t for t in node_types(model) if t != "Constant"] == graph


@pytest.mark.parametrize("out_dtype, value, str_value, want", [
    (FP32, 0.0, "0.5", 0.5),
    (FP32, 3.0, "", 3.0),
    (FP32, 2.0, "abc", 2.0),      # not a number: the numeric attribute stands
    (FP32, 2.0, "inf", 2.0),
    (FP64, -1.25, "", -1.25),
    (INT32, 2.7, "", 2),
    (INT64, -2.7, "", -2),
    (INT64, 0.0, "7", 7),
])
def test_batch_size_like_values(ort, out_dtype, value, str_value, want):
    p = batch_like_program((-1, 3), (-1, 2), 0, value=value, str_value=str_value,
                           out_dtype=out_dtype)
    want = np.full((4, 2), want, DTYPE_TO_NUMPY[out_dtype])
    assert_converts(ort, p, {"x": rand((4, 3))}, {"y": want}, opsets=[7, 17])


def half(value):
    """The float attribute value as a half; beyond the half range it is an infinity."""
    with np.errstate(over="ignore"):
        return np.float16(np.float32(value))


@pytest.mark.parametrize("shape, out_idx, want_shape", [
    ((-1, 2), 0, (4, 2)),
    ((2, -1), 1, (2, 4)),
    ((2, -1, 3), 1, (2, 4, 3)),  # through the Transpose
])
@pytest.mark.parametrize("value, str_value", [(0.1, ""), (0.0, "-3.3"), (1e5, "")])
def test_batch_size_like_float16(ort, shape, out_idx, want_shape, value, str_value):
    # Built in FLOAT and cast: 0.1 and -3.3 round to the nearest half, 1e5 is past its range.
    p = batch_like_program((-1, 3), shape, out_idx, value=value, str_value=str_value,
                           out_dtype=FP16)
    want = np.full(want_shape, half(float(str_value or value)), np.float16)
    assert_converts(ort, p, {"x": rand((4, 3))}, {"y": want}, opsets=[7, 13, 18], rtol=0,
                    atol=0)


def test_batch_size_like_transpose_perm():
    model = convert(batch_like_program((-1, 3), (2, -1, 3), 1), 13)
    tile = nodes_of(model, "Tile")[0]
    assert tile.output[0].startswith("Tile.")
    assert attr(nodes_of(model, "Transpose")[0], "perm") == [1, 0, 2]


@pytest.mark.parametrize("kwargs, reason", [
    (dict(shape=(-1, 2), output_dim_idx=0, out_dtype=BOOL), "Dtype of boolean is not supported."),
    (dict(shape=(-1, 2), output_dim_idx=2), "Attribute output_dim_idx 2 is out of the range"),
    (dict(shape=(-1, 2), output_dim_idx=-1), "Attribute output_dim_idx -1 is out of the range"),
    (dict(shape=(-1, 2), output_dim_idx=0, input_dim_idx=2),
     "Attribute input_dim_idx 2 is out of the range"),
])
def test_batch_size_like_refusals(kwargs, reason):
    assert_refused(batch_like_program((-1, 3), **kwargs), 13, reason)


def test_batch_size_like_missing_attribute():
    p = Program()
    p.feed("x", FP32, [-1, 3])
    p.op("fill_constant_batch_size_like", {"Input": ["x"]}, {"Out": ["y"]},
         {"dtype": FP32, "str_value": "", "shape": [-1, 2], "input_dim_idx": 0, "output_dim_idx": 0})
    p.fetch("y")
    # "str_value" takes its default when absent (older programs); "value" stays required.
    assert_fatal(p, 13, "Cannot found attribute value in op: fill_constant_batch_size_like")


def like_program(op, x_dtype, x_shape, out_dtype, value=None):
    p = Program()
    p.feed("x", x_dtype, list(x_shape))
    attrs = {} if value is None else {"value": float(value)}
    p.op(op, {"X": ["x"]}, {"Out": ["y"]}, attrs, shapes={"y": list(x_shape)},
         dtypes={"y": out_dtype})
    p.fetch("y")
    return p


@pytest.mark.parametrize("op, x_dtype, x_shape, real, out_dtype, value", [
    ("fill_zeros_like", FP32, (2, 3), (2, 3), FP32, None),
    ("fill_zeros_like", INT64, (-1, 3), (5, 3), INT64, None),
    ("fill_any_like", FP32, (-1, 3), (4, 3), FP32, 1.0),
    ("fill_any_like", FP32, (2, -1, 2), (2, 3, 2), INT32, 2.9),
    ("fill_any_like", INT32, (3,), (3,), FP64, -0.5),
    ("fill_any_like", FP32, (), (), FP32, 7.0),
    ("fill_any_like", FP32, (-1,), (6,), BOOL, 1.0),
])
def test_fill_like(ort, op, x_dtype, x_shape, real, out_dtype, value):
    p = like_program(op, x_dtype, x_shape, out_dtype, value)
    x = rand(real, DTYPE_TO_NUMPY[x_dtype])
    want = np.full(real, 0 if value is None else value).astype(DTYPE_TO_NUMPY[out_dtype])
    if out_dtype in (INT32, INT64):
        want = np.full(real, np.trunc(0 if value is None else value), DTYPE_TO_NUMPY[out_dtype])
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[9, 13, 18])


@pytest.mark.parametrize("op, x_dtype, x_shape, real, value", [
    ("fill_any_like", FP16, (2, 3), (2, 3), 0.1),
    ("fill_any_like", FP32, (-1, 3), (4, 3), -2.7),
    ("fill_any_like", FP16, (), (), 65504.0),
    ("fill_any_like", FP16, (-1,), (5,), 1e6),
    ("fill_zeros_like", FP16, (3, 2), (3, 2), None),
    ("fill_zeros_like", FP16, (-1, 2), (6, 2), None),
])
def test_fill_like_float16(ort, op, x_dtype, x_shape, real, value):
    # Built in FLOAT and cast: the values round to the nearest half (1e6 to infinity).
    p = like_program(op, x_dtype, x_shape, FP16, value)
    x = rand(real, DTYPE_TO_NUMPY[x_dtype])
    want = np.full(real, half(0 if value is None else value), np.float16)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[9, 13, 18], rtol=0, atol=0)


def test_fill_like_graphs():
    static = convert(like_program("fill_zeros_like", FP32, (2, 3), FP32), 13)
    assert node_types(static) == ["Constant"] and static.graph.node[0].output[0] == "y"
    np.testing.assert_array_equal(constant_value(static, "y"), np.zeros((2, 3), np.float32))
    scalar = convert(like_program("fill_any_like", FP32, (), FP32, 3.0), 13)
    assert constant_value(scalar, "y").shape == ()
    dynamic = convert(like_program("fill_any_like", FP32, (-1, 3), FP32, 1.0), 13)
    assert node_types(dynamic) == ["Shape", "Constant", "Expand"]
    assert constant_value(dynamic, dynamic.graph.node[1].output[0]).shape == (1,)


@pytest.mark.parametrize("build, minimum, line", [
    (lambda: like_program("fill_any_like", FP32, (-1, 3), FP32, 1.0), 9,
     "[fill_any_like: y] Requires the minimal opset version of 9."),
])
def test_raised_minimum_line(build, minimum, line):
    assert_raised_minimum_line(build(), minimum, line)
