""""while" operators become ONNX Loop nodes: loops run in onnxruntime against a Python reference,
the admission rules of the support scan, and the fatal paths of the loop export."""
import numpy as np
import onnx
import pytest

from convert_util import export, export_capturing, export_model
from fixture import BOOL, FP32, INT32, INT64, BlockIdx, Program

UNSUPPORTED = "[ERROR] Due to the unsupported operators, the conversion is aborted: while\n"
OOPS_WHILE = "[Tarvel2ONNX] Oops, there are some operators not supported yet, including while,\n"
SWITCH_WHILE = ("[Tarvel2ONNX] These operators convert with the experimental switch: while. Set "
                "allow_experimental_ops (the 7th argument of export) to True.\n")


def run_loop(ort, program, feeds, **kwargs):
    """Converts with the experimental switch, checks the model with the ONNX checker (which
    rejects names defined twice in a graph and its sub-graphs) and runs it."""
    kwargs.setdefault("experimental", True)
    data = export(program, 13, **kwargs)
    assert data, "conversion failed"
    onnx.checker.check_model(onnx.load_from_string(data))
    return onnx.load_from_string(data), ort.run(data, feeds)


def counting_loop(carry_condition=True, carry_x=False, halve=False):
    """i counts from i0 to n; acc adds x per iteration. Carries i, n, acc (and the condition);
    with `carry_x` also x, an FP32 feed (halved per iteration when `halve`), which is then fetched
    after i and acc."""
    p = Program()
    p.feed("i", INT64, [1])
    p.feed("n", INT64, [1])
    p.feed("x", FP32, [2, 3])
    p.param("one", np.array([1], np.int64))
    p.op("scale", {"X": ["x"]}, {"Out": ["acc"]}, {"scale": 0.0, "bias": 0.0, "bias_after_scale": True})
    p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]}, dtypes={"cond": BOOL})
    body = p.block()
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    body.op("elementwise_add", {"X": ["acc"], "Y": ["x"]}, {"Out": ["acc"]}, {"axis": -1})
    outs = ["i", "acc", "cond"]
    if halve:
        body.op("scale", {"X": ["x"]}, {"Out": ["x"]},
                {"scale": 0.5, "bias": 0.0, "bias_after_scale": True})
        outs.append("x")
    body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]})
    xs = ["i", "n", "acc"] + (["x"] if carry_x else []) + (["cond"] if carry_condition else [])
    p.op("while", {"X": xs, "Condition": ["cond"]}, {"Out": outs}, {"sub_block": body})
    p.fetch("i")
    p.fetch("acc")
    if carry_x:
        p.fetch("x")
    return p


def counting_reference(i0, n, x):
    i, acc = i0, np.zeros_like(x)
    while i < n:
        i += 1
        acc = acc + x
    return i, acc


