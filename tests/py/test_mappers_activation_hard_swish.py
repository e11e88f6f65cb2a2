"""hard_swish: the single node or its decomposition, run in onnxruntime against numpy."""
import numpy as np
import pytest

from activation_cases import (CONSTANT_FP16, cases_of, check_at_minimum_opset_and_at_17,
                              check_below_minimum_opset, check_variable_attributes, hard_swish,
                              single_op, x_values)
from convert_util import attr, constant_value, export_capturing, export_model, node_types
from fixture import FP16, FP64, Var

OPERATORS = {"hard_swish"}


@pytest.mark.parametrize("case", cases_of(OPERATORS))
def test_every_operator_at_its_minimum_opset_and_at_17(ort, case):
    check_at_minimum_opset_and_at_17(ort, case)


@pytest.mark.parametrize("op_type, attrs, opset", [
    ("hard_swish", {"scale": 6.0, "offset": 3.0, "threshold": 6.0}, 13)])
def test_below_the_minimum_opset_is_raised_or_refused(op_type, attrs, opset):
    check_below_minimum_opset(op_type, attrs, opset)


# Attributes that hold a variable leave the framework's defaults in place.
@pytest.mark.parametrize("op_type, attrs, ref", [
    ("hard_swish", {"scale": Var("v"), "offset": Var("v"), "threshold": Var("v")}, hard_swish),
])
def test_variable_attributes_keep_the_framework_defaults(ort, op_type, attrs, ref):
    check_variable_attributes(ort, op_type, attrs, ref)


# ---- hard_swish -------------------------------------------------------------------------------

DECOMPOSED = ["Constant", "Constant", "Add", "Identity", "Constant", "Constant", "Clip",
              "Identity", "Mul", "Div"]


@pytest.mark.parametrize("offset, scale, threshold, line", [
    (3.0, 6.0, 6.0, None),
    (3.000001, 6.0, 6.0, None),
    (2.0, 5.0, 6.0, "offset != 3.0, using Opset7()"),
    (3.0, 5.0, 4.0, "scale_ != 6.0, using Opset7()"),
    (3.0, 6.0, 5.0, "threshold_ != 6.0, using Opset7()"),
    (float("nan"), 6.0, 6.0, "offset != 3.0, using Opset7()"),
])
@pytest.mark.parametrize("opset", [14, 17, 19])
def test_hard_swish_single_node_or_decomposition(ort, capfd, offset, scale, threshold, line,
                                                 opset):
    x = x_values(-8, 8)
    p = single_op("hard_swish", {"offset": offset, "scale": scale, "threshold": threshold})
    model = export_model(p, opset, auto_upgrade=False)
    out = capfd.readouterr().out
    if line is None:
        assert node_types(model) == ["HardSwish"]
        assert list(model.graph.node[0].input) == ["x"] and list(model.graph.node[0].output) == ["y"]
        assert out == ""
    else:
        # one always-printed console line, whatever else differs
        assert out == "[Tarvel2ONNX] %s\n" % line
        assert node_types(model) == DECOMPOSED
        clip = model.graph.node[6]
        assert [float(constant_value(model, n)) for n in clip.input[1:]] == [0.0, threshold]
    if offset == offset:  # not NaN
        want = hard_swish(x.astype(np.float64), offset, scale, threshold).astype(np.float32)
        np.testing.assert_allclose(ort.run(model, {"x": x})["y"], want, rtol=1e-5, atol=1e-6)


def test_hard_swish_decomposition_in_double(ort):
    x = x_values(-8, 8).astype(np.float64)
    p = single_op("hard_swish", {"offset": 2.5, "scale": 7.0, "threshold": 6.0}, FP64)
    model = export_model(p, 14, auto_upgrade=False)
    types = node_types(model)
    assert types == ["Constant", "Constant", "Add", "Cast", "Constant", "Constant", "Clip", "Cast",
                     "Mul", "Div"]
    assert attr(model.graph.node[3], "to") == 1 and attr(model.graph.node[7], "to") == 11
    scale, offset = (constant_value(model, n.output[0]) for n in model.graph.node[:2])
    assert (scale.dtype, float(scale), float(offset)) == (np.float64, 7.0, 2.5)
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, hard_swish(x, 2.5, 7.0, 6.0), rtol=1e-6, atol=1e-7)


def test_hard_swish_fp16(ort):
    x = x_values(-8, 8).astype(np.float16)
    single = export_model(single_op("hard_swish", {"offset": 3.0, "scale": 6.0, "threshold": 6.0},
                                FP16), 14, auto_upgrade=False)
    assert node_types(single) == ["HardSwish"]
    got = ort.run(single, {"x": x})["y"]
    assert got.dtype == np.float16
    np.testing.assert_allclose(got, hard_swish(x.astype(np.float64)), rtol=2e-3, atol=2e-3)
    # the decomposition needs FLOAT16 constants, which the constant builder refuses
    code, _, err, data = export_capturing(
        single_op("hard_swish", {"offset": 2.0, "scale": 6.0, "threshold": 6.0}, FP16), 14)
    assert code != 0 and data == b"" and CONSTANT_FP16 in err, err
