"""scatter, scatter_nd_add, take_along_axis and where, run in onnxruntime against numpy, with the
node forms and the informational line a caller can see."""
import numpy as np
import pytest

from fixture import BOOL, FP32, FP64, INT32, INT64, Program
from convert_util import (assert_converts, assert_refused, attr, constant_value, convert, export_capturing, node_types,
                          nodes_of, rand)

NP = {BOOL: np.bool_, FP32: np.float32, FP64: np.float64, INT32: np.int32, INT64: np.int64}


# ---- scatter --------------------------------------------------------------------------------------

def scatter_program(x_shape, ids_shape, updates_shape, overwrite, dtype=FP32, ids_dtype=INT64):
    p = Program()
    p.feed("x", dtype, x_shape)
    p.feed("ids", ids_dtype, ids_shape)
    p.feed("u", dtype, updates_shape)
    p.op("scatter", {"X": ["x"], "Ids": ["ids"], "Updates": ["u"]}, {"Out": ["y"]},
         {"overwrite": overwrite}, shapes={"y": x_shape}, dtypes={"y": dtype})
    p.fetch("y")
    return p


def np_scatter(x, ids, updates, overwrite):
    out = x.copy()
    ids = ids.reshape(-1)
    updates = updates.reshape((len(ids),) + x.shape[1:])
    if overwrite:
        for i, row in zip(ids, updates):
            out[i] = row
    else:
        for i in ids:
            out[i] = 0
        for i, row in zip(ids, updates):
            out[i] += row
    return out


SCATTER_CASES = [
    # x shape, ids, updates shape
    ([5, 3], [1, 3], [2, 3]),
    ([5, 3], [4, 0, 2], [3, 3]),
    ([4, 2, 2], [2, 2, 0], [3, 2, 2]),   # a row aimed at twice
    ([5, 3], 2, [3]),                     # a 0-d index and one row
]


@pytest.mark.parametrize("dtype, ids_dtype", [(FP32, INT64), (INT64, INT32), (FP64, INT64),
                                              (INT32, INT64)])
@pytest.mark.parametrize("overwrite, x_shape, ids, updates_shape", [
    (overwrite, *case) for overwrite in (True, False) for case in SCATTER_CASES
    # a row written twice when overwriting gets one of its updates in no fixed order
    if not overwrite or len(set(np.ravel(case[1]))) == np.size(case[1])])
def test_scatter(ort, dtype, ids_dtype, overwrite, x_shape, ids, updates_shape):
    x = rand(x_shape, NP[dtype], -9, 9)
    ids = np.array(ids, NP[ids_dtype])
    updates = rand(updates_shape, NP[dtype], -9, 9, seed=5)
    want = np_scatter(x, ids, updates, overwrite)
    p = scatter_program(x_shape, list(ids.shape), updates_shape, overwrite, dtype, ids_dtype)
    opsets = [11, 13, 16, 18] if overwrite else [16, 17, 18]
    assert_converts(ort, p, {"x": x, "ids": ids, "u": updates}, {"y": want}, opsets=opsets)


def test_scatter_rows_summing_to_zero(ort):
    """Updates that sum to exactly 0 leave a zero row, not the row of X."""
    x = np.arange(6, dtype=np.float32).reshape(3, 2) + 1
    ids = np.array([1, 1], np.int64)
    updates = np.array([[2.0, -1.0], [-2.0, 1.0]], np.float32)
    p = scatter_program([3, 2], [2], [2, 2], False)
    want = np.array([[1, 2], [0, 0], [5, 6]], np.float32)
    assert_converts(ort, p, {"x": x, "ids": ids, "u": updates}, {"y": want}, opsets=[16])


@pytest.mark.parametrize("ids_shape, target", [([3], [3, 1]), ([], [1]), ([-1], [-1, 1])])
def test_scatter_overwrite_nodes(ids_shape, target):
    model = convert(scatter_program([5, 3], ids_shape, [3, 3], True, ids_dtype=INT32), 11)
    assert node_types(model) == ["Cast", "Constant", "Reshape", "ScatterND"]
    assert constant_value(model, model.graph.node[1].output[0]).tolist() == target
    assert model.graph.node[-1].output[0] == "y"


