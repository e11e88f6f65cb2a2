"""reshape2: attribute, tensor and run-time shapes, run in onnxruntime against numpy."""
import numpy as np
import onnx
import pytest

from fixture import FP32, INT32, INT64, Program
from convert_util import constant_value, nodes_of, rand, run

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
