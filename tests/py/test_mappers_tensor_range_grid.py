"""range, linspace, eye and meshgrid, run in onnxruntime against numpy, and the refusals of eye."""
import numpy as np
import pytest

from fixture import DTYPE_TO_NUMPY, FP16, FP32, FP64, INT32, INT64, Program, Var
from convert_util import (assert_converts, assert_raised_minimum_line, assert_refused,
                          constant_value, convert, node_types, opset_of, rand)


def ops(model):
    return [t for t in node_types(model) if t != "Constant"]


def range_program(dtypes, dims, out_dtype):
    p = Program()
    for name, dtype in zip(("start", "end", "step"), dtypes):
        p.feed(name, dtype, list(dims))
    p.op("range", {"Start": ["start"], "End": ["end"], "Step": ["step"]}, {"Out": ["y"]},
         shapes={"y": [-1]}, dtypes={"y": out_dtype})
    p.fetch("y")
    return p


@pytest.mark.parametrize("dtypes, dims, values, out_dtype", [
    ((INT64, INT64, INT64), [1], (0, 10, 2), INT64),
    ((INT32, INT32, INT32), [1], (-3, 4, 1), INT32),
    ((FP32, FP32, FP32), [1], (0.5, 2.0, 0.25), FP32),
    ((FP32, INT64, INT64), [1], (1.0, 7, 2), FP32),
    ((FP32, INT64, INT64), [1], (1.0, 7, 2), INT64),
    ((INT64, INT64, INT64), [], (10, 0, -3), INT64),
    ((FP64, FP64, FP64), [], (0.0, 1.0, 0.3), FP64),
    ((INT32, INT64, INT32), [1], (2, 9, 3), INT32),
])
def test_range(ort, dtypes, dims, values, out_dtype):
    p = range_program(dtypes, dims, out_dtype)
    feeds = {n: np.array(v, DTYPE_TO_NUMPY[d]).reshape(dims)
             for n, d, v in zip(("start", "end", "step"), dtypes, values)}
    common = np.result_type(*[DTYPE_TO_NUMPY[d] for d in dtypes])
    want = np.arange(*[np.asarray(v, common) for v in values]).astype(DTYPE_TO_NUMPY[out_dtype])
    assert_converts(ort, p, feeds, {"y": want}, opsets=[11, 13, 18])


def test_range_graph():
    m = convert(range_program((INT64, INT64, INT64), [1], INT64), 13)
    assert ops(m) == ["Identity"] * 3 + ["Squeeze"] * 3 + ["Range", "Identity"]
    assert ops(convert(range_program((INT64,) * 3, [], INT64), 13)) == ["Identity"] * 3 + \
        ["Range", "Identity"]
    m = convert(range_program((FP32, INT64, INT64), [1], INT64), 13)
    assert ops(m)[:3] == ["Identity", "Cast", "Cast"] and ops(m)[-1] == "Cast"
    assert opset_of(convert(range_program((INT64,) * 3, [1], INT64), 7)) == 11


def linspace_program(start_dtype, num_dtype, out_dtype):
    p = Program()
    p.feed("start", start_dtype, [1])
    p.feed("stop", start_dtype, [1])
    p.feed("num", num_dtype, [1])
    p.op("linspace", {"Start": ["start"], "Stop": ["stop"], "Num": ["num"]}, {"Out": ["y"]},
         {"dtype": out_dtype}, shapes={"y": [-1]}, dtypes={"y": out_dtype})
    p.fetch("y")
    return p