@pytest.mark.parametrize("i0, n, optimize", [
    (0, 5, False),
    (0, 3000, False),       # far beyond any fixed iteration cap
    (0, 3000, True),
    (7, 3, False),          # the condition is false from the start: no iteration at all
    (-2, 1, True),
])
def test_counting_loop_carries_two_variables(ort, i0, n, optimize):
    x = np.arange(6, dtype=np.float32).reshape(2, 3) / 4 - 0.5
    model, out = run_loop(ort, counting_loop(), {"i": np.array([i0], np.int64),
                                                 "n": np.array([n], np.int64), "x": x},
                          optimize=optimize)
    want_i, want_acc = counting_reference(i0, n, x)
    i, acc = (out[o.name] for o in model.graph.output)
    np.testing.assert_array_equal(i, [want_i])
    np.testing.assert_allclose(acc, want_acc, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("options", [{"fp16": True}, {"fp16": True, "optimize": True}])
def test_counting_loop_in_float16_exports(ort, options):
    x = np.arange(6, dtype=np.float32).reshape(2, 3) / 4 - 0.5
    model, out = run_loop(ort, counting_loop(), {"i": np.array([0], np.int64),
                                                 "n": np.array([6], np.int64), "x": x}, **options)
    i, acc = (out[o.name] for o in model.graph.output)
    np.testing.assert_array_equal(i, [6])
    np.testing.assert_allclose(acc, 6 * x, rtol=1e-3, atol=1e-3)


X_HALF = np.array([[0.3, -1.7, 2.25], [0.0, -0.05, 5.5]], np.float32)


@pytest.mark.parametrize("halve", [False, True])
@pytest.mark.parametrize("optimize", [False, True])
@pytest.mark.parametrize("i0, n", [(0, 5), (4, 1)])  # (4, 1): no iteration at all
def test_loop_carrying_a_float_feed_in_float16(ort, halve, optimize, i0, n):
    # The body's input and output of the carried feed are the Loop's FLOAT16 values, not the
    # FLOAT graph input of the same name; the body halving x shows it reads its own x.
    model, out = run_loop(ort, counting_loop(carry_x=True, halve=halve),
                          {"i": np.array([i0], np.int64), "n": np.array([n], np.int64),
                           "x": X_HALF}, fp16=True, optimize=optimize)
    acc, x = np.zeros_like(X_HALF), X_HALF.copy()
    for _ in range(max(n - i0, 0)):
        acc = acc + x
        if halve:
            x = x * np.float32(0.5)
    _, got_acc, got_x = (out[o.name] for o in model.graph.output)
    assert got_acc.dtype == got_x.dtype == np.float32
    np.testing.assert_allclose(got_acc, acc, rtol=2e-3, atol=2e-3)
    np.testing.assert_allclose(got_x, x, rtol=2e-3, atol=1e-4)


def test_loop_node_layout():
    model = export_model(counting_loop(), 13, experimental=True)
    loop = next(n for n in model.graph.node if n.op_type == "Loop")
    # No trip count; the condition, then the condition again as the first carried variable
    # (although "X" repeats it), then the other carried variables.
    assert loop.input[0] == ""
    assert len(loop.input) == 6
    cond, carried = loop.input[1], list(loop.input[2:])
    # acc is written in block 0 after the body took the name: it reads the renamed value.
    assert carried == [cond, "i", "n", "acc.1"]
    assert [a.name for a in loop.attribute] == ["body"]
    body = loop.attribute[0].g
    assert body.name == "TarvelTarvel Graph 1"
    body_inputs = [i.name for i in body.input]
    assert body_inputs[:2] == ["loop.iter.0", "cond"] and body_inputs[3:] == ["i", "n", "acc"]
    assert body_inputs[2] not in body_inputs[:2] + body_inputs[3:]
    assert body.input[0].type.tensor_type.elem_type == onnx.TensorProto.INT64
    # The carried condition leaves the body as a copy of the condition.
    assert len(body.output) == 5
    copy = next(n for n in body.node if body.output[1].name in n.output)
    assert copy.op_type == "Identity" and list(copy.input) == [body.output[0].name]
    # The carried outputs are written anew in the enclosing graph; its outputs follow them.
    assert len(loop.output) == 4
    assert not set(loop.output) & {"i", "n", "acc", "acc.1", cond}
    assert [o.name for o in model.graph.output] == [loop.output[1], loop.output[3]]
    assert len(set(loop.output) | {cond}) == 5


def test_condition_not_listed_in_x_is_still_carried(ort):
    x = np.ones([2, 3], np.float32)
    model, out = run_loop(ort, counting_loop(carry_condition=False),
                          {"i": np.array([0], np.int64), "n": np.array([4], np.int64), "x": x})
    np.testing.assert_allclose(out[model.graph.output[1].name], 4 * x)


@pytest.mark.parametrize("carry_condition", [True, False])
@pytest.mark.parametrize("i0, n", [(0, 4), (9, 2)])  # (9, 2): no iteration at all
def test_condition_read_after_the_loop_holds_its_final_value(ort, carry_condition, i0, n):
    # The framework's while stops when its condition is false, so a reader after the loop (a
    # fetch, or a later operator) sees false.
    p = counting_loop(carry_condition)
    p.op("cast", {"X": ["cond"]}, {"Out": ["cond_i32"]}, {"in_dtype": BOOL, "out_dtype": INT32},
         dtypes={"cond_i32": INT32})
    p.fetch("cond")
    p.fetch("cond_i32")
    x = np.ones([2, 3], np.float32)
    model, out = run_loop(ort, p, {"i": np.array([i0], np.int64), "n": np.array([n], np.int64),
                                   "x": x})
    want_i, _ = counting_reference(i0, n, x)
    i, _, cond, cond_i32 = (out[o.name] for o in model.graph.output)
    np.testing.assert_array_equal(i, [want_i])
    np.testing.assert_array_equal(cond, np.array([want_i < n]))
    np.testing.assert_array_equal(cond_i32, np.array([want_i < n], np.int32))
    assert cond.dtype == np.bool_ and cond.shape == (1,) and not cond.any()


def nested_loop(carry_x=False):
    """for i < n: { j = 0; for j < m: { acc += x; j += 1 } ; i += 1 }, so acc = n * m * x. With
    `carry_x`, both loops carry the feed x and the inner body halves it after each addition."""
    p = Program()
    p.feed("n", INT64, [1])
    p.feed("m", INT64, [1])
    p.feed("x", FP32, [3])
    p.param("one", np.array([1], np.int64))
    p.param("zero", np.array([0], np.int64))
    p.op("scale", {"X": ["x"]}, {"Out": ["acc"]}, {"scale": 0.0, "bias": 0.0, "bias_after_scale": True})
    p.op("elementwise_mul", {"X": ["n"], "Y": ["zero"]}, {"Out": ["i"]}, {"axis": -1})
    p.op("elementwise_mul", {"X": ["n"], "Y": ["zero"]}, {"Out": ["j"]}, {"axis": -1})
    p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["c_out"]}, dtypes={"c_out": BOOL})
    p.op("less_than", {"X": ["j"], "Y": ["m"]}, {"Out": ["c_in"]}, dtypes={"c_in": BOOL})
    outer = p.block()
    inner = p.block(parent=1)
    outer.op("elementwise_mul", {"X": ["j"], "Y": ["zero"]}, {"Out": ["j"]}, {"axis": -1})
    outer.op("less_than", {"X": ["j"], "Y": ["m"]}, {"Out": ["c_in"]})
    inner.op("elementwise_add", {"X": ["acc"], "Y": ["x"]}, {"Out": ["acc"]}, {"axis": -1})
    inner.op("elementwise_add", {"X": ["j"], "Y": ["one"]}, {"Out": ["j"]}, {"axis": -1})
    if carry_x:
        inner.op("scale", {"X": ["x"]}, {"Out": ["x"]},
                 {"scale": 0.5, "bias": 0.0, "bias_after_scale": True})
    inner.op("less_than", {"X": ["j"], "Y": ["m"]}, {"Out": ["c_in"]})
    carried_x = ["x"] if carry_x else []
    outer.op("while", {"X": ["j", "m", "acc", "c_in"] + carried_x, "Condition": ["c_in"]},
             {"Out": ["j", "acc", "c_in"] + carried_x}, {"sub_block": inner})
    outer.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    outer.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["c_out"]})
    p.op("while", {"X": ["i", "n", "j", "m", "acc", "c_in", "c_out"] + carried_x,
                   "Condition": ["c_out"]},
         {"Out": ["i", "j", "acc", "c_in", "c_out"] + carried_x}, {"sub_block": outer})
    p.fetch("acc")
    p.fetch("i")
    return p


