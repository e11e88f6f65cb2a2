"""layer_norm, run in onnxruntime against numpy: the single LayerNormalization node from opset 17
and the float32 decomposition below it."""
import numpy as np
import pytest

from fixture import FP16, FP32, FP64, INT32, Program, Var, DTYPE_TO_NUMPY
from convert_util import (assert_converts, assert_refused, attr, convert, node_types, nodes_of,
                          rand)


def ln_program(shape, begin, eps=1e-5, dtype=FP32, scale=None, bias=None, dims=None,
               y_dtype=None):
    p = Program()
    p.feed("x", dtype, list(dims if dims is not None else shape))
    inputs = {"X": ["x"]}
    if scale is not None:
        p.param("scale", scale)
        inputs["Scale"] = ["scale"]
    if bias is not None:
        p.param("bias", bias)
        inputs["Bias"] = ["bias"]
    p.op("layer_norm", inputs, {"Y": ["y"]}, {"begin_norm_axis": begin, "epsilon": eps},
         dtypes={"y": y_dtype if y_dtype is not None else dtype})
    p.fetch("y")
    return p


def np_layer_norm(x, begin, eps, scale=None, bias=None):
    x64 = x.astype(np.float64)
    axes = tuple(range(begin, x.ndim))
    mean = x64.mean(axis=axes, keepdims=True)
    var = ((x64 - mean) ** 2).mean(axis=axes, keepdims=True)
    y = (x64 - mean) / np.sqrt(var + eps)
    norm_shape = x.shape[begin:]
    if scale is not None:
        y = y * scale.astype(np.float64).reshape(norm_shape)
    if bias is not None:
        y = y + bias.astype(np.float64).reshape(norm_shape)
    return y


CASES = [  # shape, begin_norm_axis, epsilon, scale, bias
    ((2, 3, 4), 2, 1e-5, True, True),
    ((2, 3, 4), 1, 1e-3, True, True),
    ((2, 3, 4, 5), 2, 1e-5, True, False),
    ((2, 3, 4, 5), 1, 1e-5, False, True),
    ((3, 6), 1, 1e-5, False, False),
    ((2, 3, 4), 0, 0.1, True, True),
]


@pytest.mark.parametrize("shape, begin, eps, with_scale, with_bias", CASES)
@pytest.mark.parametrize("dtype", [FP32, FP64])
def test_layer_norm_values(ort, shape, begin, eps, with_scale, with_bias, dtype):
    np_type = DTYPE_TO_NUMPY[dtype]
    n = int(np.prod(shape[begin:]))
    x = rand(shape, np_type, seed=1)
    scale = rand((n,), np_type, 0.5, 1.5, seed=2) if with_scale else None
    bias = rand((n,), np_type, seed=3) if with_bias else None
    want = np_layer_norm(x, begin, eps, scale, bias).astype(np_type)
    p = ln_program(shape, begin, eps, dtype, scale, bias)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=(7, 13, 14, 16, 17, 18, 19),
                    rtol=1e-4, atol=1e-5)


def test_layer_norm_fp16(ort):
    x = rand((2, 3, 8), np.float16, seed=4)
    scale = rand((8,), np.float16, 0.5, 1.5, seed=5)
    bias = rand((8,), np.float32, seed=6)   # the framework keeps the bias of an FP16 layer in FP32
    want = np_layer_norm(x, 2, 1e-5, scale, bias).astype(np.float16)
    for with_scale in (True, False):
        p = ln_program(x.shape, 2, 1e-5, FP16, scale if with_scale else None, bias)
        w = want if with_scale else np_layer_norm(x, 2, 1e-5, None, bias).astype(np.float16)
        assert_converts(ort, p, {"x": x}, {"y": w}, opsets=(7, 17, 18), rtol=1e-2, atol=1e-2)


def test_layer_norm_integer_input_runs_in_float(ort):
    x = rand((2, 5), np.int32, -9, 9, seed=7)
    scale = rand((5,), np.float32, seed=8)
    want = np_layer_norm(x, 1, 1e-5, scale).astype(np.float32)
    p = ln_program(x.shape, 1, 1e-5, INT32, scale, y_dtype=FP32)
    model = convert(p, 17, auto_upgrade=False)
    assert node_types(model)[-2:] == ["Cast", "LayerNormalization"]
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=(7, 17), rtol=1e-4, atol=1e-5)


def test_layer_norm_dynamic_normalised_dims(ort):
    x = rand((2, 3, 4), seed=9)
    p = ln_program(x.shape, 1, 1e-5, dims=[-1, -1, -1])
    want = np_layer_norm(x, 1, 1e-5).astype(np.float32)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=(7, 17))


