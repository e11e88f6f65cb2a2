"""Writes the quantised framework programs of the C++ quantize tests.

Usage: quantize_fixtures.py OUT_DIR SCHEMA_PY_DIR

Every case becomes OUT_DIR/<case>.tvmodel and OUT_DIR/<case>.tvparams, built with the test tree's
fixture builder (tests/py/fixture.py); tests/cpp/quantize_*_test.cc hold the expectations.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "py"))
sys.path.insert(0, sys.argv[2])

from fixture import FP32, Program  # noqa: E402


def activation_pair():
    """x -> quantize_linear / dequantize_linear (range 63.5, quant_axis -1) -> relu."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    y = p.quant_pair("x", 63.5)
    p.op("relu", {"X": [y]}, {"Out": ["r"]})
    p.fetch("r")
    return p


def weight_per_channel():
    """A [4, 3, 3, 3] weight with one range per output channel (quant_axis 0) -> conv2d."""
    p = Program()
    p.feed("x", FP32, [1, 3, 5, 5])
    w = np.arange(4 * 27, dtype=np.float32).reshape(4, 3, 3, 3) / 10 - 5
    wd = p.quant_weight("w", w, axis=0)
    p.op("conv2d", {"Input": ["x"], "Filter": [wd]}, {"Output": ["y"]},
         {"groups": 1, "dilations": [1, 1], "strides": [1, 1], "paddings": [0, 0],
          "data_format": "NCHW"}, shapes={"y": [1, 4, 3, 3]})
    p.fetch("y")
    return p


CASES = {
    "activation_pair": activation_pair(),
    "weight_per_channel": weight_per_channel(),
}


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, program in CASES.items():
        program.save(out_dir, name)


if __name__ == "__main__":
    main()
