""""select_input" over values written by "conditional_block" operators becomes an ONNX If node:
branches run in onnxruntime against numpy, the If layout, and the fatal paths."""
import numpy as np
import onnx
import pytest

from convert_util import export, export_capturing, export_model
from fixture import BOOL, FP32, INT32, INT64, BlockIdx, Program


def run(ort, program, feeds, **kwargs):
    data = export(program, 11, **kwargs)
    assert data, "conversion failed"
    model = onnx.load_from_string(data)
    onnx.checker.check_model(model)
    return model, ort.run(data, feeds)


def if_else_program(mask_dtype=INT32, branch_first="false"):
    """out = select_input([false_out, true_out], mask): relu(x) * 2 when false, x + w when true."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.feed("mask", mask_dtype, [1])
    p.param("w", np.arange(6, dtype=np.float32).reshape(2, 3))
    true_block = p.block()
    true_block.op("elementwise_add", {"X": ["x"], "Y": ["w"]}, {"Out": ["true_out"]}, {"axis": -1})
    false_block = p.block()
    false_block.op("relu", {"X": ["x"]}, {"Out": ["r"]})
    false_block.op("scale", {"X": ["r"]}, {"Out": ["false_out"]},
                   {"scale": 2.0, "bias": 0.0, "bias_after_scale": True})
    blocks = {"true": (true_block, "true_out"), "false": (false_block, "false_out")}
    order = ["false", "true"] if branch_first == "false" else ["true", "false"]
    for key in order:
        block, out = blocks[key]
        p.var(out, FP32, [2, 3])
        p.op("conditional_block", {"Cond": ["mask"], "Input": ["x", "w"]},
             {"Out": [out], "Scope": []}, {"sub_block": block, "is_scalar_condition": True})
    p.op("select_input", {"X": ["false_out", "true_out"], "Mask": ["mask"]}, {"Out": ["out"]})
    p.fetch("out")
    return p


X = np.array([[-1.0, 0.5, 2.0], [0.0, -3.0, 1.5]], np.float32)
W = np.arange(6, dtype=np.float32).reshape(2, 3)


@pytest.mark.parametrize("mask_dtype, np_dtype", [(INT32, np.int32), (INT64, np.int64),
                                                  (BOOL, np.bool_)])
@pytest.mark.parametrize("branch_first", ["false", "true"])
@pytest.mark.parametrize("mask", [0, 1])
def test_select_input_picks_the_second_value_on_a_true_mask(ort, mask, mask_dtype, np_dtype,
                                                             branch_first):
    program = if_else_program(mask_dtype, branch_first)
    for optimize in (False, True):
        _, out = run(ort, program, {"x": X, "mask": np.array([mask], np_dtype)}, optimize=optimize)
        want = X + W if mask else np.maximum(X, 0) * 2
        np.testing.assert_allclose(out["out"], want)


def test_if_node_layout():
    model = export_model(if_else_program(INT32), 11)
    if_node = next(n for n in model.graph.node if n.op_type == "If")
    assert [a.name for a in if_node.attribute] == ["else_branch", "then_branch"]
    else_branch, then_branch = (a.g for a in if_node.attribute)
    # Each branch is named after the sub-block of the conditional_block that wrote its value.
    assert else_branch.name == "TarvelTarvel Graph 2"
    assert then_branch.name == "TarvelTarvel Graph 1"
    assert [o.name for o in else_branch.output] == ["false_out"]
    assert [o.name for o in then_branch.output] == ["true_out"]
    assert len(else_branch.input) == len(then_branch.input) == 0
    assert list(if_node.output) == ["out"]
    cast = next(n for n in model.graph.node if n.output[0] == if_node.input[0])
    assert cast.op_type == "Cast" and cast.output[0].startswith("auto.cast.")
    # conditional_block itself leaves no node behind.
    assert [n.op_type for n in model.graph.node if n.op_type != "Constant"] == ["Cast", "If"]


def test_bool_mask_passes_through_an_identity():
    model = export_model(if_else_program(BOOL), 11)
    if_node = next(n for n in model.graph.node if n.op_type == "If")
    cast = next(n for n in model.graph.node if n.output[0] == if_node.input[0])
    assert cast.op_type == "Identity" and cast.output[0].startswith("auto.cast.")


def test_select_input_requires_opset_11():
    assert export_model(if_else_program(), 9, auto_upgrade=True).opset_import[0].version == 11


def test_branch_reads_a_variable_rewritten_in_the_enclosing_graph(ort):
    # y is written twice before the select_input; the branches read the second version.
    p = Program()
    p.feed("x", FP32, [3])
    p.feed("mask", INT32, [1])
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    p.op("scale", {"X": ["y"]}, {"Out": ["y"]}, {"scale": 3.0, "bias": 1.0, "bias_after_scale": True})
    t, f = p.block(), p.block()
    t.op("elementwise_add", {"X": ["y"], "Y": ["x"]}, {"Out": ["t_out"]}, {"axis": -1})
    f.op("abs", {"X": ["y"]}, {"Out": ["f_out"]})
    for block, name in ((t, "t_out"), (f, "f_out")):
        p.var(name, FP32, [3])
        p.op("conditional_block", {"Cond": ["mask"], "Input": ["y"]}, {"Out": [name]},
             {"sub_block": block})
    p.op("select_input", {"X": ["f_out", "t_out"], "Mask": ["mask"]}, {"Out": ["out"]})
    p.op("scale", {"X": ["y"]}, {"Out": ["y"]}, {"scale": -1.0, "bias": 0.0, "bias_after_scale": True})
    p.fetch("out")
    p.fetch("y")
    x = np.array([-2.0, 0.5, 1.0], np.float32)
    y = 3 * np.maximum(x, 0) + 1
    for mask in (0, 1):
        model, out = run(ort, p, {"x": x, "mask": np.array([mask], np.int32)})
        np.testing.assert_allclose(out["out"], y + x if mask else np.abs(y))
        np.testing.assert_allclose(out[model.graph.output[1].name], -y)


def test_one_conditional_block_selected_twice(ort):
    # Both inputs name the same value: its sub-block becomes both branches, each with names of
    # its own.
    p = Program()
    p.feed("x", FP32, [3])
    p.feed("mask", INT32, [1])
    b = p.block()
    b.op("exp", {"X": ["x"]}, {"Out": ["v"]})
    p.var("v", FP32, [3])
    p.op("conditional_block", {"Cond": ["mask"], "Input": ["x"]}, {"Out": ["v"]}, {"sub_block": b})
    p.op("select_input", {"X": ["v", "v"], "Mask": ["mask"]}, {"Out": ["out"]})
    p.fetch("out")
    x = np.array([-1.0, 0.0, 0.5], np.float32)
    for mask in (0, 1):
        _, out = run(ort, p, {"x": x, "mask": np.array([mask], np.int32)})
        np.testing.assert_allclose(out["out"], np.exp(x), rtol=1e-6)


def handed_back(fetch_x):
    """The true branch's sub-block writes nothing: it hands x itself back; the false one writes
    r = relu(x); select_input picks [r, x] into out (and x is fetched too with fetch_x)."""
    p = Program()
    p.feed("x", FP32, [3])
    p.feed("mask", INT32, [1])
    t, f = p.block(), p.block()
    f.op("relu", {"X": ["x"]}, {"Out": ["r"]})
    p.var("r", FP32, [3])
    p.op("conditional_block", {"Cond": ["mask"], "Input": ["x"]}, {"Out": ["x"]}, {"sub_block": t})
    p.op("conditional_block", {"Cond": ["mask"], "Input": ["x"]}, {"Out": ["r"]}, {"sub_block": f})
    p.op("select_input", {"X": ["r", "x"], "Mask": ["mask"]}, {"Out": ["out"]})
    p.fetch("out")
    if fetch_x:
        p.fetch("x")
    return p


def test_branch_returning_a_value_of_the_enclosing_graph(ort):
    x = np.array([-1.0, 0.0, 0.5], np.float32)
    for mask in (0, 1):
        _, out = run(ort, handed_back(False), {"x": x, "mask": np.array([mask], np.int32)})
        np.testing.assert_allclose(out["out"], x if mask else np.maximum(x, 0))


def parity_loop():
    """The start of a loop over i < n whose body picks one of two branches by the parity of i:
    feeds x [2] and n, acc = 1 and i = 0 before the loop; returns the program, the body and the
    odd and even branch blocks for the caller to fill."""
    p = Program()
    p.feed("x", FP32, [2])
    p.feed("n", INT64, [1])
    p.param("one", np.array([1], np.int64))
    p.param("two", np.array([2], np.int64))
    p.param("zero", np.array([0], np.int64))
    p.op("scale", {"X": ["x"]}, {"Out": ["acc"]}, {"scale": 0.0, "bias": 1.0, "bias_after_scale": True})
    p.op("elementwise_mul", {"X": ["n"], "Y": ["zero"]}, {"Out": ["i"]}, {"axis": -1})
    p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]}, dtypes={"cond": BOOL})
    body = p.block()
    odd, even = p.block(parent=1), p.block(parent=1)
    return p, body, odd, even


@pytest.mark.parametrize("options", [{}, {"fp16": True}])
def test_select_input_inside_a_loop_body(ort, options):
    # for i < n: acc += 1; acc = (i odd) ? acc + x : acc * 2, with the branch choice made in the
    # body; the branches read acc as rewritten in the body. The loop carries the feed x.
    p, body, odd, even = parity_loop()
    odd.op("elementwise_add", {"X": ["acc"], "Y": ["x"]}, {"Out": ["a_odd"]}, {"axis": -1})
    even.op("scale", {"X": ["acc"]}, {"Out": ["a_even"]},
            {"scale": 2.0, "bias": 0.0, "bias_after_scale": True})
    body.op("scale", {"X": ["acc"]}, {"Out": ["acc"]},
            {"scale": 1.0, "bias": 1.0, "bias_after_scale": True})
    body.op("elementwise_mod", {"X": ["i"], "Y": ["two"]}, {"Out": ["parity"]}, {"axis": -1})
    for block, name in ((odd, "a_odd"), (even, "a_even")):
        body.var(name, FP32, [2])
        body.op("conditional_block", {"Cond": ["parity"], "Input": ["acc"]}, {"Out": [name]},
                {"sub_block": block})
    body.op("select_input", {"X": ["a_even", "a_odd"], "Mask": ["parity"]}, {"Out": ["acc"]})
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]})
    p.op("while", {"X": ["acc", "i", "n", "cond", "x"], "Condition": ["cond"]},
         {"Out": ["acc", "i", "cond"]}, {"sub_block": body})
    p.fetch("acc")
    x = np.array([0.5, -1.0], np.float32)
    for n in (0, 1, 6):
        want = np.ones(2, np.float32)
        for i in range(n):
            want = want + 1
            want = want + x if i % 2 else want * 2
        model, out = run(ort, p, {"x": x, "n": np.array([n], np.int64)}, experimental=True,
                         **options)
        np.testing.assert_allclose(out[model.graph.output[0].name], want, rtol=1e-3)


@pytest.mark.parametrize("optimize", [False, True])
@pytest.mark.parametrize("fp16", [False, True])
def test_branch_handing_back_a_value_the_loop_carries(ort, fp16, optimize):
    # for i < n: x = x / 2; acc = (i odd) ? x : acc * 2, where x is the feed carried by the loop:
    # the odd branch hands back the body's x, in float16 the loop's FLOAT16 value, not the input.
    p, body, odd, even = parity_loop()
    even.op("scale", {"X": ["acc"]}, {"Out": ["a_even"]},
            {"scale": 2.0, "bias": 0.0, "bias_after_scale": True})
    body.op("scale", {"X": ["x"]}, {"Out": ["x"]}, {"scale": 0.5, "bias": 0.0, "bias_after_scale": True})
    body.op("elementwise_mod", {"X": ["i"], "Y": ["two"]}, {"Out": ["parity"]}, {"axis": -1})
    body.var("a_even", FP32, [2])
    body.op("conditional_block", {"Cond": ["parity"], "Input": ["x"]}, {"Out": ["x"]},
            {"sub_block": odd})
    body.op("conditional_block", {"Cond": ["parity"], "Input": ["acc"]}, {"Out": ["a_even"]},
            {"sub_block": even})
    body.op("select_input", {"X": ["a_even", "x"], "Mask": ["parity"]}, {"Out": ["acc"]})
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]})
    p.op("while", {"X": ["acc", "i", "n", "cond", "x"], "Condition": ["cond"]},
         {"Out": ["acc", "i", "cond", "x"]}, {"sub_block": body})
    p.fetch("acc")
    x0 = np.array([0.75, -3.0], np.float32)
    for n in (0, 1, 2, 5):
        want, x = np.ones(2, np.float32), x0.copy()
        for i in range(n):
            x = x * np.float32(0.5)
            want = x if i % 2 else want * 2
        model, out = run(ort, p, {"x": x0, "n": np.array([n], np.int64)}, experimental=True,
                         fp16=fp16, optimize=optimize)
        np.testing.assert_allclose(out[model.graph.output[0].name], want, rtol=1e-3)


# ---- Failures --------------------------------------------------------------------------------

def _select(x_names, producers=("cb", "cb"), sub_block="auto"):
    p = Program()
    p.feed("x", FP32, [3])
    p.feed("mask", INT32, [1])
    for k, (name, kind) in enumerate(zip(("a", "b"), producers)):
        b = p.block()
        b.op("relu", {"X": ["x"]}, {"Out": [name]})
        p.var(name, FP32, [3])
        if kind == "cb":
            attrs = {"sub_block": b} if sub_block == "auto" else dict(sub_block)
            p.op("conditional_block", {"Cond": ["mask"], "Input": ["x"]}, {"Out": [name]}, attrs)
    p.var("c", FP32, [3])     # declared, written by nothing
    p.op("select_input", {"X": list(x_names), "Mask": ["mask"]}, {"Out": ["out"]})
    p.fetch("out")
    return p


@pytest.mark.parametrize("program, message", [
    (_select(["a"]), "Only support when number of select_input's input_node is 2."),
    (_select(["a", "b", "a"]), "Only support when number of select_input's input_node is 2."),
    (_select(["a", "c"]), "Can't find select_input else_input node."),
    (_select(["c", "a"]), "Can't find select_input else_input node."),
    (_select(["a", "b"], producers=("cb", "none")), "Can't find select_input else_input node."),
    (_select(["a", "b"], sub_block={}),
     "Due to the unsupported sub_block_idx, the conversion is aborted."),
    (_select(["a", "b"], sub_block={"sub_block": BlockIdx(-1)}),
     "Due to the unsupported sub_block_idx, the conversion is aborted."),
    (_select(["a", "b"], sub_block={"sub_block": BlockIdx(-7)}),
     "Due to the unsupported sub_block_idx, the conversion is aborted."),
    # A branch made of block 0, which is being converted, would recurse without end.
    (_select(["a", "b"], sub_block={"sub_block": BlockIdx(0)}),
     "The sub_block 0 of operator conditional_block contains itself, the conversion is aborted."),
], ids=["one-input", "three-inputs", "second-missing", "first-missing", "no-producer",
        "no-sub-block", "sub-block-minus-1", "negative-sub-block", "block-0"])
def test_select_input_fatal_paths(program, message):
    code, out, err, data = export_capturing(program, 11)
    assert code != 0 and data == b""
    assert err == "[ERROR] %s\n" % message


def test_listing_select_input_as_custom_keeps_the_if_export(ort):
    model = export_model(if_else_program(), 11, custom_ops={"select_input": "tarvel2onnx_null"})
    assert "If" in [n.op_type for n in model.graph.node]
    assert not [n for n in model.graph.node if n.domain == "Tarvel"]


# ---- Fetched values and conditional blocks ------------------------------------------------------

def gated_classifier(layout):
    """An MLP classifier whose head runs in a conditional block: relu(x @ w1 + b1) = h, then
    prob = softmax(2 * (h @ w2)) when the mask is true, softmax(h @ w2) when false.

    layout "select": both heads in conditional blocks, picked by select_input into prob (as the
    framework's cond writes it). "fetch-branch": only the sharp head, whose block writes prob,
    fetched directly. "two-fetched": as "fetch-branch", with the logits of the block fetched too.
    "picked-and-fetched": as "select", with the sharp head's value fetched directly as well."""
    rng = np.random.default_rng(5)
    w = {"w1": rng.uniform(-1, 1, [4, 8]).astype(np.float32),
         "b1": rng.uniform(-1, 1, [8]).astype(np.float32),
         "w2": rng.uniform(-1, 1, [8, 3]).astype(np.float32)}
    p = Program()
    p.feed("x", FP32, [2, 4])
    p.feed("mask", INT32, [1])
    for name, value in w.items():
        p.param(name, value)
    p.op("mul", {"X": ["x"], "Y": ["w1"]}, {"Out": ["h0"]},
         {"x_num_col_dims": 1, "y_num_col_dims": 1}, shapes={"h0": [2, 8]})
    p.op("elementwise_add", {"X": ["h0"], "Y": ["b1"]}, {"Out": ["h1"]}, {"axis": 1})
    p.op("relu", {"X": ["h1"]}, {"Out": ["h"]})
    sharp_out = "prob_sharp" if layout in ("select", "picked-and-fetched") else "prob"
    heads = [("sharp", sharp_out, 2.0)]
    if layout in ("select", "picked-and-fetched"):
        heads.append(("plain", "prob_plain", 1.0))
    for name, out, factor in heads:
        block = p.block()
        block.op("matmul_v2", {"X": ["h"], "Y": ["w2"]}, {"Out": [f"logits_{name}"]},
                 {"trans_x": False, "trans_y": False}, shapes={f"logits_{name}": [2, 3]})
        block.op("scale", {"X": [f"logits_{name}"]}, {"Out": [f"scaled_{name}"]},
                 {"scale": factor, "bias": 0.0, "bias_after_scale": True})
        block.op("softmax", {"X": [f"scaled_{name}"]}, {"Out": [out]}, {"axis": -1})
        p.var(out, FP32, [2, 3])
        outs = [out, "logits_sharp"] if layout == "two-fetched" else [out]
        if layout == "two-fetched":
            p.var("logits_sharp", FP32, [2, 3])
        p.op("conditional_block", {"Cond": ["mask"], "Input": ["h", "w2"]},
             {"Out": outs, "Scope": []}, {"sub_block": block, "is_scalar_condition": True})
    if layout in ("select", "picked-and-fetched"):
        p.op("select_input", {"X": ["prob_plain", "prob_sharp"], "Mask": ["mask"]},
             {"Out": ["prob"]})
    p.fetch("prob")
    if layout == "two-fetched":
        p.fetch("logits_sharp")
    if layout == "picked-and-fetched":
        p.fetch("prob_sharp")
    x = rng.uniform(-1, 1, [2, 4]).astype(np.float32)
    logits = np.maximum(x @ w["w1"] + w["b1"], 0) @ w["w2"]
    return p, x, logits


def softmax(v):
    e = np.exp(v - v.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


@pytest.mark.parametrize("optimize", [False, True])
def test_a_head_picked_by_select_input_converts_and_runs(ort, optimize):
    program, x, logits = gated_classifier("select")
    for mask in (0, 1):
        _, out = run(ort, program, {"x": x, "mask": np.array([mask], np.int32)},
                     optimize=optimize)
        np.testing.assert_allclose(out["prob"], softmax(logits * (2.0 if mask else 1.0)),
                                   rtol=1e-5, atol=1e-6)


ONLY_IN_BRANCH = ("The fetched value {} is written only inside a conditional block; the model "
                  "would have no value for it outside the block. Fetch the output of a "
                  "select_input that picks it instead.")


@pytest.mark.parametrize("layout, message", [
    ("fetch-branch", ONLY_IN_BRANCH.format("prob")),
    # a select_input that reads the value does not give it a value outside the block either
    ("picked-and-fetched", ONLY_IN_BRANCH.format("prob_sharp")),
    ("two-fetched",
     "The fetched values prob, logits_sharp are written only inside conditional blocks; the model "
     "would have no value for them outside the blocks. Fetch the outputs of select_input "
     "operators that pick them instead."),
], ids=["fetched-from-the-block", "picked-and-fetched", "two-fetched"])
@pytest.mark.parametrize("optimize", [False, True])
def test_a_value_fetched_from_inside_a_conditional_block_is_refused(layout, message, optimize):
    program, _, _ = gated_classifier(layout)
    code, out, err, data = export_capturing(program, 11, optimize=optimize)
    assert code == 1 and data == b""
    assert err == "[ERROR] %s\n" % message
    with pytest.raises(RuntimeError) as raised:
        export(program, 11, optimize=optimize)
    assert str(raised.value) == message


def rewritten_in_a_block(write_after):
    """y = relu(x); a conditional block doubles y when the mask is true; y is fetched directly.
    With write_after, block 0 writes y once more after the block (y = relu(x) + 1)."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.feed("mask", INT32, [1])
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    b = p.block()
    b.op("scale", {"X": ["y"]}, {"Out": ["y"]}, {"scale": 2.0, "bias": 0.0, "bias_after_scale": True})
    p.op("conditional_block", {"Cond": ["mask"], "Input": ["y"]}, {"Out": ["y"], "Scope": []},
         {"sub_block": b, "is_scalar_condition": True})
    if write_after:
        p.op("relu", {"X": ["x"]}, {"Out": ["r"]})
        p.op("scale", {"X": ["r"]}, {"Out": ["y"]}, {"scale": 1.0, "bias": 1.0,
                                                     "bias_after_scale": True})
    p.fetch("y")
    return p


@pytest.mark.parametrize("optimize", [False, True])
def test_a_fetched_value_written_again_inside_a_conditional_block_is_refused(ort, optimize):
    message = ("The fetched value y is written again inside a conditional block after block 0 "
               "writes it; the model would ignore the block's value. Fetch the output of a "
               "select_input that picks it instead.")
    code, out, err, data = export_capturing(rewritten_in_a_block(False), 11, optimize=optimize)
    assert code == 1 and data == b""
    assert err == "[ERROR] %s\n" % message
    # block 0 writing the value after the block gives it its value again
    x = np.array([[-1.5, 0.25, 3.0], [2.0, -0.5, 0.0]], np.float32)
    _, out = run(ort, rewritten_in_a_block(True), {"x": x, "mask": np.array([1], np.int32)},
                 optimize=optimize)
    (y,) = out.values()  # the last writer's name
    np.testing.assert_allclose(y, np.maximum(x, 0) + 1.0)


def rewritten_and_picked(read_y):
    """y = relu(x); the true block writes y again (2 * y, or 2 * x without read_y), the false
    block writes fy = -y; select_input picks [fy, y] into out, the only fetched value."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.feed("mask", INT32, [1])
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    t, f = p.block(), p.block()
    scale = {"bias": 0.0, "bias_after_scale": True}
    t.op("scale", {"X": ["y" if read_y else "x"]}, {"Out": ["y"]}, dict(scale, scale=2.0))
    f.op("scale", {"X": ["y"]}, {"Out": ["fy"]}, dict(scale, scale=-1.0))
    p.var("fy", FP32, [2, 3])
    for block, out in ((t, "y"), (f, "fy")):
        p.op("conditional_block", {"Cond": ["mask"], "Input": ["x", "y"]},
             {"Out": [out], "Scope": []}, {"sub_block": block, "is_scalar_condition": True})
    p.op("select_input", {"X": ["fy", "y"], "Mask": ["mask"]}, {"Out": ["out"]})
    p.fetch("out")
    return p


@pytest.mark.parametrize("read_y", [False, True])
@pytest.mark.parametrize("optimize", [False, True])
def test_select_input_picking_a_value_a_block_writes_again(ort, read_y, optimize):
    program = rewritten_and_picked(read_y)
    x = np.array([[-1.5, 0.25, 3.0], [2.0, -0.5, 0.0]], np.float32)
    r = np.maximum(x, 0)
    for mask in (0, 1):
        data = export(program, 11, optimize=optimize)
        assert data, "conversion failed"
        out = ort.run(data, {"x": x, "mask": np.array([mask], np.int32)})
        want = (2 * r if read_y else 2 * x) if mask else -r
        np.testing.assert_allclose(out["out"], want, rtol=1e-6)


@pytest.mark.parametrize("optimize", [False, True])
def test_a_fetched_feed_that_a_branch_hands_back_unchanged(ort, optimize):
    p = handed_back(True)
    x = np.array([-1.0, 0.0, 0.5], np.float32)
    for mask in (0, 1):
        data = export(p, 11, optimize=optimize)
        assert data, "conversion failed"
        out = ort.run(data, {"x": x, "mask": np.array([mask], np.int32)})
        np.testing.assert_allclose(out["out"], x if mask else np.maximum(x, 0))
        np.testing.assert_array_equal(out["x"], x)
