"""pow, dist and p_norm across orders, axes and opsets, run in onnxruntime against numpy."""
import numpy as np
import onnx
import pytest

from activation_cases import (CONSTANT_FP16, Y_DIST, cases_of, check_at_minimum_opset_and_at_17,
                              check_variable_attributes, dtype_np, single_op, x_values)
from convert_util import (assert_converts, attr, constant_value, export_capturing, export_model,
                          node_types)
from fixture import FP16, FP32, FP64, INT32, INT64, Program, Var

INF = float("inf")

OPERATORS = {"dist", "p_norm", "pow"}


@pytest.mark.parametrize("case", cases_of(OPERATORS))
def test_every_operator_at_its_minimum_opset_and_at_17(ort, case):
    check_at_minimum_opset_and_at_17(ort, case)


# Attributes that hold a variable leave the framework's defaults in place.
@pytest.mark.parametrize("op_type, attrs, ref", [
    ("dist", {"p": Var("v")}, lambda x: np.array([np.sqrt(np.sum((x - Y_DIST) ** 2))])),
    ("p_norm", {"porder": Var("v"), "axis": Var("v"), "keepdim": Var("v")},
     lambda x: np.sqrt(np.sum(x * x, axis=-1))),
])
def test_variable_attributes_keep_the_framework_defaults(ort, op_type, attrs, ref):
    check_variable_attributes(ort, op_type, attrs, ref)


# ---- pow --------------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype, types, back", [
    (FP32, ["Constant", "Pow"], None),
    (FP16, ["Constant", "Cast", "Pow", "Cast"], 10),
    (INT64, ["Constant", "Cast", "Pow", "Cast"], 7),
    (FP64, ["Constant", "Cast", "Pow", "Cast"], 11),
])
@pytest.mark.parametrize("opset", [7, 13, 17])
def test_pow_factor(ort, dtype, types, back, opset):
    x = np.array([[-3, -1, 0, 1], [2, 3, 4, 5]]).astype(dtype_np(dtype))
    model = export_model(single_op("pow", {"factor": 2.0}, dtype, x.shape), opset, auto_upgrade=False)
    assert node_types(model) == types
    factor = constant_value(model, model.graph.node[0].output[0])
    assert (factor.dtype, factor.shape, float(factor)) == (np.float32, (), 2.0)
    if back is not None:
        assert attr(model.graph.node[-1], "to") == back
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == x.dtype
    np.testing.assert_array_equal(got, (x.astype(np.float64) ** 2).astype(x.dtype))


def add_factor(p, feeds, source, factor, factor_dtype):
    """The exponent tensor "f" of the program: a parameter, or a feed with its value in feeds."""
    if source == "param":
        p.param("f", factor)
    else:
        p.feed("f", factor_dtype, list(factor.shape))
        feeds["f"] = factor


@pytest.mark.parametrize("source, factor_dtype, shape", [
    ("param", FP32, [1]), ("feed", FP32, [1]), ("feed", FP64, []), ("feed", INT32, [1]),
])
@pytest.mark.parametrize("dtype", [FP32, FP16])
def test_pow_variable_factor_is_the_tensor(ort, source, factor_dtype, shape, dtype):
    x = x_values(0.1, 4).astype(dtype_np(dtype))
    factor = np.full(shape, 3, dtype_np(factor_dtype))
    p = single_op("pow", {"factor": Var("f")}, dtype)
    feeds = {"x": x}
    add_factor(p, feeds, source, factor, factor_dtype)
    want = (x.astype(np.float64) ** 3).astype(x.dtype)
    rtol = 2e-3 if dtype == FP16 else 1e-5
    assert_converts(ort, p, feeds, {"y": want}, opsets=[7, 13, 17], rtol=rtol, atol=1e-5)


