""""scale": attributes, a scale tensor, bias before or after, run in onnxruntime against numpy."""
import numpy as np
import pytest

from fixture import DTYPE_TO_NUMPY, FP32, FP64, INT32, Program, Var, dtype_of
from convert_util import node_types, rand, run


def scale_reference(x, scale, bias, after):
    """The framework's scale: the float attributes applied in X's own type (double for FP64),
    except that an integer X with a fractional scale or bias goes through float32."""
    s = np.float32(scale) if abs(scale - 1.0) >= 1e-6 else np.float32(1.0)
    b = np.float32(bias)
    if np.issubdtype(x.dtype, np.integer):
        if float(s).is_integer() and float(b).is_integer():
            s, b = x.dtype.type(int(s)), x.dtype.type(int(b))
        else:
            xf = x.astype(np.float32)
            return (xf * s + b if after else (xf + b) * s).astype(x.dtype)
    else:
        s, b = x.dtype.type(s), x.dtype.type(b)
    return x * s + b if after else (x + b) * s


def scale_input(dtype):
    """Values that float32 cannot hold: beyond 2^24 (and 2^53 for INT64), decimals in FP64."""
    x = rand([3, 4], dtype, -8, 8)
    if dtype == np.int32:
        x.flat[:2] = [2**24 + 1, -(2**24 + 3)]
    elif dtype == np.int64:
        x.flat[:3] = [2**24 + 1, 2**53 + 1, -(2**60 + 1)]
    elif dtype == np.float64:
        x.flat[:3] = [0.1, 1.0 / 3.0, -(2.0**24 + 0.5)]
    return x


def test_scale_reference_keeps_wide_values():
    wide = np.array([2**24 + 1], np.int64)
    assert scale_reference(wide, 1.0, 1.0, True).tolist() == [2**24 + 2]
    assert scale_reference(np.array([0.1]), 2.0, 0.0, True).tolist() == [0.2]


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.int64, np.float64])
@pytest.mark.parametrize("scale, bias, after", [
    (1.0, 0.0, True),
    (1.0000005, 0.0, True),
    (2.0, 1.0, True),
    (2.0, 1.0, False),
    (3.0, 0.0, True),
    (0.5, 0.0, False),
    (1.0, -2.0, True),
    (1.0, 1.0, True),
    (-3.0, 2.0, False),
    (0.1, 0.0, True),
])
def test_scale_attributes(ort, dtype, scale, bias, after):
    x = scale_input(dtype)
    p = Program()
    p.feed("x", dtype_of(x), [3, 4])
    p.op("scale", {"X": ["x"]}, {"Out": ["y"]},
         {"scale": scale, "bias": bias, "bias_after_scale": after})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, 7)
    ref = scale_reference(x, scale, bias, after)
    assert out["y"].dtype == x.dtype
    if dtype == np.float32:
        np.testing.assert_allclose(out["y"], ref, rtol=1e-6)
    else:
        np.testing.assert_array_equal(out["y"], ref)
    types = node_types(model)
    if abs(scale - 1.0) < 1e-6 and bias == 0.0:
        assert types == ["Identity"]
    else:
        assert ("Mul" in types) == (abs(scale - 1.0) >= 1e-6)
        assert ("Add" in types) == (bias != 0.0)
        if "Mul" in types and "Add" in types:
            assert (types.index("Mul") < types.index("Add")) == after


@pytest.mark.parametrize("after", [True, False])
@pytest.mark.parametrize("scale_dtype", [FP64, FP32, INT32])
def test_scale_tensor_replaces_the_attribute(ort, after, scale_dtype):
    x = rand([2, 5])
    factor = np.array([3], DTYPE_TO_NUMPY[scale_dtype])
    p = Program()
    p.feed("x", FP32, [2, 5])
    p.feed("s", scale_dtype, [1])
    p.op("scale", {"X": ["x"], "ScaleTensor": ["s"]}, {"Out": ["y"]},
         {"scale": 1.0, "bias": 1.5, "bias_after_scale": after})
    p.fetch("y")
    _, out = run(ort, p, {"x": x, "s": factor}, 11)
    ref = x * np.float32(3) + np.float32(1.5) if after else (x + np.float32(1.5)) * np.float32(3)
    np.testing.assert_allclose(out["y"], ref, rtol=1e-6)


# Attributes that hold a variable keep the presets: scale 1, bias 0, bias after the scale.
@pytest.mark.parametrize("attrs, ref", [
    ({"scale": Var("v"), "bias": 0.5, "bias_after_scale": False}, lambda x: x + 0.5),
    ({"scale": 3.0, "bias": Var("v"), "bias_after_scale": True}, lambda x: x * 3.0),
    ({"scale": 3.0, "bias": 0.5, "bias_after_scale": Var("v")}, lambda x: x * 3.0 + 0.5),
])
def test_variable_attributes_keep_the_presets(ort, attrs, ref):
    x = scale_input(np.float64)
    p = Program()
    p.feed("x", FP64, [3, 4])
    p.param("v", np.array([7], np.float32))
    p.op("scale", {"X": ["x"]}, {"Out": ["y"]}, attrs)
    p.fetch("y")
    _, out = run(ort, p, {"x": x}, 13)
    np.testing.assert_array_equal(out["y"], ref(x))
