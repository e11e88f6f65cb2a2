"""The "onnxruntime" deploy backend end to end: quantised programs keep QuantizeLinear/
DequantizeLinear pairs (int32 biases) and match, within quantisation tolerance, the numpy model
of the framework's meaning: fake-quantised activations, dequantised weights, float arithmetic."""
import numpy as np
import onnx
import pytest

from convert_util import export_model
from fixture import BOOL, FP32, INT64, Program, dequantize_weight, fake_quantize, quantize_weight
from quant_programs import conv2d, quantised_loop

RNG = np.random.default_rng(1919)
CONV = {"groups": 1, "dilations": [1, 1], "strides": [1, 1], "paddings": [1, 1],
        "data_format": "NCHW"}
X_RANGE, OUT_RANGE = 3.0, 6.0


def check_qdq_types(model):
    """Every DequantizeLinear has a FLOAT scale and an INT8 zero point (INT32 for int32 biases);
    returns the op types of the graph."""
    consts = {n.output[0]: onnx.numpy_helper.to_array(n.attribute[0].t)
              for n in model.graph.node if n.op_type == "Constant"}
    types = [n.op_type for n in model.graph.node]
    assert "QuantizeLinear" in types and "DequantizeLinear" in types
    for n in model.graph.node:
        if n.op_type != "DequantizeLinear":
            continue
        scale, zero = consts[n.input[1]], consts[n.input[2]]
        assert scale.dtype == np.float32, n
        bias = n.input[0] in consts and consts[n.input[0]].dtype == np.int32
        assert zero.dtype == (np.int32 if bias else np.int8), n
        assert (scale > 0).all(), n
    return types


def quantised_weight(shape, axis, zero_channel=None):
    """Per-channel weights whose channels differ in range, led by a dominating negative value."""
    w = RNG.uniform(-1, 1, shape).astype(np.float32)
    if axis is not None:
        view = [1] * len(shape)
        view[axis] = -1
        w *= np.linspace(0.3, 2.0, shape[axis], dtype=np.float32).reshape(view)
    w.flat[0] = -2.5
    if zero_channel is not None:
        w[zero_channel] = 0
    q, scale = quantize_weight(w, axis)
    return w, dequantize_weight(q, scale, axis if axis is not None else None)


def conv_add_relu(zero_channel=None):
    p = Program()
    p.feed("x", FP32, [1, 2, 5, 5])
    xd = p.quant_pair("x", X_RANGE)
    w, wq = quantised_weight([3, 2, 3, 3], 0, zero_channel)
    p.op("conv2d", {"Input": [xd], "Filter": [p.quant_weight("w", w, axis=0)]}, {"Output": ["c"]},
         CONV, shapes={"c": [1, 3, 5, 5]})
    b = np.array([0.75, -1.25, 0.5], np.float32)
    p.param("b", b)
    p.op("elementwise_add", {"X": ["c"], "Y": ["b"]}, {"Out": ["a"]}, {"axis": 1})
    p.op("relu", {"X": [p.quant_pair("a", OUT_RANGE)]}, {"Out": ["r"]})
    p.fetch("r")

    def reference(x):
        a = conv2d(fake_quantize(x, X_RANGE), wq, 1) + b.reshape(1, 3, 1, 1)
        return np.maximum(fake_quantize(a, OUT_RANGE), 0)
    return p, reference


