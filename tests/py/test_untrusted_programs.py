"""Malformed framework programs that once drove a conversion body past a list's end, to an axis out
of range or into an allocation sized by the file: each now ends on the mapper's refusal (its
reason line, then the unsupported-operators abort) or on a fatal error with a clear message.

One table: operator, the malformation in words, the program, the expected line.
"""
import pytest

from convert_util import assert_fatal, assert_refused
from fixture import FP32, Program

# (the refused operator)
UNSUPPORTED = "[ERROR] Due to the unsupported operators, the conversion is aborted: {}\n"


def one_op(op, inputs, outputs, attrs=None, *, feeds=None, params=None, shapes=None,
           dtypes=None):
    """Feeds (name -> (dtype, dims)), parameters (name -> array), one operator, every output
    fetched."""
    p = Program()
    for name, (dtype, dims) in (feeds or {}).items():
        p.feed(name, dtype, dims)
    for name, array in (params or {}).items():
        p.param(name, array)
    p.op(op, inputs, outputs, attrs or {}, shapes=shapes, dtypes=dtypes)
    for args in outputs.values():
        for name in args:
            p.fetch(name)
    return p


def instance_norm_wrapped_channels():
    # -2^31 - 1: negative, but its low 32 bits read as 2^31 - 1 channels.
    return one_op("instance_norm", {"X": ["x"]}, {"Y": ["y"]}, {"epsilon": 1e-5},
                  feeds={"x": (FP32, [2, -2147483649, 4, 5])}, shapes={"y": [2, 3, 4, 5]})


def conv_transpose_kernel(extent):
    def build():
        attrs = {"groups": 1, "dilations": [1, 1], "strides": [2, 2], "paddings": [0, 0],
                 "padding_algorithm": "VALID", "output_size": [9, 8], "data_format": "NCHW"}
        return one_op("conv2d_transpose", {"Input": ["x"], "Filter": ["w"]}, {"Output": ["y"]},
                      attrs, feeds={"x": (FP32, [1, 2, 4, 4]), "w": (FP32, [2, 1, 2, extent])},
                      shapes={"y": [1, 1, 9, 8]})
    return build


# (operator, malformation, program builder, opset, expected reason line of the mapper)
REFUSALS = [
    ("instance_norm", "channel extent negative with a positive low word",
     instance_norm_wrapped_channels, 11,
     "[instance_norm: y] The dimension in axis=1 of input tensor must be known, but now it's "
     "unknown."),
    ("conv2d_transpose", "kernel extent the lowest int64", conv_transpose_kernel(-2 ** 63), 11,
     "[conv2d_transpose: y] The kernel extents of the filter should be positive, but now they are "
     "2 and -9223372036854775808."),
    ("conv2d_transpose", "kernel extent unknown", conv_transpose_kernel(-1), 11,
     "[conv2d_transpose: y] The kernel extents of the filter should be positive, but now they are "
     "2 and -1."),
]


@pytest.mark.parametrize("op,malformation,build,opset,line", REFUSALS,
                         ids=[f"{r[0]}: {r[1]}" for r in REFUSALS])
def test_malformed_operator_is_refused(op, malformation, build, opset, line):
    code, out, err = assert_refused(build(), opset, line)
    assert code != 0
    assert UNSUPPORTED.format(op) in err
