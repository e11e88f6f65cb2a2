""""softmax" and "log_softmax" along every axis, converted and run in onnxruntime against numpy."""
import numpy as np
import onnx
import pytest

from convert_util import assert_converts, export_capturing, export_model
from fixture import FP32, Program, Var

RNG = np.random.default_rng(3)


def softmax_ref(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def log_softmax_ref(x, axis):
    shifted = x - x.max(axis=axis, keepdims=True)
    return shifted - np.log(np.exp(shifted).sum(axis=axis, keepdims=True))


REFS = {"softmax": softmax_ref, "log_softmax": log_softmax_ref}


def program(op, shape, axis):
    p = Program()
    p.feed("x", FP32, shape)
    attrs = {} if axis is None else {"axis": axis}
    p.op(op, {"X": ["x"]}, {"Out": ["y"]}, attrs)
    p.fetch("y")
    return p


@pytest.mark.parametrize("op", ["softmax", "log_softmax"])
def test_variable_axis_keeps_the_last_axis(ort, op):
    x = RNG.standard_normal((2, 3, 4)).astype(np.float32)
    p = program(op, [2, 3, 4], Var("v"))
    p.param("v", np.array([0], np.int64))
    want = REFS[op](x.astype(np.float64), -1).astype(np.float32)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 13], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("op", ["softmax", "log_softmax"])
@pytest.mark.parametrize("axis", [0, 1, 2, -1, -2, -3])
def test_every_axis_of_a_rank_3_input(ort, op, axis):
    x = RNG.standard_normal((2, 3, 4)).astype(np.float32)
    want = REFS[op](x.astype(np.float64), axis).astype(np.float32)
    assert_converts(ort, program(op, [2, 3, 4], axis), {"x": x}, {"y": want},
                    opsets=[7, 9, 11, 13, 18], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("op", ["softmax", "log_softmax"])
@pytest.mark.parametrize("shape,axis", [([5], 0), ([2, 1, 3, 2], -3)])
def test_small_ranks(ort, op, shape, axis):
    x = RNG.standard_normal(shape).astype(np.float32)
    want = REFS[op](x.astype(np.float64), axis).astype(np.float32)
    assert_converts(ort, program(op, shape, axis), {"x": x}, {"y": want}, opsets=[7, 13],
                    rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("op,value", [("softmax", 1.0), ("log_softmax", 0.0)])
@pytest.mark.parametrize("axis", [-1, 0])
def test_rank_0_input_is_lifted_and_brought_back(ort, op, value, axis):
    for opset in (7, 13):
        model = export_model(program(op, [], axis), opset)
        kinds = [n.op_type for n in model.graph.node if n.op_type != "Constant"]
        assert kinds == ["Unsqueeze", "Softmax" if op == "softmax" else "LogSoftmax", "Squeeze"]
        assert model.graph.node[-1].output == ["y"]
        # onnxruntime-node reports a rank-0 result with dims [1]; the value is what counts.
        got = ort.run(model, {"x": np.array(0.7, np.float32)})["y"]
        np.testing.assert_allclose(got.reshape(-1), [value], atol=1e-6)


def test_softmax_without_axis_uses_the_last_one(ort):
    x = RNG.standard_normal((2, 3, 4)).astype(np.float32)
    p = program("softmax", [2, 3, 4], None)
    assert_converts(ort, p, {"x": x}, {"y": softmax_ref(x, -1)}, opsets=[11, 13, 18])
    node = export_model(p, 13).graph.node[-1]
    assert onnx.helper.get_attribute_value(node.attribute[0]) == -1


@pytest.mark.parametrize("op,opset,axis,kinds,attr", [
    ("softmax", 11, -1, ["Softmax"], 2),
    ("softmax", 11, 1, ["Transpose", "Softmax", "Transpose"], -1),
    ("softmax", 13, 1, ["Softmax"], 1),
    ("softmax", 13, -1, ["Softmax"], -1),
    ("log_softmax", 15, 1, ["Transpose", "LogSoftmax", "Transpose"], -1),
])
def test_node_forms(op, opset, axis, kinds, attr):
    graph = export_model(program(op, [2, 3, 4], axis), opset).graph
    assert [n.op_type for n in graph.node] == kinds
    norm = graph.node[len(kinds) // 2]
    assert [(a.name, a.i) for a in norm.attribute] == [("axis", attr)]
    if len(kinds) == 3:
        assert list(graph.node[0].attribute[0].ints) == [0, 2, 1]
    assert graph.node[-1].output == ["y"]


@pytest.mark.parametrize("op,axis", [("softmax", 3), ("softmax", -4), ("log_softmax", 3)])
def test_axis_out_of_range_is_refused(op, axis):
    code, out, err, data = export_capturing(program(op, [2, 3, 4], axis), 11)
    assert data == b"" and code != 0
    assert f"[ERROR][Tarvel2ONNX] [{op}: y] The axis {axis} is out of range for a tensor of rank 3.\n" in out
