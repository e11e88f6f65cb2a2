"""sum, atan2 and the bitwise operators, run in onnxruntime against numpy, with their refusals
and minimum opsets."""
import numpy as np
import pytest

import convert_util
from fixture import BOOL, FP16, FP32, FP64, INT32, INT64, INT8, Program, UINT8
from convert_util import (assert_converts, assert_minimum_line, assert_refused, attr, convert,
                          node_types, opset_of, rand, single_op_program)

NP = {BOOL: np.bool_, FP16: np.float16, FP32: np.float32, FP64: np.float64, INT8: np.int8,
      INT32: np.int32, INT64: np.int64, UINT8: np.uint8}


# ---- sum ------------------------------------------------------------------------------------------

def sum_program(in_types, out_type, shape=(2, 3)):
    p = Program()
    names = [f"x{i}" for i in range(len(in_types))]
    for n, t in zip(names, in_types):
        p.feed(n, t, list(shape))
    p.op("sum", {"X": names}, {"Out": ["y"]}, dtypes={"y": out_type}, shapes={"y": list(shape)})
    p.fetch("y")
    return p, names


SUM_CASES = [
    # input types, output type, node types of the conversion
    ([FP32], FP32, ["Identity"]),
    ([INT64], FP32, ["Cast"]),
    ([FP32, FP32], FP32, ["Identity", "Identity", "Sum", "Identity"]),
    ([INT64, INT64], INT64, ["Identity", "Identity", "Add", "Identity"]),
    ([INT64, INT64, INT64], FP32, ["Identity"] * 3 + ["Add", "Add", "Cast"]),
    ([INT32, INT32, INT32], INT32, ["Identity"] * 3 + ["Add", "Add", "Identity"]),
    ([FP64, FP64], FP64, ["Identity", "Identity", "Sum", "Identity"]),
    ([FP64, FP32], FP64, ["Cast", "Identity", "Sum", "Cast"]),
    ([FP16, FP16, FP16, FP16], FP16, ["Cast"] * 4 + ["Sum", "Cast"]),
]


@pytest.mark.parametrize("opset", [7, 13, 18])
@pytest.mark.parametrize("in_types, out_type, types", SUM_CASES)
def test_sum(ort, opset, in_types, out_type, types):
    p, names = sum_program(in_types, out_type)
    feeds = {n: rand([2, 3], NP[t], -20, 20, seed=i) for i, (n, t) in enumerate(zip(names, in_types))}
    want = sum(v.astype(np.float64) for v in feeds.values()).astype(NP[out_type])
    rtol = 1e-3 if FP16 in (out_type, *in_types) else 1e-6
    assert_converts(ort, p, feeds, {"y": want}, opsets=[opset], rtol=rtol, atol=rtol)
    assert node_types(convert(p, opset)) == types


@pytest.mark.parametrize("opset", [7, 13])
@pytest.mark.parametrize("dtype, values", [
    (INT64, [[2**53 + 1, -(2**24 + 3), 5], [2**40 + 7, 2**24 + 1, -(2**62)], [1, 2, 2**62]]),
    (INT32, [[2**24 + 1, -(2**24 + 3), 5], [2**30 + 7, 2**24 + 1, -(2**30)], [1, 2, 2**30]]),
    (FP64, [[0.1, 1e-30, 2.0**40 + 0.5], [0.2, 1.0, 1e-9], [1e300, -1.0, 1.0 / 3.0]]),
])
def test_sum_keeps_wide_values(ort, opset, dtype, values):
    p, names = sum_program([dtype] * 3, dtype, shape=(3,))
    feeds = {n: np.array(v, NP[dtype]) for n, v in zip(names, values)}
    a, b, c = feeds.values()
    got = assert_converts(ort, p, feeds, {"y": a + b + c}, opsets=[opset], rtol=1e-15, atol=0)
    if dtype != FP64:
        np.testing.assert_array_equal(got["y"], a + b + c)


def test_sum_broadcasts_its_inputs(ort):
    p = Program()
    p.feed("a", FP32, [2, 3])
    p.feed("b", FP32, [3])
    p.op("sum", {"X": ["a", "b"]}, {"Out": ["y"]})
    p.fetch("y")
    a, b = rand([2, 3]), rand([3], seed=1)
    assert_converts(ort, p, {"a": a, "b": b}, {"y": a + b}, opsets=[8, 13])


# ---- atan2 ----------------------------------------------------------------------------------------