# The "FactorTensor" input holds the exponent and wins over the "factor" attribute.
@pytest.mark.parametrize("source, factor_dtype, shape, factor_attr", [
    ("feed", FP32, [1], 1.0), ("param", FP32, [1], 3.0), ("feed", FP64, [], 1.0),
    ("feed", INT32, [1], 0.5), ("feed", FP32, [1], Var("v")),
])
@pytest.mark.parametrize("dtype", [FP32, FP16])
def test_pow_factor_tensor_is_the_exponent(ort, source, factor_dtype, shape, factor_attr, dtype):
    x = np.array([[-3, -1.5, 0, 1], [2, 2.5, -4, 5]]).astype(dtype_np(dtype))
    factor = np.full(shape, 2, dtype_np(factor_dtype))
    p = Program()
    p.feed("x", dtype, list(x.shape))
    feeds = {"x": x}
    add_factor(p, feeds, source, factor, factor_dtype)
    if isinstance(factor_attr, Var):
        p.feed("v", FP32, [1])
        feeds["v"] = np.array([3.0], np.float32)
    p.op("pow", {"X": ["x"], "FactorTensor": ["f"]}, {"Out": ["y"]}, {"factor": factor_attr})
    p.fetch("y")
    want = (x.astype(np.float64) ** 2).astype(x.dtype)
    assert_converts(ort, p, feeds, {"y": want}, opsets=[7, 13, 17])


# ---- dist -------------------------------------------------------------------------------------

def dist_inputs(dtype=np.float32):
    x = x_values(-4, 4)
    y = x_values(-2, 6)[::-1].copy()
    y[0, 0, :3] = x[0, 0, :3]  # equal entries: the zero norm counts only the others
    return x.astype(dtype), y.astype(dtype)


def dist_ref(x, y, p):
    d = np.abs(x.astype(np.float64) - y.astype(np.float64))
    if p == 0:
        r = np.count_nonzero(d)
    elif p == INF:
        r = d.max()
    elif p == -INF:
        r = d.min()
    else:
        r = np.sum(d ** p) ** (1.0 / p)
    return np.array([r])


def dist_program(p, dtype=FP32):
    prog = Program()
    prog.feed("x", dtype, [2, 3, 4])
    prog.feed("w", dtype, [2, 3, 4])
    prog.op("dist", {"X": ["x"], "Y": ["w"]}, {"Out": ["y"]}, {"p": p}, shapes={"y": [1]})
    prog.fetch("y")
    return prog


@pytest.mark.parametrize("p, tail", [
    (2.0, ["Constant", "Pow", "ReduceSum", "Constant", "Reshape", "Reciprocal", "Pow"]),
    (1.0, ["Constant", "Pow", "ReduceSum", "Constant", "Reshape", "Reciprocal", "Pow"]),
    (0.0, ["Sign", "ReduceSum", "Constant", "Reshape", "Identity"]),
    (1e-7, ["Sign", "ReduceSum", "Constant", "Reshape", "Identity"]),
    (INF, ["ReduceMax", "Constant", "Reshape", "Identity"]),
    (-INF, ["ReduceMin", "Constant", "Reshape", "Identity"]),
])
@pytest.mark.parametrize("opset", [7, 13, 18])
def test_dist_orders(ort, p, tail, opset):
    if opset < 9 and tail[0] == "Sign":
        opset = 9  # Sign comes with opset 9
    x, y = dist_inputs()
    model = export_model(dist_program(p), opset, auto_upgrade=False)
    assert node_types(model) == ["Sub", "Abs"] + tail
    for node in model.graph.node:
        if node.op_type.startswith("Reduce"):
            assert len(node.input) == 1 and attr(node, "axes") is None
            assert attr(node, "keepdims") == 0
    got = ort.run(model, {"x": x, "w": y})["y"]
    assert got.shape == (1,) and got.dtype == np.float32
    np.testing.assert_allclose(got, dist_ref(x, y, 0.0 if p == 1e-7 else p), rtol=1e-5)