@pytest.mark.parametrize("n, m, optimize", [(3, 4, False), (2, 0, False), (0, 5, False),
                                            (5, 7, True)])
def test_nested_loops(ort, n, m, optimize):
    x = np.array([1.0, -0.5, 0.25], np.float32)
    model, out = run_loop(ort, nested_loop(), {"n": np.array([n], np.int64),
                                               "m": np.array([m], np.int64), "x": x},
                          optimize=optimize)
    acc, i = (out[o.name] for o in model.graph.output)
    np.testing.assert_allclose(acc, n * m * x)
    np.testing.assert_array_equal(i, [n])


@pytest.mark.parametrize("n, m, optimize", [(3, 4, False), (2, 0, False), (2, 3, True)])
def test_nested_loops_carrying_a_float_feed_in_float16(ort, n, m, optimize):
    x0 = np.array([1.0, -0.5, 0.25], np.float32)
    model, out = run_loop(ort, nested_loop(carry_x=True), {"n": np.array([n], np.int64),
                                                           "m": np.array([m], np.int64), "x": x0},
                          fp16=True, optimize=optimize)
    acc, x = np.zeros_like(x0), x0.copy()
    for _ in range(n * m):
        acc = acc + x
        x = x * np.float32(0.5)
    got_acc, i = (out[o.name] for o in model.graph.output)
    np.testing.assert_allclose(got_acc, acc, rtol=2e-3, atol=1e-3)
    np.testing.assert_array_equal(i, [n])


def test_nested_loop_names_are_defined_once():
    model = export_model(nested_loop(), 13, experimental=True)
    outer = next(n for n in model.graph.node if n.op_type == "Loop").attribute[0].g
    inner_loop = next(n for n in outer.node if n.op_type == "Loop")
    defined = [i.name for i in outer.input] + [o for n in outer.node for o in n.output]
    assert len(defined) == len(set(defined))
    # The inner loop reads the outer body's values and writes fresh names.
    assert not set(inner_loop.output) & {i.name for i in outer.input}


