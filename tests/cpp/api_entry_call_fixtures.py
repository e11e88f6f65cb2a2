"""Writes the framework models of the C++ entry-call tests (tests/cpp/api_entry_call_test.cc).

Usage: api_entry_call_fixtures.py OUT_DIR SCHEMA_PY_DIR

Every case becomes OUT_DIR/<case>.tvmodel and OUT_DIR/<case>.tvparams, built with the test tree's
fixture builder (tests/py/fixture.py): small programs of the shapes that services convert one
after another.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "py"))
sys.path.insert(0, sys.argv[2])

from fixture import FP32, Program  # noqa: E402

RNG = np.random.default_rng(33)


def _weights(*shape):
    return (RNG.standard_normal(shape) * 0.3).astype(np.float32)


def mlp():
    """A digit classifier on 8x8 images: 64 -> 32 -> relu -> 10 -> softmax."""
    p = Program()
    p.feed("image", FP32, [-1, 64])
    p.param("fc1_w", _weights(64, 32))
    p.param("fc1_b", _weights(32))
    p.param("fc2_w", _weights(32, 10))
    p.param("fc2_b", _weights(10))
    p.op("mul", {"X": ["image"], "Y": ["fc1_w"]}, {"Out": ["h0"]},
         {"x_num_col_dims": 1, "y_num_col_dims": 1}, shapes={"h0": [-1, 32]})
    p.op("elementwise_add", {"X": ["h0"], "Y": ["fc1_b"]}, {"Out": ["h1"]}, {"axis": 1})
    p.op("relu", {"X": ["h1"]}, {"Out": ["h2"]})
    p.op("matmul_v2", {"X": ["h2"], "Y": ["fc2_w"]}, {"Out": ["h3"]},
         {"trans_x": False, "trans_y": False}, shapes={"h3": [-1, 10]})
    p.op("elementwise_add", {"X": ["h3"], "Y": ["fc2_b"]}, {"Out": ["logits"]}, {"axis": 1})
    p.op("softmax", {"X": ["logits"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")
    return p


def cnn():
    """conv2d -> batch_norm -> relu -> max pool -> reshape2 -> matmul_v2 -> softmax."""
    p = Program()
    p.feed("image", FP32, [1, 3, 8, 8])
    p.param("conv_w", _weights(4, 3, 3, 3))
    p.param("bn_scale", RNG.uniform(0.5, 1.5, 4).astype(np.float32))
    p.param("bn_bias", _weights(4))
    p.param("bn_mean", _weights(4))
    p.param("bn_var", RNG.uniform(0.5, 2.0, 4).astype(np.float32))
    p.param("fc_w", _weights(64, 5))
    p.op("conv2d", {"Input": ["image"], "Filter": ["conv_w"]}, {"Output": ["c"]},
         {"dilations": [1, 1], "data_format": "NCHW", "padding_algorithm": "EXPLICIT",
          "groups": 1, "strides": [1, 1], "paddings": [1, 1]}, shapes={"c": [1, 4, 8, 8]})
    p.op("batch_norm", {"X": ["c"], "Scale": ["bn_scale"], "Bias": ["bn_bias"],
                        "Mean": ["bn_mean"], "Variance": ["bn_var"]},
         {"Y": ["b"]}, {"epsilon": 1e-5, "momentum": 0.9, "is_test": True, "data_layout": "NCHW"})
    p.op("relu", {"X": ["b"]}, {"Out": ["r"]})
    p.op("pool2d", {"X": ["r"]}, {"Out": ["pooled"]},
         {"global_pooling": False, "adaptive": False, "strides": [2, 2], "paddings": [0, 0],
          "ksize": [2, 2], "pooling_type": "max", "data_format": "NCHW", "ceil_mode": False,
          "padding_algorithm": "EXPLICIT", "exclusive": True},
         shapes={"pooled": [1, 4, 4, 4]})
    p.op("reshape2", {"X": ["pooled"]}, {"Out": ["flat"], "XShape": ["flat_xshape"]},
         {"shape": [1, 64]}, shapes={"flat": [1, 64]})
    p.op("matmul_v2", {"X": ["flat"], "Y": ["fc_w"]}, {"Out": ["logits"]},
         {"trans_x": False, "trans_y": False}, shapes={"logits": [1, 5]})
    p.op("softmax", {"X": ["logits"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")
    return p


CASES = {"mlp": mlp, "cnn": cnn}


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, build in CASES.items():
        build().save(out_dir, name)


if __name__ == "__main__":
    main()
