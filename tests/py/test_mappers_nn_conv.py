"""Convolutions ("conv2d", "depthwise_conv2d", "conv3d") and transposed convolutions
("conv2d_transpose", "depthwise_conv2d_transpose"), converted and run in onnxruntime against
direct numpy convolutions."""
import numpy as np
import onnx
import pytest

from convert_util import assert_converts, export_in_subprocess, export_model
from fixture import FP16, FP32, Program
from nn_references import conv_ref, conv_transpose_ref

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


# (operator, input shape, filter shape [C, M / groups, kh, kw], attributes, output_size,
#  input shape declared in the program)
TRANSPOSE_CASES = [
    ("conv2d_transpose", [1, 2, 4, 5], [2, 3, 3, 3],
     dict(strides=[2, 2], paddings=[1, 1]), None, None),
    ("conv2d_transpose", [2, 2, 4, 4], [2, 2, 3, 3],
     dict(strides=[2, 2], paddings=[1, 1], output_padding=[1, 0]), None, None),
    ("conv2d_transpose", [1, 4, 3, 4], [4, 2, 3, 2],
     dict(groups=2, strides=[1, 2], dilations=[2, 1], paddings=[1, 0, 0, 1]), None, None),
    ("depthwise_conv2d_transpose", [1, 3, 4, 4], [3, 1, 4, 4],
     dict(groups=3, strides=[2, 2], paddings=[1, 1]), None, None),
    ("conv2d_transpose", [1, 2, 5, 5], [2, 2, 3, 3],
     dict(strides=[2, 2], paddings=[1, 1]), [10, 9], None),
    ("conv2d_transpose", [1, 2, 5, 4], [2, 2, 3, 3],
     dict(strides=[3, 2], paddings=[1, 0, 2, 1]), [16, 7], [1, 2, -1, -1]),
    ("conv2d_transpose", [1, 2, 4, 4], [2, 1, 2, 2],
     dict(strides=[2, 2], paddings=[0, 0], algorithm="VALID"), [9, 8], None),
]


@pytest.mark.parametrize("op,x_shape,w_shape,attrs,output_size,x_decl", TRANSPOSE_CASES)
def test_transposed_convolutions_match_reference(ort, op, x_shape, w_shape, attrs, output_size,
                                                 x_decl):
    x, w = rand(*x_shape), rand(*w_shape)
    groups = attrs.get("groups", 1)
    strides, dilations = attrs["strides"], attrs.get("dilations", [1, 1])
    algorithm = attrs.get("algorithm", "EXPLICIT")
    begins, ends = framework_pads(attrs["paddings"], "EXPLICIT" if algorithm == "EXPLICIT" else "VALID",
                                  x_shape, w_shape[2:], strides)
    want = conv_transpose_ref(x, w, strides, dilations, begins, ends, groups, output_size,
                              attrs.get("output_padding")).astype(np.float32)
    fw_attrs = conv_attrs(groups, strides, dilations, attrs["paddings"], algorithm)
    fw_attrs["output_size"] = list(output_size or [])
    if "output_padding" in attrs:
        fw_attrs["output_padding"] = attrs["output_padding"]
    p = conv_program(op, x, w, fw_attrs, list(want.shape), x_decl)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 18], rtol=1e-4, atol=1e-4)


def test_transposed_convolution_of_float16_computes_in_float32(ort):
    x, w = rand(1, 2, 3, 3).astype(np.float16), rand(2, 2, 3, 3).astype(np.float16)
    want = conv_transpose_ref(x, w, [2, 2], [1, 1], [1, 1], [1, 1], 1).astype(np.float16)
    attrs = conv_attrs(strides=[2, 2], paddings=[1, 1], algorithm="EXPLICIT")
    attrs["output_size"] = []
    p = conv_program("conv2d_transpose", x, w, attrs, list(want.shape))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[13], rtol=1e-2, atol=1e-2)
    nodes = export_model(p, 13).graph.node
    assert [n.op_type for n in nodes[1:]] == ["Cast", "Cast", "ConvTranspose", "Cast"]
    assert nodes[-1].output == ["y"]


