"""Normalisation layers: converted and run in onnxruntime against numpy
references of the framework operators."""
import numpy as np
import onnx
import onnx.numpy_helper
import pytest

from convert_util import assert_converts, export_capturing, export_model
from fixture import FP16, FP32, Program, Var

RNG = np.random.default_rng(7)


def rand(*shape, lo=-1.0, hi=1.0):
    return RNG.uniform(lo, hi, shape).astype(np.float32)


def single_op(op, x, inputs, outputs, attrs, params=None, out_shape=None, out_dtype=None,
              x_decl=None):
    """feed x -> op -> fetch the first output; params are {name: array}."""
    p = Program()
    p.feed("x", FP32, x_decl or list(x.shape))
    for name, value in (params or {}).items():
        p.param(name, value)
    out_name = next(iter(outputs.values()))[0]
    p.op(op, inputs, outputs, attrs,
         shapes={out_name: out_shape or list(x.shape)},
         dtypes={out_name: out_dtype} if out_dtype is not None else None)
    p.fetch(out_name)
    return p


def refusal(p, op, line, opset=11):
    code, out, err, data = export_capturing(p, opset)
    assert data == b"" and code != 0
    assert f"[ERROR][Tarvel2ONNX] [{op}: y] {line}\n" in out
    assert f"[ERROR] Due to the unsupported operators, the conversion is aborted: {op}\n" in err


# ---- batch_norm ---------------------------------------------------------------------------------

@pytest.mark.parametrize("opset", [7, 15])
def test_batch_norm(ort, opset):
    x = rand(2, 3, 4, 5)
    scale, bias, mean = rand(3), rand(3), rand(3)
    var = rand(3, lo=0.5, hi=2.0)
    eps = 1e-3
    p = single_op("batch_norm", x,
                  {"X": ["x"], "Scale": ["s"], "Bias": ["b"], "Mean": ["m"], "Variance": ["v"]},
                  {"Y": ["y"]}, {"epsilon": eps, "momentum": 0.9},
                  params={"s": scale, "b": bias, "m": mean, "v": var})
    c = (slice(None), None, None)
    want = (x - mean[c]) / np.sqrt(var[c] + eps) * scale[c] + bias[c]
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[opset], rtol=1e-5, atol=1e-5)
    node = export_model(p, opset).graph.node[-1]
    names = [a.name for a in node.attribute]
    assert names == (["spatial", "epsilon", "momentum"] if opset < 9 else ["epsilon", "momentum"])


# A float16 model keeps its batch-norm statistics in float32: below opset 15 they are cast to the
# data's type, from 15 on the node takes them as they are.
@pytest.mark.parametrize("opset", [7, 9, 13, 14, 15, 17, 19])
@pytest.mark.parametrize("param_dtype", [np.float32, np.float16])
def test_batch_norm_float16_data(ort, opset, param_dtype):
    x = rand(2, 3, 4, 5).astype(np.float16)
    scale, bias, mean = rand(3), rand(3), rand(3)
    var = rand(3, lo=0.5, hi=2.0)
    eps = 1e-3
    p = Program()
    p.feed("x", FP16, list(x.shape))
    for name, value in {"s": scale, "b": bias, "m": mean, "v": var}.items():
        p.param(name, value.astype(param_dtype))
    p.op("batch_norm", {"X": ["x"], "Scale": ["s"], "Bias": ["b"], "Mean": ["m"],
                        "Variance": ["v"]},
         {"Y": ["y"]}, {"epsilon": eps, "momentum": 0.9}, shapes={"y": list(x.shape)},
         dtypes={"y": FP16})
    p.fetch("y")
    model = export_model(p, opset, auto_upgrade=False)
    if opset <= 17:
        onnx.shape_inference.infer_shapes(model, strict_mode=True)
    c = (slice(None), None, None)
    stats = [a.astype(param_dtype).astype(np.float64) for a in (scale, bias, mean, var)]
    want = ((x.astype(np.float64) - stats[2][c]) / np.sqrt(stats[3][c] + eps) * stats[0][c] +
            stats[1][c])
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == np.float16
    np.testing.assert_allclose(got.astype(np.float64), want, rtol=5e-3, atol=5e-3)
    casts = [n for n in model.graph.node if n.op_type == "Cast"]
    mixed = param_dtype == np.float32 and opset < 15
    assert [n.attribute[0].i for n in casts] == ([10] * 4 if mixed else [])


# ---- instance_norm / group_norm -----------------------------------------------------------------