def conv_bn_relu():
    """A per-tensor weight (one Scale) whose most negative value dominates, then batch_norm."""
    p = Program()
    p.feed("x", FP32, [1, 2, 5, 5])
    xd = p.quant_pair("x", X_RANGE)
    w, wq = quantised_weight([3, 2, 3, 3], None)
    p.op("conv2d", {"Input": [xd], "Filter": [p.quant_weight("w", w)]}, {"Output": ["c"]}, CONV,
         shapes={"c": [1, 3, 5, 5]})
    gamma = np.array([1.5, 0.5, 2.0], np.float32)
    beta = np.array([0.25, -0.5, 1.0], np.float32)
    mean = np.array([0.1, -0.2, 0.3], np.float32)
    var = np.array([0.5, 2.0, 1.0], np.float32)
    for name, v in [("gamma", gamma), ("beta", beta), ("mean", mean), ("var", var)]:
        p.param(name, v)
    p.op("batch_norm", {"X": ["c"], "Scale": ["gamma"], "Bias": ["beta"], "Mean": ["mean"],
                        "Variance": ["var"]},
         {"Y": ["bn"], "MeanOut": ["mean"], "VarianceOut": ["var"], "SavedMean": ["sm"],
          "SavedVariance": ["sv"]},
         {"epsilon": 1e-5, "momentum": 0.9, "is_test": True, "data_layout": "NCHW"})
    p.op("relu", {"X": [p.quant_pair("bn", OUT_RANGE)]}, {"Out": ["r"]})
    p.fetch("r")
    f = gamma / np.sqrt(var + np.float32(1e-5))

    def reference(x):
        c = conv2d(fake_quantize(x, X_RANGE), wq, 1)
        bn = f.reshape(1, 3, 1, 1) * (c - mean.reshape(1, 3, 1, 1)) + beta.reshape(1, 3, 1, 1)
        return np.maximum(fake_quantize(bn, OUT_RANGE), 0)
    # The folded weight is quantised again with one scale: each product may move by half a step.
    folded_step = np.abs(wq * f.reshape(3, 1, 1, 1)).max() / 127
    return p, reference, folded_step


def matmul_per_column():
    p = Program()
    p.feed("x", FP32, [4, 5])
    xd = p.quant_pair("x", X_RANGE)
    m, mq = quantised_weight([5, 3], 1)
    p.op("matmul_v2", {"X": [xd], "Y": [p.quant_weight("m", m, axis=1)]}, {"Out": ["y"]},
         {"trans_x": False, "trans_y": False}, shapes={"y": [4, 3]})
    p.op("relu", {"X": [p.quant_pair("y", OUT_RANGE)]}, {"Out": ["r"]})
    p.fetch("r")

    def reference(x):
        return np.maximum(fake_quantize(fake_quantize(x, X_RANGE) @ mq, OUT_RANGE), 0)
    return p, reference


def inputs(shape):
    x = RNG.uniform(-X_RANGE, X_RANGE, shape).astype(np.float32)
    x.flat[0] = -X_RANGE  # the most negative value of the range
    return x


@pytest.mark.parametrize("build", [conv_add_relu, lambda: conv_add_relu(zero_channel=1),
                                   matmul_per_column], ids=["conv_add", "zero_channel", "matmul"])
def test_quantised_programs_run_with_qdq_pairs(ort, build):
    p, reference = build()
    model = export_model(p, 13)
    types = check_qdq_types(model)
    x = inputs([4, 5] if "MatMul" in types else [1, 2, 5, 5])
    got = ort.run(model.SerializeToString(), {"x": x})["r"]
    # One output step: onnxruntime may run the pairs as integer kernels that round once more.
    np.testing.assert_allclose(got, reference(x), rtol=0, atol=1.01 * OUT_RANGE / 127)


def test_conv_bias_is_folded_into_an_int32_input():
    p, _ = conv_add_relu()
    model = export_model(p, 13)
    (conv,) = [n for n in model.graph.node if n.op_type == "Conv"]
    assert len(conv.input) == 3
    assert "Add" not in [n.op_type for n in model.graph.node]


def test_batch_norm_is_folded_and_the_weight_quantised_by_its_magnitude(ort):
    p, reference, folded_step = conv_bn_relu()
    model = export_model(p, 13)
    types = check_qdq_types(model)
    assert "BatchNormalization" not in types
    x = inputs([1, 2, 5, 5])
    got = ort.run(model.SerializeToString(), {"x": x})["r"]
    # Each output sums 18 products of the folded weight: bound their re-quantisation error.
    budget = conv2d(np.abs(fake_quantize(x, X_RANGE)), np.ones([3, 2, 3, 3], np.float32), 1)
    err = np.abs(got - reference(x))
    assert (err <= budget * folded_step / 2 + 1.01 * OUT_RANGE / 127 + 1e-5).all(), err.max()


