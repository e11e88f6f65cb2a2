"""pad and pad3d, run in onnxruntime against numpy, with their refusals and fatal paths."""
import numpy as np
import pytest

from fixture import FP16, FP32, FP64, INT32, INT64, Program, DTYPE_TO_NUMPY, Var
from convert_util import (assert_converts, assert_fatal, assert_refused, attr, constant_value,
                          convert, export_capturing, node_types, nodes_of, opset_of, rand, run)


def pad_program(shape, paddings, pad_value=0.0, dtype=FP32):
    p = Program()
    p.feed("x", dtype, list(shape))
    p.op("pad", {"X": ["x"]}, {"Out": ["y"]}, {"paddings": list(paddings),
                                               "pad_value": float(pad_value)})
    p.fetch("y")
    return p


def np_pad_pairs(x, paddings, mode="constant", value=0.0):
    pairs = [(paddings[2 * i], paddings[2 * i + 1]) for i in range(len(paddings) // 2)]
    if mode == "constant":
        return np.pad(x, pairs, mode="constant", constant_values=value)
    return np.pad(x, pairs, mode=mode)


@pytest.mark.parametrize("shape, paddings, value, dtype", [
    ((2, 3, 4, 5), (0, 0, 1, 1, 2, 2, 3, 3), 0.0, FP32),
    ((2, 3, 4, 5), (0, 1, 2, 0, 0, 3, 1, 1), -2.5, FP32),
    ((3, 4), (1, 2, 3, 0), 7.0, FP64),
    ((3, 4), (2, 1, 0, 2), 4.0, INT64),
    ((5,), (3, 2), -1.0, INT32),
])
def test_pad_values(ort, shape, paddings, value, dtype):
    x = rand(shape, DTYPE_TO_NUMPY[dtype], -5, 5)
    want = np_pad_pairs(x, paddings, value=np.array(value).astype(DTYPE_TO_NUMPY[dtype]))
    opsets = (7, 10, 11, 13, 18) if dtype in (FP32, FP64) else (11, 13, 18)
    assert_converts(ort, pad_program(shape, paddings, value, dtype), {"x": x}, {"y": want},
                    opsets=opsets)


def test_pad_variable_value_keeps_zero(ort):
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.param("v", np.array([7], np.float32))
    p.op("pad", {"X": ["x"]}, {"Out": ["y"]}, {"paddings": [1, 0, 0, 2], "pad_value": Var("v")})
    p.fetch("y")
    x = rand([2, 3])
    _, out = run(ort, p, {"x": x}, 13)
    np.testing.assert_array_equal(out["y"], np_pad_pairs(x, [1, 0, 0, 2], value=0.0))


def test_pad_node_forms():
    p = pad_program((1, 2, 3, 4), (0, 0, 1, 1, 2, 2, 3, 3), 0.5)
    m7 = convert(p, 7, auto_upgrade=False)
    assert node_types(m7) == ["Pad"]
    node = m7.graph.node[0]
    assert [a.name for a in node.attribute] == ["mode", "value", "pads"]
    assert attr(node, "mode") == b"constant" and attr(node, "value") == 0.5
    assert attr(node, "pads") == [0, 1, 2, 3, 0, 1, 2, 3]
    m11 = convert(p, 11, auto_upgrade=False)
    assert node_types(m11) == ["Constant", "Constant", "Pad"]
    pad = nodes_of(m11, "Pad")[0]
    assert [a.name for a in pad.attribute] == ["mode"]
    pads = constant_value(m11, pad.input[1])
    assert pads.dtype == np.int64 and list(pads) == [0, 1, 2, 3, 0, 1, 2, 3]
    value = constant_value(m11, pad.input[2])
    assert value.shape == () and value.dtype == np.float32 and value == 0.5


def test_pad_value_takes_input_type(ort):
    p = pad_program((2, 2), (1, 0, 0, 1), 1.5, INT32)
    model, got = run(ort, p, {"x": np.ones((2, 2), np.int32)}, 11)
    value = constant_value(model, nodes_of(model, "Pad")[0].input[2])
    assert value.dtype == np.int32 and value == 1
    np.testing.assert_array_equal(got["y"], np.pad(np.ones((2, 2), np.int32), ((1, 0), (0, 1)),
                                                   constant_values=1))


@pytest.mark.parametrize("opset", [7, 11, 17])
def test_pad_odd_paddings_is_fatal(opset):
    assert_fatal(pad_program((2, 3), (1, 1, 1)), opset, "The size of padding should be even")


# ---- pad3d ----------------------------------------------------------------------------------

def pad3d_program(shape, paddings=(0, 0, 0, 0, 0, 0), mode="constant", value=0.0, dtype=FP32,
                  data_format="NCDHW", paddings_input=None):
    p = Program()
    p.feed("x", dtype, list(shape))
    inputs = {"X": ["x"]}
    if paddings_input is not None:
        kind, array = paddings_input
        if kind == "param":
            p.param("pads", array)
        else:
            p.feed("pads", {np.int32: INT32, np.int64: INT64}[array.dtype.type], [6])
        inputs["Paddings"] = ["pads"]
    p.op("pad3d", inputs, {"Out": ["y"]},
         {"paddings": list(paddings), "mode": mode, "value": float(value),
          "data_format": data_format}, shapes={"y": [-1] * 5})
    p.fetch("y")
    return p


def np_pad3d(x, p, mode, value=0.0):
    pairs = [(0, 0), (0, 0), (p[4], p[5]), (p[2], p[3]), (p[0], p[1])]
    np_mode = {"replicate": "edge", "reflect": "reflect"}.get(mode, "constant")
    if np_mode == "constant":
        return np.pad(x, pairs, mode="constant", constant_values=value)
    return np.pad(x, pairs, mode=np_mode)


@pytest.mark.parametrize("mode, paddings, value, dtype", [
    ("constant", (1, 2, 3, 4, 5, 6), 0.0, FP32),
    ("constant", (0, 1, 1, 0, 2, 0), 3.25, FP64),
    ("replicate", (1, 2, 0, 1, 2, 1), 0.0, FP32),
    ("reflect", (1, 2, 2, 1, 1, 1), 0.0, FP32),
])
def test_pad3d_attribute_paddings(ort, mode, paddings, value, dtype):
    x = rand((2, 3, 3, 4, 5), DTYPE_TO_NUMPY[dtype])
    want = np_pad3d(x, paddings, mode, value)
    p = pad3d_program(x.shape, paddings, mode, value, dtype)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=(7, 10, 11, 13, 18, 19))


def test_pad3d_node_forms():
    p = pad3d_program((1, 1, 2, 2, 2), (1, 2, 3, 4, 5, 6), "replicate", 0.0)
    node = convert(p, 7, auto_upgrade=False).graph.node[0]
    assert [a.name for a in node.attribute] == ["mode", "value", "pads"]
    assert attr(node, "mode") == b"edge"
    assert attr(node, "pads") == [0, 0, 5, 3, 1, 0, 0, 6, 4, 2]
    m11 = convert(p, 11, auto_upgrade=False)
    assert node_types(m11) == ["Constant", "Constant", "Pad"]
    pad = nodes_of(m11, "Pad")[0]
    assert list(constant_value(m11, pad.input[1])) == [0, 0, 5, 3, 1, 0, 0, 6, 4, 2]


@pytest.mark.parametrize("array", [np.array([1, 0, 2, 1, 0, 1], np.int64),
                                   np.array([0, 2, 1, 1, 1, 0], np.int32)])
def test_pad3d_constant_paddings_input(ort, array):
    x = rand((1, 2, 2, 3, 4))
    # The attribute is ignored in favour of the input.
    p = pad3d_program(x.shape, (9, 9, 9, 9, 9, 9), "constant", 1.0, paddings_input=("param", array))
    want = np_pad3d(x, list(array), "constant", 1.0)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=(7, 11, 17))
    node = nodes_of(convert(p, 7, auto_upgrade=False), "Pad")[0]
    a = array.tolist()
    assert attr(node, "pads") == [0, 0, a[4], a[2], a[0], 0, 0, a[5], a[3], a[1]]


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("opset", [11, 13, 18])
def test_pad3d_runtime_paddings(ort, dtype, opset):
    x = rand((2, 1, 2, 3, 2))
    pads = np.array([1, 0, 0, 2, 1, 1], dtype)
    p = pad3d_program(x.shape, (0,) * 6, "constant", -1.0, paddings_input=("feed", pads))
    model, got = run(ort, p, {"x": x, "pads": pads}, opset, auto_upgrade=False)
    first = "Identity" if dtype == np.int64 else "Cast"
    split = ["Constant", "Split"] if opset >= 13 else ["Split"]   # sizes become an input at 13
    assert node_types(model) == [first] + split + ["Constant", "Concat", "Constant", "Pad"]
    np.testing.assert_allclose(got["y"], np_pad3d(x, list(pads), "constant", -1.0))


