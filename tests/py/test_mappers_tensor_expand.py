"""expand, expand_as_v2 and expand_v2, run in onnxruntime against numpy, with the refusal and the
node forms a caller can see."""
import numpy as np
import pytest

from fixture import BOOL, FP32, FP64, INT32, INT64, Program
from convert_util import (assert_converts, assert_refused, constant_value, convert, node_types,
                          nodes_of, rand)

NP = {BOOL: np.bool_, FP32: np.float32, FP64: np.float64, INT32: np.int32, INT64: np.int64}


# ---- expand (Tile) --------------------------------------------------------------------------------

def expand_program(x_shape, times, source="attr", dtype=FP32, times_dtype=INT64, out_shape=None):
    """source: "attr" (only "expand_times"), "tensor" ("ExpandTimes"), "list"
    ("expand_times_tensor" of scalars), "both" (the list and "ExpandTimes")."""
    p = Program()
    p.feed("x", dtype, x_shape)
    inputs = {"X": ["x"]}
    attrs = {"expand_times": times if source == "attr" else [9] * len(times)}
    if source in ("tensor", "both"):
        p.feed("t", times_dtype, [len(times)])
        inputs["ExpandTimes"] = ["t"]
    if source in ("list", "both"):
        names = [f"t{i}" for i in range(len(times))]
        for n in names:
            p.feed(n, times_dtype, [])
        inputs["expand_times_tensor"] = names
    p.op("expand", inputs, {"Out": ["y"]}, attrs, shapes={"y": out_shape or []})
    p.fetch("y")
    return p


def expand_feeds(x, times, source, times_dtype):
    feeds = {"x": x}
    if source in ("tensor", "both"):
        feeds["t"] = np.array(times if source == "tensor" else [5] * len(times), NP[times_dtype])
    if source in ("list", "both"):
        for i, t in enumerate(times):
            feeds[f"t{i}"] = np.array(t, NP[times_dtype])
    return feeds


@pytest.mark.parametrize("source, times_dtype", [("attr", INT64), ("tensor", INT32),
                                                 ("tensor", INT64), ("list", INT32),
                                                 ("both", INT64)])
@pytest.mark.parametrize("dtype, x_shape, times", [(FP32, [2, 1, 3], [2, 1, 3]),
                                                   (INT64, [3], [4]), (BOOL, [2, 2], [1, 3]),
                                                   (FP64, [1, 2, 1, 2], [2, 1, 2, 1])])
def test_expand(ort, source, times_dtype, dtype, x_shape, times):
    x = rand(x_shape, NP[dtype], -9, 9)
    want = np.tile(x, times)
    p = expand_program(x_shape, times, source, dtype, times_dtype, list(want.shape))
    assert_converts(ort, p, expand_feeds(x, times, source, times_dtype), {"y": want},
                    opsets=[7, 13, 18])


@pytest.mark.parametrize("source, times_dtype, nodes", [
    ("attr", INT64, ["Constant", "Tile"]),
    ("tensor", INT32, ["Cast", "Tile"]),
    ("tensor", INT64, ["Identity", "Tile"]),
])
def test_expand_nodes(source, times_dtype, nodes):
    model = convert(expand_program([2, 1, 3], [2, 1, 3], source, times_dtype=times_dtype), 13)
    assert node_types(model) == nodes and model.graph.node[-1].output[0] == "y"
    if source == "attr":
        assert constant_value(model, model.graph.node[0].output[0]).tolist() == [2, 1, 3]


# ---- expand_as_v2 ---------------------------------------------------------------------------------

def expand_as_program(x_shape, target_shape, target_tensor_shape=None, dtype=FP32, out_shape=None):
    p = Program()
    p.feed("x", dtype, x_shape)
    inputs = {"X": ["x"]}
    if target_tensor_shape is not None:
        p.feed("t", FP32, target_tensor_shape)
        inputs["target_tensor"] = ["t"]
    p.op("expand_as_v2", inputs, {"Out": ["y"]}, {"target_shape": target_shape},
         shapes={"y": out_shape or []})
    p.fetch("y")
    return p


@pytest.mark.parametrize("x_shape, target_shape, target_tensor_shape, want_shape", [
    ([3, 1], [2, 3, 4], None, [2, 3, 4]),
    ([1, 4], [], [3, 4], [3, 4]),
    ([1, 4], [9, 9, 9], [2, 3, 4], [2, 3, 4]),
    ([2], [5, 2], None, [5, 2]),
])
@pytest.mark.parametrize("dtype", [FP32, INT32, BOOL])
def test_expand_as_v2(ort, x_shape, target_shape, target_tensor_shape, want_shape, dtype):
    x = rand(x_shape, NP[dtype], -9, 9)
    want = np.broadcast_to(x, want_shape)
    p = expand_as_program(x_shape, target_shape, target_tensor_shape, dtype, want_shape)
    feeds = {"x": x}
    if target_tensor_shape is not None:
        feeds["t"] = np.zeros(target_tensor_shape, np.float32)
    assert_converts(ort, p, feeds, {"y": want}, opsets=[8, 13, 18])
    types = node_types(convert(p, 13))
    assert types == (["Shape", "Expand"] if target_tensor_shape else ["Constant", "Expand"])