def test_a_quantised_loop_exports_and_runs(ort):
    p, reference = quantised_loop()
    data = export_model(p, 13, experimental=True).SerializeToString()
    model = onnx.load_from_string(data)
    onnx.checker.check_model(model, full_check=True)
    x = RNG.uniform(-1, 1, [2, 3]).astype(np.float32)
    got = ort.run(data, {"i": np.array([0], np.int64), "n": np.array([3], np.int64), "x": x})
    # acc passes through its int8 pair (range 8) on every iteration.
    np.testing.assert_allclose(got[model.graph.output[0].name], reference(x, 3), rtol=0,
                               atol=3 * 8.0 / 127)


@pytest.mark.parametrize("opset", [13, 19])
def test_a_float16_export_keeps_the_pairs_in_float32(ort, opset):
    # QuantizeLinear/DequantizeLinear take FLOAT scales (and FLOAT data below opset 19): the pairs
    # stay FLOAT behind Casts while the rest of the graph is narrowed.
    p, reference = conv_add_relu()
    model = export_model(p, opset, fp16=True)
    x = inputs([1, 2, 5, 5])
    assert any(n.op_type == "Cast" for n in model.graph.node)
    got = ort.run(model.SerializeToString(), {"x": x})["r"]
    np.testing.assert_allclose(got, reference(x), rtol=0,
                               atol=1.01 * OUT_RANGE / 127 + 1e-2)


CHAIN_RANGE = 12.0  # no output of the conv chains below saturates
BN_PARAMS = {"gamma": [1.5, 0.5, 2.0], "beta": [0.25, -0.5, 1.0], "mean": [0.1, -0.2, 0.3],
             "var": [0.5, 2.0, 1.0]}
BIAS = np.array([0.75, -1.25, 0.5], np.float32)