def test_pad3d_runtime_paddings_raise_the_opset(ort):
    x = rand((1, 1, 2, 2, 2))
    pads = np.array([1, 1, 0, 0, 1, 0], np.int64)
    p = pad3d_program(x.shape, paddings_input=("feed", pads))
    code, out, err, data = export_capturing(p, 7, auto_upgrade=True, verbose=True)
    assert data and code == 0
    assert "While Paddings is input and it's not a constant tensor, " \
           "Requires the minimal opset version of 11." in out + err
    import onnx
    model = onnx.load_from_string(data)
    assert opset_of(model) == 11
    got = ort.run(model, {"x": x, "pads": pads})
    np.testing.assert_allclose(got["y"], np_pad3d(x, list(pads), "constant"))


@pytest.mark.parametrize("kwargs, reason", [
    ({"data_format": "NDHWC"}, "NDHWC format is not supported."),
    ({"mode": "circular"}, "Padding mode `circular` is not supported."),
    ({"paddings": (1, 1, 1, 1)}, "Size of paddings should be equal to 6, but now it's 4"),
    ({"paddings_input": ("param", np.array([1, 1, 1, 1, 1, 1, 1, 1], np.int64))},
     "Size of paddings should be equal to 6, but now it's 8"),
])
def test_pad3d_refusals(kwargs, reason):
    kwargs.setdefault("paddings", (1,) * 6)
    assert_refused(pad3d_program((1, 1, 2, 2, 2), **kwargs), 11, reason)


def test_fp16_pads_as_attributes_below_11_and_refused_from_11(ort):
    x = rand((2, 3), np.float16)
    p = pad_program(x.shape, (1, 0, 0, 2), 0.5, FP16)
    want = np_pad_pairs(x, (1, 0, 0, 2), value=np.float16(0.5))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=(7, 10))
    # The fill value constant has no float16 form.
    assert_fatal(p, 11, "Only support data type of BOOL/FLOAT/DOUBLE/INT32/INT64 in Constant "
                        "function.")
