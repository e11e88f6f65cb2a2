""""quantize_linear" and "dequantize_linear" end to end: quantised weights are dequantised along
the right axis (seen in the exported constant and in onnxruntime), and malformed quantisation
points are refused with their messages."""
import numpy as np
import pytest

from convert_util import assert_close, constant_value, export_capturing, export_model
from fixture import FP32, Program, dequantize_weight, quantize_weight

RNG = np.random.default_rng(18)
UNSUPPORTED = "[ERROR] Due to the unsupported operators, the conversion is aborted.\n"


def weight_program(weight, axis, quant_axis=None):
    """x @ dequantised w, w reshaped to 2-D for the product (the constant keeps its dims)."""
    p = Program()
    rows = int(np.prod(weight.shape[1:]))
    p.feed("x", FP32, [2, weight.shape[0]])
    wd = p.quant_weight("w", weight, axis, quant_axis=quant_axis)
    p.op("reshape2", {"X": [wd]}, {"Out": ["w2"], "XShape": ["w2.shape"]},
         {"shape": [weight.shape[0], rows]}, shapes={"w2": [weight.shape[0], rows]})
    p.op("matmul_v2", {"X": ["x"], "Y": ["w2"]}, {"Out": ["y"]},
         {"trans_x": False, "trans_y": False}, shapes={"y": [2, rows]})
    p.fetch("y")
    return p


def channel_weight(shape, axis):
    """Values whose ranges differ per channel along axis and whose most negative value leads."""
    w = RNG.uniform(-1, 1, shape).astype(np.float32)
    if axis is not None:
        view = [1] * len(shape)
        view[axis] = -1
        w *= np.linspace(0.2, 3.0, shape[axis], dtype=np.float32).reshape(view)
    w.flat[0] = -np.abs(w).max() * 1.5
    return w


@pytest.mark.parametrize("shape, axis, quant_axis, along", [
    ([4, 3, 3, 3], None, -1, None),   # one range for the whole weight
    ([4, 3, 3, 3], 0, 0, 0),          # one range per output channel
    ([8, 4, 3, 3], 1, 1, 1),
    ([8, 4, 3, 3], 1, -1, 1),         # -1 means axis 1
    ([3, 5], 0, 0, 0),                # two dims: along quant_axis, also 0
    ([3, 5], 1, 1, 1),
    ([2, 3, 4], None, -1, "keep"),    # three dims: the values stay as stored
])
def test_weights_are_dequantised_along_their_axis(ort, shape, axis, quant_axis, along):
    w = channel_weight(shape, axis)
    p = weight_program(w, axis, quant_axis)
    q, scale = quantize_weight(w, axis)
    if along == "keep":
        expected_w = q
    else:
        expected_w = dequantize_weight(q, scale, along)
    model = export_model(p, 13, backend="tensorrt")
    assert_close(constant_value(model, "w"), expected_w, rtol=1e-6, atol=0, name="w")
    x = RNG.uniform(-1, 1, [2, shape[0]]).astype(np.float32)
    out = ort.run(model.SerializeToString(), {"x": x})
    assert_close(out["y"], x @ expected_w.reshape(shape[0], -1), rtol=1e-5, atol=1e-5)


def pair_program(drop_attr):
    """x -> quantize/dequantize pair -> relu, the pair without the attribute drop_attr."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    y = p.quant_pair("x", 2.0)
    p.op("relu", {"X": [y]}, {"Out": ["r"]})
    p.fetch("r")
    for op in p.main.desc.ops:
        if op.type in ("quantize_linear", "dequantize_linear"):
            keep = [a for a in op.attrs if a.name != drop_attr]
            del op.attrs[:]
            op.attrs.extend(keep)
    return p


def test_a_scale_without_value_is_fatal():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.feed("s", FP32, [1])
    p.param("zp", np.zeros([1], np.float32))
    p.op("quantize_linear", {"X": ["x"], "Scale": ["s"], "ZeroPoint": ["zp"]}, {"Y": ["q"]},
         {"quant_axis": -1, "bit_length": 8, "round_type": 0})
    p.fetch("q")
    code, out, err, data = export_capturing(p, 13, backend="tensorrt")
    assert code != 0 and data == b""
    assert err.endswith("[ERROR] Failed to read tensor value of `Scale`.\n"), err


@pytest.mark.parametrize("attr", ["quant_axis", "bit_length"])
def test_missing_attributes_are_fatal(attr):
    code, out, err, data = export_capturing(pair_program(attr), 13,
                                                backend="tensorrt")
    assert code != 0 and data == b""
    assert err.endswith("[ERROR] Cannot found attribute %s in op: quantize_linear\n" % attr), err


@pytest.mark.parametrize("shape, axis, scale_count, reason", [
    ([3, 5], 1, 3, "Scale holds 3 values, but the constant X of dims [3, 5] has 5 channels "
                   "along axis 1."),
    ([4, 2, 3, 3], 0, 2, "Scale holds 2 values, but the constant X of dims [4, 2, 3, 3] has 4 "
                         "channels along axis 0."),
    ([3, 5], 0, 0, "Scale holds no value."),
])
def test_scale_counts_that_do_not_match_are_refused(shape, axis, scale_count, reason):
    p = weight_program(channel_weight(shape, axis), axis)
    p.params["w@scale"] = np.ones([scale_count], np.float32)
    p.find_var("w@scale").type.lod_tensor.tensor.dims[:] = [scale_count]
    code, out, err, data = export_capturing(p, 13, backend="tensorrt")
    assert data == b""
    assert "[ERROR][Tarvel2ONNX] [dequantize_linear: w@dequantized] " + reason in out, out
    assert err.endswith(UNSUPPORTED), err


def test_dims_that_do_not_describe_the_values_are_refused():
    p = weight_program(channel_weight([3, 5], 1), 1)
    p.find_var("w").type.lod_tensor.tensor.dims[:] = [3, 4]
    code, out, err, data = export_capturing(p, 13, backend="tensorrt")
    assert data == b""
    assert "The constant X holds 15 values, but its dims [3, 4] describe 12." in out, out
    assert err.endswith(UNSUPPORTED), err