def conv_branches(branches, weight_axis=0, block=None, program=None):
    """x -> pair -> one chain per branch (weight, bias or None, batch_norm or not): conv2d ->
    [elementwise_add of the bias] -> [batch_norm] -> pair -> relu -> the branch's output. Branches
    that name the same weight or bias share it. Returns (program, outputs, reference(x) -> list of
    arrays, bound of the error that re-quantising a folded weight adds, per output)."""
    p = program or Program()
    b = block or p.main
    if block is None:
        p.feed("x", FP32, [1, 2, 5, 5])
    xd = b.quant_pair("x", X_RANGE)
    weights, deq, bn_done = {}, {}, False
    bn = {k: np.array(v, np.float32) for k, v in BN_PARAMS.items()}
    f = bn["gamma"] / np.sqrt(bn["var"] + np.float32(1e-5))
    outputs = []
    for i, (wname, bias, with_bn) in enumerate(branches):
        if wname not in weights:
            # Small enough that no output saturates.
            w = quantised_weight([3, 2, 3, 3], weight_axis)[0] * np.float32(0.1)
            weights[wname] = (w, dequantize_weight(*quantize_weight(w, weight_axis), weight_axis))
            deq[wname] = b.quant_weight(wname, weights[wname][0], axis=weight_axis)
        t = "c%d" % i
        b.op("conv2d", {"Input": [xd], "Filter": [deq[wname]]}, {"Output": [t]}, CONV,
             shapes={t: [1, 3, 5, 5]})
        if bias is not None:
            if p.find_var(bias) is None and b.find_var(bias) is None:
                b.param(bias, BIAS)
            b.op("elementwise_add", {"X": [t], "Y": [bias]}, {"Out": ["a%d" % i]}, {"axis": 1})
            # Before a batch_norm the sum is a quantisation point (which lets the Add's trailing
            # Identity go).
            t = b.quant_pair("a%d" % i, CHAIN_RANGE) if with_bn else "a%d" % i
        if with_bn:
            if not bn_done:
                for name, v in bn.items():
                    b.param(name, v)
                bn_done = True
            b.op("batch_norm", {"X": [t], "Scale": ["gamma"], "Bias": ["beta"], "Mean": ["mean"],
                                "Variance": ["var"]},
                 {"Y": ["bn%d" % i], "MeanOut": ["mean"], "VarianceOut": ["var"],
                  "SavedMean": ["sm%d" % i], "SavedVariance": ["sv%d" % i]},
                 {"epsilon": 1e-5, "momentum": 0.9, "is_test": True, "data_layout": "NCHW"})
            t = "bn%d" % i
        b.op("relu", {"X": [b.quant_pair(t, CHAIN_RANGE)]}, {"Out": ["r%d" % i]})
        outputs.append("r%d" % i)

    def reference(x):
        results = []
        for wname, bias, with_bn in branches:
            c = conv2d(fake_quantize(x, X_RANGE), weights[wname][1], 1)
            if bias is not None:
                c = c + BIAS.reshape(1, 3, 1, 1)
                if with_bn:
                    c = fake_quantize(c, CHAIN_RANGE)
            if with_bn:
                c = (f.reshape(1, 3, 1, 1) * (c - bn["mean"].reshape(1, 3, 1, 1)) +
                     bn["beta"].reshape(1, 3, 1, 1))
            assert np.abs(c).max() < CHAIN_RANGE
            results.append(np.maximum(fake_quantize(c, CHAIN_RANGE), 0))
        return results

    def fold_bound(x):
        # Each output sums 18 products of the folded weight, each off by half a step at most.
        taps = conv2d(np.abs(fake_quantize(x, X_RANGE)), np.ones([3, 2, 3, 3], np.float32), 1)
        # A folded batch_norm also drops the quantisation point of a sum before it.
        return [(taps * np.abs(weights[w][1] * f.reshape(3, 1, 1, 1)).max() / 127 / 2 +
                 (f.max() * CHAIN_RANGE / 127 / 2 if bias is not None else 0)) if bn_ else 0
                for w, bias, bn_ in branches]
    return p, outputs, reference, fold_bound


def assert_runs_like_the_program(ort, data, outputs, reference, fold_bound, feeds=None):
    model = onnx.load_from_string(data)
    onnx.checker.check_model(model, full_check=True)
    x = inputs([1, 2, 5, 5])
    got = ort.run(data, dict(feeds or {}, x=x))
    for name, want, bound in zip(outputs, reference(x), fold_bound(x)):
        err = np.abs(got[name] - want)
        assert (err <= bound + 1.01 * CHAIN_RANGE / 127 + 1e-5).all(), (name, err.max())
    return model


@pytest.mark.parametrize("branches, folded", [
    ([("w", "b", False)], []),              # no bias fold: the scales fit no output channel
    ([("w", None, True)], ["bn"]),          # batch-norm fold: quantised again per output channel
    ([("w", "b", True)], []),
], ids=["bias", "batch_norm", "bias_batch_norm"])
def test_a_weight_quantised_along_axis_1_converts_and_runs(ort, branches, folded):
    p, outputs, reference, fold_bound = conv_branches(branches, weight_axis=1)
    for name in outputs:
        p.fetch(name)
    data = export_model(p, 13).SerializeToString()
    model = assert_runs_like_the_program(ort, data, outputs, reference, fold_bound)
    types = [n.op_type for n in model.graph.node]
    assert ("BatchNormalization" in types) == (branches[0][2] and not folded)
    assert ("Add" in types) == (branches[0][1] is not None)


