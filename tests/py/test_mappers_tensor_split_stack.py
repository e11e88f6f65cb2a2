"""split, stack, unstack and unbind, run in onnxruntime against numpy, and their refusals."""
import numpy as np
import pytest

import convert_util

from fixture import FP32, INT32, INT64, Program
from convert_util import (assert_fatal, assert_refused, attr, constant_value, nodes_of,
                                    opset_of, rand, run)


def split_program(x_shape, out_shapes, attrs, inputs=None, x_dtype=FP32):
    p = Program()
    p.feed("x", x_dtype, x_shape)
    outs = [f"y{i}" for i in range(len(out_shapes))]
    slots = {"X": ["x"]}
    slots.update(inputs or {})
    p.op("split", slots, {"Out": outs}, attrs, shapes=dict(zip(outs, out_shapes)))
    for name in outs:
        p.fetch(name)
    return p, outs


# ---- split --------------------------------------------------------------------------------------

SPLIT_CASES = [
    # x shape, attrs, expected part sizes along the resolved axis, resolved axis
    ([3, 10], {"axis": 1, "sections": [2, -1, 3], "num": 0}, [2, 5, 3], 1),
    ([12, 2], {"axis": 0, "sections": [], "num": 3}, [4, 4, 4], 0),
    ([2, 3, 6], {"axis": -1, "sections": [1, 5], "num": 0}, [1, 5], 2),
    ([2, 3, 6], {"axis": -1, "sections": [], "num": 2}, [3, 3], 2),
]


@pytest.mark.parametrize("opset", [7, 12, 13, 18])
@pytest.mark.parametrize("x_shape, attrs, sizes, axis", SPLIT_CASES)
def test_split_sections_and_num(ort, opset, x_shape, attrs, sizes, axis):
    x = rand(x_shape)
    cuts = np.cumsum(sizes)[:-1]
    want = np.split(x, cuts, axis=axis)
    p, outs = split_program(x_shape, [list(w.shape) for w in want], attrs)
    model, got = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == opset
    for name, w in zip(outs, want):
        np.testing.assert_array_equal(got[name], w)
    node = nodes_of(model, "Split")[0]
    assert attr(node, "axis") == axis
    explicit = bool(attrs["sections"]) or opset >= 18
    if opset < 13:
        assert (list(attr(node, "split")) if explicit else attr(node, "split")) == \
            (sizes if explicit else None)
    else:
        assert len(node.input) == (2 if explicit else 1)
        if explicit:
            assert constant_value(model, node.input[1]).tolist() == sizes


@pytest.mark.parametrize("opset", [13, 17, 18])
def test_split_sections_tensor_list(ort, opset):
    x = rand([9, 2])
    p = Program()
    p.feed("x", FP32, [9, 2])
    p.feed("s0", INT32, [])
    p.feed("s1", INT64, [1])
    p.param("s2", np.array([4], np.int32))
    p.op("split", {"X": ["x"], "SectionsTensorList": ["s0", "s1", "s2"]},
         {"Out": ["a", "b", "c"]}, {"axis": 0, "sections": [], "num": 0},
         shapes={"a": [-1, 2], "b": [-1, 2], "c": [-1, 2]})
    for n in "abc":
        p.fetch(n)
    feeds = {"x": x, "s0": np.array(2, np.int32), "s1": np.array([3], np.int64)}
    model, got = run(ort, p, feeds, opset)
    for n, w in zip("abc", np.split(x, [2, 5], axis=0)):
        np.testing.assert_array_equal(got[n], w)


def _sections_list_program():
    """split of a 4-element x whose sections come from the tensor list "s"."""
    p = Program()
    p.feed("x", FP32, [4])
    p.feed("s", INT64, [1])
    p.op("split", {"X": ["x"], "SectionsTensorList": ["s"]}, {"Out": ["a"]},
         {"axis": 0, "sections": [], "num": 0})
    p.fetch("a")
    return p


def test_split_sections_tensor_list_raises_the_opset(ort):
    p = _sections_list_program()
    model, _ = run(ort, p, {"x": rand([4]), "s": np.array([4], np.int64)}, 9)
    assert opset_of(model) == 13


