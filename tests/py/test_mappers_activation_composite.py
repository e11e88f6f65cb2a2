"""The composite activations (gelu, mish, silu, swish, logsigmoid, log1p, log2, log10, rsqrt,
square, tanh_shrink): converted and run in onnxruntime against numpy formulas."""
import math

import numpy as np
import pytest

from activation_cases import (cases_of, check_at_minimum_opset_and_at_17, check_below_minimum_opset,
                              check_in_the_input_type, check_minimum_opset_information_line,
                              check_variable_attributes, dtype_np, gelu, own_type_cases, single_op,
                              softplus, x_values)
from convert_util import assert_converts, attr, constant_value, export_capturing, export_model, node_types
from fixture import FP16, FP32, FP64, Var

OPERATORS = {"gelu", "log10", "log1p", "log2", "logsigmoid", "mish", "rsqrt", "silu", "square",
             "swish", "tanh_shrink"}


@pytest.mark.parametrize("case", cases_of(OPERATORS))
def test_every_operator_at_its_minimum_opset_and_at_17(ort, case):
    check_at_minimum_opset_and_at_17(ort, case)


@pytest.mark.parametrize("op_type, attrs, opset", [
    ("gelu", {}, 8)])
def test_below_the_minimum_opset_is_raised_or_refused(op_type, attrs, opset):
    check_below_minimum_opset(op_type, attrs, opset)


@pytest.mark.parametrize("op_type, attrs, level", [
    ("gelu", {}, 9)])
def test_minimum_opset_information_line(op_type, attrs, level, capfd):
    check_minimum_opset_information_line(op_type, attrs, level, capfd)


# Attributes that hold a variable leave the framework's defaults in place.
@pytest.mark.parametrize("op_type, attrs, ref", [
    ("mish", {"threshold": Var("v")}, lambda x: x * np.tanh(softplus(x))),
])
def test_variable_attributes_keep_the_framework_defaults(ort, op_type, attrs, ref):
    check_variable_attributes(ort, op_type, attrs, ref)


@pytest.mark.parametrize("dtype", [FP64, FP16])
@pytest.mark.parametrize("case", own_type_cases(OPERATORS))
def test_members_work_in_the_input_type(ort, case, dtype):
    check_in_the_input_type(ort, case, dtype)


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


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x ** 3)))


# "approximate" picks the tanh form; without the attribute, or false, the erf form stays.
@pytest.mark.parametrize("attrs, ref", [
    ({}, gelu), ({"approximate": False}, gelu), ({"approximate": True}, gelu_tanh),
])
@pytest.mark.parametrize("dtype, tol", [(FP32, 1e-5), (FP64, 1e-6), (FP16, 2e-3)])
def test_gelu_approximate_is_the_tanh_form(ort, attrs, ref, dtype, tol):
    x = x_values(-5, 4).astype(dtype_np(dtype))
    want = ref(x.astype(np.float64)).astype(x.dtype)
    assert_converts(ort, single_op("gelu", attrs, dtype), {"x": x}, {"y": want}, opsets=[9, 17],
                    rtol=tol, atol=tol)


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
    code, out, err, data = export_capturing(single_op(op_type, attrs, FP16), 13)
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


# ---- mish refusal -----------------------------------------------------------------------------

@pytest.mark.parametrize("threshold, refused", [(20.0, False), (20.000005, False), (10.0, True)])
def test_mish_threshold(threshold, refused):
    p = single_op("mish", {"threshold": threshold})
    if not refused:
        assert node_types(export_model(p, 7))[:2] == ["Identity", "Softplus"]
        return
    code, out, err, data = export_capturing(p, 13)
    assert code != 0 and data == b""
    assert "[ERROR][Tarvel2ONNX] [mish: y] Only support threshold = 20.0.\n" in out, out
    assert "[ERROR] Due to the unsupported operators, the conversion is aborted: mish\n" in err, err


