"""The table-driven unary activations, converted from Python and run in onnxruntime."""
import math

import numpy as np
import onnx
import pytest

import tarvel2onnx_cpp2py_export as t2o
from fixture import FP16, FP32, FP64, Program
from export_helpers import (export_capturing, export_program, fatal, load, log_lines)

_erf = np.vectorize(math.erf, otypes=[np.float64])


def _round_half_away(x):
    """The framework's round: halves go away from zero (2.5 -> 3, -2.5 -> -3)."""
    x = np.asarray(x, np.float64)
    whole = np.trunc(x)
    with np.errstate(invalid="ignore"):
        return whole + np.where(np.abs(x - whole) >= 0.5, np.sign(x), 0.0)


# round: Round, then x + sign(x) / 2 where x lies half-way
ROUND_CHAIN = ["Round", "Sub", "Abs", "Constant", "Identity", "Equal", "Sign", "Mul", "Add",
               "Where"]

# framework type -> (ONNX type, minimum opset, input range, numpy reference)
ACTIVATIONS = {
    "relu": ("Relu", 7, (-3, 3), lambda x: np.maximum(x, 0)),
    "tanh": ("Tanh", 7, (-3, 3), np.tanh),
    "log": ("Log", 7, (0.05, 5), np.log),
    "sqrt": ("Sqrt", 7, (0, 5), np.sqrt),
    "softplus": ("Softplus", 7, (-5, 5), lambda x: np.log1p(np.exp(x))),
    "exp": ("Exp", 7, (-3, 3), np.exp),
    "floor": ("Floor", 7, (-3, 3), np.floor),
    "cos": ("Cos", 7, (-3, 3), np.cos),
    "sin": ("Sin", 7, (-3, 3), np.sin),
    "round": ("Round", 11, (-3, 3), _round_half_away),
    "abs": ("Abs", 7, (-3, 3), np.abs),
    "acos": ("Acos", 7, (-0.99, 0.99), np.arccos),
    "asin": ("Asin", 7, (-0.99, 0.99), np.arcsin),
    "atan": ("Atan", 7, (-3, 3), np.arctan),
    "tan": ("Tan", 7, (-1.2, 1.2), np.tan),
    "ceil": ("Ceil", 7, (-3, 3), np.ceil),
    "erf": ("Erf", 9, (-2, 2), _erf),
    "softsign": ("Softsign", 7, (-3, 3), lambda x: x / (1 + np.abs(x))),
    "reciprocal": ("Reciprocal", 7, (0.2, 3), lambda x: 1 / x),
}

SOFTPLUS_DEFAULTS = {"beta": 1.0, "threshold": 20.0}


def _input(lo, hi, shape=(3, 4), seed=0):
    x = np.random.default_rng(seed).uniform(lo, hi, size=shape).astype(np.float32)
    x[np.abs(x - np.round(x)) > 0.49] += 0.02  # keep clear of .5 ties
    return x


def _single_op_program(op_type, dtype=FP32, shape=(3, 4)):
    p = Program()
    p.feed("x", dtype, list(shape))
    attrs = SOFTPLUS_DEFAULTS if op_type == "softplus" else None
    p.op(op_type, {"X": ["x"]}, {"Out": ["y"]}, attrs)
    p.fetch("y")
    return p


@pytest.mark.parametrize("op_type", sorted(ACTIVATIONS))
def test_every_activation_at_its_minimum_opset_and_at_17(op_type, ort, tmp_path):
    onnx_type, min_opset, (lo, hi), ref = ACTIVATIONS[op_type]
    x = _input(lo, hi)
    for opset in sorted({min_opset, 17}):
        model_bytes = export_program(_single_op_program(op_type), tmp_path, opset=opset,
                                     auto_upgrade=False)
        model = load(model_bytes)
        assert model.opset_import[0].version == opset
        types = [n.op_type for n in model.graph.node]
        assert types == {"erf": ["Identity", "Erf", "Identity"],
                         "round": ROUND_CHAIN}.get(op_type, [onnx_type])
        assert model.graph.node[-1].output == ["y"]
        got = ort.run(model_bytes, {"x": x})["y"]
        np.testing.assert_allclose(got, ref(x.astype(np.float64)), rtol=2e-5, atol=2e-6)


