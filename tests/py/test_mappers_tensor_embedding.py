""""lookup_table" and "lookup_table_v2", run in onnxruntime against numpy, with their refusals and
the node forms a caller can see."""
import numpy as np
import onnx
import pytest

from convert_util import (assert_converts, assert_refused, attr, constant_value, convert, export,
                          export_capturing, node_types, nodes_of, rand)
from fixture import FP32, FP64, INT64, Program


def lookup_program(op, ids_shape, w, padding_idx, w_feed_shape=None, out_shape=None):
    """w: the table array; a parameter, or a feed of shape w_feed_shape when that is given."""
    p = Program()
    p.feed("ids", INT64, ids_shape)
    if w_feed_shape is None:
        p.param("w", w)
    else:
        p.feed("w", {np.float32: FP32, np.float64: FP64, np.int64: INT64}[w.dtype.type],
               w_feed_shape)
    p.op(op, {"Ids": ["ids"], "W": ["w"]}, {"Out": ["y"]}, {"padding_idx": padding_idx},
         shapes={"y": out_shape or []}, dtypes={"y": p.find_var("w").type.lod_tensor.tensor.data_type})
    p.fetch("y")
    return p


def np_lookup(op, ids, w, padding_idx):
    if op == "lookup_table" and ids.shape[-1] == 1:
        ids = ids[..., 0]
    table = w.copy()
    if padding_idx != -1:
        table[padding_idx] = 0
    return table[ids]


