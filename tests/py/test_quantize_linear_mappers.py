""""quantize_linear" and "dequantize_linear" end to end: quantised weights are dequantised along
the right axis (seen in the exported constant and in onnxruntime), and malformed quantisation
points are refused with their messages."""
import numpy as np
import onnx
import pytest

from convert_util import assert_close, constant_value, export, export_capturing, export_model
from fixture import FP32, Program, dequantize_weight, fake_quantize, quantize_weight
from nn_references import conv_ref

RNG = np.random.default_rng(18)
UNSUPPORTED = ("[ERROR] Due to the unsupported operators, the conversion is aborted: "
               "dequantize_linear\n")


def weight_program(weight, axis, quant_axis=None):
    """x @ dequantised w, w reshaped to 2-D for the product (the constant keeps its dims)."""
    p = Program()
    rows = int(np.prod(weight.shape[1:]))
    p.feed("x", FP32, [2, weight.shape[0] if weight.ndim else 1])
    wd = p.quant_weight("w", weight, axis, quant_axis=quant_axis)
    p.op("reshape2", {"X": [wd]}, {"Out": ["w2"], "XShape": ["w2.shape"]},
         {"shape": [-1, rows]}, shapes={"w2": [-1, rows]})
    p.op("matmul_v2", {"X": ["x"], "Y": ["w2"]}, {"Out": ["y"]},
         {"trans_x": False, "trans_y": False}, shapes={"y": [2, rows]})
    p.fetch("y")
    return p


def channel_weight(shape, axis):
    """Values whose ranges differ per channel along axis and whose most negative value leads."""
    w = np.asarray(RNG.uniform(-1, 1, shape), np.float32)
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
    ([2, 3, 4], None, -1, None),      # other ranks too: one range for the whole constant
    ([4, 2, 3], 0, 0, 0),             # a conv1d weight [out, in, k]
    ([2, 3, 4], 1, -1, 1),
    ([2, 3, 4], 2, 2, 2),             # along quant_axis itself
    ([3, 2, 2, 3, 2], 0, 0, 0),       # a conv3d weight
    ([5], None, -1, None),            # one dim, one range
    ([5], 0, 0, 0),                   # one dim, one range per value
    ([], None, -1, None),             # a scalar
])
def test_weights_are_dequantised_along_their_axis(ort, shape, axis, quant_axis, along):
    w = channel_weight(shape, axis)
    p = weight_program(w, axis, quant_axis)
    q, scale = quantize_weight(w, axis)
    expected_w = dequantize_weight(q, scale, along)
    model = export_model(p, 13, backend="tensorrt")
    assert_close(constant_value(model, "w"), expected_w, rtol=1e-6, atol=0, name="w")
    x = RNG.uniform(-1, 1, [2, shape[0] if shape else 1]).astype(np.float32)
    out = ort.run(model.SerializeToString(), {"x": x})
    assert_close(out["y"], x @ expected_w.reshape(x.shape[1], -1), rtol=1e-5, atol=1e-5)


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
    ([4, 2, 3], 0, 2, "Scale holds 2 values, but the constant X of dims [4, 2, 3] has 4 channels "
                      "along axis 0."),
    ([5], None, 5, "Scale holds 5 values, but the constant X of dims [5] has no axis 1."),
    ([2, 3, 4], 2, 3, "Scale holds 3 values, but the constant X of dims [2, 3, 4] has 4 channels "
                      "along axis 2."),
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
    # The constant is an assign_value output declared [3, 4] that holds 15 values (a parameter
    # whose record contradicts its declaration is refused already when the file is read).
    p = Program()
    p.feed("x", FP32, [2, 3])
    q, scale = quantize_weight(channel_weight([3, 5], 1), 1)
    p.op("assign_value", {}, {"Out": ["w"]},
         {"dtype": FP32, "shape": [3, 5], "fp32_values": q.flatten().tolist()},
         shapes={"w": [3, 4]})
    p.param("w@scale", scale)
    p.param("w@zero_point", np.zeros_like(scale))
    p.op("dequantize_linear", {"X": ["w"], "Scale": ["w@scale"], "ZeroPoint": ["w@zero_point"]},
         {"Y": ["wd"]}, {"quant_axis": 1, "bit_length": 8})
    p.op("matmul_v2", {"X": ["x"], "Y": ["wd"]}, {"Out": ["y"]},
         {"trans_x": False, "trans_y": False}, shapes={"y": [2, 5]})
    p.fetch("y")
    code, out, err, data = export_capturing(p, 13, backend="tensorrt")
    assert data == b""
    assert "The constant X holds 15 values, but its dims [3, 4] describe 12." in out, out
    assert err.endswith(UNSUPPORTED), err


X_RANGE, OUT_RANGE = 2.0, 8.0
CONV_ATTRS = {"groups": 1, "padding_algorithm": "EXPLICIT"}