@pytest.mark.parametrize("opset", [7, 11, 13, 17, 19])
def test_a_chain_with_a_parameter_fed_operator(opset, ort, tmp_path):
    # x -> relu -> exp -> elementwise_add(w) -> softsign -> abs -> sqrt -> y, and tanh(w) -> wt
    p = Program()
    p.feed("x", FP32, [2, 3])
    w = np.linspace(-1, 1, 6, dtype=np.float32).reshape(2, 3)
    p.param("w", w)
    p.op("relu", {"X": ["x"]}, {"Out": ["a"]})
    p.op("exp", {"X": ["a"]}, {"Out": ["b"]})
    p.op("elementwise_add", {"X": ["b"], "Y": ["w"]}, {"Out": ["c"]}, {"axis": -1})
    p.op("softsign", {"X": ["c"]}, {"Out": ["d"]})
    p.op("abs", {"X": ["d"]}, {"Out": ["e"]})
    p.op("sqrt", {"X": ["e"]}, {"Out": ["y"]})
    p.op("tanh", {"X": ["w"]}, {"Out": ["wt"]})
    p.fetch("y")
    p.fetch("wt")
    model_bytes = export_program(p, tmp_path, opset=opset, auto_upgrade=False)
    model = load(model_bytes)
    assert [(i.domain, i.version) for i in model.opset_import] == [("", opset)]
    assert [o.name for o in model.graph.output] == ["y", "wt"]
    # the parameter becomes a Constant node ahead of every other node
    assert model.graph.node[0].op_type == "Constant" and model.graph.node[0].output == ["w"]

    x = np.random.default_rng(1).normal(size=(2, 3)).astype(np.float32)
    c = np.exp(np.maximum(x, 0)) + w
    out = ort.run(model_bytes, {"x": x})
    np.testing.assert_allclose(out["y"], np.sqrt(np.abs(c / (1 + np.abs(c)))), rtol=1e-6)
    np.testing.assert_allclose(out["wt"], np.tanh(w), rtol=1e-6)


@pytest.mark.parametrize("dtype, cast_in, cast_out, np_type", [
    (FP16, "Cast", "Cast", np.float16),
    (FP64, "Cast", "Cast", np.float64),
])
def test_erf_computes_in_float32_whatever_the_type(dtype, cast_in, cast_out, np_type, ort,
                                                   tmp_path):
    model_bytes = export_program(_single_op_program("erf", dtype), tmp_path, opset=13)
    model = load(model_bytes)
    nodes = model.graph.node
    assert [n.op_type for n in nodes] == [cast_in, "Erf", cast_out]
    to_types = [a.i for n in (nodes[0], nodes[2]) for a in n.attribute if a.name == "to"]
    assert to_types == [1, {FP16: 10, FP64: 11}[dtype]]
    x = _input(-2, 2).astype(np_type)
    got = ort.run(model_bytes, {"x": x})["y"]
    assert got.dtype == np_type
    ref = _erf(x.astype(np.float32).astype(np.float64))
    np.testing.assert_allclose(got.astype(np.float64), ref, rtol=2e-3 if dtype == FP16 else 1e-6,
                               atol=1e-3 if dtype == FP16 else 1e-7)


ROUND_TIES = [0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 3.5, -3.5, 0.49999997, -0.49999997, 1.4999999,
              0.4, -0.4, 0.0, -0.0, 2.0, 2**23 + 1, -(2**23 + 1), np.inf, -np.inf, np.nan]


@pytest.mark.parametrize("dtype, np_type", [(FP32, np.float32), (FP16, np.float16),
                                            (FP64, np.float64)])
@pytest.mark.parametrize("opset", [11, 13, 17, 19])
def test_round_takes_halves_away_from_zero(dtype, np_type, opset, ort, tmp_path):
    with np.errstate(over="ignore"):  # 2**23 + 1 is infinite in float16
        x = np.array(ROUND_TIES + [1023.5, -1023.5, 2.5000002, 2.0**52 + 1], np_type)
    model_bytes = export_program(_single_op_program("round", dtype, x.shape), tmp_path,
                                 opset=opset, auto_upgrade=False)
    model = load(model_bytes)
    # the constant 0.5 is FLOAT, cast to the tensor's type (no mixed types in one node)
    assert [n.op_type for n in model.graph.node][4] == ("Identity" if dtype == FP32 else "Cast")
    if opset <= 17:
        onnx.shape_inference.infer_shapes(model, strict_mode=True)
    got = ort.run(model_bytes, {"x": x})["y"]
    assert got.dtype == np_type
    np.testing.assert_array_equal(got, _round_half_away(x).astype(np_type))
    assert np.signbit(got[ROUND_TIES.index(-0.4)])  # -0.4 rounds to -0, as std::round does


def test_relu_on_other_types_is_one_node(ort, tmp_path):
    model_bytes = export_program(_single_op_program("relu", FP64), tmp_path, opset=12)
    model = load(model_bytes)
    assert [(n.op_type, list(n.input), list(n.output)) for n in model.graph.node] == [
        ("Relu", ["x"], ["y"])]
    x = np.array([[-1.5, 0.0, 2.25, -0.0]], np.float64).repeat(3, 0)
    np.testing.assert_array_equal(ort.run(model_bytes, {"x": x})["y"], np.maximum(x, 0))


