"""Writes the framework models of the C++ converter tests.

Usage: converter_fixtures.py OUT_DIR SCHEMA_PY_DIR

Every case becomes OUT_DIR/<case>.tvmodel and OUT_DIR/<case>.tvparams, built with the test tree's
fixture builder (tests/py/fixture.py). The C++ tests (tests/cpp/converter_*_test.cc) name the
cases and hold the expectations. Operator types starting with "cvt_" are served by mappers that
the C++ tests register for themselves.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "py"))
sys.path.insert(0, sys.argv[2])

from fixture import FP32, Program  # noqa: E402


def chain(*types):
    """feed x -> types[0] -> types[1] -> ... -> fetch; plus tanh of a parameter, fetched too."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.param("w", np.arange(6, dtype=np.float32).reshape(2, 3) / 10)
    prev = "x"
    for i, t in enumerate(types):
        out = "t%d" % i
        p.op(t, {"X": [prev]}, {"Out": [out]})
        prev = out
    p.op("tanh", {"X": ["w"]}, {"Out": ["wt"]})
    p.fetch(prev)
    p.fetch("wt")
    return p


CASES = {
    "activations": chain("relu", "exp", "abs"),
    "need12_then_11": chain("cvt_need12", "cvt_need11"),
    "need11_then_12": chain("cvt_need11", "cvt_need12"),
    "need19": chain("relu", "cvt_need19"),
    "refusing": chain("cvt_refuse", "relu", "cvt_refuse2"),
    "experimental": chain("relu", "cvt_experimental"),
    "custom": chain("relu", "my_custom"),
}


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, program in CASES.items():
        program.save(out_dir, name)


if __name__ == "__main__":
    main()