LOOKUP_CASES = [
    # op, ids shape, padding_idx, W given as a feed of this shape (None: a parameter), opsets
    ("lookup_table_v2", [2, 3], -1, None, [7, 13, 18]),
    ("lookup_table_v2", [3, 1], -1, None, [7, 13]),
    ("lookup_table", [3, 1], -1, None, [7, 13]),
    ("lookup_table", [3, 2], -1, None, [7, 13]),
    ("lookup_table_v2", [2, 3], 0, None, [7, 11, 13, 18]),
    ("lookup_table", [4, 1], 3, None, [7, 13]),
    ("lookup_table_v2", [2, 3], 3, [-1, 4], [11, 13, 18]),
    ("lookup_table", [5, 1], 9, [-1, 4], [11, 16]),
    ("lookup_table_v2", [2, 3], -1, [-1, 4], [7, 13]),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("op, ids_shape, padding_idx, w_feed_shape, opsets", LOOKUP_CASES)
def test_lookup_table(ort, dtype, op, ids_shape, padding_idx, w_feed_shape, opsets):
    w = rand([10, 4], dtype, -9, 9)
    ids = rand(ids_shape, np.int64, 0, 9, seed=4)
    ids.flat[0] = max(padding_idx, 0)  # the padding row is looked up at least once
    want = np_lookup(op, ids, w, padding_idx)
    p = lookup_program(op, ids_shape, w, padding_idx, w_feed_shape, list(want.shape))
    feeds = {"ids": ids} if w_feed_shape is None else {"ids": ids, "w": w}
    assert_converts(ort, p, feeds, {"y": want}, opsets=opsets)


def without_table(model):
    """The mapper's nodes: the graph less the Constant that holds the parameter "w"."""
    return [n for n in model.graph.node if "w" not in n.output]


def test_lookup_table_node_forms():
    w = rand([10, 4])
    model = convert(lookup_program("lookup_table", [3, 1], w, -1), 11)
    assert [n.op_type for n in without_table(model)] == ["Squeeze", "Gather"]
    assert attr(without_table(model)[0], "axes") == [-1]
    model = convert(lookup_program("lookup_table_v2", [3, 1], w, -1), 13)
    nodes = without_table(model)
    assert [n.op_type for n in nodes] == ["Gather"] and attr(nodes[0], "axis") is None
    # A padded lookup into a static table masks the looked-up rows, not the table.
    for opset in (7, 13):
        model = convert(lookup_program("lookup_table_v2", [3], w, 0), opset)
        nodes = without_table(model)
        assert [n.op_type for n in nodes if n.op_type != "Constant"] == [
            "Gather", "Equal", "Not", "Cast", "Unsqueeze", "Mul"]
        assert list(nodes[0].input) == ["w", "ids"] and list(nodes[-1].output) == ["y"]
        padding = constant_value(model, nodes_of(model, "Equal")[0].input[1])
        assert padding.shape == () and padding.dtype == np.int64 and padding == 0
        assert attr(nodes_of(model, "Cast")[0], "to") == onnx.TensorProto.FLOAT
    model = convert(lookup_program("lookup_table_v2", [3], w, 3, [-1, 4]), 11)
    assert node_types(model) == ["Constant", "Constant", "ScatterND", "Gather"]
    assert constant_value(model, model.graph.node[0].output[0]).shape == (4,)
    assert constant_value(model, model.graph.node[1].output[0]).tolist() == [3]


def test_lookup_table_dynamic_padded_table_raises_the_opset():
    model = convert(lookup_program("lookup_table_v2", [3], rand([10, 4]), 3, [-1, 4]), 7)
    assert [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [11]


@pytest.mark.parametrize("padding_idx, w_feed_shape, reason", [
    (10, None, "padding_idx 10 is not a row of the table W."),
    (-3, None, "padding_idx -3 is not a row of the table W."),
    (2, [-1, -1], "The row shape of W must be known when padding_idx != -1."),
])
def test_lookup_table_refusals(padding_idx, w_feed_shape, reason):
    p = lookup_program("lookup_table_v2", [3], rand([10, 4]), padding_idx, w_feed_shape)
    assert_refused(p, 13, reason)


def test_padded_lookup_into_an_int32_table(ort):
    # No constant of the table's type is built, so an INT32 table converts as well.
    w = rand([10, 4], np.int32, -9, 9)
    ids = np.array([[2, 0], [0, 9]], np.int64)
    p = lookup_program("lookup_table_v2", [2, 2], w, 0, out_shape=[2, 2, 4])
    assert_converts(ort, p, {"ids": ids}, {"y": np_lookup("lookup_table_v2", ids, w, 0)},
                    opsets=[7, 13])


@pytest.mark.parametrize("op, ids_shape, padding_idx", [
    ("lookup_table_v2", [-1, 7], 5),
    ("lookup_table", [-1, 7, 1], 4000 - 1),
    ("lookup_table_v2", [7], 0),
])
def test_padded_lookup_into_a_large_table_adds_no_table_sized_constant(ort, op, ids_shape,
                                                                        padding_idx):
    w = rand([4000, 64], np.float32, -1, 1, seed=7)
    real = [3 if d < 0 else d for d in ids_shape]
    ids = rand(real, np.int64, 0, 3999, seed=8)
    ids.flat[::3] = padding_idx  # the padding row is looked up often
    want = np_lookup(op, ids, w, padding_idx)
    assert not want.reshape(-1, 64)[::3].any() and want.any()
    p = lookup_program(op, ids_shape, w, padding_idx, out_shape=list(want.shape))
    for opset in (7, 11, 13):
        data = export(p, opset, auto_upgrade=False)
        assert len(data) <= 1.01 * w.nbytes, (opset, len(data), w.nbytes)
        got = ort.run(data, {"ids": ids})["y"]
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("ids_shape, opset, axes", [
    ([3, 1], 7, [1]),
    ([2, 3, 1], 9, [2]),
    ([-1, 1], 10, [1]),
    ([3, 1], 11, [-1]),
])
def test_lookup_table_squeeze_axis_below_opset_11(ort, ids_shape, opset, axes):
    # Squeeze takes a negative axis only from opset 11 on.
    w = rand([10, 4])
    real = [2 if d < 0 else d for d in ids_shape]
    ids = rand(real, np.int64, 0, 9, seed=2)
    ids.flat[0] = 3
    for padding_idx in (-1, 3):
        want = np_lookup("lookup_table", ids, w, padding_idx)
        p = lookup_program("lookup_table", ids_shape, w, padding_idx, out_shape=list(want.shape))
        model = convert(p, opset, auto_upgrade=False)
        assert attr(nodes_of(model, "Squeeze")[0], "axes") == axes
        assert_converts(ort, p, {"ids": ids}, {"y": want}, opsets=[opset])


def test_raised_minimum_line():
    line = ("[Tarvel2ONNX] [lookup_table_v2: y] While the input W has dynamic shape and padding_idx "
            "!= -1, Requires the minimal opset version of 11.")
    p = lookup_program("lookup_table_v2", [3], rand([10, 4]), 3, [-1, 4])
    code, out, err, data = export_capturing(p, 7, verbose=True)
    assert data and line in out, out