def atan2_program(t1, t2, out_type, s1=(2, 5), s2=(2, 5)):
    p = Program()
    p.feed("a", t1, list(s1))
    p.feed("b", t2, list(s2))
    p.op("atan2", {"X1": ["a"], "X2": ["b"]}, {"Out": ["y"]}, dtypes={"y": out_type},
         shapes={"y": list(np.broadcast_shapes(s1, s2))})
    p.fetch("y")
    return p


ATAN2_CASES = [
    # X1, X2, Out types, tolerance
    (FP32, FP32, FP32, 1e-6),
    (FP64, FP64, FP64, 1e-6),
    (FP32, FP64, FP64, 1e-6),
    (FP16, FP16, FP16, 2e-3),
    (INT8, FP32, FP32, 1e-6),
]


@pytest.mark.parametrize("opset", [9, 13, 18])
@pytest.mark.parametrize("t1, t2, out_type, tol", ATAN2_CASES)
def test_atan2_quadrants(ort, opset, t1, t2, out_type, tol):
    p = atan2_program(t1, t2, out_type)
    # Every quadrant, both axes, and the origin's neighbours.
    a = np.array([[1, -1, 1, -1, 0], [3, -2, 0, 0, 0]]).astype(NP[t1])
    b = np.array([[1, 1, -1, -1, -1], [-4, -5, 2, -3, 1]]).astype(NP[t2])
    want = np.arctan2(a.astype(np.float64), b.astype(np.float64)).astype(NP[out_type])
    assert_converts(ort, p, {"a": a, "b": b}, {"y": want}, opsets=[opset], rtol=tol, atol=tol)


