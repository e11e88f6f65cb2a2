"""Activations with attributes (elu, leaky_relu, selu, thresholded_relu, the shrinks, hard_sigmoid)
and sigmoid, cosh, sinh, sign: converted and run in onnxruntime against numpy formulas."""
import numpy as np
import pytest

from activation_cases import (cases_of, check_at_minimum_opset_and_at_17, check_below_minimum_opset,
                              check_in_the_input_type, check_minimum_opset_information_line,
                              check_variable_attributes, dtype_np, elu, own_type_cases, shrink,
                              single_op)
from convert_util import attr, export_model, node_types
from fixture import FP16, FP64, INT32, Var

OPERATORS = {"cosh", "elu", "hard_shrink", "hard_sigmoid", "leaky_relu", "selu", "sigmoid", "sign",
             "sinh", "softshrink", "thresholded_relu"}


@pytest.mark.parametrize("case", cases_of(OPERATORS))
def test_every_operator_at_its_minimum_opset_and_at_17(ort, case):
    check_at_minimum_opset_and_at_17(ort, case)


@pytest.mark.parametrize("op_type, attrs, opset", [
    ("thresholded_relu", {"threshold": 1.0}, 9), ("cosh", {}, 8)])
def test_below_the_minimum_opset_is_raised_or_refused(op_type, attrs, opset):
    check_below_minimum_opset(op_type, attrs, opset)


@pytest.mark.parametrize("op_type, attrs, level", [
    ("cosh", {}, 9), ("sinh", {}, 9), ("sign", {}, 9), ("softshrink", {"lambda": 0.5}, 9),
    ("hard_shrink", {"threshold": 0.5}, 9), ("thresholded_relu", {"threshold": 1.0}, 10)])
def test_minimum_opset_information_line(op_type, attrs, level, capfd):
    check_minimum_opset_information_line(op_type, attrs, level, capfd)


# Attributes that hold a variable leave the framework's defaults in place.
@pytest.mark.parametrize("op_type, attrs, ref", [
    ("elu", {"alpha": Var("v")}, lambda x: elu(x, 1.0)),
    ("leaky_relu", {"alpha": Var("v")}, lambda x: np.where(x >= 0, x, 0.02 * x)),
    ("hard_sigmoid", {"slope": Var("v"), "offset": Var("v")},
     lambda x: np.clip(0.2 * x + 0.5, 0.0, 1.0)),
    ("thresholded_relu", {"threshold": Var("v")}, lambda x: np.where(x > 1.0, x, 0.0)),
    ("hard_shrink", {"threshold": Var("v")}, lambda x: shrink(x, 0.5, 0.0)),
    ("softshrink", {"lambda": Var("v")}, lambda x: shrink(x, 0.5, 0.5)),
    ("selu", {"alpha": Var("v"), "scale": Var("v")},
     lambda x: 1.0507009873554805 * np.where(x > 0, x, 1.6732632423543772 * np.expm1(x))),
])
def test_variable_attributes_keep_the_framework_defaults(ort, op_type, attrs, ref):
    check_variable_attributes(ort, op_type, attrs, ref)


@pytest.mark.parametrize("dtype", [FP64, FP16])
@pytest.mark.parametrize("case", own_type_cases(OPERATORS))
def test_members_work_in_the_input_type(ort, case, dtype):
    check_in_the_input_type(ort, case, dtype)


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

