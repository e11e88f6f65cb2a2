"""cast and clip, run in onnxruntime against numpy."""
import numpy as np
import pytest

from fixture import (BF16, BOOL, DTYPE_TO_NUMPY, FP16, FP32, FP64, INT8, INT16, INT32, INT64, UINT8,
                     Program, Var, dtype_of)
from convert_util import (assert_fatal, attr, constant_value, node_types, nodes_of, opset_of, rand,
                          run)

# ---- cast -----------------------------------------------------------------------------------

CAST_CODES = [(BOOL, 9), (INT16, 5), (INT32, 6), (INT64, 7), (FP16, 10), (FP32, 1), (FP64, 11),
              (UINT8, 2), (INT8, 3)]


@pytest.mark.parametrize("src", [np.float32, np.int64])
@pytest.mark.parametrize("code, onnx_type", CAST_CODES)
def test_cast_table(ort, src, code, onnx_type):
    x = np.array([[0, 1.5, 2.0], [3.25, 0, 7.75]], np.float32).astype(src)
    p = Program()
    p.feed("x", dtype_of(x), [2, 3])
    p.op("cast", {"X": ["x"]}, {"Out": ["y"]}, {"in_dtype": dtype_of(x), "out_dtype": code},
         dtypes={"y": code})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, 7)
    target = DTYPE_TO_NUMPY[code]
    assert out["y"].dtype == target
    np.testing.assert_array_equal(out["y"], x.astype(target))
    # A Cast is written even when X already has the target type.
    assert node_types(model) == ["Cast"] and attr(model.graph.node[0], "to") == onnx_type


@pytest.mark.parametrize("code", [BF16, 7, -1, 2 ** 32 + 5])
def test_cast_to_an_unknown_code_ends_the_conversion(code):
    p = Program()
    p.feed("x", FP32, [2])
    p.op("cast", {"X": ["x"]}, {"Out": ["y"]}, {"out_dtype": code})
    p.fetch("y")
    assert_fatal(p, 11, "Unknow tarvel data type: %d While call GetOnnxDtype." % code)


# ---- clip -----------------------------------------------------------------------------------

@pytest.mark.parametrize("opset", [7, 10, 11, 13])
@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.float16])
def test_clip_attributes(ort, opset, dtype):
    x = rand([3, 4], dtype, -9, 9)
    p = Program()
    p.feed("x", dtype_of(x), [3, 4])
    p.op("clip", {"X": ["x"]}, {"Out": ["y"]}, {"min": -1.5, "max": 6.0})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == opset
    ref = np.clip(x.astype(np.float32), -1.5, 6.0).astype(dtype)
    np.testing.assert_array_equal(out["y"], ref)
    if dtype == np.int32 and opset >= 9:
        # Clipped in INT32 (Less and Where below opset 12), never through FLOAT.
        assert "Cast" not in node_types(model)
        return
    clip = nodes_of(model, "Clip")[0]
    if opset < 11:
        assert (attr(clip, "min"), attr(clip, "max")) == (-1.5, 6.0)
    else:
        assert [constant_value(model, n).tolist() for n in clip.input[1:]] == [-1.5, 6.0]


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.float64])
@pytest.mark.parametrize("max_shape", [[1], []])
def test_clip_tensor_limits(ort, dtype, max_shape):
    x = rand([3, 4], dtype, -9, 9)
    hi = np.full(max_shape, 2.5, np.float32)
    lo = np.array([-1], np.int64)
    p = Program()
    p.feed("x", dtype_of(x), [3, 4])
    p.feed("hi", FP32, max_shape)
    p.feed("lo", INT64, [1])
    p.op("clip", {"X": ["x"], "Max": ["hi"], "Min": ["lo"]}, {"Out": ["y"]},
         {"min": 0.0, "max": 0.0})
    p.fetch("y")
    model, out = run(ort, p, {"x": x, "hi": hi, "lo": lo}, 7)
    assert opset_of(model) == 11
    ref = np.clip(x, dtype(-1.0), dtype(2.5))
    assert out["y"].dtype == np.dtype(dtype)
    np.testing.assert_array_equal(out["y"], ref)
    # Limits with dims are squeezed to scalars; a 0-d one is not.
    assert len(nodes_of(model, "Squeeze")) == (2 if max_shape else 1)


@pytest.mark.parametrize("opset", [11, 12, 13])
@pytest.mark.parametrize("dtype,x,lo,hi", [
    (np.int64, [2**53 + 1, 2**53 + 3, -(2**60), 5, 2**24 + 1], 2**24 + 2, 2**53 + 2),
    (np.int32, [2**24 + 1, 2**24 + 3, -(2**30), 5], 2**24 + 2, 2**30),
    (np.float64, [0.1, 0.2, 0.3, 0.30000000000000004, -1e300], 0.15, 0.3),
    (np.int64, [2**53 + 1, -(2**53 + 1), 3], -(2**53), None),   # "max" attribute 2^40
])
def test_clip_tensor_limits_keep_wide_values(ort, opset, dtype, x, lo, hi):
    x = np.array(x, dtype)
    p = Program()
    p.feed("x", dtype_of(x), [len(x)])
    p.feed("lo", dtype_of(x), [1])
    inputs = {"X": ["x"], "Min": ["lo"]}
    feeds = {"x": x, "lo": np.array([lo], dtype)}
    if hi is not None:
        p.feed("hi", dtype_of(x), [])
        inputs["Max"] = ["hi"]
        feeds["hi"] = np.array(hi, dtype)
    p.op("clip", inputs, {"Out": ["y"]}, {"min": 0.0, "max": 2.0**40})
    p.fetch("y")
    model, out = run(ort, p, feeds, opset, auto_upgrade=False)
    want = np.clip(x, dtype(lo), dtype(2**40 if hi is None else hi))
    assert out["y"].dtype == x.dtype
    np.testing.assert_array_equal(out["y"], want)


