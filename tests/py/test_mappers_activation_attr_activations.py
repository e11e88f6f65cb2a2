"""Activations with attributes, clipping, prelu, size, the composite activations, hard_swish,
pow, dist and p_norm, converted and run in onnxruntime against numpy formulas."""
import math

import numpy as np
import pytest

from convert_util import (assert_converts, attr, constant_value, export, export_in_subprocess,
                          export_model, node_types)
from fixture import FP16, FP32, FP64, INT32, INT64, Program, Var, dtype_of

_erf = np.vectorize(math.erf, otypes=[np.float64])


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(x))


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def elu(x, alpha):
    return np.where(x > 0, x, alpha * (np.exp(x) - 1.0))


def shrink(x, lambd, bias):
    return np.where(x > lambd, x - bias, np.where(x < -lambd, x + bias, 0.0))


def hard_swish(x, offset=3.0, scale=6.0, threshold=6.0):
    return x * np.clip(x + offset, 0.0, threshold) / scale


def x_values(low=-7.3, high=7.1, shape=(2, 3, 4)):
    """Evenly spread values that cross the thresholds of the table (none sits on one)."""
    n = int(np.prod(shape))
    return np.linspace(low, high, n).reshape(shape).astype(np.float32)


ALPHA = np.array([0.1, -0.5, 2.0], np.float32)  # prelu slope, one per channel of axis 1
Y_DIST = x_values(-3.0, 5.0)[::-1].copy()       # second operand of dist

# id -> (operator, attributes, minimum opset, input range, numpy reference on float64 x)
TABLE = {
    "elu": ("elu", {"alpha": 0.7}, 7, None, lambda x: elu(x, 0.7)),
    "leaky_relu": ("leaky_relu", {"alpha": 0.1}, 7, None, lambda x: np.where(x >= 0, x, 0.1 * x)),
    "selu": ("selu", {"alpha": 1.6732632, "scale": 1.050701}, 7, None,
             lambda x: 1.050701 * elu(x, 1.6732632)),
    "thresholded_relu": ("thresholded_relu", {"threshold": 1.5}, 10, None,
                         lambda x: np.where(x > 1.5, x, 0.0)),
    "softshrink": ("softshrink", {"lambda": 0.7}, 9, None, lambda x: shrink(x, 0.7, 0.7)),
    "hard_shrink": ("hard_shrink", {"threshold": 0.8}, 9, None, lambda x: shrink(x, 0.8, 0.0)),
    "hard_sigmoid": ("hard_sigmoid", {"slope": 0.25, "offset": 0.4}, 7, None,
                     lambda x: np.clip(0.25 * x + 0.4, 0.0, 1.0)),
    "sigmoid": ("sigmoid", {}, 7, None, sigmoid),
    "cosh": ("cosh", {}, 9, (-3, 3), np.cosh),
    "sinh": ("sinh", {}, 9, (-3, 3), np.sinh),
    "sign": ("sign", {}, 9, None, np.sign),
    "brelu": ("brelu", {"t_min": 1.0, "t_max": 4.0}, 7, None, lambda x: np.clip(x, 1.0, 4.0)),
    "relu6": ("relu6", {}, 7, None, lambda x: np.clip(x, 0.0, 6.0)),
    "relu6_threshold": ("relu6", {"threshold": 3.0}, 7, None, lambda x: np.clip(x, 0.0, 3.0)),
    "prelu": ("prelu", {"mode": "channel"}, 7, None,
              lambda x: np.where(x > 0, x, ALPHA.astype(np.float64)[:, None] * x)),
    "gelu": ("gelu", {}, 9, (-4, 4), gelu),
    "mish": ("mish", {"threshold": 20.0}, 7, None, lambda x: x * np.tanh(softplus(x))),
    "silu": ("silu", {}, 7, None, lambda x: x * sigmoid(x)),
    "swish": ("swish", {}, 7, None, lambda x: x * sigmoid(x)),
    "swish_beta": ("swish", {"beta": 1.5}, 7, None, lambda x: x * sigmoid(1.5 * x)),
    "logsigmoid": ("logsigmoid", {}, 7, (-6, 6), lambda x: np.log(sigmoid(x))),
    "log1p": ("log1p", {}, 7, (-0.9, 6), np.log1p),
    "log2": ("log2", {}, 7, (0.05, 9), np.log2),
    "log10": ("log10", {}, 7, (0.05, 900), np.log10),
    "rsqrt": ("rsqrt", {}, 7, (0.05, 9), lambda x: 1.0 / np.sqrt(x)),
    "square": ("square", {}, 7, None, np.square),
    "tanh_shrink": ("tanh_shrink", {}, 7, None, lambda x: x - np.tanh(x)),
    "hard_swish": ("hard_swish", {"scale": 6.0, "offset": 3.0, "threshold": 6.0}, 14, None,
                   hard_swish),
    "hard_swish_other": ("hard_swish", {"scale": 5.0, "offset": 2.0, "threshold": 4.0}, 14, None,
                         lambda x: hard_swish(x, 2.0, 5.0, 4.0)),
    "pow": ("pow", {"factor": 3.0}, 7, None, lambda x: x ** 3),
    "pow_root": ("pow", {"factor": 0.5}, 7, (0, 9), np.sqrt),
    "dist": ("dist", {"p": 3.0}, 7, None,
             lambda x: np.array([np.sum(np.abs(x - Y_DIST) ** 3) ** (1 / 3)])),
    "p_norm": ("p_norm", {"porder": 2.0, "axis": 1, "keepdim": False, "epsilon": 1e-12}, 7, None,
               lambda x: np.sqrt(np.sum(x * x, axis=1))),
}


