""""conv2d_transpose" and "depthwise_conv2d_transpose", converted and run in onnxruntime against
direct numpy transposed convolutions, with their refusals."""
import numpy as np
import onnx
import pytest

from convert_util import assert_converts, assert_minimum_line, export_model
from nn_references import conv_transpose_ref
from test_mappers_nn_conv import check_refusal, conv_attrs, conv_program, framework_pads, rand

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
    # output_size with known input extents and asymmetric paddings: the difference to the
    # inferred extent becomes output_padding
    ("conv2d_transpose", [1, 2, 5, 4], [2, 2, 3, 3],
     dict(strides=[3, 2], paddings=[1, 0, 2, 1]), [16, 7], None),
    ("conv2d_transpose", [1, 2, 5, 4], [2, 2, 3, 3],
     dict(strides=[3, 2], paddings=[0, 2, 1, 0]), [14, 9], None),
    # SAME pads as the forward convolution of the input: 7x7, stride 2, 3x3 gives 13x13
    ("conv2d_transpose", [1, 2, 7, 7], [2, 3, 3, 3],
     dict(strides=[2, 2], paddings=[0, 0], algorithm="SAME"), None, None),
    ("conv2d_transpose", [1, 2, 5, 5], [2, 2, 2, 3],
     dict(strides=[1, 2], paddings=[1, 1], algorithm="SAME"), None, None),
    ("conv2d_transpose", [1, 2, 5, 6], [2, 2, 3, 3],
     dict(strides=[3, 2], paddings=[0, 0], algorithm="SAME", output_padding=[2, 1]), None, None),
    ("depthwise_conv2d_transpose", [1, 3, 5, 6], [3, 1, 4, 4],
     dict(groups=3, strides=[3, 2], paddings=[0, 0], algorithm="SAME"), None, None),
    ("conv2d_transpose", [1, 2, 4, 4], [2, 3, 3, 3],
     dict(strides=[3, 3], paddings=[0, 0], algorithm="SAME"), [12, 11], None),
    ("conv2d_transpose", [1, 2, 5, 5], [2, 3, 3, 3],
     dict(strides=[2, 2], paddings=[0, 0], algorithm="SAME"), [9, 10], None),
    # stride 1 keeps "auto_pad"
    ("conv2d_transpose", [1, 2, 5, 4], [2, 2, 2, 3],
     dict(strides=[1, 1], paddings=[0, 0], algorithm="SAME"), None, None),
    ("conv2d_transpose", [1, 2, 5, 4], [2, 2, 4, 3],
     dict(strides=[1, 1], paddings=[0, 0], algorithm="SAME"), None, [1, 2, -1, -1]),
]


@pytest.mark.parametrize("op,x_shape,w_shape,attrs,output_size,x_decl", TRANSPOSE_CASES)
def test_transposed_convolutions_match_reference(ort, op, x_shape, w_shape, attrs, output_size,
                                                 x_decl):
    x, w = rand(*x_shape), rand(*w_shape)
    groups = attrs.get("groups", 1)
    strides, dilations = attrs["strides"], attrs.get("dilations", [1, 1])
    algorithm = attrs.get("algorithm", "EXPLICIT")
    begins, ends = framework_pads(attrs["paddings"], algorithm, x_shape, w_shape[2:], strides)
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


# SAME with a stride above 1: with known input extents the framework's pads and the output
# padding; with unknown ones no pads, the largest output padding and a run-time crop; with stride
# 1 the pads are left to onnxruntime and the node states the wanted output shape.
@pytest.mark.parametrize("strides, x_decl, output_size, node_attrs", [
    ([2, 2], None, [8, 9], {"pads": [0, 0, 1, 1], "output_padding": [0, 1]}),
    ([2, 2], [1, 2, -1, -1], [8, 9], {"pads": [0, 0, 0, 0], "output_padding": [1, 1]}),
    ([1, 1], None, [4, 4], {"auto_pad": b"SAME_UPPER", "output_shape": [4, 4]}),
])
def test_transposed_convolution_with_same_padding_and_output_size(ort, strides, x_decl,
                                                                  output_size, node_attrs):
    x, w = rand(1, 2, 4, 4), rand(2, 3, 3, 3)
    attrs = conv_attrs(strides=strides, paddings=[0, 0], algorithm="SAME")
    attrs["output_size"] = output_size
    p = conv_program("conv2d_transpose", x, w, attrs, [1, 3, *output_size], x_decl)
    conv = next(n for n in export_model(p, 13).graph.node if n.op_type == "ConvTranspose")
    attrs_out = {a.name: onnx.helper.get_attribute_value(a) for a in conv.attribute}
    assert {name: attrs_out.get(name) for name in node_attrs} == node_attrs
    begins, ends = framework_pads([0, 0], "SAME", x.shape, [3, 3], strides)
    want = conv_transpose_ref(x, w, strides, [1, 1], begins, ends, 1, output_size)
    np.testing.assert_allclose(ort.run(export_model(p, 13), {"x": x})["y"], want, rtol=1e-4,
                               atol=1e-4)


# With unknown input extents SAME with a stride above 1 is cut out at run time, from opset 10 on;
# one model serves inputs of several extents.
@pytest.mark.parametrize("extents, w_shape, strides, output_size, output_padding", [
    ([(7, 7), (8, 6)], [2, 3, 3, 3], [2, 2], None, None),
    ([(5, 6), (6, 7)], [2, 2, 2, 4], [3, 2], None, None),
    ([(5, 5), (6, 4)], [2, 2, 3, 3], [3, 2], None, [2, 1]),
    ([(4, 4)], [2, 3, 3, 3], [3, 3], [12, 11], None),
])
@pytest.mark.parametrize("opset", [10, 18])
def test_same_padding_with_unknown_extents(ort, extents, w_shape, strides, output_size,
                                           output_padding, opset):
    w = rand(*w_shape)
    attrs = conv_attrs(strides=strides, paddings=[0, 0], algorithm="SAME")
    attrs["output_size"] = list(output_size or [])
    if output_padding:
        attrs["output_padding"] = output_padding
    p = conv_program("conv2d_transpose", rand(1, 2, *extents[0]), w, attrs,
                     [1, w_shape[1], -1, -1], [1, 2, -1, -1])
    model = export_model(p, opset, auto_upgrade=False)
    for hw in extents:
        x = rand(1, 2, *hw)
        begins, ends = framework_pads([0, 0], "SAME", x.shape, w_shape[2:], strides)
        want = conv_transpose_ref(x, w, strides, [1, 1], begins, ends, 1, output_size,
                                  output_padding)
        np.testing.assert_allclose(ort.run(model, {"x": x})["y"], want, rtol=1e-4, atol=1e-4)


def test_same_padding_with_unknown_extents_needs_opset_10():
    attrs = dict(conv_attrs(strides=[2, 2], paddings=[0, 0], algorithm="SAME"), output_size=[])
    p = conv_program("conv2d_transpose", rand(1, 2, 4, 4), rand(2, 3, 3, 3), attrs,
                     [1, 3, -1, -1], [1, 2, -1, -1])
    assert_minimum_line(p, 10, "Requires the minimal opset version of 10.")


REFUSALS = [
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
    check_refusal(op, attrs, spatial3, line)
