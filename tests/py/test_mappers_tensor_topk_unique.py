"""top_k, top_k_v2 and unique, run in onnxruntime against numpy."""
import numpy as np
import pytest

from fixture import DTYPE_TO_NUMPY, FP32, FP64, INT32, INT64, Program
from convert_util import (assert_converts, assert_raised_minimum_line, attr, constant_value,
                          convert, export_capturing, node_types, nodes_of, opset_of)


def topk_program(op, x_dtype, x_shape, k=None, k_input=None, attrs=None, idx_dtype=INT64):
    """k_input: (dtype, dims) of a fed "K" tensor."""
    p = Program()
    p.feed("x", x_dtype, list(x_shape))
    inputs = {"X": ["x"]}
    attrs = dict(attrs or {})
    if k_input is not None:
        p.feed("k", k_input[0], list(k_input[1]))
        inputs["K"] = ["k"]
    if k is not None:
        attrs["k"] = k
    p.op(op, inputs, {"Out": ["out"], "Indices": ["idx"]}, attrs, dtypes={"idx": idx_dtype})
    p.fetch("out")
    p.fetch("idx")
    return p


def topk_reference(x, k, axis=-1, largest=True):
    order = np.argsort(-x if largest else x, axis=axis, kind="stable")
    order = np.take(order, np.arange(k), axis=axis)
    return np.take_along_axis(x, order, axis=axis), order


def distinct(shape, dtype, seed=0):
    x = np.random.default_rng(seed).permutation(int(np.prod(shape))).reshape(shape) - 4
    return x.astype(dtype)


@pytest.mark.parametrize("x_dtype, shape, k, k_input, idx_dtype", [
    (FP32, (2, 5), 3, None, INT64),
    (FP32, (2, 5), 3, None, INT32),
    (FP64, (7,), 7, None, INT64),
    (INT64, (3, 4), None, (INT32, ()), INT64),
    (INT32, (3, 4), None, (INT64, (1,)), INT32),
    (FP32, (2, 3, 6), None, (INT32, (1,)), INT64),
])
def test_top_k(ort, x_dtype, shape, k, k_input, idx_dtype):
    p = topk_program("top_k", x_dtype, shape, k, k_input, idx_dtype=idx_dtype)
    x = distinct(shape, DTYPE_TO_NUMPY[x_dtype])
    kk = k if k is not None else 2
    values, order = topk_reference(x, kk)
    feeds = {"x": x}
    if k_input is not None:
        feeds["k"] = np.array(kk, DTYPE_TO_NUMPY[k_input[0]]).reshape(k_input[1])
    assert_converts(ort, p, feeds, {"out": values, "idx": order.astype(DTYPE_TO_NUMPY[idx_dtype])},
                    opsets=[11, 13, 18])


def test_top_k_graphs():
    m = convert(topk_program("top_k", FP32, (2, 5), 3), 13)
    assert node_types(m) == ["Constant", "TopK", "Identity", "Identity"]
    np.testing.assert_array_equal(constant_value(m, m.graph.node[0].output[0]), [3])
    assert list(m.graph.node[1].attribute) == []
    m = convert(topk_program("top_k", FP32, (2, 5), 3, idx_dtype=INT32), 13)
    assert node_types(m)[-1] == "Cast"
    m = convert(topk_program("top_k", FP32, (2, 5), k_input=(INT32, ())), 13)
    assert [t for t in node_types(m) if t != "Constant"] == ["Cast", "Reshape", "TopK",
                                                             "Identity", "Identity"]
    m = convert(topk_program("top_k", FP32, (2, 5), k_input=(INT64, (1,))), 13)
    assert node_types(m) == ["Identity", "TopK", "Identity", "Identity"]
    assert opset_of(convert(topk_program("top_k", FP32, (2, 5), 3), 7)) == 11


@pytest.mark.parametrize("x_dtype, shape, k, largest, sorted_, axis", [
    (FP32, (4, 3), 2, False, True, 0),
    (FP32, (4, 3), 3, True, True, -1),
    (INT64, (2, 6), 4, False, True, 1),
    (FP64, (3, 2, 5), 2, True, True, -2),
    (FP32, (5, 4), 5, True, False, 0),
])
def test_top_k_v2(ort, x_dtype, shape, k, largest, sorted_, axis):
    p = topk_program("top_k_v2", x_dtype, shape, k,
                     attrs={"largest": largest, "sorted": sorted_, "axis": axis})
    x = distinct(shape, DTYPE_TO_NUMPY[x_dtype], seed=2)
    values, order = topk_reference(x, k, axis, largest)
    if sorted_:
        assert_converts(ort, p, {"x": x}, {"out": values, "idx": order}, opsets=[11, 13, 18])
    else:
        # unsorted: the same set of elements, with indices that point at them
        got = ort.run(convert(p, 13), {"x": x})
        np.testing.assert_array_equal(np.sort(got["out"], axis=axis), np.sort(values, axis=axis))
        np.testing.assert_array_equal(np.take_along_axis(x, got["idx"], axis=axis), got["out"])