@pytest.mark.parametrize("branches", [
    [("w", None, True), ("w", None, False)],   # one weight, only the first Conv has a batch_norm
    [("w", None, False), ("w", None, True)],
    [("w1", "b", True), ("w2", "b", False)],   # one bias (folded into both Convs)
], ids=["weight", "weight_bn_second", "bias"])
def test_a_batch_norm_fold_leaves_shared_parameters_alone(ort, branches):
    p, outputs, reference, fold_bound = conv_branches(branches)
    for name in outputs:
        p.fetch(name)
    data = export_model(p, 13).SerializeToString()
    assert_runs_like_the_program(ort, data, outputs, reference, fold_bound)


def sub_block_program(kind, content, x_shape, out_shape):
    """content(program, block) writes "r0" from x inside a "while" body or a "conditional_block"
    branch and returns (reference(x), error bound(x)); r0 becomes the loop's carried "acc" or the
    If's output "out"."""
    p = Program()
    p.feed("x", FP32, x_shape)
    body = p.block()
    reference, bound = content(p, body)
    if kind == "while":
        p.feed("i", INT64, [1])
        p.feed("n", INT64, [1])
        p.param("one", np.array([1], np.int64))
        p.op("fill_constant", {}, {"Out": ["acc"]},
             {"shape": out_shape, "dtype": FP32, "value": 0.0}, shapes={"acc": out_shape})
        p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]}, dtypes={"cond": BOOL})
        body.op("scale", {"X": ["r0"]}, {"Out": ["acc"]},
                {"scale": 1.0, "bias": 0.0, "bias_after_scale": True})
        body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
        body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]})
        # x is read from the enclosing graph, not carried.
        p.op("while", {"X": ["i", "n", "acc", "cond"], "Condition": ["cond"]},
             {"Out": ["i", "acc", "cond"]}, {"sub_block": body})
        p.fetch("acc")
        feeds = {"i": np.array([0], np.int64), "n": np.array([2], np.int64)}
    else:
        p.feed("mask", BOOL, [1])
        body.op("scale", {"X": ["r0"]}, {"Out": ["true_out"]},
                {"scale": 1.0, "bias": 0.0, "bias_after_scale": True})
        other = p.block()
        other.op("scale", {"X": ["x"]}, {"Out": ["false_out"]},
                 {"scale": 2.0, "bias": 0.0, "bias_after_scale": True})
        for block, out, shape in [(other, "false_out", x_shape), (body, "true_out", out_shape)]:
            p.var(out, FP32, shape)
            p.op("conditional_block", {"Cond": ["mask"], "Input": ["x"]},
                 {"Out": [out], "Scope": []}, {"sub_block": block, "is_scalar_condition": True})
        p.op("select_input", {"X": ["false_out", "true_out"], "Mask": ["mask"]}, {"Out": ["out"]},
             shapes={"out": [-1] * len(out_shape)})
        p.fetch("out")
        feeds = {"mask": np.array([True])}
    return p, reference, bound, feeds


def conv_chain(chain):
    def content(p, body):
        return conv_branches([chain], block=body, program=p)[2:]
    return content


def matmul_of_a_float_constant(p, body):
    """x pair -> matmul_v2 with a float parameter (no quantisation of its own) -> pair -> relu."""
    m = RNG.uniform(-1, 1, [5, 3]).astype(np.float32)
    m.flat[0] = -1.5
    body.param("m", m)
    body.op("matmul_v2", {"X": [body.quant_pair("x", X_RANGE)], "Y": ["m"]}, {"Out": ["y0"]},
            {"trans_x": False, "trans_y": False}, shapes={"y0": [4, 3]})
    body.op("relu", {"X": [body.quant_pair("y0", CHAIN_RANGE)]}, {"Out": ["r0"]})
    # The backend quantises the constant per column.
    mq = dequantize_weight(*quantize_weight(m, 1), 1)

    def reference(x):
        return [np.maximum(fake_quantize(fake_quantize(x, X_RANGE) @ mq, CHAIN_RANGE), 0)]
    return reference, lambda x: [0]


def sub_graphs(graph):
    for node in graph.node:
        for attr in node.attribute:
            if attr.type == onnx.AttributeProto.GRAPH:
                yield attr.g