def test_atan2_random_values_and_broadcast(ort):
    p = atan2_program(FP32, FP32, FP32, (3, 4), (4,))
    a, b = rand([3, 4], seed=3), rand([4], seed=4)
    assert_converts(ort, p, {"a": a, "b": b}, {"y": np.arctan2(a, b)}, opsets=[9, 17],
                    rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("dtype", [FP32, FP64])
def test_atan2_on_the_axes_and_at_the_origin(ort, dtype):
    # An ordinate of 0 on the negative abscissa is pi, an abscissa of 0 gives plus or minus
    # pi/2, the origin 0; NaN stays NaN, also beside a 0; tiny values keep their angle.
    p = atan2_program(dtype, dtype, dtype, (10,), (10,))
    tiny = np.finfo(np.float32).smallest_subnormal
    a = np.array([0, 0, 2, -2, 0, np.nan, 0, np.nan, tiny, 0]).astype(NP[dtype])
    b = np.array([-1, 3, 0, 0, 0, 0, np.nan, 1, 0, -tiny]).astype(NP[dtype])
    want = np.arctan2(a, b)
    got = convert_util.assert_converts(ort, p, {"a": a, "b": b}, {"y": want}, opsets=[9, 18])["y"]
    np.testing.assert_allclose(got[:5], [np.pi, 0, np.pi / 2, -np.pi / 2, 0], rtol=1e-6)
    assert np.isnan(got[5:8]).all()


@pytest.mark.parametrize("t1, t2, casts", [(FP32, FP32, []), (FP16, FP32, [1]),
                                           (FP64, FP32, [11]), (FP64, FP64, [])])
def test_atan2_casts_only_what_is_not_float(t1, t2, casts):
    # FP32 inputs are used as they are; FP64 ones make the road run in double (an FP32 partner
    # is cast to DOUBLE), and the result comes back from double into Out.
    model = convert(atan2_program(t1, t2, t1), 9)
    types = node_types(model)
    first_div = types.index("Div")
    assert [attr(n, "to") for n in model.graph.node[:first_div] if n.op_type == "Cast"] == casts
    assert types[-1] == ("Cast" if t1 == FP16 else "Identity")
    assert opset_of(model) == 9


@pytest.mark.parametrize("opset", [9, 13])
@pytest.mark.parametrize("t2", [FP64, FP32])
def test_atan2_fp64_computes_in_double(ort, opset, t2):
    # Angles that float32 rounds, points far outside the float range, tiny ones, every quadrant.
    a = np.array([1.0, 1e-30, -2.0, 1e300, 3.0, -1e-310, 0.5, 7.0, -1.0, 1e-20])
    b = np.array([3.0, 7.0, -1e-3, 1e300, -1.0, -2.0, 0.25, 1e-20, -1e20, 1.0])
    if t2 == FP32:
        b = np.clip(b, -1e38, 1e38).astype(np.float32).astype(np.float64)
    p = atan2_program(FP64, t2, FP64, (10,), (10,))
    want = np.arctan2(a, b)
    assert_converts(ort, p, {"a": a, "b": b.astype(NP[t2])}, {"y": want}, opsets=[opset],
                    rtol=2e-15, atol=0)


def test_atan2_fp64_tiny_negative_abscissa(ort):
    # Narrowed to FLOAT, these abscissas would read -0, which is not below 0.
    a = np.array([5.0, 1.0, -3.0])
    b = np.array([-1e-200, -1e-50, -1e-60])
    p = atan2_program(FP64, FP64, FP64, (3,), (3,))
    assert_converts(ort, p, {"a": a, "b": b}, {"y": np.arctan2(a, b)}, opsets=[9, 13],
                    rtol=2e-15, atol=0)


@pytest.mark.parametrize("t1, t2", [(INT32, FP32), (FP32, INT64), (INT64, INT64)])
def test_atan2_refuses_integer_inputs(t1, t2):
    assert_refused(atan2_program(t1, t2, FP32), 13, "The input dtype should be float32 or float64. ")


def test_atan2_raises_the_opset_to_9():
    assert opset_of(convert(atan2_program(FP32, FP32, FP32), 7)) == 9


# ---- bitwise --------------------------------------------------------------------------------------

BITWISE = {
    "bitwise_and": (np.bitwise_and, "BitwiseAnd", "And"),
    "bitwise_or": (np.bitwise_or, "BitwiseOr", "Or"),
    "bitwise_xor": (np.bitwise_xor, "BitwiseXor", "Xor"),
    "bitwise_not": (np.invert, "BitwiseNot", "Not"),
}


def bitwise_program(op, dtype, shape=(3, 4)):
    p = Program()
    p.feed("x", dtype, list(shape))
    inputs = {"X": ["x"]}
    if op != "bitwise_not":
        p.feed("z", dtype, list(shape))
        inputs["Y"] = ["z"]
    p.op(op, inputs, {"Out": ["y"]})
    p.fetch("y")
    return p


@pytest.mark.parametrize("op", sorted(BITWISE))
@pytest.mark.parametrize("dtype, opsets", [
    (BOOL, [7, 13, 18, 19]),
    (INT32, [18, 19]),
    (INT64, [18]),
    (UINT8, [18]),
    (INT8, [18]),
])
def test_bitwise(ort, op, dtype, opsets):
    fn, bit_op, logic_op = BITWISE[op]
    p = bitwise_program(op, dtype)
    x = rand([3, 4], NP[dtype], -100 if dtype != UINT8 else 0, 100, seed=1)
    z = rand([3, 4], NP[dtype], -100 if dtype != UINT8 else 0, 100, seed=2)
    feeds = {"x": x} if op == "bitwise_not" else {"x": x, "z": z}
    want = fn(x) if op == "bitwise_not" else fn(x, z)
    assert_converts(ort, p, feeds, {"y": want}, opsets=opsets)
    for opset in opsets:
        model = convert(p, opset)
        assert node_types(model) == [logic_op if dtype == BOOL else bit_op]
        assert list(model.graph.node[0].input) == (["x"] if op == "bitwise_not" else ["x", "z"])
        assert list(model.graph.node[0].output) == ["y"]


@pytest.mark.parametrize("dtype, minimum", [(BOOL, 7), (INT32, 18), (INT64, 18)])
def test_bitwise_minimum_opset(dtype, minimum):
    model = convert(bitwise_program("bitwise_xor", dtype), 7)
    assert opset_of(model) == minimum


def test_bitwise_integer_below_18_needs_the_upgrade():
    code, out, err, data = convert_util.export_capturing(
        bitwise_program("bitwise_and", INT32), 13, auto_upgrade=False)
    assert data == b""


@pytest.mark.parametrize("program, minimum, line", [
    (single_op_program("atan2", {"X1": ("x", FP32, [1, 4, 2, 2]), "X2": ("b", FP32, [1, 4, 2, 2])}, {}), 9,
     "Requires the minimal opset version of 9."),
    (single_op_program("bitwise_or", {"X": ("x", INT32, [3]), "Y": ("z", INT32, [3])}, {}), 18,
     "Requires the minimal opset version of 18."),
])
def test_minimum_opset_lines(program, minimum, line):
    assert_minimum_line(program, minimum, line)
