"""tile, repeat_interleave and roll, run in onnxruntime against numpy, with the refusals and the
node forms a caller can see."""
import numpy as np
import pytest

from fixture import BOOL, FP32, FP64, INT32, INT64, Program, Var, Vars
from convert_util import (assert_converts, assert_refused, attr, constant_value, convert,
                          node_types, nodes_of, rand)

NP = {BOOL: np.bool_, FP32: np.float32, FP64: np.float64, INT32: np.int32, INT64: np.int64}


# ---- tile -----------------------------------------------------------------------------------------

def tile_program(x_shape, times, source="attr", dtype=FP32, times_dtype=INT64, out_shape=None):
    """source: "attr" ("repeat_times" list), "tensor" ("RepeatTimes"), "list"
    ("repeat_times_tensor"), "var" / "vars" ("repeat_times" holding one or several variables)."""
    p = Program()
    p.feed("x", dtype, x_shape)
    inputs = {"X": ["x"]}
    attrs = {"repeat_times": times if source == "attr" else [9] * len(times)}
    if source == "tensor":
        p.feed("t", times_dtype, [len(times)])
        inputs["RepeatTimes"] = ["t"]
    if source == "var":
        p.feed("t", times_dtype, [len(times)])
        attrs["repeat_times"] = Var("t")
    if source in ("list", "vars"):
        names = [f"t{i}" for i in range(len(times))]
        for n in names:
            p.feed(n, times_dtype, [1])
        if source == "list":
            inputs["repeat_times_tensor"] = names
        else:
            attrs["repeat_times"] = Vars(names)
    p.op("tile", inputs, {"Out": ["y"]}, attrs, shapes={"y": out_shape or []})
    p.fetch("y")
    return p


def tile_feeds(x, times, source, times_dtype):
    feeds = {"x": x}
    if source in ("tensor", "var"):
        feeds["t"] = np.array(times, NP[times_dtype])
    if source in ("list", "vars"):
        for i, t in enumerate(times):
            feeds[f"t{i}"] = np.array([t], NP[times_dtype])
    return feeds


@pytest.mark.parametrize("source, times_dtype", [("attr", INT64), ("tensor", INT32),
                                                 ("tensor", INT64), ("list", INT32),
                                                 ("var", INT32), ("vars", INT64)])
@pytest.mark.parametrize("dtype, x_shape, times", [(FP32, [2, 1, 3], [2, 3, 1]),
                                                   (INT64, [3], [4]), (BOOL, [2, 2], [1, 3]),
                                                   (FP64, [2, 3], [2, 2])])
def test_tile(ort, source, times_dtype, dtype, x_shape, times):
    x = rand(x_shape, NP[dtype], -9, 9)
    want = np.tile(x, times)
    p = tile_program(x_shape, times, source, dtype, times_dtype, list(want.shape))
    assert_converts(ort, p, tile_feeds(x, times, source, times_dtype), {"y": want},
                    opsets=[7, 13, 18])


@pytest.mark.parametrize("x_shape, times, repeats", [
    ([2, 3, 4], [2], [1, 1, 2]),
    ([2, 3, 4], [2, 3, 4], [2, 3, 4]),
    ([2, 3, 4], [], [1, 1, 1]),
    ([], [3], [3]),
    ([], [], [1]),
])
def test_tile_repeat_list_is_left_padded(ort, x_shape, times, repeats):
    x = rand(x_shape)
    want = np.tile(x.reshape(-1) if x.ndim == 0 else x, repeats)
    p = tile_program(x_shape, times, out_shape=list(want.shape))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 13])
    model = convert(p, 11)
    repeats_name = nodes_of(model, "Tile")[0].input[1]
    assert constant_value(model, repeats_name).tolist() == repeats
    assert node_types(model) == (["Constant", "Unsqueeze", "Tile"] if not x_shape
                                 else ["Constant", "Tile"])


@pytest.mark.parametrize("times_dtype, cast", [(INT32, "Cast"), (INT64, "Identity")])
def test_tile_repeat_tensor_cast(times_dtype, cast):
    model = convert(tile_program([2, 3], [2, 2], "tensor", times_dtype=times_dtype), 13)
    assert node_types(model) == [cast, "Tile"]


# ---- repeat_interleave ----------------------------------------------------------------------------

def interleave_program(x_shape, dim, repeats, counts_shape=None, dtype=FP32, counts_dtype=INT64,
                       out_shape=None):
    p = Program()
    p.feed("x", dtype, x_shape)
    inputs = {"X": ["x"]}
    if counts_shape is not None:
        p.feed("k", counts_dtype, counts_shape)
        inputs["RepeatsTensor"] = ["k"]
    p.op("repeat_interleave", inputs, {"Out": ["y"]}, {"dim": dim, "Repeats": repeats},
         shapes={"y": out_shape or []})
    p.fetch("y")
    return p