def test_transposed_convolution_node_attributes():
    x, w = rand(1, 2, 4, 4), rand(2, 3, 3, 3)
    attrs = conv_attrs(strides=[2, 2], paddings=[1, 2, 3, 4], algorithm="EXPLICIT")
    attrs["output_size"] = []
    p = conv_program("conv2d_transpose", x, w, attrs, [1, 3, 6, 4])
    nodes = export_model(p, 13).graph.node[1:]
    assert [n.op_type for n in nodes] == ["Identity", "Identity", "ConvTranspose", "Identity"]
    conv = nodes[2]
    assert [a.name for a in conv.attribute] == ["dilations", "kernel_shape", "strides", "group", "pads"]
    assert onnx.helper.get_attribute_value(conv.attribute[4]) == [1, 3, 2, 4]
    assert nodes[-1].output == ["y"]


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
    ("conv2d_transpose", dict(conv_attrs(paddings=[1, 1], algorithm="EXPLICIT", data_format="NHWC"),
                              output_size=[]), None,
     "[ERROR] Cannot support NHWC format for operator conv2d_transpose/depthwise_conv2d_transpose."),
    ("conv2d_transpose", dict(conv_attrs(paddings=[1, 1, 1], algorithm="EXPLICIT"), output_size=[]),
     None, "While padding_algorithm is EXPLICIT, size of paddings should be 2 or 4."),
    ("conv2d_transpose", dict(conv_attrs(paddings=[1, 1], algorithm="EXPLICIT"), output_size=[],
                              output_padding=[1]), None,
     "Size of output_padding should be 2, but now it's 1."),
    ("conv2d_transpose", dict(conv_attrs(strides=[2, 0], paddings=[1, 1], algorithm="EXPLICIT"),
                              output_size=[]), None, "strides and dilations should be positive."),
    ("conv2d_transpose", dict(conv_attrs(strides=[2, 2], paddings=[1, 1], algorithm="EXPLICIT"),
                              output_size=[12, 9]), None,
     "output_size 12 9 cannot be reached from the inferred output size 9 9."),
]


@pytest.mark.parametrize("op,attrs,spatial3,line", REFUSALS)
def test_refusals_stop_the_conversion_with_the_reason(op, attrs, spatial3, line):
    if spatial3:
        p = _refusal_program(op, attrs, (1, 2, 5, 5, 5), (3, 2, 3, 3, 3))
    else:
        p = _refusal_program(op, attrs, w_shape=(2, 3, 3, 3) if "transpose" in op else (3, 2, 3, 3))
    code, out, err, data = export_in_subprocess(p, 11)
    assert data == b"" and code != 0
    assert f"[ERROR][Tarvel2ONNX] [{op}: y] {line}\n" in out
    assert "Due to the unsupported operators, the conversion is aborted." in err


def test_transposed_convolution_with_same_padding_and_output_size(ort):
    # SAME padding leaves the pads to onnxruntime: the node states the wanted output shape.
    x, w = rand(1, 2, 4, 4), rand(2, 3, 3, 3)
    attrs = conv_attrs(strides=[2, 2], paddings=[0, 0], algorithm="SAME")
    attrs["output_size"] = [8, 9]
    p = conv_program("conv2d_transpose", x, w, attrs, [1, 3, 8, 9])
    conv = next(n for n in export_model(p, 13).graph.node if n.op_type == "ConvTranspose")
    attrs_out = {a.name: onnx.helper.get_attribute_value(a) for a in conv.attribute}
    assert attrs_out["auto_pad"] == b"SAME_UPPER" and attrs_out["output_shape"] == [8, 9]
    assert ort.run(export_model(p, 13), {"x": x})["y"].shape == (1, 3, 8, 9)