@pytest.mark.parametrize("p", [0.0, INF, -INF])
def test_dist_fp16_zero_and_infinite_orders(ort, p):
    x, y = dist_inputs(np.float16)
    model = export_model(dist_program(p, FP16), 13, auto_upgrade=False)
    got = ort.run(model, {"x": x, "w": y})["y"]
    assert got.dtype == np.float16
    np.testing.assert_allclose(got, dist_ref(x, y, p), rtol=1e-3)


def test_dist_fp16_power_order_needs_a_constant():
    code, _, err, data = export_capturing(dist_program(2.0, FP16), 13)
    assert code != 0 and data == b"" and CONSTANT_FP16 in err, err


# ---- p_norm -----------------------------------------------------------------------------------

def p_norm_input(dtype=np.float32):
    x = x_values(-3, 3, (3, 4, 5)).astype(dtype)
    x[0, :, 0] = 0  # zero entries: the zero norm leaves them out
    x[1, 2, :2] = 0
    return x


def p_norm_ref(x, porder, axis, keepdim):
    a = np.abs(x.astype(np.float64))
    if porder == 0:
        r = np.count_nonzero(a, axis=axis, keepdims=keepdim).astype(np.float64)
    elif porder == INF:
        r = a.max(axis=axis, keepdims=keepdim)
    elif porder == -INF:
        r = a.min(axis=axis, keepdims=keepdim)
    else:
        r = np.sum(a ** porder, axis=axis, keepdims=keepdim) ** (1.0 / porder)
    return r


@pytest.mark.parametrize("porder", [2.0, 3.0, 0.0, INF, -INF])
@pytest.mark.parametrize("axis", [-1, 0, 1])
@pytest.mark.parametrize("keepdim", [False, True])
@pytest.mark.parametrize("opset", [11, 13, 18])
def test_p_norm(ort, porder, axis, keepdim, opset):
    x = p_norm_input()
    attrs = {"porder": porder, "axis": axis, "keepdim": keepdim, "epsilon": 1e-12,
             "asvector": False}
    model = export_model(single_op("p_norm", attrs, FP32, x.shape), opset, auto_upgrade=False)
    reduce = [n for n in model.graph.node if n.op_type.startswith("Reduce")]
    assert len(reduce) == 1 and attr(reduce[0], "keepdims") == int(keepdim)
    axes_as_input = opset >= (13 if reduce[0].op_type == "ReduceSum" else 18)
    if axes_as_input:
        assert constant_value(model, reduce[0].input[1]).tolist() == [axis]
        assert attr(reduce[0], "axes") is None
    else:
        assert len(reduce[0].input) == 1 and attr(reduce[0], "axes") == [axis]
    want = p_norm_ref(x, porder, axis, keepdim).astype(np.float32)
    got = ort.run(model, {"x": x})["y"]
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("opset, types", [
    (13, ["Constant", "Abs", "Pow", "Constant", "ReduceSum", "Constant", "Pow"]),
    (11, ["Constant", "Abs", "Pow", "ReduceSum", "Constant", "Pow"]),
])
@pytest.mark.parametrize("dtype, inverse", [(FP32, np.float32(1 / 3)), (FP64, 1 / 3)])
def test_p_norm_chain_and_exponents(ort, opset, types, dtype, inverse):
    x = p_norm_input(dtype_np(dtype))
    attrs = {"porder": 3.0, "axis": -1, "keepdim": False}
    model = export_model(single_op("p_norm", attrs, dtype, x.shape), opset, auto_upgrade=False)
    assert node_types(model) == types
    assert model.graph.node[-1].output == ["y"]
    order = constant_value(model, model.graph.node[0].output[0])
    second = constant_value(model, model.graph.node[-2].output[0])
    assert order.dtype == dtype_np(dtype) and order.shape == (1,) and order.tolist() == [3.0]
    assert second.dtype == dtype_np(dtype) and second.tolist() == [inverse]
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == x.dtype
    np.testing.assert_allclose(got, p_norm_ref(x, 3.0, -1, False), rtol=1e-5)