def single_op(op_type, attrs, dtype=FP32, shape=(2, 3, 4), out_dtype=None):
    """x -> op -> y, with the extra inputs that prelu, size and dist need."""
    p = Program()
    p.feed("x", dtype, list(shape))
    inputs = {"X": ["x"]}
    dtypes = {"y": out_dtype} if out_dtype is not None else None
    if op_type == "prelu":
        p.param("alpha", ALPHA.astype(dtype_np(dtype)))
        inputs["Alpha"] = ["alpha"]
    elif op_type == "dist":
        p.feed("w", dtype, list(shape))
        inputs["Y"] = ["w"]
    elif op_type == "size":
        inputs = {"Input": ["x"]}
    p.op(op_type, inputs, {"Out": ["y"]}, attrs, dtypes=dtypes)
    p.fetch("y")
    return p


def dtype_np(code):
    return {FP16: np.float16, FP32: np.float32, FP64: np.float64, INT32: np.int32,
            INT64: np.int64}[code]


def feeds_for(op_type, x):
    feeds = {"x": x}
    if op_type == "dist":
        feeds["w"] = Y_DIST.astype(x.dtype)
    return feeds


@pytest.mark.parametrize("case", sorted(TABLE))
def test_every_operator_at_its_minimum_opset_and_at_17(ort, case):
    op_type, attrs, min_opset, rng, ref = TABLE[case]
    x = x_values(*rng) if rng else x_values()
    want = ref(x.astype(np.float64)).astype(np.float32)
    assert_converts(ort, single_op(op_type, attrs), feeds_for(op_type, x), {"y": want},
                    opsets=[min_opset, 17], rtol=2e-5, atol=2e-6)


@pytest.mark.parametrize("op_type, attrs, opset", [
    ("thresholded_relu", {"threshold": 1.0}, 9), ("cosh", {}, 8), ("gelu", {}, 8),
    ("hard_swish", {"scale": 6.0, "offset": 3.0, "threshold": 6.0}, 13)])
def test_below_the_minimum_opset_is_raised_or_refused(op_type, attrs, opset):
    p = single_op(op_type, attrs)
    minimum = TABLE[op_type][2]
    code, out, err, data = export_in_subprocess(p, opset, auto_upgrade=False, verbose=True)
    assert code != 0 and data == b""
    assert ("Please set the opset_version to %d or set auto_upgrade_opset=true." % minimum) in out
    assert "[ERROR] Due to opset version, the model exporting is aborted." in err, err
    model = export_model(p, opset, auto_upgrade=True)
    assert model.opset_import[0].version == minimum


