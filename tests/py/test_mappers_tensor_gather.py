"""gather, gather_nd, index_sample and index_select, run in onnxruntime against numpy, with their
refusals and the node forms a caller can see."""
import numpy as np
import pytest

from fixture import FP16, FP32, FP64, INT32, INT64, Program
from convert_util import (assert_converts, assert_fatal, assert_refused, attr, convert,
                          export_capturing, node_types, nodes_of, rand)

NP = {FP16: np.float16, FP32: np.float32, FP64: np.float64, INT32: np.int32, INT64: np.int64}


# ---- gather ---------------------------------------------------------------------------------------

def gather_program(x_shape, index_shape, attrs=None, dtype=FP32, index_dtype=INT64, axis_input=None,
                   out_shape=None):
    """axis_input: ("param", value) / ("assign", value) / ("feed", None) for the "Axis" input."""
    p = Program()
    p.feed("x", dtype, list(x_shape))
    p.feed("i", index_dtype, list(index_shape))
    inputs = {"X": ["x"], "Index": ["i"]}
    if axis_input is not None:
        kind, value = axis_input
        if kind == "param":
            p.param("axis_t", np.array([value], np.int64))
        elif kind == "assign":
            p.op("assign_value", {}, {"Out": ["axis_t"]},
                 {"dtype": INT64, "shape": [1], "int64_values": [value]},
                 shapes={"axis_t": [1]}, dtypes={"axis_t": INT64})
        else:
            p.feed("axis_t", INT64, [1])
        inputs["Axis"] = ["axis_t"]
    p.op("gather", inputs, {"Out": ["y"]}, attrs or {}, shapes={"y": out_shape or []})
    p.fetch("y")
    return p


GATHER_CASES = [
    # x shape, index shape, attrs, reference axis, opsets
    ([5, 3], [4], {"axis": 0}, 0, [7, 11, 13, 18]),
    ([2, 5, 3], [4], {"axis": 1}, 1, [7, 11, 13, 18]),
    ([2, 5, 3], [4], {"axis": -1}, 2, [7, 11, 13, 18]),
    ([5, 3], [4], {}, 0, [7, 13]),
    ([5, 3], [], {"axis": 0}, 0, [7, 13]),
    ([2, 5, 3], [4, 1], {"axis": 1}, 1, [11, 13, 18]),
    ([5, 3], [4, 1], {"axis": 0}, 0, [11, 13, 18]),
    ([3, 5], [4, 1], {"axis": -1}, 1, [11, 13]),
]


@pytest.mark.parametrize("dtype, index_dtype", [(FP32, INT64), (INT64, INT32), (FP64, INT64)])
@pytest.mark.parametrize("x_shape, index_shape, attrs, axis, opsets", GATHER_CASES)
def test_gather(ort, dtype, index_dtype, x_shape, index_shape, attrs, axis, opsets):
    x = rand(x_shape, NP[dtype], -9, 9)
    extent = x_shape[axis]
    index = rand(index_shape, NP[index_dtype], 0, extent - 1, seed=1)
    flat = index.reshape(-1) if index.ndim == 2 else index
    want = np.take(x, flat, axis=axis)
    p = gather_program(x_shape, index_shape, attrs, dtype, index_dtype, out_shape=list(want.shape))
    assert_converts(ort, p, {"x": x, "i": index}, {"y": want}, opsets=opsets)


@pytest.mark.parametrize("kind", ["param", "assign"])
def test_gather_constant_axis_input_wins(ort, kind):
    x = rand([2, 3, 4])
    index = np.array([3, 0, 0], np.int64)
    p = gather_program([2, 3, 4], [3], {"axis": 0}, axis_input=(kind, 2), out_shape=[2, 3, 3])
    assert_converts(ort, p, {"x": x, "i": index}, {"y": np.take(x, index, 2)}, opsets=[7, 13])
    gather = nodes_of(convert(p, 13), "Gather")[0]
    assert attr(gather, "axis") == 2


def test_gather_node_forms():
    model = convert(gather_program([5, 3], [4], {"axis": 1}), 7)
    assert node_types(model) == ["Gather"] and model.graph.node[0].output[0] == "y"
    model = convert(gather_program([5, 3], [4, 1], {"axis": 1}), 11)
    assert node_types(model) == ["Squeeze", "Gather"]
    model = convert(gather_program([5, 3], [-1, -1], {"axis": 1}), 11, auto_upgrade=False)
    assert node_types(model) == ["Squeeze", "Gather"]


