""""dropout": the implementations and probabilities, a probability from a parameter, the refusals;
run in onnxruntime."""
import numpy as np
import pytest

from convert_util import assert_converts, export_model
from fixture import FP32, Program, Var
from test_mappers_nn_normalization import rand, refusal, single_op


@pytest.mark.parametrize("implementation,prob,factor", [
    ("upscale_in_train", None, 1.0),
    ("downgrade_in_infer", 0.5, 0.5),
    ("downgrade_in_infer", 0.0, 1.0),
    ("downgrade_in_infer", 0.25, 0.75),
])
def test_dropout(ort, implementation, prob, factor):
    x = rand(3, 4)
    attrs = {"dropout_implementation": implementation, "is_test": True}
    if prob is not None:
        attrs["dropout_prob"] = prob
    p = single_op("dropout", x, {"X": ["x"]}, {"Out": ["y"]}, attrs)
    assert_converts(ort, p, {"x": x}, {"y": x * np.float32(factor)}, opsets=[7, 18])
    kinds = [n.op_type for n in export_model(p, 13).graph.node]
    assert kinds == (["Identity"] if implementation == "upscale_in_train" else ["Constant", "Mul"])


def test_dropout_probability_from_a_parameter(ort):
    x = rand(3, 4)
    p = single_op("dropout", x, {"X": ["x"]}, {"Out": ["y"]},
                  {"dropout_implementation": "downgrade_in_infer", "dropout_prob": Var("p")},
                  params={"p": np.array([0.3, 0.9], np.float32)})
    assert_converts(ort, p, {"x": x}, {"y": x * np.float32(0.7)}, opsets=[11])


def test_dropout_refusals():
    x = rand(3, 4)
    p = single_op("dropout", x, {"X": ["x"]}, {"Out": ["y"]},
                  {"dropout_implementation": "other", "dropout_prob": 0.5})
    refusal(p, "dropout", "Drop out type: other is not supported yet.")
    p = Program()
    p.feed("x", FP32, [3, 4])
    p.feed("q", FP32, [1])
    p.op("dropout", {"X": ["x"]}, {"Out": ["y"]},
         {"dropout_implementation": "downgrade_in_infer", "dropout_prob": Var("q")})
    p.fetch("y")
    refusal(p, "dropout",
            "While Attribute(dropout_prob)'s type is Tensor, it's not supported unless it's a "
            "constant tensor when dropout_implementation is downgrade_in_infer.")