@pytest.mark.parametrize("op_type, attrs, level", [
    ("cosh", {}, 9), ("sinh", {}, 9), ("sign", {}, 9), ("softshrink", {"lambda": 0.5}, 9),
    ("hard_shrink", {"threshold": 0.5}, 9), ("thresholded_relu", {"threshold": 1.0}, 10),
    ("gelu", {}, 9)])
def test_minimum_opset_information_line(op_type, attrs, level, capfd):
    export_model(single_op(op_type, attrs), 8, auto_upgrade=True, verbose=True)
    out = capfd.readouterr().out
    assert ("[Tarvel2ONNX] [%s: y] Requires the minimal opset version of %d.\n" % (op_type, level)
            in out), out


# ---- single nodes and their attributes --------------------------------------------------------

@pytest.mark.parametrize("op_type, attrs, onnx_type, onnx_attrs", [
    ("hard_shrink", {"threshold": 0.5}, "Shrink", [("lambd", 0.5), ("bias", 0.0)]),
    ("softshrink", {"lambda": 0.5}, "Shrink", [("lambd", 0.5), ("bias", 0.5)]),
    ("hard_sigmoid", {"slope": 0.2, "offset": 0.5}, "HardSigmoid", [("alpha", 0.2), ("beta", 0.5)]),
    ("selu", {"alpha": 1.6732632, "scale": 1.050701}, "Selu",
     [("alpha", 1.6732632), ("gamma", 1.050701)]),
    ("elu", {"alpha": 1.0}, "Elu", [("alpha", 1.0)]),
    ("leaky_relu", {"alpha": 0.02}, "LeakyRelu", [("alpha", 0.02)]),
    ("thresholded_relu", {"threshold": 1.0}, "ThresholdedRelu", [("alpha", 1.0)]),
    ("sigmoid", {}, "Sigmoid", []),
])
@pytest.mark.parametrize("opset", [10, 19])
def test_single_node_attributes(op_type, attrs, onnx_type, onnx_attrs, opset):
    model = export_model(single_op(op_type, attrs), opset, auto_upgrade=False)
    assert node_types(model) == [onnx_type]
    node = model.graph.node[0]
    assert list(node.input) == ["x"] and list(node.output) == ["y"]
    assert [a.name for a in node.attribute] == [n for n, _ in onnx_attrs]
    for name, value in onnx_attrs:
        assert attr(node, name) == pytest.approx(value)


# Attributes that hold a variable leave the framework's defaults in place.
@pytest.mark.parametrize("op_type, attrs, ref", [
    ("elu", {"alpha": Var("v")}, lambda x: elu(x, 1.0)),
    ("leaky_relu", {"alpha": Var("v")}, lambda x: np.where(x >= 0, x, 0.02 * x)),
    ("hard_sigmoid", {"slope": Var("v"), "offset": Var("v")},
     lambda x: np.clip(0.2 * x + 0.5, 0.0, 1.0)),
    ("thresholded_relu", {"threshold": Var("v")}, lambda x: np.where(x > 1.0, x, 0.0)),
    ("hard_shrink", {"threshold": Var("v")}, lambda x: shrink(x, 0.5, 0.0)),
    ("brelu", {"t_min": Var("v"), "t_max": Var("v")}, lambda x: np.clip(x, 0.0, 24.0)),
    ("relu6", {"threshold": Var("v")}, lambda x: np.clip(x, 0.0, 6.0)),
    ("mish", {"threshold": Var("v")}, lambda x: x * np.tanh(softplus(x))),
    ("hard_swish", {"scale": Var("v"), "offset": Var("v"), "threshold": Var("v")}, hard_swish),
    ("dist", {"p": Var("v")}, lambda x: np.array([np.sqrt(np.sum((x - Y_DIST) ** 2))])),
    ("p_norm", {"porder": Var("v"), "axis": Var("v"), "keepdim": Var("v")},
     lambda x: np.sqrt(np.sum(x * x, axis=-1))),
])
def test_variable_attributes_keep_the_framework_defaults(ort, op_type, attrs, ref):
    x = x_values(-30, 30) if op_type == "brelu" else x_values()
    p = single_op(op_type, attrs)
    p.param("v", np.array([7], np.float32))
    want = ref(x.astype(np.float64)).astype(np.float32)
    assert_converts(ort, p, feeds_for(op_type, x), {"y": want}, opsets=[14], rtol=2e-5,
                    atol=2e-6)