def test_scatter_without_overwrite_asks_for_opset_16():
    model = convert(scatter_program([5, 3], [2], [2, 3], False), 11)
    assert [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [16]
    code, out, err, data = export_capturing(scatter_program([5, 3], [2], [2, 3], False), 11,
                                                verbose=True)
    assert data
    assert "[Tarvel2ONNX] [scatter: y] When overwrite is False, Requires the minimal opset " \
           "version of 16." in out


# ---- scatter_nd_add -------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype, index_dtype", [(FP32, INT64), (INT64, INT32), (FP64, INT32)])
@pytest.mark.parametrize("x_shape, index, updates_shape", [
    ([4, 3], [[1], [3], [1]], [3, 3]),
    ([2, 3, 4], [[0, 1], [1, 2], [0, 1]], [3, 4]),
    ([2, 3], [[1, 2], [0, 0]], [2]),
])
def test_scatter_nd_add(ort, dtype, index_dtype, x_shape, index, updates_shape):
    x = rand(x_shape, NP[dtype], -9, 9)
    index = np.array(index, NP[index_dtype])
    updates = rand(updates_shape, NP[dtype], -9, 9, seed=6)
    want = x.copy()
    for i, u in zip(index, updates):
        want[tuple(i)] += u
    p = Program()
    p.feed("x", dtype, x_shape)
    p.feed("i", index_dtype, list(index.shape))
    p.feed("u", dtype, updates_shape)
    p.op("scatter_nd_add", {"X": ["x"], "Index": ["i"], "Updates": ["u"]}, {"Out": ["y"]},
         shapes={"y": x_shape}, dtypes={"y": dtype})
    p.fetch("y")
    assert_converts(ort, p, {"x": x, "i": index, "u": updates}, {"y": want}, opsets=[16, 18])
    model = convert(p, 16)
    scatter = nodes_of(model, "ScatterND")[0]
    assert attr(scatter, "reduction") == b"add" and node_types(model)[-1] == "Add"


# ---- take_along_axis, where -----------------------------------------------------------------------

@pytest.mark.parametrize("x_shape, index_shape, axis", [([3, 4], [3, 2], 1), ([3, 4], [5, 4], 0),
                                                        ([2, 3, 4], [2, 3, 6], -1)])
@pytest.mark.parametrize("dtype, index_dtype", [(FP32, INT64), (INT64, INT32), (BOOL, INT64)])
def test_take_along_axis(ort, x_shape, index_shape, axis, dtype, index_dtype):
    x = rand(x_shape, NP[dtype], -9, 9)
    index = rand(index_shape, NP[index_dtype], 0, x_shape[axis] - 1, seed=7)
    want = np.take_along_axis(x, index, axis)
    p = Program()
    p.feed("x", dtype, x_shape)
    p.feed("i", index_dtype, index_shape)
    p.op("take_along_axis", {"Input": ["x"], "Index": ["i"]}, {"Result": ["y"]}, {"Axis": axis},
         shapes={"y": index_shape}, dtypes={"y": dtype})
    p.fetch("y")
    assert_converts(ort, p, {"x": x, "i": index}, {"y": want}, opsets=[11, 13, 18])
    model = convert(p, 11)
    assert node_types(model) == ["GatherElements"] and attr(model.graph.node[0], "axis") == axis


def test_take_along_axis_out_of_range_is_refused():
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.feed("i", INT64, [3, 4])
    p.op("take_along_axis", {"Input": ["x"], "Index": ["i"]}, {"Result": ["y"]}, {"Axis": -3})
    p.fetch("y")
    assert_refused(p, 13, "The axis -3 of take_along_axis is out of the range of the input's 2 "
                          "axes.")


@pytest.mark.parametrize("cond_shape, x_shape, y_shape", [([2, 3], [2, 3], [2, 3]),
                                                          ([2, 3], [3], [2, 1]),
                                                          ([4], [4], [])])
@pytest.mark.parametrize("dtype", [FP32, INT64, BOOL])
def test_where(ort, cond_shape, x_shape, y_shape, dtype):
    cond = rand(cond_shape, np.bool_)
    x = rand(x_shape, NP[dtype], -9, 9, seed=1)
    y = rand(y_shape, NP[dtype], -9, 9, seed=2)
    want = np.where(cond, x, y)
    p = Program()
    p.feed("c", BOOL, cond_shape)
    p.feed("x", dtype, x_shape)
    p.feed("y", dtype, y_shape)
    p.op("where", {"Condition": ["c"], "X": ["x"], "Y": ["y"]}, {"Out": ["out"]},
         shapes={"out": list(want.shape)}, dtypes={"out": dtype})
    p.fetch("out")
    assert_converts(ort, p, {"c": cond, "x": x, "y": y}, {"out": want}, opsets=[9, 13, 18])
    model = convert(p, 9)
    if dtype == BOOL:
        assert node_types(model) == ["Cast", "Cast", "Where", "Cast"]
        assert model.graph.node[2].input[0] == "c" and model.graph.node[3].output[0] == "out"
    else:
        assert node_types(model) == ["Where"]
        assert list(model.graph.node[0].input) == ["c", "x", "y"]
