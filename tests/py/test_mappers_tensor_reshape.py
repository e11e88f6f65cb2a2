"""reshape2, transpose2, squeeze2 and unsqueeze2, run in onnxruntime against numpy."""
import numpy as np
import onnx
import pytest

from fixture import FP32, INT32, INT64, Program, Var, Vars
from convert_util import (assert_fatal, attr, constant_value, convert, nodes_of, opset_of,
                                           rand, run)

X = rand([2, 3, 4])


# ---- reshape2 -------------------------------------------------------------------------------

@pytest.mark.parametrize("opset", [13, 14])
@pytest.mark.parametrize("shape, expected", [
    ([0, -1], (2, 12)),
    ([-1, 4], (6, 4)),
    ([4, 0, -1], (4, 3, 2)),
    ([24], (24,)),
])
def test_reshape2_attribute_shape(ort, opset, shape, expected):
    p = Program()
    p.feed("x", FP32, [2, 3, 4])
    p.op("reshape2", {"X": ["x"]}, {"Out": ["y"], "XShape": ["xs"]}, {"shape": shape},
         shapes={"y": list(expected)})
    p.fetch("y")
    model, out = run(ort, p, {"x": X}, opset)
    np.testing.assert_array_equal(out["y"], X.reshape(expected))
    reshape = nodes_of(model, "Reshape")[0]
    np.testing.assert_array_equal(constant_value(model, reshape.input[1]), shape)
    assert reshape.input[1].startswith("helper.constant.")
    # From opset 14 the node carries exactly one allowzero = 0; below it carries none.
    allowzero = [a for a in reshape.attribute if a.name == "allowzero"]
    assert [a.i for a in allowzero] == ([0] if opset >= 14 else [])


@pytest.mark.parametrize("dtype", [INT32, INT64])
def test_reshape2_shape_tensor_list_of_scalars(ort, dtype):
    np_type = np.int32 if dtype == INT32 else np.int64
    p = Program()
    p.feed("x", FP32, [2, 3, 4])
    p.feed("s0", dtype, [])
    p.feed("s1", dtype, [])
    p.op("reshape2", {"X": ["x"], "ShapeTensor": ["s0", "s1"]}, {"Out": ["y"]}, {"shape": [1]},
         shapes={"y": [-1, -1]})
    p.fetch("y")
    _, out = run(ort, p, {"x": X, "s0": np.array(3, np_type), "s1": np.array(-1, np_type)}, 13)
    np.testing.assert_array_equal(out["y"], X.reshape(3, 8))


def test_reshape2_shape_tensor_of_one_scalar_gives_a_1d_shape(ort):
    p = Program()
    p.feed("x", FP32, [2, 3, 4])
    p.feed("s", INT32, [])
    p.op("reshape2", {"X": ["x"], "ShapeTensor": ["s"]}, {"Out": ["y"]}, {"shape": [1]},
         shapes={"y": [-1]})
    p.fetch("y")
    model, out = run(ort, p, {"x": X, "s": np.array(-1, np.int32)}, 13)
    np.testing.assert_array_equal(out["y"], X.reshape(-1))
    # onnxruntime also takes a 0-d shape, ONNX does not: the shape input must be 1-D.
    inferred = onnx.shape_inference.infer_shapes(model)
    shape_name = [n for n in inferred.graph.node if n.output[0] == "y"][0].input[1]
    info = [v for v in inferred.graph.value_info if v.name == shape_name][0]
    assert len(info.type.tensor_type.shape.dim) == 1


@pytest.mark.parametrize("dtype, feeder", [(INT32, "Cast"), (INT64, "Identity")])
def test_reshape2_runtime_shape_input_and_shape_tensor_priority(ort, dtype, feeder):
    np_type = np.int32 if dtype == INT32 else np.int64
    p = Program()
    p.feed("x", FP32, [2, 3, 4])
    p.feed("shape", dtype, [2])
    p.feed("ignored", INT64, [3])
    p.op("reshape2", {"X": ["x"], "Shape": ["ignored"], "ShapeTensor": ["shape"]},
         {"Out": ["y"]}, {"shape": [1]}, shapes={"y": [-1, -1]})
    p.fetch("y")
    model, out = run(ort, p, {"x": X, "shape": np.array([4, -1], np_type),
                              "ignored": np.array([1, 1, 1], np.int64)}, 14)
    np.testing.assert_array_equal(out["y"], X.reshape(4, 6))
    reshape = nodes_of(model, "Reshape")[0]
    producer = [n for n in model.graph.node if reshape.input[1] in n.output][0]
    assert producer.op_type == feeder and producer.input[0] == "shape"


def test_reshape2_runtime_shape_input(ort):
    p = Program()
    p.feed("x", FP32, [2, 3, 4])
    p.feed("shape", INT32, [3])
    p.op("reshape2", {"X": ["x"], "Shape": ["shape"]}, {"Out": ["y"]}, {"shape": [1]},
         shapes={"y": [-1, -1, -1]})
    p.fetch("y")
    _, out = run(ort, p, {"x": X, "shape": np.array([4, 0, -1], np.int32)}, 11)
    np.testing.assert_array_equal(out["y"], X.reshape(4, 3, -1))


# ---- transpose2 -----------------------------------------------------------------------------

@pytest.mark.parametrize("shape, perm, numpy_perm", [
    ([2, 3, 4], [0, 2, 1], [0, 2, 1]),
    ([2, 3, 4], [2, 0, 1], [2, 0, 1]),
    ([2, 3, 4], [-1, 0, -2], [2, 0, 1]),      # negative entries count from the end
    ([2, 3, 4, 5], [3, 1, 2, 0], [3, 1, 2, 0]),
    ([5], [0], [0]),
    ([5], [-1], [0]),
])
def test_transpose2_perms(ort, shape, perm, numpy_perm):
    x = rand(shape)
    p = Program()
    p.feed("x", FP32, shape)
    p.op("transpose2", {"X": ["x"]}, {"Out": ["y"], "XShape": ["xs"]}, {"axis": perm},
         shapes={"y": [shape[i] for i in numpy_perm]})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, 7)
    np.testing.assert_array_equal(out["y"], np.transpose(x, numpy_perm))
    assert list(attr(nodes_of(model, "Transpose")[0], "perm")) == numpy_perm


def test_transpose2_of_a_0d_tensor_is_identity_without_axis(ort):
    p = Program()
    p.feed("x", FP32, [])
    p.op("transpose2", {"X": ["x"]}, {"Out": ["y"]})
    p.fetch("y")
    model, out = run(ort, p, {"x": np.array(1.5, np.float32)}, 13)
    assert out["y"] == np.float32(1.5)
    assert not nodes_of(model, "Transpose") and nodes_of(model, "Identity")


# ---- squeeze2 -------------------------------------------------------------------------------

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


# ---- unsqueeze2 -----------------------------------------------------------------------------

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
