""""squeeze2": attribute, constant and run-time axes, run in onnxruntime against numpy."""
import numpy as np
import pytest

from fixture import FP32, INT32, INT64, Program, Var, Vars
from convert_util import attr, constant_value, nodes_of, opset_of, rand, run

SQUEEZE_CASES = [
    # dims, feed shape, axes, expected output shape
    ([1, 4, 1], [1, 4, 1], [-1, 0], (4,)),
    ([2, 3], [2, 3], [0], (2, 3)),              # no extent of 1: Identity
    ([2, 1, 3], [2, 1, 3], [0], (2, 1, 3)),     # axis 0 has extent 2: left alone
    ([2, 1, 3], [2, 1, 3], [1, -2], (2, 3)),    # the same axis twice
    ([2, 1, 1], [2, 1, 1], [0, 2], (2, 1)),     # only the extent-1 axis of the two goes
    ([-1, 1, 3], [5, 1, 3], [], (5, 3)),        # no axes: every extent of 1
    ([-1, 4], [1, 4], [0], (4,)),               # unknown extent, 1 at run time
]


@pytest.mark.parametrize("opset", [11, 13])
@pytest.mark.parametrize("dims, feed_shape, axes, expected", SQUEEZE_CASES)
def test_squeeze2_attribute_axes(ort, opset, dims, feed_shape, axes, expected):
    x = rand(feed_shape)
    p = Program()
    p.feed("x", FP32, dims)
    p.op("squeeze2", {"X": ["x"]}, {"Out": ["y"], "XShape": ["xs"]}, {"axes": axes},
         shapes={"y": [-1] * len(expected)})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, opset)
    np.testing.assert_array_equal(out["y"], x.reshape(expected))
    squeezes = nodes_of(model, "Squeeze")
    if squeezes and axes:
        # Below 13 the axes are the attribute, from 13 a constant input; sorted, non-negative,
        # each once (onnxruntime takes an axis named twice, ONNX does not).
        node = squeezes[0]
        got = attr(node, "axes") if opset < 13 else constant_value(model, node.input[1])
        assert list(got) == sorted(set(got)) and min(got) >= 0


@pytest.mark.parametrize("opset", [11, 13])
def test_squeeze2_constant_axes_tensors(ort, opset):
    x = rand([1, 4, 1])
    p = Program()
    p.feed("x", FP32, [1, 4, 1])
    p.param("a0", np.array([0], np.int64))
    p.param("a1", np.array([-1], np.int32))
    p.op("squeeze2", {"X": ["x"]}, {"Out": ["y"]}, {"axes": Vars(["a0", "a1"])},
         shapes={"y": [4]})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, opset)
    np.testing.assert_array_equal(out["y"], x.reshape(4))
    assert opset_of(model) == opset


@pytest.mark.parametrize("dtype", [INT32, INT64])
def test_squeeze2_runtime_axes_need_opset_13(ort, dtype):
    np_type = np.int32 if dtype == INT32 else np.int64
    x = rand([3, 1, 4])
    p = Program()
    p.feed("x", FP32, [3, 1, 4])
    p.feed("axes", dtype, [1])
    p.op("squeeze2", {"X": ["x"]}, {"Out": ["y"]}, {"axes": Var("axes")}, shapes={"y": [3, 4]})
    p.fetch("y")
    model, out = run(ort, p, {"x": x, "axes": np.array([1], np_type)}, 11)
    assert opset_of(model) == 13
    np.testing.assert_array_equal(out["y"], x.reshape(3, 4))