# ---- the cast roads ---------------------------------------------------------------------------

@pytest.mark.parametrize("dtype, onnx_type", [(INT32, 6), (FP16, 10), (FP64, 11)])
def test_thresholded_relu_computes_in_float32(ort, dtype, onnx_type):
    x = np.array([[-3, -1, 0, 1], [2, 3, 5, 8]]).astype(dtype_np(dtype))
    p = single_op("thresholded_relu", {"threshold": 2.0}, dtype, x.shape)
    model = export_model(p, 10, auto_upgrade=False)
    assert node_types(model) == ["Cast", "ThresholdedRelu", "Cast"]
    assert attr(model.graph.node[0], "to") == 1 and attr(model.graph.node[2], "to") == onnx_type
    assert model.graph.node[2].output[0] == "y"
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == x.dtype
    np.testing.assert_array_equal(got, np.where(x > 2, x, 0).astype(x.dtype))


@pytest.mark.parametrize("dtype, onnx_type, rtol", [(FP16, 10, 2e-3), (FP64, 11, 1e-6)])
def test_gelu_returns_to_the_input_type(ort, dtype, onnx_type, rtol):
    x = x_values(-4, 4).astype(dtype_np(dtype))
    model = export_model(single_op("gelu", {}, dtype), 9, auto_upgrade=False)
    types = node_types(model)
    assert types == ["Constant"] * 3 + ["Cast", "Div", "Erf", "Add", "Mul", "Mul", "Cast"]
    assert attr(model.graph.node[3], "to") == 1 and attr(model.graph.node[-1], "to") == onnx_type
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == x.dtype
    np.testing.assert_allclose(got, gelu(x.astype(np.float64)), rtol=rtol, atol=rtol)


def test_gelu_fp32_chain():
    model = export_model(single_op("gelu", {}), 9, auto_upgrade=False)
    assert node_types(model) == ["Constant"] * 3 + ["Identity", "Div", "Erf", "Add", "Mul", "Mul"]
    sqrt2, half, one = (constant_value(model, n.output[0]) for n in model.graph.node[:3])
    assert (sqrt2.dtype, sqrt2.shape) == (np.float32, ())
    assert (float(sqrt2), float(half), float(one)) == (np.float32(math.sqrt(2)), 0.5, 1.0)


@pytest.mark.parametrize("out_dtype, last", [(FP32, "Identity"), (FP16, "Cast")])
def test_mish_casts_to_the_output_type(ort, out_dtype, last):
    x = x_values()
    model = export_model(single_op("mish", {"threshold": 20.0}, out_dtype=out_dtype), 7)
    assert node_types(model) == ["Identity", "Softplus", "Tanh", "Mul", last]
    got = ort.run(model, {"x": x})["y"]
    want = (x * np.tanh(softplus(x.astype(np.float64)))).astype(dtype_np(out_dtype))
    assert got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=2e-3 if out_dtype == FP16 else 2e-5, atol=1e-5)


@pytest.mark.parametrize("op_type, ref, ln", [("log2", np.log2, 0.6931471805599453),
                                               ("log10", np.log10, 2.302585092994046)])
def test_log2_log10_in_double_at_full_precision(ort, op_type, ref, ln):
    x = np.array([[1e-300, 0.3, 1.0, 2.0], [10.0, 1024.0, 1e15, 3.7e200]], np.float64)
    model = export_model(single_op(op_type, {}, FP64, x.shape), 7, auto_upgrade=False)
    assert node_types(model) == ["Constant", "Log", "Div"]
    divisor = constant_value(model, model.graph.node[0].output[0])
    assert divisor.dtype == np.float64 and float(divisor) == ln
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, ref(x), rtol=1e-15, atol=1e-300)


