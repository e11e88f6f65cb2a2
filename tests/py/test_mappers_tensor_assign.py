"""assign, share_data and assign_value, run in onnxruntime against numpy."""
import numpy as np
import onnx
import pytest

from fixture import (BOOL, FP16, FP32, FP64, INT32, INT64, Float64s, Program, Scalars,
                     DTYPE_TO_NUMPY)
from convert_util import (assert_converts, assert_fatal, attr, constant_value, convert, export,
                          node_types, rand)


def block0_program(op, dtype, shape):
    p = Program()
    p.feed("x", dtype, list(shape))
    p.op(op, {"X": ["x"]}, {"Out": ["y"]})
    p.fetch("y")
    return p


@pytest.mark.parametrize("op", ["assign", "share_data"])
@pytest.mark.parametrize("dtype, shape", [(FP32, (2, 3)), (INT64, (4,)), (BOOL, ()),
                                          (INT32, (1, 2, 2))])
def test_block0_copy(ort, op, dtype, shape):
    p = block0_program(op, dtype, shape)
    x = rand(shape, DTYPE_TO_NUMPY[dtype], -5, 5)
    assert_converts(ort, p, {"x": x}, {"y": x}, opsets=[7, 13, 18])
    model = convert(p, 13)
    assert node_types(model) == ["Identity"]
    assert list(model.graph.node[0].input) == ["x"] and list(model.graph.node[0].output) == ["y"]


def branch_program(op, dtype, shape):
    """out = select_input([x * 2 (false), op(x) (true)], mask); op runs in a sub-block."""
    p = Program()
    p.feed("x", dtype, list(shape))
    p.feed("mask", BOOL, [1])
    true_block = p.block()
    true_block.op(op, {"X": ["x"]}, {"Out": ["t_out"]})
    false_block = p.block()
    false_block.op("assign", {"X": ["x"]}, {"Out": ["f_out"]})
    for block, out in ((false_block, "f_out"), (true_block, "t_out")):
        p.var(out, dtype, list(shape))
        p.op("conditional_block", {"Cond": ["mask"], "Input": ["x"]},
             {"Out": [out], "Scope": []}, {"sub_block": block, "is_scalar_condition": True})
    p.op("select_input", {"X": ["f_out", "t_out"], "Mask": ["mask"]}, {"Out": ["out"]},
         shapes={"out": list(shape)}, dtypes={"out": dtype})
    p.fetch("out")
    return p


def branch_nodes(model):
    """Node types of the If node's branches (then, else)."""
    node = [n for n in model.graph.node if n.op_type == "If"][0]
    return ([n.op_type for n in attr(node, "then_branch").node],
            [n.op_type for n in attr(node, "else_branch").node])


@pytest.mark.parametrize("dtype, shape", [(FP32, (2, 3)), (FP64, ()), (INT64, (3,)),
                                          (INT32, (2, 2)), (BOOL, (4,)), (FP16, (2, 3)),
                                          (FP16, ()), (BOOL, ()), (BOOL, (2, 1, 3))])
@pytest.mark.parametrize("mask", [0, 1])
def test_assign_in_a_sub_block(ort, dtype, shape, mask):
    p = branch_program("assign", dtype, shape)
    x = rand(shape, DTYPE_TO_NUMPY[dtype], -5, 5)
    assert_converts(ort, p, {"x": x, "mask": np.array([mask], np.bool_)}, {"out": x},
                    opsets=[11, 13, 18])


def test_assign_in_a_sub_block_graph():
    model = convert(branch_program("assign", FP32, (2, 3)), 13)
    then_ops, else_ops = branch_nodes(model)
    assert [t for t in then_ops if t != "Constant"] == ["Unsqueeze", "Add", "Squeeze"]
    assert then_ops[0] == "Constant"
    model = convert(branch_program("assign", BOOL, (4,)), 13)
    then_ops, _ = branch_nodes(model)
    assert then_ops == ["Constant", "Cast", "Add", "Cast"]
    model = convert(branch_program("share_data", FP32, (2, 3)), 13)
    then_ops, _ = branch_nodes(model)
    assert then_ops == ["Identity"]


@pytest.mark.parametrize("x", [True, False])
def test_assign_bool_scalar_in_a_sub_block_stays_0d(ort, x):
    p = branch_program("assign", BOOL, ())
    for opset in (11, 13):
        got = ort.run(convert(p, opset), {"x": np.array(x), "mask": np.array([True])})["out"]
        assert got.shape == () and got.dtype == np.bool_ and bool(got) == x


