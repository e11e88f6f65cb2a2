"""matmul, matmul_v2, bmm and mv, run in onnxruntime against numpy."""
import numpy as np
import pytest

from fixture import FP32, Program, Var, dtype_of
from convert_util import assert_fatal, attr, constant_value, nodes_of, rand, run


def last_two_swapped(a, flag):
    return np.swapaxes(a, -1, -2) if flag and a.ndim >= 2 else a


def matmul_program(op, x, y, attrs, out_dtype=None):
    p = Program()
    p.feed("x", dtype_of(x), list(x.shape))
    p.feed("y", dtype_of(y), list(y.shape))
    p.op(op, {"X": ["x"], "Y": ["y"]}, {"Out": ["out"]}, attrs,
         dtypes={"out": out_dtype if out_dtype is not None else dtype_of(x)})
    p.fetch("out")
    return p


# ---- matmul ---------------------------------------------------------------------------------

@pytest.mark.parametrize("tx", [False, True])
@pytest.mark.parametrize("ty", [False, True])
@pytest.mark.parametrize("alpha, scaled", [(1.0, False), (0.5, True), (1.0000005, False),
                                           (1.00001, True)])
def test_matmul_fp32_transposes_and_alpha(ort, tx, ty, alpha, scaled):
    x = rand([2, 4, 3] if tx else [2, 3, 4], seed=1)
    y = rand([2, 5, 4] if ty else [2, 4, 5], seed=2)
    p = matmul_program("matmul", x, y, {"transpose_X": tx, "transpose_Y": ty, "alpha": alpha})
    model, out = run(ort, p, {"x": x, "y": y}, 7)
    # alpha within 1e-6 of 1 counts as 1; the float32 alpha scales the product otherwise.
    factor = np.float32(alpha) if scaled else np.float32(1.0)
    ref = np.matmul(last_two_swapped(x, tx), last_two_swapped(y, ty)) * factor
    np.testing.assert_allclose(out["out"], ref, rtol=2e-6, atol=1e-6)
    assert len(nodes_of(model, "Mul")) == (1 if scaled else 0)
    perms = [list(attr(n, "perm")) for n in nodes_of(model, "Transpose")]
    assert perms == [[0, 2, 1]] * (int(tx) + int(ty))


def test_matmul_rank4_transpose_perm(ort):
    x = rand([2, 2, 4, 3])
    y = rand([2, 2, 4, 5])
    p = matmul_program("matmul", x, y, {"transpose_X": True, "transpose_Y": False, "alpha": 1.0})
    model, out = run(ort, p, {"x": x, "y": y}, 13)
    np.testing.assert_allclose(out["out"], np.matmul(np.swapaxes(x, -1, -2), y), rtol=1e-5)
    assert list(attr(nodes_of(model, "Transpose")[0], "perm")) == [0, 1, 3, 2]


@pytest.mark.parametrize("alpha", [1.0, 2.0])
def test_matmul_int64_scales_with_an_int64_constant(ort, alpha):
    x = rand([3, 4], np.int64, -5, 5, seed=3)
    y = rand([4, 2], np.int64, -5, 5, seed=4)
    p = matmul_program("matmul", x, y, {"transpose_X": False, "transpose_Y": False,
                                        "alpha": alpha})
    model, out = run(ort, p, {"x": x, "y": y}, 13)
    np.testing.assert_array_equal(out["out"], (x @ y) * int(alpha))
    if alpha != 1.0:
        mul = nodes_of(model, "Mul")[0]
        c = constant_value(model, mul.input[1])
        assert c.dtype == np.int64 and c.tolist() == [2]


@pytest.mark.parametrize("alpha", [1.0, 2.0])
def test_matmul_int8_goes_through_fp32(ort, alpha):
    x = rand([4, 3], np.int8, -2, 2, seed=5)
    y = rand([5, 4], np.int8, -2, 2, seed=6)
    p = matmul_program("matmul", x, y, {"transpose_X": True, "transpose_Y": True, "alpha": alpha})
    model, out = run(ort, p, {"x": x, "y": y}, 11)
    ref = (x.T.astype(np.float32) @ y.T.astype(np.float32)) * np.float32(alpha)
    assert out["out"].dtype == np.int8
    np.testing.assert_array_equal(out["out"], ref.astype(np.int8))
    # Every MatMul and Mul input is FLOAT: both operands cast first, alpha built as FLOAT.
    assert [attr(n, "to") for n in nodes_of(model, "Cast")] == [1, 1, 3]
    for mul in nodes_of(model, "Mul"):
        assert constant_value(model, mul.input[1]).dtype == np.float32


@pytest.mark.parametrize("op, flags", [("matmul", {"transpose_X": False, "transpose_Y": True,
                                                    "alpha": 0.5}),
                                        ("matmul_v2", {"trans_x": False, "trans_y": True})])
@pytest.mark.parametrize("xt, yt", [(np.float64, np.float32), (np.float32, np.float64),
                                    (np.int32, np.int64), (np.float32, np.float16)])
def test_matmul_mixed_types_compute_in_fp32(ort, op, flags, xt, yt):
    x = rand([3, 4], xt, -3, 3, seed=7)
    y = rand([5, 4], yt, -3, 3, seed=8)
    p = matmul_program(op, x, y, flags)
    model, out = run(ort, p, {"x": x, "y": y}, 13)
    ref = x.astype(np.float32) @ y.T.astype(np.float32) * np.float32(flags.get("alpha", 1.0))
    assert out["out"].dtype == x.dtype            # Out's type (declared as X's)
    np.testing.assert_allclose(out["out"].astype(np.float64), ref.astype(x.dtype), rtol=1e-5)


