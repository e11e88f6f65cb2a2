"""A custom operator's FLOAT64S attribute becomes FLOATS; values beyond the float range saturate."""
import math

from convert_util import attr, convert
from fixture import FP32, Float64s, Program


def test_float64s_beyond_the_float_range_become_infinities():
    p = Program()
    p.feed("x", FP32, [2])
    p.op("my_custom", {"X": ["x"]}, {"Out": ["y"]}, {"coeffs": Float64s([1e300, -1e300, 0.5])})
    p.fetch("y")
    model = convert(p, 13, custom_ops={"my_custom": "tarvel2onnx_null"})
    node = [n for n in model.graph.node if n.op_type == "my_custom"][0]
    assert attr(node, "coeffs") == [math.inf, -math.inf, 0.5]