@pytest.mark.parametrize("kind", ["while", "conditional_block"])
@pytest.mark.parametrize("content, x_shape, out_shape", [
    (conv_chain(("w", None, True)), [1, 2, 5, 5], [1, 3, 5, 5]),
    (conv_chain(("w", "b", True)), [1, 2, 5, 5], [1, 3, 5, 5]),
    (matmul_of_a_float_constant, [4, 5], [4, 3]),
], ids=["bn", "bias_bn", "matmul"])
def test_folds_and_constants_are_quantised_inside_loops_and_branches(ort, kind, content, x_shape,
                                                                     out_shape):
    p, reference, bound, feeds = sub_block_program(kind, content, x_shape, out_shape)
    data = export_model(p, 13, experimental=True).SerializeToString()
    model = onnx.load_from_string(data)
    (body,) = [g for g in sub_graphs(model.graph)
               if any(n.op_type in ("Conv", "MatMul") for n in g.node)]
    types = [n.op_type for n in body.node]
    # Pairs on the input, the weight and the output.
    assert types.count("QuantizeLinear") == 3, types
    if "Conv" in types:
        assert "BatchNormalization" not in types and "Reshape" not in types, types
        (conv,) = [n for n in body.node if n.op_type == "Conv"]
        assert len(conv.input) == 3
        assert types.count("DequantizeLinear") == 4, types  # and the int32 bias
    onnx.checker.check_model(model, full_check=True)
    x = inputs(x_shape)
    got = ort.run(data, dict(feeds, x=x))[model.graph.output[0].name]
    err = np.abs(got - reference(x)[0])
    assert (err <= bound(x)[0] + 1.01 * CHAIN_RANGE / 127 + 1e-5).all(), err.max()


# The batch_norm of two channels that follows a Conv whose weight is dequantised outside its body.
BN_SCALE, BN_BIAS = np.array([0.8, 1.2], np.float32), np.array([0.1, -0.1], np.float32)
BN_MEAN, BN_VAR = np.array([0.05, -0.2], np.float32), np.array([1.5, 0.7], np.float32)


def add_bn_params(p):
    for name, value in [("g", BN_SCALE), ("bb", BN_BIAS), ("mm", BN_MEAN), ("vv", BN_VAR)]:
        p.param(name, value)


def add_batch_norm(block, x, y):
    block.op("batch_norm", {"X": [x], "Scale": ["g"], "Bias": ["bb"], "Mean": ["mm"],
                            "Variance": ["vv"]}, {"Y": [y]},
             {"epsilon": 1e-5, "momentum": 0.9, "is_test": True, "data_layout": "NCHW"})


def batch_norm_ref(c):
    view = [1, -1, 1, 1]
    return ((c - BN_MEAN.reshape(view)) / np.sqrt(BN_VAR.reshape(view) + 1e-5)
            * BN_SCALE.reshape(view) + BN_BIAS.reshape(view))