def test_layer_norm_opset17_node():
    x_shape = (2, 3, 4)
    p = ln_program(x_shape, 2, 1e-3, scale=np.ones(4, np.float32))
    model = convert(p, 17, auto_upgrade=False)
    node = nodes_of(model, "LayerNormalization")[0]
    assert list(node.input) == ["x", "scale"] and list(node.output) == ["y"]
    assert [a.name for a in node.attribute] == ["axis", "epsilon"]
    assert attr(node, "axis") == 2 and attr(node, "epsilon") == pytest.approx(1e-3)
    # Over several axes the flat scale is reshaped to the normalised dims.
    several = convert(ln_program(x_shape, 1, scale=np.ones(12, np.float32)), 17,
                      auto_upgrade=False)
    assert node_types(several)[-2:] == ["Reshape", "LayerNormalization"]
    assert several.graph.node[-1].input[1] == several.graph.node[-2].output[0]
    no_scale = convert(ln_program(x_shape, 1, 1e-3), 18, auto_upgrade=False)
    assert node_types(no_scale) == ["Constant", "LayerNormalization"]
    ones = attr(no_scale.graph.node[0], "value")
    assert list(ones.dims) == [3, 4]


@pytest.mark.parametrize("opset, allowzero", [(13, None), (14, 0), (16, 0)])
def test_layer_norm_decomposition(opset, allowzero):
    p = ln_program((2, 3, 4), 1, 1e-5, scale=np.ones(12, np.float32), bias=np.zeros(12, np.float32))
    model = convert(p, opset, auto_upgrade=False)
    means = nodes_of(model, "ReduceMean")
    assert [attr(n, "axes") for n in means] == [[1, 2], [1, 2]]
    reshapes = [n for n in nodes_of(model, "Reshape") if n.input[1].startswith("helper.slice")]
    assert len(reshapes) == 2
    assert all(attr(n, "allowzero") == allowzero for n in reshapes)
    assert node_types(model)[-3:] == ["Mul", "Add", "Identity"]
    last_axis = convert(ln_program((2, 3, 4), 2, 1e-5), opset, auto_upgrade=False)
    assert [attr(n, "axes") for n in nodes_of(last_axis, "ReduceMean")] == [[-1], [-1]]
    types = node_types(last_axis)
    assert "Shape" in types and "Slice" in types and types[-2:] == ["Div", "Identity"]


@pytest.mark.parametrize("begin", [3, 5, -4])
def test_layer_norm_axis_out_of_range_is_refused(begin):
    assert_refused(ln_program((2, 3, 4), begin), 17, "is out of the range of the input's rank 3")


def test_layer_norm_negative_axis_counts_from_the_end(ort):
    x = rand((2, 3, 4), seed=10)
    want = np_layer_norm(x, 2, 1e-5).astype(np.float32)
    assert_converts(ort, ln_program(x.shape, -1), {"x": x}, {"y": want}, opsets=(7, 17))


def test_layer_norm_variable_attributes_keep_defaults(ort):
    x = rand((2, 6), seed=11)
    p = Program()
    p.feed("x", FP32, [2, 6])
    p.param("axis_var", np.array([1], np.int64))
    p.op("layer_norm", {"X": ["x"]}, {"Y": ["y"]},
         {"begin_norm_axis": Var("axis_var"), "epsilon": Var("axis_var")})
    p.fetch("y")
    want = np_layer_norm(x, 1, 1e-5).astype(np.float32)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=(7, 17))


# With only "epsilon" held in a variable the default 1e-5 stays; the input's variance is of the
# order of 1e-6, where another epsilon would show.
@pytest.mark.parametrize("opset", [7, 17])
def test_layer_norm_variable_epsilon_keeps_the_default(ort, opset):
    x = rand((2, 6), low=-3e-3, high=3e-3, seed=12)
    p = Program()
    p.feed("x", FP32, [2, 6])
    p.param("eps", np.array([7], np.float32))
    p.op("layer_norm", {"X": ["x"]}, {"Y": ["y"]}, {"begin_norm_axis": 1, "epsilon": Var("eps")})
    p.fetch("y")
    want = np_layer_norm(x, 1, 1e-5)
    assert not np.allclose(np_layer_norm(x, 1, 1e-4), want, rtol=1e-2)
    assert_converts(ort, p, {"x": x}, {"y": want.astype(np.float32)}, opsets=(opset,), rtol=1e-4,
                    atol=1e-5)
