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

from fixture import BOOL, FP16, FP32, Program, encode_record  # noqa: E402
from user_programs import ssd_tail  # noqa: E402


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


def conv_without(attribute):
    """A conv2d program whose operator lacks one attribute."""
    attrs = {"groups": 1, "dilations": [1, 1], "strides": [1, 1], "paddings": [0, 0],
             "data_format": "NCHW"}
    del attrs[attribute]
    p = Program()
    p.feed("x", FP32, [1, 2, 5, 5])
    p.param("f", np.ones([3, 2, 3, 3], np.float32))
    p.op("conv2d", {"Input": ["x"], "Filter": ["f"]}, {"Output": ["y"]}, attrs)
    p.fetch("y")
    return p


def hard_swish_fp16():
    """hard_swish of FP16 with an offset other than 3: the body builds FLOAT-only constants."""
    p = Program()
    p.feed("x", FP16, [2, 3])
    p.op("hard_swish", {"X": ["x"]}, {"Out": ["y"]}, {"offset": 2.0, "scale": 6.0, "threshold": 6.0})
    p.fetch("y")
    return p


def nested_whiles(depth):
    """depth "while" operators, each in the sub-block of the one before."""
    p = Program()
    p.feed("c", BOOL, [1])
    parent = 0
    for _ in range(depth):
        b = p.block(parent=parent)
        p.blocks[parent].op("while", {"X": ["c"], "Condition": ["c"]}, {"Out": ["c"]},
                            {"sub_block": b})
        parent = b.idx
    p.fetch("c")
    return p


def reads_undefined():
    """An operator reads a variable that nothing writes (the optimisation layer refuses it)."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.var("ghost", FP32, [2, 3])
    p.op("elementwise_add", {"X": ["x"], "Y": ["ghost"]}, {"Out": ["y"]}, {"axis": -1})
    p.fetch("y")
    return p


def two_parameters():
    """chain("relu") with a second parameter "v" added to the output."""
    p = chain("relu")
    p.param("v", np.ones([2, 3], np.float32))
    p.op("elementwise_add", {"X": ["t0"], "Y": ["v"]}, {"Out": ["s"]}, {"axis": -1})
    p.fetch("s")
    return p


# Programs whose conversion ends in a fatal error (the failure tables of api_export_failure_test.cc);
# each saves itself into (folder, name).
FAILING = {
    "fail_unsupported": lambda d, n: chain("relu", "no_such_op").save(d, n),
    # an SSD detector whose prior_box (two of them), box_coder and multiclass_nms have no mapper
    "fail_unsupported_detection": lambda d, n: ssd_tail().save(d, n),
    "fail_missing_attribute": lambda d, n: conv_without("strides").save(d, n),
    "fail_lod_level": lambda d, n: chain("relu").save(
        d, n, params=encode_record(chain("relu").params["w"], lod_level=1)),
    "fail_in_body": lambda d, n: hard_swish_fp16().save(d, n),
    "fail_nested_whiles": lambda d, n: nested_whiles(70).save(d, n),
    "fail_bad_dtype": lambda d, n: chain("relu").save(
        d, n, params=encode_record(chain("relu").params["w"], dtype=7)),  # LOD_TENSOR: no element type
    "fail_no_parameters": lambda d, n: chain("relu").save(d, n, params=b""),
    # the record of "v" only: "w" has none
    "fail_missing_record": lambda d, n: two_parameters().save(
        d, n, params=two_parameters().param_records()[0][1]),
    # the file of a program whose "w" is [3, 2]
    "fail_foreign_parameters": lambda d, n: chain("relu").save(
        d, n, params=encode_record(np.ones([3, 2], np.float32))),
    # not a fatal error but an exception of the optimisation layer
    "fail_undefined_input": lambda d, n: reads_undefined().save(d, n),
}

CASES = {
    "activations": chain("relu", "exp", "abs"),
    "need12_then_11": chain("cvt_need12", "cvt_need11"),
    "need11_then_12": chain("cvt_need11", "cvt_need12"),
    "need19": chain("relu", "cvt_need19"),
    "need20": chain("relu", "cvt_need20"),
    "refusing": chain("cvt_refuse", "relu", "cvt_refuse2"),
    "experimental": chain("relu", "cvt_experimental"),
    "custom": chain("relu", "my_custom"),
}


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, program in CASES.items():
        program.save(out_dir, name)
    for name, save in FAILING.items():
        save(out_dir, name)


if __name__ == "__main__":
    main()