def test_expand_as_v2_without_target_is_refused():
    assert_refused(expand_as_program([3, 1], []), 13,
                   "Attribute `target_shape` or input tensor `target_tensor` is not exist")


# ---- expand_v2 ------------------------------------------------------------------------------------

def expand_v2_program(x_shape, shape, source="attr", dtype=FP32, shape_dtype=INT64,
                      shape_input_dims=None, out_shape=None):
    """source: "attr" ("shape"), "tensor" ("Shape"), "list" ("expand_shapes_tensor")."""
    p = Program()
    p.feed("x", dtype, x_shape)
    inputs = {"X": ["x"]}
    attrs = {"shape": shape if source == "attr" else [7] * len(shape)}
    if source == "tensor":
        p.feed("s", shape_dtype, shape_input_dims or [len(shape)])
        inputs["Shape"] = ["s"]
    if source == "list":
        names = [f"s{i}" for i in range(len(shape))]
        for n in names:
            p.feed(n, shape_dtype, [1])
        inputs["expand_shapes_tensor"] = names
    p.op("expand_v2", inputs, {"Out": ["y"]}, attrs, shapes={"y": out_shape or []})
    p.fetch("y")
    return p


def expand_v2_feeds(x, shape, source, shape_dtype):
    feeds = {"x": x}
    if source == "tensor":
        feeds["s"] = np.array(shape, NP[shape_dtype])
    if source == "list":
        for i, v in enumerate(shape):
            feeds[f"s{i}"] = np.array([v], NP[shape_dtype])
    return feeds


def np_expand_v2(x, shape):
    padded = [1] * (len(shape) - x.ndim) + list(x.shape)
    return np.broadcast_to(x, [max(a, b) for a, b in zip(padded, shape)])


@pytest.mark.parametrize("source, shape_dtype", [("attr", INT64), ("tensor", INT32),
                                                 ("tensor", INT64), ("list", INT32)])
@pytest.mark.parametrize("x_shape, shape", [([3, 1], [2, -1, 4]), ([3, 1], [3, 5]),
                                            ([2, 1, 3], [-1, 4, -1]), ([4], [2, 3, 4]),
                                            ([1], [1])])
@pytest.mark.parametrize("dtype", [FP32, INT64])
def test_expand_v2(ort, source, shape_dtype, x_shape, shape, dtype):
    x = rand(x_shape, NP[dtype], -9, 9)
    want = np_expand_v2(x, shape)
    p = expand_v2_program(x_shape, shape, source, dtype, shape_dtype, out_shape=list(want.shape))
    assert_converts(ort, p, expand_v2_feeds(x, shape, source, shape_dtype), {"y": want},
                    opsets=[8, 11, 12, 13, 18])


@pytest.mark.parametrize("opset, nodes", [
    (13, ["Constant", "Shape", "Constant", "Concat", "Max", "Expand"]),
    (11, ["Constant", "Shape", "Constant", "Concat", "Cast", "Cast", "Max", "Cast", "Expand"]),
])
def test_expand_v2_nodes(opset, nodes):
    model = convert(expand_v2_program([3, 1], [2, -1, 4]), opset)
    assert node_types(model) == nodes
    assert constant_value(model, model.graph.node[0].output[0]).tolist() == [2, -1, 4]
    assert constant_value(model, model.graph.node[2].output[0]).tolist() == [1]


def test_expand_v2_short_or_dynamic_target_prepends_nothing(ort):
    model = convert(expand_v2_program([2, 3], [-1, 3]), 13)
    assert node_types(model) == ["Constant", "Shape", "Max", "Expand"]
    x = rand([2, 1, 3])
    p = expand_v2_program([2, 1, 3], [2, 4, 3], "tensor", shape_input_dims=[-1],
                          out_shape=[2, 4, 3])
    assert "Concat" not in node_types(convert(p, 13))
    assert_converts(ort, p, {"x": x, "s": np.array([2, 4, 3], np.int64)},
                    {"y": np.broadcast_to(x, [2, 4, 3])}, opsets=[13])


@pytest.mark.parametrize("dims", [[], [2, 3]])
def test_expand_v2_shape_input_must_be_one_dim(dims):
    p = expand_v2_program([3, 1], [2, 3], "tensor", shape_input_dims=dims or None)
    if not dims:
        p.find_var("s").type.lod_tensor.tensor.ClearField("dims")
    assert_refused(p, 13, "The input Shape of expand_v2 must be a 1-D tensor")
