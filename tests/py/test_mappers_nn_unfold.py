"""unfold, run in onnxruntime against a numpy im2col reference, with its refusals."""
import numpy as np
import pytest

from fixture import FP16, FP32, FP64, INT32, INT64, Program, DTYPE_TO_NUMPY
from convert_util import (assert_converts, assert_fatal, assert_refused, attr, constant_value,
                          convert, export_capturing, node_types, nodes_of, rand)


def unfold_program(dims, kernel, strides=(1, 1), paddings=(0, 0, 0, 0), dilations=(1, 1),
                   dtype=FP32):
    p = Program()
    p.feed("x", dtype, list(dims))
    p.op("unfold", {"X": ["x"]}, {"Y": ["y"]},
         {"kernel_sizes": list(kernel), "strides": list(strides), "paddings": list(paddings),
          "dilations": list(dilations)}, shapes={"y": [-1, -1, -1]})
    p.fetch("y")
    return p


def np_unfold(x, kernel, strides, paddings, dilations):
    """paddings = [top, left, bottom, right]."""
    n, c, h, w = x.shape
    top, left, bottom, right = paddings
    xp = np.pad(x, ((0, 0), (0, 0), (top, bottom), (left, right)))
    kh, kw = kernel
    sh, sw = strides
    dh, dw = dilations
    lh = (h + top + bottom - dh * (kh - 1) - 1) // sh + 1
    lw = (w + left + right - dw * (kw - 1) - 1) // sw + 1
    cols = np.zeros((n, c, kh, kw, lh, lw), x.dtype)
    for i in range(kh):
        for j in range(kw):
            cols[:, :, i, j] = xp[:, :, i * dh: i * dh + sh * (lh - 1) + 1: sh,
                                  j * dw: j * dw + sw * (lw - 1) + 1: sw]
    return cols.reshape(n, c * kh * kw, lh * lw)


CASES = [  # shape, kernel, strides, paddings, dilations
    ((1, 2, 5, 5), (3, 3), (1, 1), (1, 1, 1, 1), (1, 1)),
    ((2, 3, 5, 5), (3, 3), (2, 2), (1, 1, 1, 1), (1, 1)),
    ((1, 2, 7, 6), (3, 2), (1, 2), (0, 0, 0, 0), (2, 1)),
    ((2, 1, 6, 8), (2, 3), (2, 1), (2, 1, 2, 1), (1, 2)),   # height and width padded differently
    ((1, 3, 4, 9), (1, 4), (3, 2), (0, 2, 0, 2), (1, 1)),
    ((1, 1, 3, 3), (3, 3), (1, 1), (0, 0, 0, 0), (1, 1)),   # one window
]


@pytest.mark.parametrize("shape, kernel, strides, paddings, dilations", CASES)
def test_unfold_values(ort, shape, kernel, strides, paddings, dilations):
    x = rand(shape, seed=sum(shape))
    want = np_unfold(x, kernel, strides, paddings, dilations)
    p = unfold_program(shape, kernel, strides, paddings, dilations)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=(11, 13, 14, 17, 18, 19))


@pytest.mark.parametrize("dtype", [FP16, FP64, INT32, INT64])
def test_unfold_keeps_the_data_type(ort, dtype):
    np_type = DTYPE_TO_NUMPY[dtype]
    x = rand((2, 2, 4, 5), np_type, -9, 9, seed=3)
    args = ((2, 2), (1, 2), (1, 0, 1, 0), (1, 1))
    p = unfold_program(x.shape, *args, dtype=dtype)
    assert_converts(ort, p, {"x": x}, {"y": np_unfold(x, *args)}, opsets=(11, 18))
    assert "Cast" not in node_types(convert(p, 11, auto_upgrade=False))


def test_unfold_dynamic_dims(ort):
    x = rand((2, 3, 6, 7), seed=4)
    args = ((3, 2), (2, 1), (1, 0, 1, 0), (1, 2))
    p = unfold_program([-1, 3, -1, -1], *args)
    assert_converts(ort, p, {"x": x}, {"y": np_unfold(x, *args)}, opsets=(11,))
    y = rand((1, 3, 9, 4), seed=5)
    assert_converts(ort, p, {"x": y}, {"y": np_unfold(y, *args)}, opsets=(11,))


def test_unfold_graph():
    p = unfold_program((1, 2, 5, 5), (3, 3), (1, 1), (1, 1, 1, 1), (1, 1))
    model = convert(p, 11, auto_upgrade=False)
    pad = nodes_of(model, "Pad")[0]
    assert list(constant_value(model, pad.input[1])) == [0, 0, 1, 1, 0, 0, 1, 1]
    gathers = nodes_of(model, "Gather")
    assert [attr(g, "axis") for g in gathers] == [2, 4]
    assert attr(nodes_of(model, "Transpose")[0], "perm") == [0, 1, 2, 4, 3, 5]
    last = model.graph.node[-1]
    assert last.op_type == "Reshape" and list(last.output) == ["y"]
    assert attr(last, "allowzero") is None
    assert attr(convert(p, 14, auto_upgrade=False).graph.node[-1], "allowzero") == 0


def test_unfold_raises_the_opset(ort):
    x = rand((1, 1, 4, 4), seed=6)
    p = unfold_program(x.shape, (2, 2))
    code, out, err, data = export_capturing(p, 9, auto_upgrade=True, verbose=True)
    assert code == 0 and data
    assert "Requires the minimal opset version of 11." in out + err
    got = ort.run(data, {"x": x})
    np.testing.assert_allclose(got["y"], np_unfold(x, (2, 2), (1, 1), (0, 0, 0, 0), (1, 1)))


@pytest.mark.parametrize("paddings", [(1, 0, 2, 0), (1, 1, 1, 2)])
def test_unfold_unequal_paddings_are_fatal(paddings):
    assert_fatal(unfold_program((1, 1, 5, 5), (2, 2), paddings=paddings), 11,
                 "paddings[0] is not equal to paddings[2]!")


@pytest.mark.parametrize("dims, kwargs, reason", [
    ((1, 5, 5), {}, "The input of unfold must be 4-D, but now its rank is 3."),
    ((1, 1, 1, 5, 5), {}, "The input of unfold must be 4-D, but now its rank is 5."),
    ((1, 1, 5, 5), {"kernel": (2,)}, "unfold needs 2 kernel_sizes, strides and dilations"),
    ((1, 1, 5, 5), {"strides": (1,)}, "unfold needs 2 kernel_sizes, strides and dilations"),
    ((1, 1, 5, 5), {"paddings": (0, 0)}, "unfold needs 2 kernel_sizes, strides and dilations"),
    ((1, 1, 5, 5), {"strides": (0, 1)}, "must be positive"),
    ((1, 1, 5, 5), {"dilations": (1, -1)}, "must be positive"),
    ((1, 1, 5, 5), {"kernel": (0, 2)}, "must be positive"),
    ((1, 1, 5, 5), {"kernel": (2, 1 << 40)}, "must be positive"),
    ((1, 1, 5, 5), {"paddings": (1 << 50,) * 4}, "paddings of unfold are out of range"),
])
def test_unfold_refusals(dims, kwargs, reason):
    kwargs.setdefault("kernel", (2, 2))
    assert_refused(unfold_program(dims, **kwargs), 11, reason)