@pytest.mark.parametrize("op_type, attrs", [("log1p", {}), ("log2", {}), ("log10", {}),
                                            ("swish", {"beta": 1.0})])
def test_constant_chains_refuse_fp16(op_type, attrs):
    code, out, err, data = export_in_subprocess(single_op(op_type, attrs, FP16), 13)
    assert code != 0 and data == b""
    assert ("[ERROR] Only support data type of BOOL/FLOAT/DOUBLE/INT32/INT64 in Constant function."
            in err), err


@pytest.mark.parametrize("attrs, types", [
    ({}, ["Sigmoid", "Mul"]),
    ({"beta": 1.0}, ["Constant", "Mul", "Sigmoid", "Mul"]),
])
def test_swish_beta_product(attrs, types):
    model = export_model(single_op("swish", attrs), 7, auto_upgrade=False)
    assert node_types(model) == types


def test_square_reads_its_input_twice():
    model = export_model(single_op("square", {}), 7, auto_upgrade=False)
    assert node_types(model) == ["Mul"] and list(model.graph.node[0].input) == ["x", "x"]


# ---- clipping, prelu, size --------------------------------------------------------------------

def test_brelu_on_int32_clips_in_float32(ort):
    x = np.array([[-5, 0, 3, 24], [25, 100, -1, 7]], np.int32)
    model = export_model(single_op("brelu", {"t_min": 0.0, "t_max": 24.0}, INT32, x.shape), 13)
    assert node_types(model) == ["Cast", "Constant", "Constant", "Clip", "Cast"]
    assert attr(model.graph.node[-1], "to") == 6 and model.graph.node[-1].output[0] == "y"
    got = ort.run(model, {"x": x})["y"]
    np.testing.assert_array_equal(got, np.clip(x, 0, 24).astype(np.int32))


@pytest.mark.parametrize("x_shape, alpha_shape, reshaped", [
    ([2, 16, 3, 3], [16], [16, 1, 1]),
    ([2, 16, 3, 3], [1], [1, 1, 1]),
    ([8, 16], [16], [16]),
    ([2, 3, 4], [2, 3, 4], None),
    ([2, 3], [], [1]),
])
def test_prelu_slope_shapes(ort, x_shape, alpha_shape, reshaped):
    rng = np.random.default_rng(3)
    x = rng.uniform(-2, 2, x_shape).astype(np.float32)
    alpha = rng.uniform(-1, 1, alpha_shape).astype(np.float32)
    p = Program()
    p.feed("x", FP32, x_shape)
    p.param("alpha", alpha)
    p.op("prelu", {"X": ["x"], "Alpha": ["alpha"]}, {"Out": ["y"]}, {"mode": "channel"})
    p.fetch("y")
    model = export_model(p, 13, auto_upgrade=False)
    prelu = [n for n in model.graph.node if n.op_type == "PRelu"][0]
    if reshaped is None:
        assert prelu.input[1] == "alpha"
        slope = alpha
    else:
        assert "Reshape" in node_types(model)
        shape = [-1] + [1] * (len(x_shape) - 2)
        reshape = [n for n in model.graph.node if n.op_type == "Reshape"][0]
        assert constant_value(model, reshape.input[1]).tolist() == shape
        slope = alpha.reshape(reshaped)
    got = ort.run(model, {"x": x})["y"]
    np.testing.assert_allclose(got, np.where(x > 0, x, slope * x), rtol=1e-6)


def test_prelu_fp64(ort):
    x = x_values().astype(np.float64)
    model = export_model(single_op("prelu", {"mode": "channel"}, FP64), 7, auto_upgrade=False)
    # the slope parameter comes first, as a Constant named after it
    assert model.graph.node[0].output == ["alpha"]
    assert node_types(model)[1:] == ["Cast", "Constant", "Reshape", "Cast", "PRelu", "Cast"]
    assert [attr(model.graph.node[i], "to") for i in (1, 4, 6)] == [1, 1, 11]
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, TABLE["prelu"][4](x), rtol=1e-6)


