""""logical_and", "logical_or", "logical_xor" and "logical_not": truth tables and operands of other
types, run in onnxruntime."""
import numpy as np
import pytest

from convert_util import assert_converts, export_model
from fixture import BOOL, DTYPE_TO_NUMPY, FP32, INT32, INT64, Program


LOGICAL = {"logical_and": np.logical_and, "logical_or": np.logical_or,
           "logical_xor": np.logical_xor}
TRUTH_X = np.array([False, False, True, True])
TRUTH_Y = np.array([False, True, False, True])


@pytest.mark.parametrize("op", sorted(LOGICAL))
def test_logical_truth_tables(ort, op):
    p = Program()
    p.feed("x", BOOL, [4])
    p.feed("y", BOOL, [4])
    p.op(op, {"X": ["x"], "Y": ["y"]}, {"Out": ["out"]})
    p.fetch("out")
    for opset in (7, 17):
        (node,) = export_model(p, opset).graph.node
        assert node.op_type == {"logical_and": "And", "logical_or": "Or",
                                "logical_xor": "Xor"}[op]
        assert list(node.input) == ["x", "y"] and list(node.output) == ["out"]
    assert_converts(ort, p, {"x": TRUTH_X, "y": TRUTH_Y}, {"out": LOGICAL[op](TRUTH_X, TRUTH_Y)},
                    opsets=[7, 17])


def test_logical_not(ort):
    p = Program()
    p.feed("x", BOOL, [2])
    p.op("logical_not", {"X": ["x"]}, {"Out": ["out"]})
    p.fetch("out")
    for opset in (7, 19):
        (node,) = export_model(p, opset).graph.node
        assert node.op_type == "Not" and list(node.input) == ["x"] and list(node.output) == ["out"]
    x = np.array([True, False])
    assert_converts(ort, p, {"x": x}, {"out": ~x}, opsets=[7, 17])


@pytest.mark.parametrize("op", sorted(LOGICAL) + ["logical_not"])
@pytest.mark.parametrize("x_type, y_type", [(INT32, INT32), (FP32, FP32), (INT64, BOOL)])
def test_logical_operands_of_other_types_count_non_zero_as_true(ort, op, x_type, y_type):
    # ONNX takes only BOOL here: a numeric operand is cast to BOOL first, a BOOL one is not.
    x = np.array([0, 0, 3, -2, 0.5, 0]).astype(DTYPE_TO_NUMPY[x_type])
    y = np.array([0, 7, 0, 1, 0, np.nan if y_type == FP32 else 2]).astype(DTYPE_TO_NUMPY[y_type])
    p = Program()
    p.feed("x", x_type, [6])
    inputs = {"X": ["x"]}
    if op != "logical_not":
        p.feed("y", y_type, [6])
        inputs["Y"] = ["y"]
    p.op(op, inputs, {"Out": ["out"]}, dtypes={"out": BOOL})
    p.fetch("out")
    feeds = {"x": x} if op == "logical_not" else {"x": x, "y": y}
    want = (np.logical_not(x != 0) if op == "logical_not"
            else LOGICAL[op](x != 0, y != 0))
    assert_converts(ort, p, feeds, {"out": want}, opsets=[7, 17])
    casts = [n for n in export_model(p, 13).graph.node if n.op_type == "Cast"]
    assert len(casts) == (1 if op == "logical_not" else (x_type != BOOL) + (y_type != BOOL))