def test_a_loop_body_folds_a_weight_dequantised_in_the_enclosing_graph(ort):
    w = RNG.uniform(-0.5, 0.5, (2, 2, 3, 3)).astype(np.float32)
    p = Program()
    p.feed("i", INT64, [1])
    p.feed("n", INT64, [1])
    p.feed("x", FP32, [1, 2, 4, 4])
    p.param("one", np.array([1], np.int64))
    add_bn_params(p)
    wd = p.quant_weight("w", w, 0)  # dequantised in block 0, read by the body
    p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]}, dtypes={"cond": BOOL})
    body = p.block()
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    xd = body.quant_pair("x", X_RANGE)
    body.op("conv2d", {"Input": [xd], "Filter": [wd]}, {"Output": ["c"]},
            dict(CONV, padding_algorithm="EXPLICIT"), shapes={"c": [1, 2, 4, 4]})
    add_batch_norm(body, "c", "b")
    body.op("assign", {"X": [body.quant_pair("b", OUT_RANGE)]}, {"Out": ["x"]})
    body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]})
    p.op("while", {"X": ["i", "n", "x", "cond"], "Condition": ["cond"]},
         {"Out": ["i", "x", "cond"]}, {"sub_block": body})
    p.fetch("x")
    model = export_model(p, 13, experimental=True)
    onnx.checker.check_model(model, full_check=True)
    x = RNG.uniform(-2, 2, (1, 2, 4, 4)).astype(np.float32)
    got = ort.run(model, {"i": np.array([0], np.int64), "n": np.array([1], np.int64), "x": x})
    q, s = quantize_weight(w, 0)
    c = conv2d(fake_quantize(x, X_RANGE), dequantize_weight(q, s, 0), 1)
    want = fake_quantize(batch_norm_ref(c), OUT_RANGE)
    # One step of the output's quantisation, and the folded weight's requantisation.
    np.testing.assert_allclose(got[model.graph.output[0].name], want, rtol=0,
                               atol=1.01 * OUT_RANGE / 127 + 0.02)


def test_a_branch_folds_a_weight_dequantised_in_the_enclosing_graph(ort):
    w = RNG.uniform(-0.5, 0.5, (2, 2, 3, 3)).astype(np.float32)
    p = Program()
    p.feed("x", FP32, [1, 2, 4, 4])
    p.feed("mask", BOOL, [1])
    add_bn_params(p)
    wd = p.quant_weight("w", w, 0)  # dequantised in block 0, read by the branch
    branch = p.block()
    xd = branch.quant_pair("x", X_RANGE)
    branch.op("conv2d", {"Input": [xd], "Filter": [wd]}, {"Output": ["c"]},
              dict(CONV, padding_algorithm="EXPLICIT"), shapes={"c": [1, 2, 4, 4]})
    add_batch_norm(branch, "c", "b")
    branch.op("relu", {"X": [branch.quant_pair("b", OUT_RANGE)]}, {"Out": ["true_out"]})
    other = p.block()
    other.op("scale", {"X": ["x"]}, {"Out": ["false_out"]},
             {"scale": 2.0, "bias": 0.0, "bias_after_scale": True})
    for block, out in [(other, "false_out"), (branch, "true_out")]:
        p.var(out, FP32, [1, 2, 4, 4])
        p.op("conditional_block", {"Cond": ["mask"], "Input": ["x"]},
             {"Out": [out], "Scope": []}, {"sub_block": block, "is_scalar_condition": True})
    p.op("select_input", {"X": ["false_out", "true_out"], "Mask": ["mask"]}, {"Out": ["out"]})
    p.fetch("out")
    model = export_model(p, 13)
    onnx.checker.check_model(model, full_check=True)
    x = RNG.uniform(-2, 2, (1, 2, 4, 4)).astype(np.float32)
    got = ort.run(model, {"x": x, "mask": np.array([True])})[model.graph.output[0].name]
    q, s = quantize_weight(w, 0)
    c = conv2d(fake_quantize(x, X_RANGE), dequantize_weight(q, s, 0), 1)
    want = np.maximum(fake_quantize(batch_norm_ref(c), OUT_RANGE), 0)
    np.testing.assert_allclose(got, want, rtol=0, atol=1.01 * OUT_RANGE / 127 + 0.02)


def conv_weight_source(graph, conv):
    """The tensor behind the Conv's weight: the QuantizeLinear input of the DequantizeLinear that
    writes it (None when the weight is read as it is)."""
    writers = {o: n for n in graph.node for o in n.output}
    dq = writers.get(conv.input[1])
    if dq is None or dq.op_type != "DequantizeLinear":
        return None
    q = writers.get(dq.input[0])
    assert q is not None and q.op_type == "QuantizeLinear", dq
    return q.input[0]


