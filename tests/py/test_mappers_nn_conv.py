"""Convolutions ("conv2d", "depthwise_conv2d", "conv3d"), converted and run in onnxruntime against
direct numpy convolutions, with their refusals."""
import numpy as np
import onnx
import pytest

from convert_util import assert_converts, export_in_subprocess, export_model
from fixture import FP16, FP32, Program
from nn_references import conv_ref

RNG = np.random.default_rng(11)


def rand(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def framework_pads(paddings, padding_algorithm, x_shape, ksize, strides):
    """(begins, ends) per spatial axis as the framework pads the input."""
    n = len(ksize)
    if padding_algorithm == "VALID":
        return [0] * n, [0] * n
    if padding_algorithm == "SAME":
        begins, ends = [], []
        for i in range(n):
            e = x_shape[2 + i]
            out = -(-e // strides[i])
            total = max((out - 1) * strides[i] + ksize[i] - e, 0)
            begins.append(total // 2)
            ends.append(total - total // 2)
        return begins, ends
    if len(paddings) == n:
        return list(paddings), list(paddings)
    return list(paddings[0::2]), list(paddings[1::2])


def conv_program(op, x, w, attrs, y_shape, x_decl=None):
    p = Program()
    p.feed("x", FP32 if x.dtype == np.float32 else FP16, x_decl or list(x.shape))
    p.param("w", w)
    p.op(op, {"Input": ["x"], "Filter": ["w"]}, {"Output": ["y"]}, attrs, shapes={"y": y_shape})
    p.fetch("y")
    return p


def conv_attrs(groups=1, strides=(1, 1), dilations=(1, 1), paddings=(0, 0), algorithm=None,
               data_format="NCHW"):
    attrs = {"groups": groups, "dilations": list(dilations), "strides": list(strides),
             "paddings": list(paddings), "data_format": data_format}
    if algorithm is not None:
        attrs["padding_algorithm"] = algorithm
    return attrs


# (operator, input shape, filter shape, attributes)
FORWARD_CASES = [
    ("conv2d", [1, 2, 5, 5], [3, 2, 3, 3], conv_attrs(paddings=[1, 1])),
    ("conv2d", [2, 4, 7, 6], [6, 2, 3, 2],
     conv_attrs(groups=2, strides=[2, 1], dilations=[1, 2], paddings=[1, 2, 0, 1], algorithm="EXPLICIT")),
    ("conv2d", [1, 3, 7, 8], [4, 3, 3, 3], conv_attrs(strides=[2, 2], algorithm="SAME")),
    ("conv2d", [1, 3, 9, 9], [2, 3, 3, 3],
     conv_attrs(dilations=[2, 2], paddings=[5, 5], algorithm="VALID")),
    ("depthwise_conv2d", [2, 4, 6, 6], [4, 1, 3, 3], conv_attrs(groups=4, paddings=[1, 1])),
    ("depthwise_conv2d", [1, 2, 6, 5], [4, 1, 3, 3],
     conv_attrs(groups=2, strides=[2, 2], paddings=[0, 1, 1, 0])),
    ("conv3d", [1, 2, 5, 6, 5], [3, 2, 3, 3, 2],
     conv_attrs(strides=[1, 2, 1], dilations=[1, 1, 1], paddings=[1, 0, 1], algorithm="EXPLICIT",
                data_format="NCDHW")),
    ("conv3d", [1, 4, 5, 5, 6], [4, 2, 2, 3, 3],
     conv_attrs(groups=2, strides=[2, 1, 1], dilations=[1, 2, 1], paddings=[1, 0, 2, 1, 0, 1],
                algorithm="EXPLICIT", data_format="NCDHW")),
    ("conv3d", [1, 2, 5, 4, 5], [2, 2, 3, 3, 3],
     conv_attrs(strides=[2, 2, 2], dilations=[1, 1, 1], paddings=[0, 0, 0], algorithm="SAME",
                data_format="NCDHW")),
]


@pytest.mark.parametrize("op,x_shape,w_shape,attrs", FORWARD_CASES)
def test_forward_convolutions_match_reference(ort, op, x_shape, w_shape, attrs):
    x, w = rand(*x_shape), rand(*w_shape)
    begins, ends = framework_pads(attrs["paddings"], attrs.get("padding_algorithm", "EXPLICIT"),
                                  x_shape, w_shape[2:], attrs["strides"])
    want = conv_ref(x, w, attrs["strides"], attrs["dilations"], begins, ends,
                    attrs["groups"]).astype(np.float32)
    p = conv_program(op, x, w, attrs, list(want.shape))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 18], rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("op,algorithm,paddings,dilations,last", [
    ("conv2d", None, [1, 1], [1, 1], ("pads", [1, 1, 1, 1])),
    ("conv2d", None, [1, 2, 3, 4], [1, 1], ("pads", [1, 3, 2, 4])),
    ("conv2d", "SAME", [1, 1], [1, 1], ("auto_pad", b"SAME_UPPER")),
    ("depthwise_conv2d", "VALID", [1, 1], [2, 2], ("auto_pad", b"VALID")),
    ("conv3d", "EXPLICIT", [1, 2, 3], [1, 1, 1], ("pads", [1, 2, 3, 1, 2, 3])),
    ("conv3d", "EXPLICIT", [1, 2, 3, 4, 5, 6], [1, 1, 1], ("pads", [1, 3, 5, 2, 4, 6])),
])
def test_conv_node_attributes(op, algorithm, paddings, dilations, last):
    n = len(dilations)
    x, w = rand(1, 2, *[9] * n), rand(2, 2 if op != "depthwise_conv2d" else 1, *[3] * n)
    attrs = conv_attrs(groups=2 if op == "depthwise_conv2d" else 1, strides=[2] * n,
                       dilations=dilations, paddings=paddings, algorithm=algorithm,
                       data_format="NCHW" if n == 2 else "NCDHW")
    p = conv_program(op, x, w, attrs, [1, 2] + [-1] * n)
    (node,) = export_model(p, 11).graph.node[1:]
    assert (node.op_type, list(node.input), list(node.output)) == ("Conv", ["x", "w"], ["y"])
    assert [a.name for a in node.attribute] == ["dilations", "kernel_shape", "strides", "group",
                                                last[0]]
    assert onnx.helper.get_attribute_value(node.attribute[1]) == [3] * n
    assert onnx.helper.get_attribute_value(node.attribute[4]) == last[1]


def _refusal_program(op, attrs, x_shape=(1, 2, 5, 5), w_shape=(3, 2, 3, 3)):
    return conv_program(op, rand(*x_shape), rand(*w_shape), attrs, [1, 3, 5, 5])


NDHWC3 = dict(strides=[1, 1, 1], dilations=[1, 1, 1], paddings=[1, 1, 1], algorithm="EXPLICIT")
REFUSALS = [
    ("conv2d", conv_attrs(paddings=[1, 1], data_format="NHWC"), None,
     "Cannot support input with NHWC format."),
    ("conv2d", conv_attrs(paddings=[1, 1, 1]), None,
     "While padding_algorithm is EXPLICIT, size of paddings should be 2 or 4."),
    ("depthwise_conv2d", conv_attrs(dilations=[2, 2], algorithm="SAME"), None,
     "While dilations != 1, cannot support padding = 'SAME'."),
    ("conv2d", conv_attrs(dilations=[1], paddings=[1, 1]), None,
     "Size of dilations should be 2, but now it's 1."),
    ("conv2d", conv_attrs(strides=[1, 1, 1], paddings=[1, 1]), None,
     "Size of strides should be 2, but now it's 3."),
    ("conv3d", conv_attrs(data_format="NDHWC", **NDHWC3), 3,
     "Cannot support input with NDHWC format."),
    ("conv3d", conv_attrs(data_format="NCDHW", **dict(NDHWC3, paddings=[1, 1, 1, 1])), 3,
     "While padding_algorithm is EXPLICIT, size of paddings should be 3 or 6."),
    ("conv3d", conv_attrs(data_format="NCDHW", **dict(NDHWC3, dilations=[1, 1])), 3,
     "Size of dilations should be 3, but now it's 2."),
]


def check_refusal(op, attrs, spatial3, line):
    """The conversion stops with the mapper's reason line."""
    if spatial3:
        p = _refusal_program(op, attrs, (1, 2, 5, 5, 5), (3, 2, 3, 3, 3))
    else:
        p = _refusal_program(op, attrs, w_shape=(2, 3, 3, 3) if "transpose" in op else (3, 2, 3, 3))
    code, out, err, data = export_in_subprocess(p, 11)
    assert data == b"" and code != 0
    assert f"[ERROR][Tarvel2ONNX] [{op}: y] {line}\n" in out
    assert "Due to the unsupported operators, the conversion is aborted." in err


@pytest.mark.parametrize("op,attrs,spatial3,line", REFUSALS)
def test_refusals_stop_the_conversion_with_the_reason(op, attrs, spatial3, line):
    check_refusal(op, attrs, spatial3, line)