def conv1d_program():
    """A conv1d: x [1, 2, 7] and the weight [3, 2, 3] (quantised along axis 0) unsqueezed to
    conv2d's rank, the result squeezed back."""
    p = Program()
    p.feed("x", FP32, [1, 2, 7])
    w = channel_weight([3, 2, 3], 0) * np.float32(0.1)
    xd = p.quant_pair("x", X_RANGE)
    wd = p.quant_weight("w", w, 0)
    p.op("unsqueeze2", {"X": [xd]}, {"Out": ["x4"], "XShape": ["x4.shape"]}, {"axes": [2]},
         shapes={"x4": [1, 2, 1, 7]})
    p.op("unsqueeze2", {"X": [wd]}, {"Out": ["w4"], "XShape": ["w4.shape"]}, {"axes": [2]},
         shapes={"w4": [3, 2, 1, 3]})
    p.op("conv2d", {"Input": ["x4"], "Filter": ["w4"]}, {"Output": ["c4"]},
         dict(CONV_ATTRS, strides=[1, 1], dilations=[1, 1], paddings=[0, 1], data_format="NCHW"),
         shapes={"c4": [1, 3, 1, 7]})
    p.op("squeeze2", {"X": ["c4"]}, {"Out": ["c"], "XShape": ["c.shape"]}, {"axes": [2]},
         shapes={"c": [1, 3, 7]})
    return p, w, [1, 2, 7], lambda x, w: conv_ref(x, w, [1], [1], [1], [1], 1)


def conv3d_program():
    p = Program()
    p.feed("x", FP32, [1, 2, 4, 4, 3])
    w = channel_weight([3, 2, 3, 3, 2], 0) * np.float32(0.1)
    xd = p.quant_pair("x", X_RANGE)
    p.op("conv3d", {"Input": [xd], "Filter": [p.quant_weight("w", w, 0)]}, {"Output": ["c"]},
         dict(CONV_ATTRS, strides=[1, 1, 1], dilations=[1, 1, 1], paddings=[1, 1, 0],
              data_format="NCDHW"), shapes={"c": [1, 3, 4, 4, 2]})
    return p, w, [1, 2, 4, 4, 3], lambda x, w: conv_ref(x, w, [1] * 3, [1] * 3, [1, 1, 0],
                                                        [1, 1, 0], 1)


def mul_program(axis):
    """elementwise_mul of x [2, 5] and a 1-D operand [5]: one range, or one per value (axis 0)."""
    def build():
        p = Program()
        p.feed("x", FP32, [2, 5])
        w = channel_weight([5], axis) * np.float32(0.1)
        xd = p.quant_pair("x", X_RANGE)
        p.op("elementwise_mul", {"X": [xd], "Y": [p.quant_weight("w", w, axis)]}, {"Out": ["c"]},
             {"axis": -1})
        return p, w, [2, 5], lambda x, w: x * w
    return build


@pytest.mark.parametrize("backend", ["onnxruntime", "rknn", "tensorrt", "other"])
@pytest.mark.parametrize("build, axis", [(conv1d_program, 0), (conv3d_program, 0),
                                         (mul_program(None), None), (mul_program(0), 0)],
                         ids=["conv1d", "conv3d", "mul_one_range", "mul_per_value"])
def test_weights_of_every_rank_are_dequantised_on_every_backend(ort, tmp_path, monkeypatch,
                                                                backend, build, axis):
    monkeypatch.chdir(tmp_path)  # "other" writes max_range.txt here
    p, w, x_shape, op = build()
    p.op("relu", {"X": [p.quant_pair("c", OUT_RANGE)]}, {"Out": ["r"]})
    p.fetch("r")
    wq = dequantize_weight(*quantize_weight(w, axis), axis)
    data = export(p, 13, backend=backend, calib_path=str(tmp_path / "cache"))
    assert data, "conversion failed"
    onnx.checker.check_model(onnx.load_from_string(data), full_check=True)
    x = RNG.uniform(-X_RANGE, X_RANGE, x_shape).astype(np.float32)
    got = ort.run(data, {"x": x})["r"]
    # The program's meaning: fake-quantised activations, dequantised weights. A float backend
    # drops the activations' quantisation, a QDQ backend may drop some of it: allow half an input
    # step through every weight, and one output step.
    exact = op(fake_quantize(x, X_RANGE), wq)
    assert np.abs(exact).max() < OUT_RANGE  # no output saturates
    want = np.maximum(fake_quantize(exact, OUT_RANGE), 0)
    budget = op(np.full(x_shape, X_RANGE / 127 / 2, np.float32), np.abs(wq))
    assert (np.abs(got - want) <= budget + 1.01 * OUT_RANGE / 127 + 1e-5).all(), \
        np.abs(got - want).max()
