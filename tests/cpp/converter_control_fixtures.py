"""Writes the framework models of the C++ control-flow tests (select_input over fill_constant).

Usage: converter_control_fixtures.py OUT_DIR SCHEMA_PY_DIR

Every case becomes OUT_DIR/<case>.tvmodel and OUT_DIR/<case>.tvparams, built with the test tree's
fixture builder (tests/py/fixture.py). The "fill_constant" operators are served by a test mapper
that tests/cpp/converter_control_fill_test.cc registers in forked children (unless the library
has its own).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "py"))
sys.path.insert(0, sys.argv[2])

import numpy as np  # noqa: E402

from fixture import BOOL, FP32, INT32, Program  # noqa: E402


def fill(p, name, value):
    p.op("fill_constant", {}, {"Out": [name]},
         {"shape": [3], "value": float(value), "dtype": FP32, "str_value": "", "force_cpu": False},
         shapes={name: [3]}, dtypes={name: FP32})


def relu_block(p, name):
    """conditional_block whose sub-block writes name = relu(x)."""
    b = p.block()
    b.op("relu", {"X": ["x"]}, {"Out": [name]})
    p.var(name, FP32, [3])
    p.op("conditional_block", {"Cond": ["mask"], "Input": ["x"]}, {"Out": [name]},
         {"sub_block": b, "is_scalar_condition": True})


def program(selected, fills, read_again=None, cond_block=None):
    p = Program()
    p.feed("x", FP32, [3])
    p.feed("mask", INT32, [1])
    for name, value in fills:
        fill(p, name, value)
    if cond_block:
        relu_block(p, cond_block)
    p.op("select_input", {"X": list(selected), "Mask": ["mask"]}, {"Out": ["out"]})
    p.fetch("out")
    if read_again:
        p.op("elementwise_add", {"X": ["x"], "Y": [read_again]}, {"Out": ["z"]}, {"axis": -1})
        p.fetch("z")
    return p


def fill_outside_the_loop():
    """fill_constant in block 0, selected inside a while body that runs once."""
    p = Program()
    p.feed("x", FP32, [3])
    p.feed("mask", INT32, [1])
    p.param("one", np.array([1], np.int64))
    fill(p, "a", 2.5)
    p.op("scale", {"X": ["x"]}, {"Out": ["out"]}, {"scale": 0.0, "bias": 0.0,
                                                   "bias_after_scale": True})
    p.op("elementwise_sub", {"X": ["one"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    p.op("less_than", {"X": ["i"], "Y": ["one"]}, {"Out": ["cond"]}, dtypes={"cond": BOOL})
    body = p.block()
    branch = p.block(parent=1)
    branch.op("relu", {"X": ["x"]}, {"Out": ["b"]})
    body.var("b", FP32, [3])
    body.op("conditional_block", {"Cond": ["mask"], "Input": ["x"]}, {"Out": ["b"]},
            {"sub_block": branch, "is_scalar_condition": True})
    body.op("select_input", {"X": ["a", "b"], "Mask": ["mask"]}, {"Out": ["out"]})
    body.op("elementwise_add", {"X": ["i"], "Y": ["one"]}, {"Out": ["i"]}, {"axis": -1})
    body.op("less_than", {"X": ["i"], "Y": ["one"]}, {"Out": ["cond"]})
    p.op("while", {"X": ["out", "i", "cond"], "Condition": ["cond"]},
         {"Out": ["out", "i", "cond"]}, {"sub_block": body})
    p.fetch("out")
    return p


CASES = {
    # op 2 is the fill_constant
    "fill_else": program(["a", "b"], [("a", 2.5)], cond_block="b"),
    "fill_then": program(["b", "a"], [("a", 2.5)], cond_block="b"),
    "fill_read_again": program(["a", "b"], [("a", 2.5)], read_again="a", cond_block="b"),
    "fill_both": program(["a", "c"], [("a", 2.5), ("c", -1.0)]),
    "fill_twice": program(["a", "a"], [("a", 2.5)]),
    "fill_outside_the_loop": fill_outside_the_loop(),
}

if __name__ == "__main__":
    out_dir = sys.argv[1]
    for name, p in CASES.items():
        p.save(out_dir, name)