INTERLEAVE_CASES = [
    # x shape, dim, Repeats, per-slice counts from a tensor (None: the attribute)
    ([2, 3], 1, 2, None),
    ([2, 3], 0, 3, None),
    ([2, 3, 2], 1, 1, None),
    ([2, 3, 2], -1, 2, None),
    ([4], 0, 2, None),
    ([2, 3], 1, 0, [1, 0, 3]),
    ([3, 2], 0, 0, [2, 1, 2]),
]


@pytest.mark.parametrize("dtype, counts_dtype", [(FP32, INT64), (INT64, INT32), (BOOL, INT64)])
@pytest.mark.parametrize("x_shape, dim, repeats, counts", INTERLEAVE_CASES)
def test_repeat_interleave(ort, dtype, counts_dtype, x_shape, dim, repeats, counts):
    x = rand(x_shape, NP[dtype], -9, 9)
    want = np.repeat(x, counts if counts is not None else repeats, axis=dim)
    p = interleave_program(x_shape, dim, repeats, None if counts is None else [len(counts)],
                           dtype, counts_dtype, list(want.shape))
    feeds = {"x": x}
    if counts is not None:
        feeds["k"] = np.array(counts, NP[counts_dtype])
    assert_converts(ort, p, feeds, {"y": want}, opsets=[9, 11, 13, 18])


def test_repeat_interleave_nodes():
    model = convert(interleave_program([2, 3], 1, 2), 13)
    tiles = nodes_of(model, "Tile")
    assert len(tiles) == 3 and node_types(model)[-1] == "Concat"
    concat = model.graph.node[-1]
    assert concat.output[0] == "y" and attr(concat, "axis") == 1
    assert list(concat.input) == [t.output[0] for t in tiles]


@pytest.mark.parametrize("x_shape, dim, reason", [
    ([2, 3], 2, "The dim 2 of repeat_interleave is out of the range of the input's 2 axes."),
    ([2, 3], -3, "The dim -3 of repeat_interleave is out of the range"),
    ([2, -1], 1, "must be known"),
    ([2, 100000], 1, "must be known and at most"),
])
def test_repeat_interleave_refusals(x_shape, dim, reason):
    assert_refused(interleave_program(x_shape, dim, 2), 13, reason)


# ---- roll -----------------------------------------------------------------------------------------

def roll_program(x_shape, shifts, axis, dtype=FP32):
    p = Program()
    p.feed("x", dtype, x_shape)
    p.op("roll", {"X": ["x"]}, {"Out": ["y"]}, {"shifts": shifts, "axis": axis})
    p.fetch("y")
    return p


ROLL_CASES = [
    # x shape, shifts, axis
    ([5], [2], []),
    ([2, 3], [1], []),
    ([2, 3], [-2, 7], []),
    ([3, 4], [1, -1], [0, 1]),
    ([3, 4], [0], [1]),
    ([3, 4], [6], [-1]),
    ([3, 4], [-5], [0]),
    ([2, 3, 4], [1, 2, 3], [2, 0, 1]),
    ([2, 3, 4], [1, 1], [1, 1]),
]


@pytest.mark.parametrize("dtype", [FP32, INT32, BOOL])
@pytest.mark.parametrize("x_shape, shifts, axis", ROLL_CASES)
def test_roll(ort, dtype, x_shape, shifts, axis):
    x = rand(x_shape, NP[dtype], -9, 9)
    if axis:
        want = np.roll(x, shifts, axis)
    else:
        want = x
        for s in shifts:
            want = np.roll(want, s)
    assert_converts(ort, roll_program(x_shape, shifts, axis, dtype), {"x": x}, {"y": want},
                    opsets=[7, 10, 11, 13, 18])


@pytest.mark.parametrize("x_shape, shifts, axis", [([-1, 4], [2], [0]), ([-1, 4], [5], [1]),
                                                   ([-1, 4], [3], []), ([-1, -1], [3], [])])
def test_roll_dynamic_extent(ort, x_shape, shifts, axis):
    x = rand([3, 4])
    want = np.roll(x, shifts, axis) if axis else np.roll(x, shifts[0])
    p = roll_program(x_shape, shifts, axis)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 13])


def test_roll_nodes():
    model = convert(roll_program([5], [2], []), 13)
    types = [t for t in node_types(model) if t != "Constant"]
    assert types == ["Reshape", "Slice", "Slice", "Concat", "Reshape"]
    model = convert(roll_program([3, 4], [1, -1], [0, 1]), 13)
    concats = nodes_of(model, "Concat")
    assert [attr(c, "axis") for c in concats] == [0, 1]
    assert concats[0].output[0] != "y" and concats[1].output[0] == "y"


@pytest.mark.parametrize("shifts, axis, reason", [
    ([1, 2], [0], "The attributes shifts and axis of roll must have the same length"),
    ([], [0], "The attributes shifts and axis of roll must have the same length"),
    ([1], [2], "The axis 2 of roll is out of the range of the input's 2 axes."),
])
def test_roll_refusals(shifts, axis, reason):
    assert_refused(roll_program([3, 4], shifts, axis), 13, reason)