@pytest.mark.parametrize("opset", [7, 13, 18])
def test_split_constant_axis_tensor(ort, opset):
    x = rand([2, 6])
    p = Program()
    p.feed("x", FP32, [2, 6])
    p.param("ax", np.array([1], np.int64))
    p.op("split", {"X": ["x"], "AxisTensor": ["ax"]}, {"Out": ["a", "b"]},
         {"axis": 0, "sections": [4, -1], "num": 0}, shapes={"a": [2, 4], "b": [2, 2]})
    p.fetch("a")
    p.fetch("b")
    model, got = run(ort, p, {"x": x}, opset)
    np.testing.assert_array_equal(got["a"], x[:, :4])
    np.testing.assert_array_equal(got["b"], x[:, 4:])
    assert attr(nodes_of(model, "Split")[0], "axis") == 1


@pytest.mark.parametrize("opset", [13, 18])
def test_split_num_along_a_dynamic_extent(ort, opset):
    # From opset 18 an even split of an extent unknown when converting states num_outputs.
    p, outs = split_program([-1, 3], [[-1, 3]] * 3, {"axis": 0, "sections": [], "num": 3})
    x = rand([6, 3])
    model, got = run(ort, p, {"x": x}, opset)
    for name, w in zip(outs, np.split(x, 3, axis=0)):
        np.testing.assert_array_equal(got[name], w)
    node = nodes_of(model, "Split")[0]
    assert len(node.input) == 1
    assert attr(node, "num_outputs") == (3 if opset >= 18 else None)


@pytest.mark.parametrize("x_shape, attrs, inputs, reason", [
    ([-1, 4], {"axis": 0, "sections": [-1, 2], "num": 0}, None,
     "Cannot convert split op, while there's -1 in sections and cannot be infered by input shape."),
    ([4, 4], {"axis": 0, "sections": [2, 2], "num": 0}, {"AxisTensor": ["ax"]},
     "While AxisTensor as the input and it's not a constant tensor, the conversion is not "
     "supported yet."),
    ([4, 4], {"axis": 2, "sections": [2, 2], "num": 0}, None, "The axis of split is out of the range"),
])
def test_split_refusals(x_shape, attrs, inputs, reason):
    p = Program()
    p.feed("x", FP32, x_shape)
    p.feed("ax", INT64, [1])
    slots = {"X": ["x"]}
    slots.update(inputs or {})
    p.op("split", slots, {"Out": ["a", "b"]}, attrs)
    p.fetch("a")
    assert_refused(p, 13, reason)


def test_split_sections_list_below_13_is_not_converted():
    p = _sections_list_program()
    # The list needs opset 13: without auto-upgrade the export stops at the opset choice.
    code, out, err, data = convert_util.export_capturing(p, 12, auto_upgrade=False, verbose=True)
    assert data == b""
    assert "While has input SectionsTensorList, Requires the minimal opset version of 13." in out
    assert "Due to opset version, the model exporting is aborted." in out + err


def test_split_inferred_section_of_a_zero_extent_is_fatal():
    p, _ = split_program([0, 4], [[0, 4]], {"axis": 0, "sections": [-1], "num": 0})
    assert_fatal(p, 13, "Cannot convert split op, while there's -1 in sections and cannot be "
                        "infered by input shape.")


def test_split_num_differing_from_the_outputs_is_fatal():
    p, _ = split_program([6], [[3], [3]], {"axis": 0, "sections": [], "num": 3})
    assert_fatal(p, 18, "OnnxHelper::Split While size of outputs and the size of split both > 0, "
                        "their size must be same.")


# ---- stack --------------------------------------------------------------------------------------

@pytest.mark.parametrize("opset", [7, 11, 13])
@pytest.mark.parametrize("axis", [0, 1, 2, -1, -3])
def test_stack_axes(ort, opset, axis):
    a, b = rand([2, 3], seed=1), rand([2, 3], seed=2)
    want = np.stack([a, b], axis=axis)
    p = Program()
    p.feed("a", FP32, [2, 3])
    p.feed("b", FP32, [2, 3])
    p.op("stack", {"X": ["a", "b"]}, {"Y": ["y"]}, {"axis": axis}, shapes={"y": list(want.shape)})
    p.fetch("y")
    model, got = run(ort, p, {"a": a, "b": b}, opset)
    assert opset_of(model) == opset
    np.testing.assert_array_equal(got["y"], want)
    # The Concat axis is the non-negative new axis (negative axes need opset 11).
    assert attr(nodes_of(model, "Concat")[0], "axis") == axis % 3


