"""A small image classifier built by the fixture builder converts and matches a numpy forward pass:
conv2d -> batch_norm -> relu -> pool2d -> conv2d -> global pool -> reshape2 -> matmul -> softmax."""
import numpy as np
import pytest

from convert_util import assert_converts
from fixture import FP32, Program
from nn_references import conv_ref, pool_ref

RNG = np.random.default_rng(2024)


def params():
    f = np.float32
    return {
        "conv1_w": (RNG.standard_normal((8, 3, 3, 3)) * 0.3).astype(f),
        "bn_scale": RNG.uniform(0.5, 1.5, 8).astype(f),
        "bn_bias": RNG.uniform(-0.2, 0.2, 8).astype(f),
        "bn_mean": RNG.uniform(-0.2, 0.2, 8).astype(f),
        "bn_var": RNG.uniform(0.5, 2.0, 8).astype(f),
        "conv2_w": (RNG.standard_normal((16, 4, 3, 3)) * 0.3).astype(f),
        "fc_w": (RNG.standard_normal((16, 10)) * 0.3).astype(f),
    }


def build(w, batch):
    p = Program()
    p.feed("image", FP32, [batch, 3, 16, 16])
    for name, value in w.items():
        p.param(name, value)
    conv = {"dilations": [1, 1], "data_format": "NCHW", "padding_algorithm": "EXPLICIT"}
    p.op("conv2d", {"Input": ["image"], "Filter": ["conv1_w"]}, {"Output": ["c1"]},
         dict(conv, groups=1, strides=[1, 1], paddings=[1, 1]), shapes={"c1": [batch, 8, 16, 16]})
    p.op("batch_norm", {"X": ["c1"], "Scale": ["bn_scale"], "Bias": ["bn_bias"],
                        "Mean": ["bn_mean"], "Variance": ["bn_var"]},
         {"Y": ["b1"]}, {"epsilon": 1e-5, "momentum": 0.9, "is_test": True, "data_layout": "NCHW"})
    p.op("relu", {"X": ["b1"]}, {"Out": ["r1"]})
    p.op("pool2d", {"X": ["r1"]}, {"Out": ["p1"]},
         {"global_pooling": False, "adaptive": False, "strides": [2, 2], "paddings": [0, 0],
          "ksize": [2, 2], "pooling_type": "max", "data_format": "NCHW", "ceil_mode": False,
          "padding_algorithm": "EXPLICIT", "exclusive": True},
         shapes={"p1": [batch, 8, 8, 8]})
    p.op("conv2d", {"Input": ["p1"], "Filter": ["conv2_w"]}, {"Output": ["c2"]},
         dict(conv, groups=2, strides=[2, 2], paddings=[1, 0, 1, 0]), shapes={"c2": [batch, 16, 4, 4]})
    p.op("pool2d", {"X": ["c2"]}, {"Out": ["g"]},
         {"global_pooling": True, "adaptive": False, "strides": [1, 1], "paddings": [0, 0],
          "ksize": [1, 1], "pooling_type": "avg", "data_format": "NCHW", "ceil_mode": False,
          "padding_algorithm": "EXPLICIT", "exclusive": True},
         shapes={"g": [batch, 16, 1, 1]})
    p.op("reshape2", {"X": ["g"]}, {"Out": ["flat"], "XShape": ["flat_xshape"]},
         {"shape": [-1, 16]}, shapes={"flat": [batch, 16]})
    p.op("matmul_v2", {"X": ["flat"], "Y": ["fc_w"]}, {"Out": ["logits"]},
         {"trans_x": False, "trans_y": False}, shapes={"logits": [batch, 10]})
    p.op("softmax", {"X": ["logits"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")
    return p


def forward(w, x):
    c1 = conv_ref(x, w["conv1_w"], [1, 1], [1, 1], [1, 1], [1, 1], 1)
    c = (slice(None), None, None)
    b1 = (c1 - w["bn_mean"][c]) / np.sqrt(w["bn_var"][c] + 1e-5) * w["bn_scale"][c] + w["bn_bias"][c]
    p1 = pool_ref(np.maximum(b1, 0), [2, 2], [2, 2], [0, 0], [0, 0], "max")
    c2 = conv_ref(p1, w["conv2_w"], [2, 2], [1, 1], [1, 1], [0, 0], 2)
    logits = c2.mean(axis=(2, 3)) @ w["fc_w"]
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


@pytest.mark.parametrize("batch,opsets", [(2, [7, 11, 13, 18]), (-1, [13])])
def test_small_cnn_matches_numpy(ort, batch, opsets):
    w = params()
    x = RNG.standard_normal((3, 3, 16, 16)).astype(np.float32)
    want = forward(w, x.astype(np.float64)).astype(np.float32)
    p = build(w, batch)
    x_run = x if batch == -1 else x[:batch]
    want_run = want if batch == -1 else want[:batch]
    assert_converts(ort, p, {"image": x_run}, {"prob": want_run}, opsets=opsets, rtol=1e-4,
                    atol=1e-5)
