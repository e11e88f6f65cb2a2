""""scale": attributes, a scale tensor, bias before or after, run in onnxruntime against numpy."""
import numpy as np
import pytest

from fixture import DTYPE_TO_NUMPY, FP32, FP64, INT32, Program, dtype_of
from convert_util import node_types, rand, run


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.int64, np.float64])
@pytest.mark.parametrize("scale, bias, after", [
    (1.0, 0.0, True),
    (1.0000005, 0.0, True),
    (2.0, 1.0, True),
    (2.0, 1.0, False),
    (3.0, 0.0, True),
    (0.5, 0.0, False),
    (1.0, -2.0, True),
])
def test_scale_attributes(ort, dtype, scale, bias, after):
    x = rand([3, 4], dtype, -8, 8)
    p = Program()
    p.feed("x", dtype_of(x), [3, 4])
    p.op("scale", {"X": ["x"]}, {"Out": ["y"]},
         {"scale": scale, "bias": bias, "bias_after_scale": after})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, 7)
    xf = x.astype(np.float32)
    s = np.float32(scale) if abs(scale - 1.0) >= 1e-6 else np.float32(1.0)
    ref = xf * s + np.float32(bias) if after else (xf + np.float32(bias)) * s
    assert out["y"].dtype == x.dtype
    np.testing.assert_allclose(out["y"], ref.astype(dtype), rtol=1e-6)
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