def test_stack_mixed_types(ort):
    a = np.arange(6, dtype=np.int32).reshape(2, 3)
    b = rand([2, 3])
    p = Program()
    p.feed("a", INT32, [2, 3])
    p.feed("b", FP32, [2, 3])
    p.op("stack", {"X": ["a", "b", "a"]}, {"Y": ["y"]}, {"axis": 1}, shapes={"y": [2, 3, 3]},
         dtypes={"y": FP32})
    p.fetch("y")
    model, got = run(ort, p, {"a": a, "b": b}, 13)
    np.testing.assert_array_equal(got["y"], np.stack([a.astype(np.float32), b, a], axis=1))
    assert [n.op_type for n in model.graph.node][:3] == ["Cast", "Identity", "Cast"]


def test_stack_axis_out_of_range_is_refused():
    p = Program()
    p.feed("a", FP32, [2, 3])
    p.op("stack", {"X": ["a", "a"]}, {"Y": ["y"]}, {"axis": 4})
    p.fetch("y")
    assert_refused(p, 13, "The axis of stack is out of the range")


# ---- unstack / unbind ---------------------------------------------------------------------------

@pytest.mark.parametrize("op, out_slot", [("unstack", "Y"), ("unbind", "Out")])
@pytest.mark.parametrize("opset", [7, 13, 18])
@pytest.mark.parametrize("axis", [0, -1, 1])
def test_unstack_and_unbind(ort, op, out_slot, opset, axis):
    x = rand([3, 4, 2]) if axis != -1 else rand([3, 2, 4])
    n = x.shape[axis]
    want = [np.take(x, i, axis=axis) for i in range(n)]
    p = Program()
    p.feed("x", FP32, list(x.shape))
    outs = [f"o{i}" for i in range(n)]
    p.op(op, {"X": ["x"]}, {out_slot: outs}, {"axis": axis},
         shapes={o: list(want[0].shape) for o in outs})
    for o in outs:
        p.fetch(o)
    model, got = run(ort, p, {"x": x}, opset)
    # Every output keeps its framework name.
    names = [o.name for o in model.graph.output]
    assert names == outs
    for name, w in zip(names, want):
        np.testing.assert_array_equal(got[name], w)


def test_unbind_outputs_feed_later_operators_and_graph_outputs(ort):
    x = rand([3, 4])
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.op("unbind", {"X": ["x"]}, {"Out": ["r0", "r1", "r2"]}, {"axis": 0},
         shapes={"r0": [4], "r1": [4], "r2": [4]})
    p.op("elementwise_add", {"X": ["r0"], "Y": ["r2"]}, {"Out": ["s"]}, {"axis": -1})
    p.op("relu", {"X": ["r1"]}, {"Out": ["t"]})
    for n in ["s", "t", "r1", "r2"]:
        p.fetch(n)
    model, got = run(ort, p, {"x": x}, 13)
    assert [o.name for o in model.graph.output] == ["s", "t", "r1", "r2"]
    s, t, r1, r2 = [got[o.name] for o in model.graph.output]
    np.testing.assert_allclose(s, x[0] + x[2], rtol=1e-6)
    np.testing.assert_array_equal(t, np.maximum(x[1], 0))
    np.testing.assert_array_equal(r1, x[1])
    np.testing.assert_array_equal(r2, x[2])


@pytest.mark.parametrize("x_shape, outs, reason", [
    ([-1, 3], 2, "The extent of the input along the axis of unbind must be fixed"),
    ([4, 3], 2, "differs from its 2 outputs"),
    ([1 << 40, 3], 2, "differs from its 2 outputs"),
])
def test_unbind_refusals(x_shape, outs, reason):
    p = Program()
    p.feed("x", FP32, x_shape)
    names = [f"o{i}" for i in range(outs)]
    p.op("unbind", {"X": ["x"]}, {"Out": names}, {"axis": 0})
    p.fetch(names[0])
    assert_refused(p, 13, reason)


def test_split_sections_beyond_int64_are_fatal():
    p, _ = split_program([10], [[-1]] * 3, {"axis": 0, "sections": [1 << 62, 1 << 62, -1], "num": 0})
    assert_fatal(p, 13, "[Tarvel2ONNX](split) The sections add up beyond the range of int64.")