WIDE_CLIP_X = [2**24 + 1, -(2**24 + 3), 5, 2**40 + 7]


@pytest.mark.parametrize("opset", [9, 11, 12, 13])
@pytest.mark.parametrize("dtype,x,lo,hi", [
    (np.int64, WIDE_CLIP_X, -2.0**45, 2.0**45),
    (np.int64, [2**53 + 1, -(2**53 + 3), 5, 2**60 + 7], -2.0**53, 2.0**59),
    (np.int32, [2**24 + 1, -(2**24 + 3), 5, 2**30 + 7], -2.0**45, 2.0**45),
    (np.int32, [2**24 + 1, -(2**24 + 3), 5, -7], -2.5, 2.0**24),
    (np.float64, [0.1, -(2.0**24 + 3), 5, 2.0**40 + 7], -2.0**45, 2.0**45),
    (np.float64, [0.1, 1e300, -1e-300, 0.30000000000000004], -1.0, 0.25),
])
def test_clip_attribute_limits_keep_wide_values(ort, opset, dtype, x, lo, hi):
    x = np.array(x, dtype)
    p = Program()
    p.feed("x", dtype_of(x), [len(x)])
    p.op("clip", {"X": ["x"]}, {"Out": ["y"]}, {"min": lo, "max": hi})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, opset, auto_upgrade=False)
    assert opset_of(model) == opset
    # The framework clips in the data's type; integer data against the limits taken as integers
    # (truncated toward zero, held to the type's range).
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        lo, hi = (min(max(int(v), info.min), info.max) for v in (lo, hi))
    want = np.minimum(np.maximum(x, dtype(lo)), dtype(hi))
    assert out["y"].dtype == x.dtype
    np.testing.assert_array_equal(out["y"], want)
    if lo == -2**45:
        np.testing.assert_array_equal(out["y"], x)


# Opset 8 has no Where, and Less takes no integers, but Max and Min take double: exact for FP64
# and for integers up to 2^53. Integer data meet limits truncated toward zero.
@pytest.mark.parametrize("lo, hi", [(-2.0**45, 2.0**45), (-2.5, 2.0**30 + 64.5)])
@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float64])
def test_clip_attribute_limits_keep_wide_values_at_opset_8(ort, dtype, lo, hi):
    x = np.array([2**24 + 1, -(2**24 + 3), 5, 2**30 + 7, -2], dtype)
    p = Program()
    p.feed("x", dtype_of(x), [len(x)])
    p.op("clip", {"X": ["x"]}, {"Out": ["y"]}, {"min": lo, "max": hi})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, 8, auto_upgrade=False)
    assert opset_of(model) == 8
    assert out["y"].dtype == x.dtype
    lo, hi = float(np.float32(lo)), float(np.float32(hi))  # FLOAT attributes
    if dtype != np.float64:
        lo, hi = np.trunc(lo), np.trunc(hi)
    want = np.array([min(max(v, lo), hi) for v in x.tolist()], dtype)
    np.testing.assert_array_equal(out["y"], want)


@pytest.mark.parametrize("limit", ["min", "max"])
def test_clip_one_tensor_limit_and_one_attribute(ort, limit):
    x = rand([3, 4], low=-9, high=9)
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.feed("t", FP32, [1])
    inputs = {"X": ["x"], ("Min" if limit == "min" else "Max"): ["t"]}
    p.op("clip", inputs, {"Out": ["y"]}, {"min": -2.0, "max": 3.0})
    p.fetch("y")
    model, out = run(ort, p, {"x": x, "t": np.array([0.5], np.float32)}, 11)
    lo, hi = (0.5, 3.0) if limit == "min" else (-2.0, 0.5)
    np.testing.assert_array_equal(out["y"], np.clip(x, lo, hi))
    assert model.graph.node[-1].op_type == "Clip" and model.graph.node[-1].output[0] == "y"


@pytest.mark.parametrize("source", ["param", "feed"])
def test_clip_variable_attribute_limit_is_a_tensor_input(ort, source):
    x = rand([3, 4], low=-9, high=9)
    p = Program()
    p.feed("x", FP32, [3, 4])
    feeds = {"x": x}
    if source == "param":
        p.param("hi", np.array([1.25], np.float32))
    else:
        p.feed("hi", FP64, [1])
        feeds["hi"] = np.array([1.25], np.float64)
    p.op("clip", {"X": ["x"]}, {"Out": ["y"]}, {"min": -0.5, "max": Var("hi")})
    p.fetch("y")
    model, out = run(ort, p, feeds, 9)
    assert opset_of(model) == 11
    np.testing.assert_array_equal(out["y"], np.clip(x, -0.5, 1.25))