def test_assign_float16_in_a_sub_block_graph():
    # The zero is built in FLOAT and cast to FLOAT16.
    model = convert(branch_program("assign", FP16, (2, 3)), 13)
    then_branch = attr(next(n for n in model.graph.node if n.op_type == "If"), "then_branch")
    cast = next(n for n in then_branch.node if n.op_type == "Cast")
    assert attr(cast, "to") == onnx.TensorProto.FLOAT16
    zero = next(n for n in then_branch.node if cast.input[0] in n.output)
    assert zero.op_type == "Constant"
    assert attr(zero, "value").data_type == onnx.TensorProto.FLOAT


def zero_d_flag_loop():
    """i counts up to n, all 0-d; the body writes the 0-d condition through "assign"."""
    p = Program()
    p.feed("i", INT64, [])
    p.feed("n", INT64, [])
    p.param("one", np.array(1, np.int64))
    p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["flag"]}, dtypes={"flag": BOOL},
         shapes={"flag": []})
    body = p.block()
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["t"]}, dtypes={"t": BOOL},
            shapes={"t": []})
    body.op("assign", {"X": ["t"]}, {"Out": ["flag"]})
    p.op("while", {"X": ["i", "n", "flag"], "Condition": ["flag"]}, {"Out": ["i", "flag"]},
         {"sub_block": body})
    p.fetch("i")
    p.fetch("flag")
    return p


@pytest.mark.parametrize("i0, n", [(0, 5), (4, 1)])
def test_while_carries_a_0d_flag_written_by_assign(ort, i0, n):
    data = export(zero_d_flag_loop(), 13, experimental=True)
    assert data
    model = onnx.load_from_string(data)
    onnx.checker.check_model(model)
    got = ort.run(data, {"i": np.array(i0, np.int64), "n": np.array(n, np.int64)})
    i, flag = (got[o.name] for o in model.graph.output)
    assert i.shape == () and int(i) == max(i0, n)
    assert flag.shape == () and flag.dtype == np.bool_ and not flag


def assign_value_program(dtype, shape, attrs, out_dtype=None):
    p = Program()
    p.op("assign_value", {}, {"Out": ["y"]}, dict(dtype=dtype, shape=list(shape), **attrs),
         shapes={"y": list(shape)}, dtypes={"y": out_dtype if out_dtype is not None else dtype})
    p.fetch("y")
    return p


@pytest.mark.parametrize("dtype, shape, attrs, out_dtype, want", [
    (INT32, [3], {"int32_values": [1, 2, 3]}, INT32, np.array([1, 2, 3], np.int32)),
    (INT64, [2, 2], {"int64_values": [1, -2, 3, 2 ** 40]}, INT64,
     np.array([[1, -2], [3, 2 ** 40]], np.int64)),
    (FP32, [2], {"fp32_values": [0.5, -1.25]}, FP32, np.array([0.5, -1.25], np.float32)),
    (FP64, [1, 2], {"double_values": Float64s([0.1, 2.5])}, FP64, np.array([[0.1, 2.5]])),
    (FP32, [], {"fp32_values": [4.0]}, FP32, np.array(4.0, np.float32)),
    (FP32, [2], {"fp32_values": [1.9, -1.9]}, INT64, np.array([1, -1], np.int64)),
    (INT64, [3], {"values": Scalars([4, 5, 6]), "int64_values": [0, 0, 0]}, INT64,
     np.array([4, 5, 6], np.int64)),
    (FP32, [2], {"values": Scalars([1.5, 2.5])}, FP32, np.array([1.5, 2.5], np.float32)),
])
def test_assign_value(ort, dtype, shape, attrs, out_dtype, want):
    p = assign_value_program(dtype, shape, attrs, out_dtype)
    assert_converts(ort, p, {}, {"y": want}, opsets=[7, 13, 18])
    model = convert(p, 13)
    assert node_types(model) == ["Constant"] and model.graph.node[0].output[0] == "y"
    assert constant_value(model, "y").shape == tuple(shape)


@pytest.mark.parametrize("dtype, shape, attrs, out_dtype, message", [
    (BOOL, [1], {}, BOOL, "Only supports int32/int64/fp32/fp64."),
    (BOOL, [1], {"values": Scalars([True])}, BOOL, "Unsupported dtype value"),
    (INT32, [2], {"int32_values": [1, 2, 3]}, INT32,
     "Numel of value not satisfy the input shape while creating contant tensor."),
    (INT32, [1], {"fp32_values": [1.0]}, INT32,
     "Cannot found attribute int32_values in op: assign_value"),
    (INT32, [1], {"int32_values": [1]}, BOOL,
     "Only support data type of FLOAT/DOUBLE/INT32/INT64 in Constant function."),
])
def test_assign_value_failures(dtype, shape, attrs, out_dtype, message):
    assert_fatal(assign_value_program(dtype, shape, attrs, out_dtype), 13, message)