def test_matmul_rank1_operand_with_transpose_flag(ort):
    x = rand([4])
    y = rand([4, 5])
    for op, flags in [("matmul", {"transpose_X": True, "transpose_Y": False, "alpha": 1.0}),
                      ("matmul_v2", {"trans_x": True, "trans_y": False})]:
        p = matmul_program(op, x, y, flags)
        model, out = run(ort, p, {"x": x, "y": y}, 13)
        np.testing.assert_allclose(out["out"], x @ y, rtol=1e-5)
        assert not nodes_of(model, "Transpose")


# ---- matmul_v2 ------------------------------------------------------------------------------

@pytest.mark.parametrize("tx", [False, True])
@pytest.mark.parametrize("ty", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.int8, np.float64])
def test_matmul_v2_transposes_and_types(ort, tx, ty, dtype):
    x = rand([2, 4, 3] if tx else [2, 3, 4], dtype, -3, 3, seed=9)
    y = rand([4, 5] if not ty else [5, 4], dtype, -3, 3, seed=10)
    p = matmul_program("matmul_v2", x, y, {"trans_x": tx, "trans_y": ty})
    model, out = run(ort, p, {"x": x, "y": y}, 9)
    ref = np.matmul(last_two_swapped(x, tx).astype(np.float64),
                    last_two_swapped(y, ty).astype(np.float64))
    assert out["out"].dtype == np.dtype(dtype)
    np.testing.assert_allclose(out["out"].astype(np.float64), ref.astype(dtype), rtol=1e-5,
                               atol=1e-5)
    direct = dtype in (np.float32, np.int64, np.float64)
    assert (nodes_of(model, "MatMul")[0].output[0] == "out") == direct


# ---- bmm, mv --------------------------------------------------------------------------------

@pytest.mark.parametrize("yt, feeder", [(np.float16, "Cast"), (np.float32, "Identity")])
def test_bmm_brings_y_to_x_type(ort, yt, feeder):
    x = rand([2, 3, 4])
    y = rand([2, 4, 5], yt)
    p = matmul_program("bmm", x, y, {})
    model, out = run(ort, p, {"x": x, "y": y}, 7)
    np.testing.assert_allclose(out["out"], np.matmul(x, y.astype(np.float32)), rtol=1e-5)
    matmul = nodes_of(model, "MatMul")[0]
    producer = [n for n in model.graph.node if matmul.input[1] in n.output][0]
    assert producer.op_type == feeder


@pytest.mark.parametrize("opset", [7, 13, 17])
def test_mv(ort, opset):
    x = rand([3, 4])
    v = rand([4], seed=3)
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.feed("v", FP32, [4])
    p.op("mv", {"X": ["x"], "Vec": ["v"]}, {"Out": ["out"]}, shapes={"out": [3]})
    p.fetch("out")
    model, out = run(ort, p, {"x": x, "v": v}, opset)
    np.testing.assert_allclose(out["out"], x @ v, rtol=1e-5)
    assert [n.op_type for n in model.graph.node] == ["MatMul"]


@pytest.mark.parametrize("opset", [7, 13])
@pytest.mark.parametrize("alpha", [2.0, 0.3])
def test_matmul_fp16_with_a_scale(ort, opset, alpha):
    x = rand([2, 3], np.float16, seed=11)
    y = rand([2, 3], np.float16, seed=12)
    p = matmul_program("matmul", x, y, {"transpose_X": False, "transpose_Y": True,
                                        "alpha": alpha})
    model, out = run(ort, p, {"x": x, "y": y}, opset, auto_upgrade=False)
    ref = (x.astype(np.float32) @ y.T.astype(np.float32)) * np.float32(alpha)
    assert out["out"].dtype == np.float16
    np.testing.assert_allclose(out["out"].astype(np.float32), ref, rtol=3e-3, atol=3e-3)
    # The product stays FLOAT16; alpha is a FLOAT constant cast to FLOAT16.
    mul = nodes_of(model, "Mul")[0]
    cast = [n for n in model.graph.node if mul.input[1] in n.output][0]
    assert cast.op_type == "Cast" and attr(cast, "to") == 10
    assert np.float32(constant_value(model, cast.input[0])[0]) == np.float32(alpha)


@pytest.mark.parametrize("op, flags", [
    ("matmul", {"transpose_X": False, "transpose_Y": False, "alpha": 1.0}),
    ("matmul", {"transpose_X": True, "transpose_Y": False, "alpha": 0.5}),
    ("matmul_v2", {"trans_x": False, "trans_y": True}),
])
def test_matmul_fp64_computes_in_double(ort, op, flags):
    # Values that float32 rounds: the product must keep double precision.
    x = 1.0 + np.arange(12, dtype=np.float64).reshape(3, 4) / 3.0 + 2.0**-30
    y = 1.0 / (1.0 + np.arange(8, dtype=np.float64).reshape(4, 2)) + 1e-12
    xin = x.T.copy() if flags.get("transpose_X") else x
    yin = y.T.copy() if flags.get("trans_y") else y
    p = matmul_program(op, xin, yin, flags)
    model, out = run(ort, p, {"x": xin, "y": yin}, 13)
    ref = (x @ y) * flags.get("alpha", 1.0)
    assert out["out"].dtype == np.float64
    np.testing.assert_allclose(out["out"], ref, rtol=1e-14, atol=0)
    assert not nodes_of(model, "Cast")


def test_matmul_variable_alpha_keeps_one(ort):
    x, y = rand([2, 3], seed=3), rand([3, 4], seed=4)
    p = matmul_program("matmul", x, y, {"transpose_X": False, "transpose_Y": False,
                                        "alpha": Var("v")})
    p.param("v", np.array([7], np.float32))
    _, out = run(ort, p, {"x": x, "y": y}, 13)
    np.testing.assert_allclose(out["out"], x @ y, rtol=1e-5, atol=1e-6)