@pytest.mark.parametrize("x_shape, alpha_shape, line", [
    ([2, 3, 4, 5], [3, 4], "Only support rank of alpha <=1 while Rank(alpha) != Rank(input)."),
    ([6], [], "Only support rank of input >= 2 while Rank(alpha) != Rank(input)."),
    ([], [1], "Only support rank of input >= 2 while Rank(alpha) != Rank(input)."),
])
def test_prelu_refusals(x_shape, alpha_shape, line):
    p = Program()
    p.feed("x", FP32, x_shape)
    p.param("alpha", np.ones(alpha_shape, np.float32))
    p.op("prelu", {"X": ["x"], "Alpha": ["alpha"]}, {"Out": ["y"]}, {"mode": "channel"})
    p.fetch("y")
    code, out, err, data = export_in_subprocess(p, 13)
    assert code != 0 and data == b""
    assert "[ERROR][Tarvel2ONNX] [prelu: y] " + line + "\n" in out, out
    assert "[ERROR] Due to the unsupported operators, the conversion is aborted." in err, err


@pytest.mark.parametrize("out_dtype, types", [(INT64, ["Size", "Identity"]),
                                              (INT32, ["Size", "Cast"])])
def test_size(ort, out_dtype, types):
    x = x_values()
    p = single_op("size", {}, out_dtype=out_dtype)
    p.var("y", out_dtype, [])
    model = export_model(p, 7, auto_upgrade=False)
    assert node_types(model) == types
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == dtype_np(out_dtype) and got.tolist() == 24


# ---- mish refusal -----------------------------------------------------------------------------

@pytest.mark.parametrize("threshold, refused", [(20.0, False), (20.000005, False), (10.0, True)])
def test_mish_threshold(threshold, refused):
    p = single_op("mish", {"threshold": threshold})
    if not refused:
        assert node_types(export_model(p, 7))[:2] == ["Identity", "Softplus"]
        return
    code, out, err, data = export_in_subprocess(p, 13)
    assert code != 0 and data == b""
    assert "[ERROR][Tarvel2ONNX] [mish: y] Only support threshold = 20.0.\n" in out, out
    assert "[ERROR] Due to the unsupported operators, the conversion is aborted." in err, err


# ---- nodes in the input's own type ------------------------------------------------------------

# Members without constants take the tensor unchanged: no Cast, and the result keeps the type.
OWN_TYPE = ["elu", "leaky_relu", "selu", "softshrink", "hard_shrink", "hard_sigmoid", "sigmoid",
            "sinh", "cosh", "sign", "silu", "swish", "logsigmoid", "rsqrt", "square",
            "tanh_shrink", "log1p", "log2", "log10", "swish_beta"]
# Valid ONNX, but onnxruntime's CPU provider has no double kernel for these node types.
NO_DOUBLE_KERNEL = {"elu", "leaky_relu", "selu", "hard_sigmoid", "sinh", "cosh"}


@pytest.mark.parametrize("dtype", [FP64, FP16])
@pytest.mark.parametrize("case", OWN_TYPE)
def test_members_work_in_the_input_type(ort, case, dtype):
    op_type, attrs, min_opset, rng, ref = TABLE[case]
    if dtype == FP16 and case in ("log1p", "log2", "log10", "swish_beta"):
        pytest.skip("constants of FLOAT16 are refused by the constant builder")
    x = (x_values(*rng) if rng else x_values()).astype(dtype_np(dtype))
    model = export_model(single_op(op_type, attrs, dtype), max(min_opset, 13), auto_upgrade=False)
    assert "Cast" not in node_types(model)
    assert model.graph.output[0].type.tensor_type.elem_type == {FP64: 11, FP16: 10}[dtype]
    if dtype == FP64 and case in NO_DOUBLE_KERNEL:
        return
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == x.dtype
    tol = 3e-3 if dtype == FP16 else 1e-6
    np.testing.assert_allclose(got, ref(x.astype(np.float64)), rtol=tol, atol=tol)