@pytest.mark.parametrize("with_bn", [True, False], ids=["bn", "no_bn"])
def test_a_weight_dequantised_outside_a_loop_body_is_quantised_there_and_kept_outside(ort, with_bn):
    """The loop body's Conv [+ batch_norm] and a Conv of block 0 read one weight dequantised in
    block 0: both Convs read it quantised, and the body's fold leaves block 0's values alone."""
    w = RNG.uniform(-0.5, 0.5, (2, 2, 3, 3)).astype(np.float32)
    p = Program()
    p.feed("i", INT64, [1])
    p.feed("n", INT64, [1])
    p.feed("x", FP32, [1, 2, 4, 4])
    p.feed("z", FP32, [1, 2, 4, 4])
    p.param("one", np.array([1], np.int64))
    add_bn_params(p)
    wd = p.quant_weight("w", w, 0)
    p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]}, dtypes={"cond": BOOL})
    body = p.block()
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    body.op("conv2d", {"Input": [body.quant_pair("x", X_RANGE)], "Filter": [wd]},
            {"Output": ["c"]}, dict(CONV, padding_algorithm="EXPLICIT"), shapes={"c": [1, 2, 4, 4]})
    if with_bn:
        add_batch_norm(body, "c", "b")
    body.op("assign", {"X": [body.quant_pair("b" if with_bn else "c", OUT_RANGE)]},
            {"Out": ["x"]})
    body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]})
    p.op("while", {"X": ["i", "n", "x", "cond"], "Condition": ["cond"]},
         {"Out": ["i", "x", "cond"]}, {"sub_block": body})
    # Block 0's own reader of the weight, after the loop.
    p.op("conv2d", {"Input": [p.quant_pair("z", X_RANGE)], "Filter": [wd]}, {"Output": ["c0"]},
         dict(CONV, padding_algorithm="EXPLICIT"), shapes={"c0": [1, 2, 4, 4]})
    p.op("relu", {"X": [p.quant_pair("c0", OUT_RANGE)]}, {"Out": ["r"]})
    p.fetch("x")
    p.fetch("r")
    model = export_model(p, 13, experimental=True)
    onnx.checker.check_model(model, full_check=True)

    (outer_conv,) = [n for n in model.graph.node if n.op_type == "Conv"]
    (loop_body,) = [g for g in sub_graphs(model.graph)]
    (body_conv,) = [n for n in loop_body.node if n.op_type == "Conv"]
    assert "BatchNormalization" not in [n.op_type for n in loop_body.node]
    outer_weight = conv_weight_source(model.graph, outer_conv)
    body_weight = conv_weight_source(loop_body, body_conv)
    assert outer_weight is not None and body_weight is not None  # both quantised
    # A folded weight is the body's own constant; block 0 keeps the dequantised one.
    body_constants = {n.output[0] for n in loop_body.node if n.op_type == "Constant"}
    assert (body_weight in body_constants) == with_bn, body_weight
    assert with_bn or body_weight == outer_weight

    x = RNG.uniform(-2, 2, (1, 2, 4, 4)).astype(np.float32)
    z = RNG.uniform(-2, 2, (1, 2, 4, 4)).astype(np.float32)
    got = ort.run(model, {"i": np.array([0], np.int64), "n": np.array([1], np.int64), "x": x,
                          "z": z})
    wq = dequantize_weight(*quantize_weight(w, 0), 0)
    c = conv2d(fake_quantize(x, X_RANGE), wq, 1)
    if with_bn:
        c = batch_norm_ref(c)
    out_x, out_r = (o.name for o in model.graph.output)
    # One step of the output's quantisation, and the folded weight's requantisation.
    np.testing.assert_allclose(got[out_x], fake_quantize(c, OUT_RANGE), rtol=0,
                               atol=1.01 * OUT_RANGE / 127 + 0.02)
    want_r = np.maximum(fake_quantize(conv2d(fake_quantize(z, X_RANGE), wq, 1), OUT_RANGE), 0)
    np.testing.assert_allclose(got[out_r], want_r, rtol=0, atol=1.01 * OUT_RANGE / 127 + 1e-5)
