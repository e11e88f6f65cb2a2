"""Convolutions ("conv2d", "depthwise_conv2d", "conv3d"), converted and run in onnxruntime against
direct numpy convolutions, with their refusals."""
import numpy as np
import onnx
import pytest

from convert_util import assert_converts, export_capturing, export_model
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
    code, out, err, data = export_capturing(p, 11)
    assert data == b"" and code != 0
    assert f"[ERROR][Tarvel2ONNX] [{op}: y] {line}\n" in out
    assert f"[ERROR] Due to the unsupported operators, the conversion is aborted: {op}\n" in err


@pytest.mark.parametrize("op,attrs,spatial3,line", REFUSALS)
def test_refusals_stop_the_conversion_with_the_reason(op, attrs, spatial3, line):
    check_refusal(op, attrs, spatial3, line)


# ---- deformable_conv (DeformConv, opset 19) ------------------------------------------------------

def deform_ref(x, w, off, mask, strides, pads, dilations, groups, deformable_groups):
    """Modulated deformable convolution: every kernel tap samples the input bilinearly (corners
    outside the plane count as 0) at its regular position plus its deformable group's offset
    (dy, dx pairs per tap), scaled by the mask."""
    n, c, h, wd = x.shape
    m, cg, kh, kw = w.shape
    oh, ow = off.shape[2:]
    cdg, mg, taps = c // deformable_groups, m // groups, kh * kw
    out = np.zeros((n, m, oh, ow))

    def sample(plane, y, xx):
        y0, x0 = int(np.floor(y)), int(np.floor(xx))
        v = 0.0
        for yy, wy in ((y0, 1 - (y - y0)), (y0 + 1, y - y0)):
            for xc, wx in ((x0, 1 - (xx - x0)), (x0 + 1, xx - x0)):
                if 0 <= yy < h and 0 <= xc < wd:
                    v += wy * wx * plane[yy, xc]
        return v

    for b in range(n):
        for o in range(m):
            g = o // mg
            for i in range(oh):
                for j in range(ow):
                    acc = 0.0
                    for ci in range(cg):
                        ch = g * cg + ci
                        dg = ch // cdg
                        for a in range(kh):
                            for k in range(kw):
                                tap = a * kw + k
                                dy = off[b, dg * 2 * taps + 2 * tap, i, j]
                                dx = off[b, dg * 2 * taps + 2 * tap + 1, i, j]
                                y = i * strides[0] - pads[0] + a * dilations[0] + dy
                                xx = j * strides[1] - pads[1] + k * dilations[1] + dx
                                acc += (w[o, ci, a, k] * mask[b, dg * taps + tap, i, j]
                                        * sample(x[b, ch], y, xx))
                    out[b, o, i, j] = acc
    return out.astype(np.float32)


def deform_program(x, w, off, mask, y_shape, attrs):
    p = Program()
    for name, value in (("x", x), ("off", off), ("mask", mask)):
        p.feed(name, FP32, list(value.shape))
    p.param("w", w)
    p.op("deformable_conv", {"Input": ["x"], "Filter": ["w"], "Offset": ["off"], "Mask": ["mask"]},
         {"Output": ["y"]}, attrs, shapes={"y": y_shape})
    p.fetch("y")
    return p


@pytest.mark.parametrize("opset,auto_upgrade", [(19, False), (13, True)])
def test_deformable_conv_exports_at_opset_19_and_matches_reference(ort, opset, auto_upgrade):
    x, w = rand(1, 4, 6, 5), rand(4, 2, 3, 2)
    strides, paddings, dilations, groups, deformable_groups = [1, 1], [1, 0], [1, 1], 2, 2
    oh, ow = 6, 4
    off = (RNG.uniform(-1.5, 1.5, (1, deformable_groups * 2 * 6, oh, ow))).astype(np.float32)
    mask = RNG.uniform(0, 1, (1, deformable_groups * 6, oh, ow)).astype(np.float32)
    attrs = {"strides": strides, "paddings": paddings, "dilations": dilations, "groups": groups,
             "deformable_groups": deformable_groups, "im2col_step": 1}
    p = deform_program(x, w, off, mask, [1, 4, oh, ow], attrs)
    model = export_model(p, opset, auto_upgrade=auto_upgrade)
    assert [o.version for o in model.opset_import if o.domain == ""] == [19]
    assert model.ir_version == 9
    assert [n.op_type for n in model.graph.node if n.op_type != "Constant"] == ["DeformConv"]
    want = deform_ref(x, w, off, mask, strides, [1, 0], dilations, groups, deformable_groups)
    got = ort.run(model, {"x": x, "off": off, "mask": mask})["y"]
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


def test_deformable_conv_below_opset_19_without_upgrade_ends_the_call():
    x, w = rand(1, 2, 4, 4), rand(3, 2, 3, 3)
    attrs = {"strides": [1, 1], "paddings": [1, 1], "dilations": [1, 1], "groups": 1,
             "deformable_groups": 1, "im2col_step": 1}
    p = deform_program(x, w, rand(1, 18, 4, 4), rand(1, 9, 4, 4), [1, 3, 4, 4], attrs)
    code, out, err, data = export_capturing(p, 18, auto_upgrade=False, verbose=True)
    assert code == 1 and data == b""
    assert "Please set the opset_version to 19 or set auto_upgrade_opset=true." in out
    assert err == "[ERROR] Due to opset version, the model exporting is aborted.\n"
