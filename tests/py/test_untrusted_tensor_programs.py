"""Malformed programs for the tensor, elementwise and activation mappers: each one ends in the
mapper's reason line (and no model) instead of reaching undefined behaviour in the conversion.

Each case is (operator, malformation, build, opset, expected text). `build` returns the program:
either the extremes a file can hold (the largest and smallest int64 in attributes and declared
dims), which the mappers once fed into unchecked arithmetic, or a short list that once made the
graph, and the memory it takes, grow without bound."""
import numpy as np
import pytest

from fixture import FP32, INT64, Long, Longs, Program
from convert_util import assert_refused

I64_MAX = (1 << 63) - 1
I64_MIN = -(1 << 63)


def binary(op, axis, x_shape=(2, 3), y_shape=(3,)):
    """An elementwise operator whose "axis" places Y of a smaller rank into X."""
    p = Program()
    p.feed("x", FP32, list(x_shape))
    p.feed("y", FP32, list(y_shape))
    p.op(op, {"X": ["x"], "Y": ["y"]}, {"Out": ["out"]}, {"axis": axis}, shapes={"out": list(x_shape)})
    p.fetch("out")
    return p


def expand_v2_shape_input(entries):
    """expand_v2 whose "Shape" input declares `entries` as its one extent."""
    p = Program()
    p.feed("x", FP32, [3, 1])
    p.feed("s", INT64, [entries])
    p.op("expand_v2", {"X": ["x"], "Shape": ["s"]}, {"Out": ["y"]}, {"shape": []}, shapes={"y": []})
    p.fetch("y")
    return p


def unsqueeze(axes=None, axes_tensor=None):
    """unsqueeze2 of a rank-2 input, the axes from the attribute or from a constant AxesTensor."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    inputs = {"X": ["x"]}
    if axes_tensor is not None:
        p.param("axes", np.array(axes_tensor, np.int64))
        inputs["AxesTensor"] = ["axes"]
    p.op("unsqueeze2", inputs, {"Out": ["y"]}, {"axes": Longs(axes or [])}, shapes={"y": []})
    p.fetch("y")
    return p


def flip(extent, entries):
    """flip of a 1-D input listing its one axis `entries` times."""
    p = Program()
    p.feed("x", FP32, [extent])
    p.op("flip", {"X": ["x"]}, {"Out": ["y"]}, {"axis": [0] * entries})
    p.fetch("y")
    return p


def meshgrid(inputs):
    """meshgrid of `inputs` 1-D inputs (experimental operators allowed)."""
    p = Program()
    xs = [p.feed(f"x{i}", FP32, [2]) for i in range(inputs)]
    p.op("meshgrid", {"X": xs}, {"Out": [f"o{i}" for i in range(inputs)]},
         shapes={f"o{i}": [2, 2, 2, 2] for i in range(inputs)})
    p.fetch("o0")
    return p


def broadcast_text(axis):
    return (f"Cannot broadcast Y of rank 1 to X of rank 2 at axis {axis}: axis must be -1 or lie "
            "in [0, 1].")


def unsqueeze_text(axis, rank):
    return f"The axis {axis} of unsqueeze2 is out of the range of the {rank} axes of its result."


EXPAND_TEXT = "The input Shape of expand_v2 must be a 1-D tensor of at most 1024 entries."

CASES = [
    # The axis test "rank(X) == axis + 1" overflowed for the largest int64.
    ("elementwise_add", "axis is the largest int64", lambda: binary("elementwise_add", Long(I64_MAX)),
     13, broadcast_text(I64_MAX)),
    ("elementwise_sub", "axis is the largest int64", lambda: binary("elementwise_sub", Long(I64_MAX)),
     13, broadcast_text(I64_MAX)),
    ("elementwise_mul", "axis is the largest int64", lambda: binary("elementwise_mul", Long(I64_MAX)),
     13, broadcast_text(I64_MAX)),
    ("elementwise_floordiv", "axis is the largest int64",
     lambda: binary("elementwise_floordiv", Long(I64_MAX)), 13, broadcast_text(I64_MAX)),
    ("elementwise_mod", "axis is the largest int64", lambda: binary("elementwise_mod", Long(I64_MAX)),
     13, broadcast_text(I64_MAX)),
    # The target rank (the Shape input's extent) minus the input's rank overflowed.
    ("expand_v2", "Shape input of extent INT64_MIN", lambda: expand_v2_shape_input(I64_MIN), 13,
     EXPAND_TEXT),
    # Moving an earlier axis on past a later insertion overflowed at the largest int64.
    ("unsqueeze2", "attribute axis is the largest int64", lambda: unsqueeze([I64_MAX, 0]), 13,
     unsqueeze_text(I64_MAX, 4)),
    ("unsqueeze2", "constant AxesTensor axis is the largest int64",
     lambda: unsqueeze(axes_tensor=[I64_MAX, 1]), 7, unsqueeze_text(I64_MAX, 4)),
    # Every listed entry got its own Split into extent pieces: a short list repeating one axis
    # multiplied the graph (and the memory) without bound.
    ("flip", "one 65536-element axis listed 1000 times", lambda: flip(1 << 16, 1000), 13,
     "The axes of flip operator would be cut into more than 262144 pieces in all."),
    # One Concat of one part per input for every output: the graph grew with the square of the
    # input count (800 inputs took 1 GB, 1000 about 1.6 GB).
    ("meshgrid", "1000 inputs", lambda: meshgrid(1000), 13,
     "meshgrid takes at most 64 inputs, but it has 1000."),
]


@pytest.mark.parametrize("op, malformation, build, opset, text", CASES,
                         ids=[f"{c[0]}: {c[1]}" for c in CASES])
def test_malformed_program_is_refused(op, malformation, build, opset, text):
    assert_refused(build(), opset, text, experimental=True)