# The zero norm counts with Sign (opset 9): a lower opset is raised, or refused without upgrade.
@pytest.mark.parametrize("op_type, attrs", [
    ("dist", {"p": 0.0}), ("p_norm", {"porder": 0.0, "axis": -1, "keepdim": False})])
def test_zero_norm_needs_opset_9(ort, capfd, op_type, attrs):
    p = dist_program(attrs["p"]) if op_type == "dist" else single_op(op_type, attrs, FP32, (4, 5))
    code, out, err, data = export_capturing(p, 8, auto_upgrade=False, verbose=True)
    assert code != 0 and data == b""
    assert "Please set the opset_version to 9 or set auto_upgrade_opset=true." in out, out
    model = export_model(p, 8, auto_upgrade=True, verbose=True)
    assert model.opset_import[0].version == 9
    line = "[Tarvel2ONNX] [%s: y] Requires the minimal opset version of 9.\n" % op_type
    assert line in capfd.readouterr().out
    if op_type == "dist":
        x, y = dist_inputs()
        got, want = ort.run(model, {"x": x, "w": y})["y"], dist_ref(x, y, 0.0)
    else:
        x = p_norm_input()[0]
        got, want = ort.run(model, {"x": x})["y"], p_norm_ref(x, 0.0, -1, False)
    np.testing.assert_allclose(got, want.astype(np.float32))


@pytest.mark.parametrize("porder", [0.0, INF])
def test_p_norm_fp16_zero_and_infinite_orders(ort, porder):
    x = p_norm_input(np.float16)
    attrs = {"porder": porder, "axis": 1, "keepdim": True}
    model = export_model(single_op("p_norm", attrs, FP16, x.shape), 13, auto_upgrade=False)
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == np.float16
    np.testing.assert_allclose(got, p_norm_ref(x, porder, 1, True), rtol=1e-3)


# "asvector": the norm of the whole flattened tensor, whatever "axis" says.
@pytest.mark.parametrize("porder", [2.0, 1.0, 3.0, 0.0, INF, -INF])
@pytest.mark.parametrize("keepdim", [False, True])
@pytest.mark.parametrize("opset", [11, 13, 18])
@pytest.mark.parametrize("with_inf", [False, True])
def test_p_norm_asvector_is_the_norm_of_the_whole_tensor(ort, porder, keepdim, opset, with_inf):
    x = p_norm_input()
    if with_inf:
        x[2, 3, 4] = -INF
    out_shape = [1] * x.ndim if keepdim else [1]
    p = Program()
    p.feed("x", FP32, list(x.shape))
    p.op("p_norm", {"X": ["x"]}, {"Out": ["y"]},
         {"porder": porder, "axis": 1, "keepdim": keepdim, "epsilon": 1e-12, "asvector": True},
         shapes={"y": out_shape})
    p.fetch("y")
    model = export_model(p, opset, auto_upgrade=False)
    if opset <= 17:
        onnx.shape_inference.infer_shapes(model, strict_mode=True)
    want = p_norm_ref(x.reshape(-1), porder, 0, False).reshape(out_shape).astype(np.float32)
    got = ort.run(model, {"x": x})["y"]
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("axis", [3, -4])
def test_p_norm_axis_out_of_range_is_refused(axis):
    code, out, err, data = export_capturing(
        single_op("p_norm", {"porder": 2.0, "axis": axis, "keepdim": False}, FP32, (3, 4, 5)), 13)
    assert code != 0 and data == b""
    assert ("[ERROR][Tarvel2ONNX] [p_norm: y] The axis %d is out of range for a tensor of rank 3.\n"
            % axis) in out, out
    assert "[ERROR] Due to the unsupported operators, the conversion is aborted: p_norm\n" in err, err
