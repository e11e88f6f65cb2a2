"""brelu, relu6, prelu and size: converted and run in onnxruntime against numpy formulas."""
import numpy as np
import pytest

from activation_cases import (TABLE, cases_of, check_at_minimum_opset_and_at_17,
                              check_variable_attributes, dtype_np, single_op, x_values)
from convert_util import attr, constant_value, export_capturing, export_model, node_types
from fixture import FP32, FP64, INT32, INT64, Program, Var

OPERATORS = {"brelu", "prelu", "relu6", "size"}


@pytest.mark.parametrize("case", cases_of(OPERATORS))
def test_every_operator_at_its_minimum_opset_and_at_17(ort, case):
    check_at_minimum_opset_and_at_17(ort, case)


# Attributes that hold a variable leave the framework's defaults in place.
@pytest.mark.parametrize("op_type, attrs, ref", [
    ("brelu", {"t_min": Var("v"), "t_max": Var("v")}, lambda x: np.clip(x, 0.0, 24.0)),
    ("relu6", {"threshold": Var("v")}, lambda x: np.clip(x, 0.0, 6.0)),
])
def test_variable_attributes_keep_the_framework_defaults(ort, op_type, attrs, ref):
    check_variable_attributes(ort, op_type, attrs, ref)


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
    code, out, err, data = export_capturing(p, 13)
    assert code != 0 and data == b""
    assert "[ERROR][Tarvel2ONNX] [prelu: y] " + line + "\n" in out, out
    assert "[ERROR] Due to the unsupported operators, the conversion is aborted: prelu\n" in err, err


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