@pytest.mark.parametrize("start_dtype, num_dtype, out_dtype, start, stop, num", [
    (FP32, INT32, FP32, 0.0, 1.0, 5),
    (FP32, INT64, FP32, -2.0, 3.0, 11),
    (FP32, INT32, FP64, 1.0, -1.0, 3),
    (FP64, INT32, FP64, 0.0, 10.0, 6),
    (INT64, INT32, INT64, 0, 10, 6),
    (FP32, INT32, FP32, 2.5, 9.0, 1),     # a single point is Start
    (FP32, INT32, FP32, 0.0, 1.0, 0),     # no points
])
def test_linspace(ort, start_dtype, num_dtype, out_dtype, start, stop, num):
    p = linspace_program(start_dtype, num_dtype, out_dtype)
    feeds = {"start": np.array([start], DTYPE_TO_NUMPY[start_dtype]),
             "stop": np.array([stop], DTYPE_TO_NUMPY[start_dtype]),
             "num": np.array([num], DTYPE_TO_NUMPY[num_dtype])}
    want = np.linspace(np.float32(start), np.float32(stop), num, dtype=np.float32)
    want = want.astype(DTYPE_TO_NUMPY[out_dtype])
    assert_converts(ort, p, feeds, {"y": want}, opsets=[9, 13, 18], rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("start_dtype, start, stop, num", [
    (FP64, 0.1, 10.0 / 3.0, 7),
    (FP64, 2.0**40 + 0.5, -(2.0**41) + 0.25, 5),
    (FP32, 1.0, 0.1, 4),   # FP32 ends, but the points of an FP64 result are computed in double
])
def test_linspace_fp64_computes_in_double(ort, start_dtype, start, stop, num):
    p = linspace_program(start_dtype, INT64, FP64)
    np_type = DTYPE_TO_NUMPY[start_dtype]
    feeds = {"start": np.array([start], np_type), "stop": np.array([stop], np_type),
             "num": np.array([num], np.int64)}
    want = np.linspace(feeds["start"][0].astype(np.float64), feeds["stop"][0].astype(np.float64),
                       num)
    assert_converts(ort, p, feeds, {"y": want}, opsets=[9, 13, 18], rtol=1e-15, atol=0)


def test_linspace_last_node():
    assert node_types(convert(linspace_program(FP32, INT32, FP32), 13))[-1] == "Identity"
    # An FP64 result is computed in double, so it needs no cast at the end either.
    assert node_types(convert(linspace_program(FP32, INT32, FP64), 13))[-1] == "Identity"
    assert node_types(convert(linspace_program(FP32, INT32, INT64), 13))[-1] == "Cast"


def eye_program(num_rows, num_columns, out_dtype=FP32):
    p = Program()
    attrs = {}
    for name, value in (("num_rows", num_rows), ("num_columns", num_columns)):
        if isinstance(value, str):
            attrs[name] = Var(value)
        else:
            attrs[name] = value
    return p, attrs


def build_eye(num_rows, num_columns, out_dtype=FP32, params=None, computed=None):
    p, attrs = eye_program(num_rows, num_columns, out_dtype)
    for name, value in (params or {}).items():
        p.param(name, np.array(value, np.int64))
    if computed:
        p.feed("n_in", INT64, [1])
        p.op("scale", {"X": ["n_in"]}, {"Out": [computed]}, {"scale": 1.0, "bias": 0.0, "bias_after_scale": True})
    p.op("eye", {}, {"Out": ["y"]}, attrs, shapes={"y": [-1, -1]}, dtypes={"y": out_dtype})
    p.fetch("y")
    return p


@pytest.mark.parametrize("rows, cols, out_dtype, params", [
    (3, 2, FP32, None),
    (2, 4, INT64, None),
    (3, 3, FP64, None),
    (3, 2, FP16, None),
    (2, "m", FP16, {"m": [3]}),
    (1, 1, INT32, None),
    ("n", 3, FP32, {"n": [4]}),
    (2, "m", INT64, {"m": [5, 9]}),
])
def test_eye(ort, rows, cols, out_dtype, params):
    p = build_eye(rows, cols, out_dtype, params)
    r = params["n"][0] if rows == "n" else rows
    c = params["m"][0] if cols == "m" else cols
    assert_converts(ort, p, {}, {"y": np.eye(r, c, dtype=DTYPE_TO_NUMPY[out_dtype])},
                    opsets=[9, 13, 18])


def test_eye_graph():
    m = convert(build_eye(3, 2), 13)
    assert node_types(m) == ["Constant", "EyeLike"]
    np.testing.assert_array_equal(constant_value(m, m.graph.node[0].output[0]), np.zeros((3, 2)))
    assert opset_of(convert(build_eye(3, 2), 7)) == 9


@pytest.mark.parametrize("rows, cols, params, computed, reason", [
    (0, 2, None, None, "Attribute `num_rows` or  `num_columns` must greater than 0. "),
    (2, -1, None, None, "Attribute `num_rows` or  `num_columns` must greater than 0. "),
    ("n", 2, {"n": np.zeros([0])}, None,
     "Attribute `num_rows` or  `num_columns` must greater than 0. "),
    ("c", 2, None, "c",
     "While Attribute(num_rows)'s type is Tensor, it's not supported unless it's a constant "
     "tensor."),
    (2, "c", None, "c",
     "While Attribute(num_columns)'s type is Tensor, it's not supported unless it's a constant "
     "tensor."),
])
def test_eye_refusals(rows, cols, params, computed, reason):
    assert_refused(build_eye(rows, cols, params=params, computed=computed), 13, reason)


def meshgrid_program(specs):
    p = Program()
    names = [f"x{i}" for i in range(len(specs))]
    for name, (dtype, n) in zip(names, specs):
        p.feed(name, dtype, [n])
    outs = [f"y{i}" for i in range(len(specs))]
    shape = [n for _, n in specs]
    p.op("meshgrid", {"X": names}, {"Out": outs}, shapes={o: shape for o in outs},
         dtypes={o: d for o, (d, _) in zip(outs, specs)})
    for o in outs:
        p.fetch(o)
    return p


@pytest.mark.parametrize("specs", [
    [(FP32, 3), (FP32, 4)],
    [(INT64, 2), (INT64, 3), (INT64, 5)],
    [(FP64, 4)],
    [(INT32, 1), (INT32, 3)],
])
def test_meshgrid(ort, specs):
    p = meshgrid_program(specs)
    xs = [rand((n,), DTYPE_TO_NUMPY[d], -9, 9, seed=i) for i, (d, n) in enumerate(specs)]
    grids = np.meshgrid(*xs, indexing="ij")
    assert_converts(ort, p, {f"x{i}": x for i, x in enumerate(xs)},
                    {f"y{i}": g for i, g in enumerate(grids)}, opsets=[8, 13, 18],
                    experimental=True)


def test_meshgrid_needs_experimental_and_matching_outputs():
    code, out, err = assert_refused(meshgrid_program([(FP32, 3), (FP32, 4)]), 13, "meshgrid")
    p = Program()
    p.feed("a", FP32, [3])
    p.feed("b", FP32, [4])
    p.op("meshgrid", {"X": ["a", "b"]}, {"Out": ["y"]}, shapes={"y": [3, 4]})
    p.fetch("y")
    assert_refused(p, 13, "The number of outputs must equal the number of inputs.",
                   experimental=True)


def test_meshgrid_graph():
    m = convert(meshgrid_program([(FP32, 3), (FP32, 4)]), 13, experimental=True)
    assert ops(m) == ["Shape", "Shape", "Concat", "Concat", "Reshape", "Expand", "Concat",
                      "Reshape", "Expand"]


@pytest.mark.parametrize("build, minimum, line", [
    (lambda: range_program((INT64,) * 3, [1], INT64), 11,
     "[range: y] Requires the minimal opset version of 11."),
    (lambda: linspace_program(FP32, INT32, FP32), 9,
     "[linspace: y] Requires the minimal opset version of 9."),
    (lambda: build_eye(2, 3), 9, "[eye: y] Requires the minimal opset version of 9."),
])
def test_raised_minimum_line(build, minimum, line):
    assert_raised_minimum_line(build(), minimum, line)