def instance_norm_ref(x, eps, scale=None, bias=None):
    axes = tuple(range(2, x.ndim))
    mean = x.mean(axis=axes, keepdims=True)
    var = x.var(axis=axes, keepdims=True)
    y = (x - mean) / np.sqrt(var + eps)
    shape = (1, -1) + (1,) * (x.ndim - 2)
    if scale is not None:
        y = y * scale.reshape(shape)
    if bias is not None:
        y = y + bias.reshape(shape)
    return y


@pytest.mark.parametrize("with_params", [True, False])
def test_instance_norm(ort, with_params):
    x = rand(2, 3, 4, 5)
    scale, bias = rand(3), rand(3)
    inputs = {"X": ["x"]}
    params = {}
    if with_params:
        inputs.update({"Scale": ["s"], "Bias": ["b"]})
        params = {"s": scale, "b": bias}
    p = single_op("instance_norm", x, inputs, {"Y": ["y"]}, {"epsilon": 1e-5}, params=params)
    want = instance_norm_ref(x, 1e-5, scale if with_params else None, bias if with_params else None)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 17], rtol=1e-4, atol=1e-4)
    constants = [n for n in export_model(p, 13).graph.node if n.op_type == "Constant"
                 and n.output[0] not in ("s", "b")]
    if with_params:
        assert constants == []
    else:
        values = [onnx.numpy_helper.to_array(n.attribute[0].t).tolist() for n in constants]
        assert values == [[1.0] * 3, [0.0] * 3]


def test_instance_norm_refuses_unknown_channels():
    x = rand(2, 3, 4, 5)
    p = single_op("instance_norm", x, {"X": ["x"]}, {"Y": ["y"]}, {"epsilon": 1e-5},
                  x_decl=[2, -1, 4, 5])
    refusal(p, "instance_norm",
            "The dimension in axis=1 of input tensor must be known, but now it's unknown.")


def group_norm_ref(x, groups, eps, scale, bias):
    n, c = x.shape[:2]
    g = x.reshape(n, groups, -1)
    mean = g.mean(axis=2, keepdims=True)
    var = g.var(axis=2, keepdims=True)
    y = ((g - mean) / np.sqrt(var + eps)).reshape(x.shape)
    if scale is not None:
        y = y * scale.reshape(1, c, 1, 1)
    if bias is not None:
        y = y + bias.reshape(1, c, 1, 1)
    return y


@pytest.mark.parametrize("has_scale,has_bias", [(True, True), (True, False), (False, True),
                                                (False, False)])
def test_group_norm(ort, has_scale, has_bias):
    x = rand(2, 4, 3, 5)
    scale, bias = rand(4), rand(4)
    inputs, params = {"X": ["x"]}, {}
    if has_scale:
        inputs["Scale"], params["s"] = ["s"], scale
    if has_bias:
        inputs["Bias"], params["b"] = ["b"], bias
    p = single_op("group_norm", x, inputs, {"Y": ["y"]}, {"groups": 2, "epsilon": 1e-5},
                  params=params)
    want = group_norm_ref(x, 2, 1e-5, scale if has_scale else None, bias if has_bias else None)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 13, 18], rtol=1e-4, atol=1e-4)


def test_group_norm_refusals():
    x = rand(2, 4, 6)
    refusal(single_op("group_norm", x, {"X": ["x"]}, {"Y": ["y"]}, {"groups": 2, "epsilon": 1e-5}),
            "group_norm", "Only support 4D-Tensor as input for GroupNorm")
    x = rand(2, 4, 3, 3)
    refusal(single_op("group_norm", x, {"X": ["x"]}, {"Y": ["y"]}, {"groups": 3, "epsilon": 1e-5}),
            "group_norm", "groups 3 cannot split 4 channels into equal groups.")


# An "epsilon" that holds a variable leaves the framework's default of 1e-5 in place. The
# variances are of the order of 1e-6, so another epsilon would change the result clearly.
# A generator of its own, so that the later tests keep their inputs.
_OWN = np.random.default_rng(11)
SMALL = _OWN.uniform(-3e-3, 3e-3, [2, 4, 3, 5]).astype(np.float32)
STATS = {name: _OWN.uniform(-1.0, 1.0, [4]).astype(np.float32) for name in ("s", "b", "m")}
STATS["v"] = np.array([1e-6, 4e-6, 2e-6, 8e-6], np.float32)
C = (slice(None), None, None)
EPSILON_CASES = [
    ("batch_norm", {"Scale": ["s"], "Bias": ["b"], "Mean": ["m"], "Variance": ["v"]},
     {"momentum": 0.9}, STATS,
     lambda x, eps: (x - STATS["m"][C]) / np.sqrt(STATS["v"][C] + eps) * STATS["s"][C] +
     STATS["b"][C]),
    ("instance_norm", {}, {}, {}, lambda x, eps: instance_norm_ref(x, eps)),
    ("group_norm", {"Scale": ["s"], "Bias": ["b"]}, {"groups": 2}, STATS,
     lambda x, eps: group_norm_ref(x, 2, eps, STATS["s"], STATS["b"])),
]