def test_top_k_v2_attribute_order():
    p = topk_program("top_k_v2", FP32, (4, 3), 2, attrs={"largest": False, "sorted": True, "axis": 0})
    node = nodes_of(convert(p, 13), "TopK")[0]
    assert [(a.name, a.i) for a in node.attribute] == [("largest", 0), ("sorted", 1), ("axis", 0)]


@pytest.mark.parametrize("op, attrs", [
    ("top_k", {"k": 1}),
    ("top_k_v2", {"k": 1, "largest": True, "sorted": True, "axis": -1}),
])
def test_top_k_of_a_scalar(ort, op, attrs):
    p = Program()
    p.feed("x", FP32, [])
    p.op(op, {"X": ["x"]}, {"Out": ["out"], "Indices": ["idx"]}, attrs, dtypes={"idx": INT64})
    p.fetch("out")
    p.fetch("idx")
    x = np.array(2.5, np.float32)
    assert_converts(ort, p, {"x": x}, {"out": x, "idx": np.array(0, np.int64)}, opsets=[11, 18])
    m = convert(p, 13)
    assert node_types(m) == ["Identity", "Constant"]
    assert constant_value(m, "idx").shape == ()


def unique_program(x_dtype, shape, axis, index_dtype=INT64, dtypes=None, count=1):
    p = Program()
    p.feed("x", x_dtype, list(shape))
    for i in range(count):
        s = f"_{i}" if count > 1 else ""
        outs = {"Out": ["out" + s], "Indices": ["indices" + s], "Index": ["index" + s],
                "Counts": ["counts" + s]}
        types = {"index" + s: index_dtype, "indices" + s: INT64, "counts" + s: INT64}
        types.update(dtypes or {})
        p.op("unique", {"X": ["x"]}, outs, {"axis": list(axis), "dtype": INT64},
             shapes={n[0]: [-1] for n in outs.values()}, dtypes=types)
        for n in outs.values():
            p.fetch(n[0])
    return p


def unique_reference(x, axis):
    if not axis:
        values, first, inverse, counts = np.unique(x.reshape(-1), return_index=True,
                                                   return_inverse=True, return_counts=True)
    else:
        values, first, inverse, counts = np.unique(x, axis=axis[0], return_index=True,
                                                   return_inverse=True, return_counts=True)
    return values, first, inverse.reshape(-1), counts


@pytest.mark.parametrize("x_dtype, shape, axis, index_dtype", [
    (FP32, (3, 4), [], INT64),
    (INT64, (10,), [], INT32),
    (INT64, (4, 3), [0], INT64),
    (FP32, (2, 5), [1, 0], INT32),
])
def test_unique(ort, x_dtype, shape, axis, index_dtype):
    rng = np.random.default_rng(5)
    x = rng.integers(0, 3, size=shape).astype(DTYPE_TO_NUMPY[x_dtype])
    if axis:
        # repeat one slice so that the unique along the axis finds a duplicate
        sl = [slice(None)] * len(shape)
        sl[axis[0]] = slice(0, 1)
        src = [slice(None)] * len(shape)
        src[axis[0]] = slice(-1, None)
        x[tuple(src)] = x[tuple(sl)]
    values, first, inverse, counts = unique_reference(x, axis)
    p = unique_program(x_dtype, shape, axis, index_dtype)
    assert_converts(ort, p, {"x": x}, {
        "out": values, "indices": first.astype(np.int64),
        "index": inverse.astype(DTYPE_TO_NUMPY[index_dtype]), "counts": counts.astype(np.int64)},
        opsets=[11, 13, 18])


def test_unique_graph():
    m = convert(unique_program(FP32, (3, 4), [], INT32), 13)
    node = nodes_of(m, "Unique")[0]
    assert list(node.output) == ["out", "out_indices", "out_index", "out_counts"]
    assert attr(node, "axis") is None
    assert node_types(m) == ["Unique", "Cast", "Identity", "Identity"]
    assert [n.input[0] for n in m.graph.node[1:]] == ["out_index", "out_indices", "out_counts"]
    node = nodes_of(convert(unique_program(FP32, (3, 4), [1, 0]), 13), "Unique")[0]
    assert attr(node, "axis") == 1


def test_two_unique_operators(ort):
    p = unique_program(FP32, (6,), [], count=2)
    x = np.array([3, 1, 3, 2, 1, 3], np.float32)
    values, first, inverse, counts = unique_reference(x, [])
    want = {}
    for s in ("_0", "_1"):
        want.update({"out" + s: values, "indices" + s: first, "index" + s: inverse,
                     "counts" + s: counts})
    assert_converts(ort, p, {"x": x}, want, opsets=[11, 17])


def test_minimum_line_is_printed_below_opset_11():
    p = unique_program(FP32, (3, 4), [])
    code, out, err, data = export_capturing(p, 9, verbose=True)
    assert data and "Requires the minimal opset version of 11." in out
    code, out, err, data = export_capturing(p, 13, verbose=True)
    assert data and "Requires the minimal opset version of 11." not in out


@pytest.mark.parametrize("build, minimum, line", [
    (lambda: topk_program("top_k", FP32, (2, 5), 3), 11,
     "[top_k: out] Requires the minimal opset version of 11."),
])
def test_raised_minimum_line(build, minimum, line):
    assert_raised_minimum_line(build(), minimum, line)