def test_gather_two_dim_index_raises_the_opset():
    model = convert(gather_program([5, 3], [4, 1], {"axis": 0}), 7)
    assert [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [11]


@pytest.mark.parametrize("index_shape, axis_input, reason", [
    ([5, 3], None, "index.shape[1] == 3 is not supported. Shapes such as index.shape=(d, 1) "
                   "are supported."),
    ([2, 2, 1], None, "Rank of index > 2 is not supported."),
    ([3], ("feed", None), "Parameter axis as input tensor is not supported."),
    ([3], ("param", 2), "The axis 2 of gather is out of the range of the input's 2 axes."),
])
def test_gather_refusals(index_shape, axis_input, reason):
    assert_refused(gather_program([5, 3], index_shape, {"axis": 0}, axis_input=axis_input), 13,
                   reason)
    assert_refused(gather_program([5, 3], [3], {"axis": -3}), 13,
                   "The axis -3 of gather is out of the range of the input's 2 axes.")


def test_gather_two_dim_index_below_opset_11_without_upgrade_writes_nothing():
    p = gather_program([5, 3], [4, 1], {"axis": 0})
    assert_fatal(p, 10, "Due to opset version, the model exporting is aborted.",
                 auto_upgrade=False)


# ---- gather_nd, index_sample, index_select --------------------------------------------------------

@pytest.mark.parametrize("index_dtype, cast", [(INT32, "Cast"), (INT64, "Identity")])
@pytest.mark.parametrize("x_shape, index_shape", [([2, 3, 4], [5, 2]), ([2, 3, 4], [2, 3]),
                                                  ([4, 3], [2, 3, 1])])
def test_gather_nd(ort, index_dtype, cast, x_shape, index_shape):
    x = rand(x_shape, np.float32)
    k = index_shape[-1]
    index = np.stack([rand(index_shape[:-1], NP[index_dtype], 0, x_shape[j] - 1, seed=j)
                      for j in range(k)], axis=-1)
    want = x[tuple(np.moveaxis(index, -1, 0))]
    p = Program()
    p.feed("x", FP32, x_shape)
    p.feed("i", index_dtype, index_shape)
    p.op("gather_nd", {"X": ["x"], "Index": ["i"]}, {"Out": ["y"]}, shapes={"y": list(want.shape)})
    p.fetch("y")
    assert_converts(ort, p, {"x": x, "i": index}, {"y": want}, opsets=[11, 13, 18])
    assert node_types(convert(p, 13)) == [cast, "GatherND"]


def index_sample_program(x_shape, index_shape, dtype=FP32, index_dtype=INT64):
    p = Program()
    p.feed("x", dtype, x_shape)
    p.feed("i", index_dtype, index_shape)
    p.op("index_sample", {"X": ["x"], "Index": ["i"]}, {"Out": ["y"]},
         shapes={"y": index_shape})
    p.fetch("y")
    return p


@pytest.mark.parametrize("dtype, index_dtype", [(FP32, INT64), (INT64, INT32), (FP64, INT32)])
def test_index_sample(ort, dtype, index_dtype):
    x = rand([3, 6], NP[dtype], -9, 9)
    index = rand([3, 4], NP[index_dtype], 0, 5, seed=2)
    p = index_sample_program([3, 6], [3, 4], dtype, index_dtype)
    assert_converts(ort, p, {"x": x, "i": index}, {"y": np.take_along_axis(x, index, 1)},
                    opsets=[11, 13, 18])
    model = convert(p, 11)
    assert node_types(model) == ["GatherElements"] and attr(model.graph.node[0], "axis") == 1


def test_index_sample_rank_refusal():
    assert_refused(index_sample_program([2, 3, 4], [2, 3]), 13,
                   "The rank of X and Index must be 2, but the rank of X is: 3 , and the rank of "
                   "Index is: 2.")


@pytest.mark.parametrize("x_shape, dim, index_dtype", [([4, 5], 0, INT64), ([4, 5], 1, INT32),
                                                       ([2, 4, 5], -1, INT64)])
def test_index_select(ort, x_shape, dim, index_dtype):
    x = rand(x_shape)
    index = rand([6], NP[index_dtype], 0, x_shape[dim] - 1, seed=3)
    want = np.take(x, index, axis=dim)
    p = Program()
    p.feed("x", FP32, x_shape)
    p.feed("i", index_dtype, [6])
    p.op("index_select", {"X": ["x"], "Index": ["i"]}, {"Out": ["y"]}, {"dim": dim},
         shapes={"y": list(want.shape)})
    p.fetch("y")
    assert_converts(ort, p, {"x": x, "i": index}, {"y": want}, opsets=[7, 13, 18])
    assert attr(convert(p, 7).graph.node[0], "axis") == dim


def test_index_select_dim_out_of_range_is_refused():
    p = Program()
    p.feed("x", FP32, [4, 5])
    p.feed("i", INT64, [2])
    p.op("index_select", {"X": ["x"], "Index": ["i"]}, {"Out": ["y"]}, {"dim": 2})
    p.fetch("y")
    assert_refused(p, 13, "The dim 2 of index_select is out of the range of the input's 2 axes.")


def test_raised_minimum_line():
    line = ("[Tarvel2ONNX] [gather: y] While rank of index is 2, Requires the minimal opset version "
            "of 11.")
    code, out, err, data = export_capturing(gather_program([5, 3], [4, 1], {"axis": 1}), 7,
                                                verbose=True)
    assert data and line in out, out