@pytest.mark.parametrize("op, inputs, attrs, params, ref", EPSILON_CASES,
                         ids=[c[0] for c in EPSILON_CASES])
def test_variable_epsilon_keeps_the_framework_default(ort, op, inputs, attrs, params, ref):
    x = SMALL.astype(np.float64)
    p = single_op(op, SMALL, {"X": ["x"], **inputs}, {"Y": ["y"]},
                  {**attrs, "epsilon": Var("eps")}, params=params)
    p.param("eps", np.array([7], np.float32))
    want = ref(x, 1e-5).astype(np.float32)
    assert not np.allclose(ref(x, 1e-4), want, rtol=1e-2)
    assert_converts(ort, p, {"x": SMALL}, {"y": want}, opsets=[7, 17], rtol=1e-4, atol=1e-5)


# ---- data_norm / affine_channel / norm ----------------------------------------------------------

@pytest.mark.parametrize("slot_dim", [None, 0])
def test_data_norm(ort, slot_dim):
    x = rand(5, 3)
    size = rand(3, lo=1.0, hi=10.0)
    total = rand(3)
    square = rand(3, lo=1.0, hi=5.0)
    attrs = {"data_layout": "NCHW", "epsilon": 1e-4}
    if slot_dim is not None:
        attrs["slot_dim"] = slot_dim
    p = single_op("data_norm", x,
                  {"X": ["x"], "BatchSize": ["n"], "BatchSum": ["s"], "BatchSquareSum": ["q"]},
                  {"Y": ["y"]}, attrs, params={"n": size, "s": total, "q": square})
    want = (x - total / size) * np.sqrt(size / square)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 17], rtol=1e-5, atol=1e-5)


def test_data_norm_refuses_positive_slot_dim():
    x = rand(5, 3)
    p = single_op("data_norm", x,
                  {"X": ["x"], "BatchSize": ["n"], "BatchSum": ["s"], "BatchSquareSum": ["q"]},
                  {"Y": ["y"]}, {"data_layout": "NCHW", "epsilon": 1e-4, "slot_dim": 1},
                  params={"n": rand(3), "s": rand(3), "q": rand(3)})
    refusal(p, "data_norm", "slot_dim > 0 is not supported.")


@pytest.mark.parametrize("param_shape", [[3], [1, 3, 1, 1]])
def test_affine_channel(ort, param_shape):
    x = rand(2, 3, 4, 4)
    scale, bias = rand(*param_shape), rand(*param_shape)
    p = single_op("affine_channel", x, {"X": ["x"], "Scale": ["s"], "Bias": ["b"]},
                  {"Out": ["y"]}, {"data_layout": "NCHW"}, params={"s": scale, "b": bias})
    want = x * scale.reshape(1, 3, 1, 1) + bias.reshape(1, 3, 1, 1)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 18])
    reshapes = [n for n in export_model(p, 13).graph.node if n.op_type == "Reshape"]
    assert len(reshapes) == (2 if len(param_shape) == 1 else 0)


def test_affine_channel_refuses_nhwc():
    x = rand(2, 4, 4, 3)
    p = single_op("affine_channel", x, {"X": ["x"], "Scale": ["s"], "Bias": ["b"]},
                  {"Out": ["y"]}, {"data_layout": "NHWC"}, params={"s": rand(3), "b": rand(3)})
    refusal(p, "affine_channel", "Data format NHWC is not supported.")


@pytest.mark.parametrize("axis", [1, -1, 0])
def test_norm(ort, axis):
    x = rand(2, 3, 4)
    p = single_op("norm", x, {"X": ["x"]}, {"Out": ["y"]}, {"axis": axis, "epsilon": 1e-10})
    want = x / np.sqrt((x * x).sum(axis=axis, keepdims=True))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 17], rtol=1e-5, atol=1e-6)
    node = export_model(p, 13).graph.node[-1]
    assert node.op_type == "LpNormalization" and [a.name for a in node.attribute] == ["axis"]