def test_minimum_opset_information_lines(capfd, tmp_path):
    # round needs 11 and erf 9; requested 9 with verbose: only round announces its level
    p = Program()
    p.feed("x", FP32, [2])
    p.op("erf", {"X": ["x"]}, {"Out": ["a"]})
    p.op("round", {"X": ["a"]}, {"Out": ["b"]})
    p.fetch("b")
    model = load(export_program(p, tmp_path, opset=9, verbose=True))
    assert model.opset_import[0].version == 11 and model.ir_version == 6
    out = capfd.readouterr().out
    assert log_lines("[round: b] Requires the minimal opset version of 11.") in out
    assert "[erf: a]" not in out
    assert out.index("Due to the operator: round, requires opset_version >= 11.") < \
        out.index("Opset version will change to 11 from 9") < \
        out.index("Use opset_version = 11 for ONNX export.")
    # quiet: no line of the scans at all
    export_program(p, tmp_path, opset=9)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("beta, threshold, accepted", [
    (1.0, 20.0, True),
    (1.0000005, 20.0, True),
    (1.0, 20.0000005, True),
    (1.00001, 20.0, False),
    (1.0, 20.5, False),
    (2.0, 10.0, False),
])
def test_softplus_only_with_default_beta_and_threshold(beta, threshold, accepted, ort, tmp_path):
    p = Program()
    p.feed("x", FP32, [4])
    p.op("softplus", {"X": ["x"]}, {"Out": ["y"]}, {"beta": beta, "threshold": threshold})
    p.fetch("y")
    if accepted:
        model_bytes = export_program(p, tmp_path, opset=7)
        x = np.array([-2, 0, 1, 3], np.float32)
        np.testing.assert_allclose(ort.run(model_bytes, {"x": x})["y"], np.log1p(np.exp(x)),
                                   rtol=1e-6)
        return
    code, out, err = export_capturing(p, tmp_path, opset=7)
    assert code != 0
    assert out == ("[ERROR][Tarvel2ONNX] [softplus: y] Only support softplus with beta == 1.0 and "
                   "threshold == 20.0.\n" +
                   log_lines("Oops, there are some operators not supported yet, including softplus,"))
    assert err == fatal("Due to the unsupported operators, the conversion is aborted: softplus")


def test_sel_has_no_onnx_counterpart_and_is_refused(tmp_path):
    assert "sel" in t2o.get_all_supported_operators()
    p = _single_op_program("sel")
    code, out, err = export_capturing(p, tmp_path)
    assert code != 0
    assert out == ("[ERROR][Tarvel2ONNX] [sel: y] Cannot find sel in activation op_mapper.\n" +
                   log_lines("Oops, there are some operators not supported yet, including sel,"))
    assert err == fatal("Due to the unsupported operators, the conversion is aborted: sel")


def test_optimised_export_drops_the_identities_and_still_computes(ort, tmp_path):
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.op("erf", {"X": ["x"]}, {"Out": ["a"]})
    p.op("abs", {"X": ["a"]}, {"Out": ["y"]})
    p.fetch("y")
    plain = load(export_program(p, tmp_path, opset=13))
    model_bytes = export_program(p, tmp_path, opset=13, optimize=True)
    optimized = load(model_bytes)
    count = lambda m: sum(n.op_type == "Identity" for n in m.graph.node)
    assert count(plain) == 2 and count(optimized) < 2
    x = _input(-2, 2)
    np.testing.assert_allclose(ort.run(model_bytes, {"x": x})["y"],
                               np.abs(_erf(x.astype(np.float64))), rtol=2e-5, atol=2e-6)


def test_float16_export_keeps_float32_inputs_and_outputs(ort, tmp_path, capfd):
    p = Program()
    p.feed("x", FP32, [2, 3])
    w = np.array([[0.5, -1.0, 2.0]] * 2, np.float32)
    p.param("w", w)
    p.op("tanh", {"X": ["x"]}, {"Out": ["a"]})
    p.op("elementwise_add", {"X": ["a"], "Y": ["w"]}, {"Out": ["y"]}, {"axis": -1})
    p.fetch("y")
    model_bytes = export_program(p, tmp_path, opset=13, fp16=True, verbose=True)
    assert log_lines("Convert FP32 ONNX model to FP16.") in capfd.readouterr().out
    model = load(model_bytes)
    assert model.graph.input[0].type.tensor_type.elem_type == 1
    assert model.graph.output[0].type.tensor_type.elem_type == 1
    constant = next(n for n in model.graph.node if n.op_type == "Constant" and n.output[0] == "w")
    assert constant.attribute[0].t.data_type == 10
    x = np.random.default_rng(3).normal(size=(2, 3)).astype(np.float32)
    out = ort.run(model_bytes, {"x": x})[model.graph.output[0].name]
    np.testing.assert_allclose(out, np.tanh(x) + w, rtol=2e-3, atol=2e-3)