def test_body_reads_a_variable_rewritten_in_block_0(ort):
    # y is written twice before the loop; the body must read the second version.
    p = Program()
    p.feed("x", FP32, [4])
    p.feed("n", INT64, [1])
    p.param("one", np.array([1], np.int64))
    p.param("zero", np.array([0], np.int64))
    p.op("elementwise_add", {"X": ["x"], "Y": ["x"]}, {"Out": ["y"]}, {"axis": -1})
    p.op("scale", {"X": ["y"]}, {"Out": ["y"]}, {"scale": 3.0, "bias": 1.0, "bias_after_scale": True})
    p.op("scale", {"X": ["x"]}, {"Out": ["acc"]}, {"scale": 0.0, "bias": 0.0, "bias_after_scale": True})
    p.op("elementwise_mul", {"X": ["n"], "Y": ["zero"]}, {"Out": ["i"]}, {"axis": -1})
    p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]}, dtypes={"cond": BOOL})
    body = p.block()
    body.op("elementwise_add", {"X": ["acc"], "Y": ["y"]}, {"Out": ["acc"]}, {"axis": -1})
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]})
    p.op("while", {"X": ["acc", "i", "n", "cond"], "Condition": ["cond"]},
         {"Out": ["acc", "i", "cond"]}, {"sub_block": body})
    # Written again after the loop: the body still reads the version before it.
    p.op("scale", {"X": ["y"]}, {"Out": ["y"]}, {"scale": 100.0, "bias": 0.0, "bias_after_scale": True})
    p.fetch("acc")
    p.fetch("y")
    x = np.array([0.5, -1.0, 2.0, 0.0], np.float32)
    for optimize in (False, True):
        model, out = run_loop(ort, p, {"x": x, "n": np.array([3], np.int64)}, optimize=optimize)
        acc, y = (out[o.name] for o in model.graph.output)
        np.testing.assert_allclose(acc, 3 * (3 * (x + x) + 1), rtol=1e-6)
        np.testing.assert_allclose(y, 100 * (3 * (x + x) + 1), rtol=1e-6)


# ---- Admission and failures ----------------------------------------------------------------

def _loop_with(x_vars=("i", "n", "cond"), out_vars=("i", "cond"), sub_block="body",
               tensor_array=None):
    p = Program()
    p.feed("i", INT64, [1])
    p.feed("n", INT64, [1])
    p.param("one", np.array([1], np.int64))
    if tensor_array:
        p.tensor_array(tensor_array, FP32, [2])
    p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]}, dtypes={"cond": BOOL})
    body = p.block()
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]})
    attrs = {"sub_block": body} if sub_block == "body" else sub_block
    p.op("while", {"X": list(x_vars), "Condition": ["cond"]}, {"Out": list(out_vars)}, attrs)
    p.fetch("i")
    return p


@pytest.mark.parametrize("program, experimental, lines", [
    (_loop_with(), False, ""),
    (_loop_with(out_vars=("i", "cond", "k")), True,
     "[Tarvel2ONNX] Cannot find output:k in input tensors while converting operator 'while', "
     "Tarvel2ONNX doesn't support this situation now.\n"),
    (_loop_with(x_vars=("i", "n", "arr", "cond"), tensor_array="arr"), True,
     "[Tarvel2ONNX] DenseTensorArray is not supported.\n"),
], ids=["no-experimental-switch", "output-not-carried", "tensor-array"])
def test_while_refused_by_the_support_scan(program, experimental, lines):
    code, out, err, data = export_capturing(program, 13, experimental=experimental)
    assert code != 0 and data == b""
    assert out == lines + OOPS_WHILE + ("" if experimental else SWITCH_WHILE)
    assert err == UNSUPPORTED


def _two_while_blocks_pointing_at(index):
    p = _loop_with()
    p.blocks[1].op("while", {"X": ["i", "n", "cond"], "Condition": ["cond"]},
                   {"Out": ["i", "cond"]}, {"sub_block": p.blocks[index]})
    return p


@pytest.mark.parametrize("program, message", [
    (_loop_with(sub_block={}), "Cannot find sub_block in while operator."),
    (_loop_with(sub_block={"other": 1}), "Cannot find sub_block in while operator."),
    (_loop_with(sub_block={"sub_block": BlockIdx(0)}), "Cannot find sub_block in while operator."),
    (_loop_with(sub_block={"sub_block": BlockIdx(-4)}), "Cannot find sub_block in while operator."),
    # A body that holds a while over itself would recurse without end.
    (_two_while_blocks_pointing_at(1),
     "The sub_block 1 of operator while contains itself, the conversion is aborted."),
], ids=["no-attribute", "other-attribute", "block-0", "negative", "cycle"])
def test_while_fatal_paths(program, message):
    code, out, err, data = export_capturing(program, 13, experimental=True)
    assert code != 0 and data == b""
    assert err == "[ERROR] %s\n" % message


def test_deep_nesting_is_refused():
    p = Program()
    p.feed("c", BOOL, [1])
    parent = 0
    for _ in range(70):
        b = p.block(parent=parent)
        p.blocks[parent].op("while", {"X": ["c"], "Condition": ["c"]}, {"Out": ["c"]},
                            {"sub_block": b})
        parent = b.idx
    p.fetch("c")
    code, out, err, data = export_capturing(p, 13, experimental=True)
    assert code != 0 and data == b""
    assert err == ("[ERROR] The control flow of the model is nested more than 64 levels deep, "
                   "the conversion is aborted.\n")
