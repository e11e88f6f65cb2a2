""""unsqueeze2": attribute, constant and run-time axes, the refusals, run in onnxruntime against
numpy."""
import numpy as np
import pytest

from fixture import FP32, INT32, INT64, Program
from convert_util import assert_fatal, attr, nodes_of, opset_of, rand, run


@pytest.mark.parametrize("opset", [11, 13])
@pytest.mark.parametrize("axes, expected", [
    ([0, -1], (1, 2, 3, 1)),      # -1 counts from the end of the rank-3 result: 3
    ([-1, -1], (2, 3, 1, 1)),     # [2, 3]
    ([1], (2, 1, 3)),
    ([0, 1], (1, 1, 2, 3)),
    # Inserted one after another: a later insertion at or before an earlier one moves it on.
    ([2, 0], (1, 2, 3, 1)),
    ([-1, 0], (1, 2, 3, 1)),
    ([1, 1], (2, 1, 1, 3)),
    ([2, 1, 0], (1, 2, 1, 3, 1)),
])
def test_unsqueeze2_attribute_axes(ort, opset, axes, expected):
    x = rand([2, 3])
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("unsqueeze2", {"X": ["x"]}, {"Out": ["y"], "XShape": ["xs"]}, {"axes": axes},
         shapes={"y": list(expected)})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, opset)
    np.testing.assert_array_equal(out["y"], x.reshape(expected))
    assert opset_of(model) == opset


@pytest.mark.parametrize("opset", [7, 13])
def test_unsqueeze2_constant_axes_tensor(ort, opset):
    x = rand([2, 3])
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.param("axes", np.array([1], np.int32))
    p.op("unsqueeze2", {"X": ["x"], "AxesTensor": ["axes"]}, {"Out": ["y"]}, {"axes": []},
         shapes={"y": [2, 1, 3]})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == opset
    np.testing.assert_array_equal(out["y"], x.reshape(2, 1, 3))
    if opset < 13:
        assert list(attr(nodes_of(model, "Unsqueeze")[0], "axes")) == [1]


def test_unsqueeze2_runtime_axes_need_opset_13(ort):
    x = rand([2, 3])
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.feed("a", INT32, [])
    p.feed("b", INT64, [1])
    p.feed("axes", INT32, [2])
    p.op("unsqueeze2", {"X": ["x"], "AxesTensorList": ["a", "b"]}, {"Out": ["y"]}, {"axes": []},
         shapes={"y": [-1, -1, -1, -1]})
    p.op("unsqueeze2", {"X": ["x"], "AxesTensor": ["axes"]}, {"Out": ["z"]}, {"axes": []},
         shapes={"z": [-1, -1, -1, -1]})
    p.fetch("y")
    p.fetch("z")
    feeds = {"x": x, "a": np.array(0, np.int32), "b": np.array([3], np.int64),
             "axes": np.array([1, 2], np.int32)}
    model, out = run(ort, p, feeds, 11)
    assert opset_of(model) == 13
    np.testing.assert_array_equal(out["y"], x.reshape(1, 2, 3, 1))
    np.testing.assert_array_equal(out["z"], x.reshape(2, 1, 1, 3))


def test_unsqueeze2_without_axes_is_identity_with_a_warning(ort, capfd):
    x = rand([2, 3])
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("unsqueeze2", {"X": ["x"]}, {"Out": ["y"]}, {"axes": []}, shapes={"y": [2, 3]})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, 11)
    assert opset_of(model) == 13
    np.testing.assert_array_equal(out["y"], x)
    assert "[WARN][Tarvel2ONNX] [unsqueeze2: y] AxesTensor not found, using Identity instead " \
           "of Unsqueeze." in capfd.readouterr().out


@pytest.mark.parametrize("opset, axes, param, message", [
    (11, [-4], None, "OnnxHelper::Unsqueeze All the elements in axes should >= 0"),
    (13, [0, -5], None, "OnnxHelper::Unsqueeze All the elements in axes should >= 0"),
    (11, [], np.zeros([0], np.int64), "OnnxHelper::Unsqueeze Size of axes should > 0"),
])
def test_unsqueeze2_unusable_constant_axes_end_the_conversion(opset, axes, param, message):
    p = Program()
    p.feed("x", FP32, [2, 3])
    inputs = {"X": ["x"]}
    if param is not None:
        p.param("axes", param)
        inputs["AxesTensor"] = ["axes"]
    p.op("unsqueeze2", inputs, {"Out": ["y"]}, {"axes": axes}, shapes={"y": [-1, -1, -1]})
    p.fetch("y")
    assert_fatal(p, opset, message)
