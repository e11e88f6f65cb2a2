"""Quantised fixture programs and numpy references shared by the quantised-model tests."""
import numpy as np

from fixture import BOOL, FP32, INT64, Program, dequantize_weight, quantize_weight

RNG = np.random.default_rng(1818)


def conv2d(x, w, pad):
    """Direct NCHW convolution, stride 1, symmetric padding."""
    x = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, h, wd = x.shape
    o, _, kh, kw = w.shape
    out = np.zeros([n, o, h - kh + 1, wd - kw + 1], np.float64)
    for i in range(kh):
        for j in range(kw):
            patch = x[:, :, i:i + out.shape[2], j:j + out.shape[3]]
            out += np.einsum("nchw,oc->nohw", patch, w[:, :, i, j])
    return out.astype(np.float32)


def per_channel(shape, axis, spread=(0.1, 4.0)):
    """Weights whose ranges differ per channel along axis; each channel led by a negative value."""
    w = RNG.uniform(-1, 1, shape).astype(np.float32)
    view = [1] * len(shape)
    view[axis] = -1
    w *= np.linspace(*spread, shape[axis], dtype=np.float32).reshape(view)
    return w


def quantised_loop():
    """acc = dequantised(acc) @ dequantised(w) + dequantised(x) while i < n; the weight's
    "dequantize_linear" and acc's pair are in the body, x's pair in the main graph."""
    p = Program()
    p.feed("i", INT64, [1])
    p.feed("n", INT64, [1])
    p.feed("x", FP32, [2, 3])
    p.param("one", np.array([1], np.int64))
    xd = p.quant_pair("x", 2.0)
    p.op("scale", {"X": ["x"]}, {"Out": ["acc"]}, {"scale": 0.0, "bias": 0.0,
                                                   "bias_after_scale": True})
    p.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]}, dtypes={"cond": BOOL})
    body = p.block()
    w = per_channel([3, 3], 1, spread=(0.2, 0.6))
    wd = body.quant_weight("w", w, axis=1)
    accd = body.quant_pair("acc", 8.0)
    body.op("matmul_v2", {"X": [accd], "Y": [wd]}, {"Out": ["prod"]},
            {"trans_x": False, "trans_y": False})
    body.op("elementwise_add", {"X": ["prod"], "Y": [xd]}, {"Out": ["acc"]}, {"axis": -1})
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    body.op("less_than", {"X": ["i"], "Y": ["n"]}, {"Out": ["cond"]})
    p.op("while", {"X": ["i", "n", "acc", "x", xd, "cond"], "Condition": ["cond"]},
         {"Out": ["i", "acc", "cond"]}, {"sub_block": body})
    p.fetch("acc")

    def reference(x, steps):
        wq = dequantize_weight(*quantize_weight(w, 1), 1)
        acc = np.zeros_like(x)
        for _ in range(steps):
            acc = acc @ wq + x
        return acc
    return p, reference
