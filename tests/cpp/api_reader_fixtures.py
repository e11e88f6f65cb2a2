"""Writes the framework programs of the C++ reader tests (tests/cpp/api_readers_test.cc).

Usage: api_reader_fixtures.py OUT_DIR SCHEMA_PY_DIR

Every case becomes OUT_DIR/<case>.tvmodel (the program description only), built with the test
tree's fixture builder (tests/py/fixture.py). The C++ tests name the cases and hold the
expectations.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "py"))
sys.path.insert(0, sys.argv[2])

from fixture import (  # noqa: E402
    Attr, FP16, FP32, FP64, INT8, INT32, INT64, INT_ATTR, LONG_ATTR, Long, Program, UINT8, Var)

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


NMS_INPUTS = {"BBoxes": ["boxes"], "Scores": ["scores"]}
NMS_OUTPUTS = {"Out": ["det"], "Index": ["idx"], "NmsRoisNum": ["num"]}


def _nms(block, attrs, suffix=""):
    outputs = {k: [v[0] + suffix] for k, v in NMS_OUTPUTS.items()}
    block.op("multiclass_nms3", NMS_INPUTS, outputs, attrs,
             shapes={"det" + suffix: [10, 6], "idx" + suffix: [10, 1], "num" + suffix: [1]},
             dtypes={"idx" + suffix: INT32, "num" + suffix: INT32})


@case
def io():
    """Feeds given out of "col" order, every accepted type, fetches."""
    p = Program()
    p.feed("ids", INT64, [4], col=1)
    p.feed("image", FP32, [-1, 3, 224, 224], col=0)
    p.feed("f64", FP64, [2], col=2)
    p.feed("u8", UINT8, [1, 1], col=3)
    p.feed("i8", INT8, [], col=4)
    p.feed("i32", INT32, [-1], col=5)
    p.op("relu", {"X": ["image"]}, {"Out": ["act"]})
    p.fetch("act")
    p.fetch("ids")
    return p


@case
def nms_two():
    """Two NMS operators in block 0: the first one's settings are reported; its [10, 6] output
    reports -1 as its first extent. The first one holds its integers in the 32-bit slot (and,
    for keep_top_k, in both slots)."""
    p = Program()
    p.feed("boxes", FP32, [1, 10, 4])
    p.feed("scores", FP32, [1, 3, 10])
    _nms(p, {"background_label": 2, "keep_top_k": Attr(INT_ATTR, i=55, l=77),
             "nms_eta": 0.5, "nms_threshold": 0.45, "score_threshold": 0.25,
             "nms_top_k": 400, "normalized": False})
    _nms(p, {"background_label": Long(9), "keep_top_k": Long(9), "nms_eta": 0.9,
             "nms_threshold": 0.9, "score_threshold": 0.9, "nms_top_k": Long(9),
             "normalized": True}, suffix="_2")
    p.fetch("det")
    p.fetch("num")
    return p


@case
def nms_variable_attr():
    """An NMS setting held in a variable leaves its default."""
    p = Program()
    p.feed("boxes", FP32, [1, 10, 4])
    p.feed("scores", FP32, [1, 3, 10])
    p.var("k", INT64, [1])
    _nms(p, {"background_label": Long(-1), "keep_top_k": Var("k"), "nms_eta": 1.0,
             "nms_threshold": 0.3, "score_threshold": 0.05, "nms_top_k": Long(1000),
             "normalized": True})
    p.fetch("det")
    return p


@case
def nms_missing_attr():
    p = Program()
    p.feed("boxes", FP32, [1, 10, 4])
    p.feed("scores", FP32, [1, 3, 10])
    _nms(p, {"background_label": 0, "keep_top_k": 10})
    p.fetch("det")
    return p


@case
def quantized_block0():
    p = Program()
    p.feed("x", FP32, [4])
    p.var("s", FP32, [1])
    p.var("z", INT32, [1])
    p.op("dequantize_linear", {"X": ["x"], "Scale": ["s"], "ZeroPoint": ["z"]}, {"Y": ["y"]})
    p.fetch("y")
    return p


@case
def quantized_block1_only():
    p = Program()
    p.feed("x", FP32, [4])
    b = p.block(parent=0)
    b.op("quantize_linear", {"X": ["x"]}, {"Y": ["q"]})
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    p.fetch("y")
    return p


@case
def fp16_input():
    p = Program()
    p.feed("x", FP16, [4])
    p.fetch("x")
    return p


def _many_feeds(count):
    p = Program()
    for i in range(count):
        p.feed("in%d" % i, FP32, [1])
    p.fetch("in0")
    return p


def _many_fetches(count):
    p = Program()
    p.feed("x", FP32, [1])
    for i in range(count):
        p.op("relu", {"X": ["x"]}, {"Out": ["out%d" % i]})
        p.fetch("out%d" % i)
    return p


@case
def inputs_100():
    return _many_feeds(100)


@case
def inputs_101():
    return _many_feeds(101)


@case
def outputs_100():
    return _many_fetches(100)


@case
def outputs_101():
    return _many_fetches(101)


@case
def name_99():
    p = Program()
    p.feed("n" * 99, FP32, [1])
    p.fetch("n" * 99)
    return p


@case
def name_100():
    p = Program()
    p.feed("x", FP32, [1])
    p.op("relu", {"X": ["x"]}, {"Out": ["o" * 100]})
    p.fetch("o" * 100)
    return p


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, build in CASES.items():
        model_bytes, _ = build().to_bytes()
        with open(os.path.join(out_dir, name + ".tvmodel"), "wb") as f:
            f.write(model_bytes)


if __name__ == "__main__":
    main()
