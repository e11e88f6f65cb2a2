"""pixel_shuffle, where_index and grid_sampler, run in onnxruntime against numpy, with their
node forms, minimum opsets and refusals."""
import numpy as np
import pytest

from fixture import BOOL, FP32, FP64, INT32, INT64, Program
from convert_util import (assert_converts, assert_minimum_line, assert_refused, attr, convert,
                          node_types, nodes_of, opset_of, rand, single_op_program)

NP = {BOOL: np.bool_, FP32: np.float32, FP64: np.float64, INT32: np.int32, INT64: np.int64}


# ---- pixel_shuffle --------------------------------------------------------------------------------

def np_pixel_shuffle(x, r):
    n, c, h, w = x.shape
    y = x.reshape(n, c // (r * r), r, r, h, w).transpose(0, 1, 4, 2, 5, 3)
    return y.reshape(n, c // (r * r), h * r, w * r)


def pixel_program(shape, r, dtype=FP32, data_format=None):
    p = Program()
    p.feed("x", dtype, list(shape))
    attrs = {"upscale_factor": r}
    if data_format is not None:
        attrs["data_format"] = data_format
    p.op("pixel_shuffle", {"X": ["x"]}, {"Out": ["y"]}, attrs)
    p.fetch("y")
    return p


@pytest.mark.parametrize("shape, r, dtype, data_format", [
    ([1, 8, 4, 4], 2, FP32, None),
    ([2, 18, 2, 3], 3, FP32, "NCHW"),
    ([1, 4, 3, 3], 1, FP64, None),
])
def test_pixel_shuffle(ort, shape, r, dtype, data_format):
    x = rand(shape, NP[dtype], -50, 50)
    p = pixel_program(shape, r, dtype, data_format)
    assert_converts(ort, p, {"x": x}, {"y": np_pixel_shuffle(x, r)}, opsets=[11, 13, 18])
    model = convert(p, 11)
    assert node_types(model) == ["DepthToSpace"]
    node = model.graph.node[0]
    assert list(node.input) == ["x"] and list(node.output) == ["y"]
    assert [(a.name, attr(node, a.name)) for a in node.attribute] == \
        [("blocksize", r), ("mode", b"CRD")]


def test_pixel_shuffle_channel_last(ort):
    x = rand([2, 3, 4, 8])
    want = np_pixel_shuffle(x.transpose(0, 3, 1, 2), 2).transpose(0, 2, 3, 1)
    p = pixel_program([2, 3, 4, 8], 2, data_format="NHWC")
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[11, 18])
    assert node_types(convert(p, 11)) == ["Transpose", "DepthToSpace", "Transpose"]


@pytest.mark.parametrize("shape, r, reason", [
    ([8, 4, 4], 2, "The input of pixel_shuffle must have 4 dims, but it has 3."),
    ([1, 8, 4, 4], 0, "The upscale_factor of pixel_shuffle must be positive, but it is 0."),
])
def test_pixel_shuffle_refusals(shape, r, reason):
    assert_refused(pixel_program(shape, r), 13, reason)


# ---- where_index ----------------------------------------------------------------------------------

@pytest.mark.parametrize("shape, dtype", [([3, 4], BOOL), ([2, 3, 4], FP32), ([5], INT32),
                                          ([2, 2], INT64)])
def test_where_index(ort, shape, dtype):
    p = Program()
    p.feed("c", dtype, shape)
    p.op("where_index", {"Condition": ["c"]}, {"Out": ["y"]}, dtypes={"y": INT64},
         shapes={"y": [-1, len(shape)]})
    p.fetch("y")
    c = rand(shape, NP[dtype], -1, 1) if dtype != BOOL else rand(shape, np.bool_)
    if dtype == FP32:
        c = np.where(c > 0.3, c, 0).astype(np.float32)
    assert_converts(ort, p, {"c": c}, {"y": np.argwhere(c).astype(np.int64)}, opsets=[9, 13, 18])
    model = convert(p, 9)
    assert node_types(model) == ["NonZero", "Transpose"]
    assert list(attr(model.graph.node[1], "perm")) == [1, 0]
    assert list(model.graph.node[1].output) == ["y"]
    assert opset_of(convert(p, 7)) == 9


# ---- grid_sampler ---------------------------------------------------------------------------------

def _reflect(v, low2, high2):
    if low2 == high2:
        return np.zeros_like(v)
    lo, span = low2 / 2, (high2 - low2) / 2
    v = np.abs(v - lo)
    extra = np.fmod(v, span)
    flips = np.floor(v / span)
    return np.where(flips % 2 == 0, extra + lo, span - extra + lo)


def np_grid_sample(x, grid, mode, padding, align):
    n, c, h, w = x.shape
    gx, gy = grid[..., 0].astype(np.float64), grid[..., 1].astype(np.float64)

    def unnormalize(g, size):
        return (g + 1) / 2 * (size - 1) if align else ((g + 1) * size - 1) / 2

    def pad(v, size):
        if padding == "border":
            return np.clip(v, 0, size - 1)
        if padding == "reflection":
            v = _reflect(v, 0, 2 * (size - 1)) if align else _reflect(v, -1, 2 * size - 1)
            return np.clip(v, 0, size - 1)
        return v

    ix, iy = pad(unnormalize(gx, w), w), pad(unnormalize(gy, h), h)
    out = np.zeros((n, c) + gx.shape[1:], np.float64)

    def pick(b, yy, xx):
        inside = (yy >= 0) & (yy < h) & (xx >= 0) & (xx < w)
        vals = x[b][:, np.clip(yy, 0, h - 1), np.clip(xx, 0, w - 1)]
        return np.where(inside, vals, 0.0)

    for b in range(n):
        if mode == "nearest":
            out[b] = pick(b, np.rint(iy[b]).astype(int), np.rint(ix[b]).astype(int))
            continue
        x0, y0 = np.floor(ix[b]).astype(int), np.floor(iy[b]).astype(int)
        fx, fy = ix[b] - x0, iy[b] - y0
        out[b] = (pick(b, y0, x0) * (1 - fx) * (1 - fy) + pick(b, y0, x0 + 1) * fx * (1 - fy) +
                  pick(b, y0 + 1, x0) * (1 - fx) * fy + pick(b, y0 + 1, x0 + 1) * fx * fy)
    return out


def grid_program(dtype, x_shape, grid_shape, mode, padding, align):
    p = Program()
    p.feed("x", dtype, x_shape)
    p.feed("g", dtype, grid_shape)
    p.op("grid_sampler", {"X": ["x"], "Grid": ["g"]}, {"Output": ["y"]},
         {"padding_mode": padding, "mode": mode, "align_corners": align},
         shapes={"y": x_shape[:2] + grid_shape[1:3]})
    p.fetch("y")
    return p


@pytest.mark.parametrize("mode", ["bilinear", "nearest"])
@pytest.mark.parametrize("padding", ["zeros", "border", "reflection"])
@pytest.mark.parametrize("align", [False, True])
def test_grid_sampler(ort, mode, padding, align):
    x = rand([2, 3, 4, 5])
    g = rand([2, 3, 6, 2], low=-1.3, high=1.3, seed=1)
    want = np_grid_sample(x, g, mode, padding, align).astype(np.float32)
    p = grid_program(FP32, [2, 3, 4, 5], [2, 3, 6, 2], mode, padding, align)
    assert_converts(ort, p, {"x": x, "g": g}, {"y": want}, opsets=[16, 18], rtol=1e-4, atol=1e-5)


def test_grid_sampler_nodes():
    model = convert(grid_program(FP32, [1, 1, 3, 3], [1, 2, 2, 2], "nearest", "border", True), 16)
    assert node_types(model) == ["Identity", "Identity", "GridSample", "Identity"]
    node = nodes_of(model, "GridSample")[0]
    assert [(a.name, attr(node, a.name)) for a in node.attribute] == \
        [("padding_mode", b"border"), ("mode", b"nearest"), ("align_corners", 1)]
    assert list(model.graph.node[-1].output) == ["y"]


def test_grid_sampler_fp64(ort):
    x = rand([1, 2, 4, 4], np.float64)
    g = rand([1, 3, 3, 2], np.float64, -1, 1, seed=2)
    p = grid_program(FP64, [1, 2, 4, 4], [1, 3, 3, 2], "bilinear", "zeros", False)
    want = np_grid_sample(x, g, "bilinear", "zeros", False)
    assert_converts(ort, p, {"x": x, "g": g}, {"y": want}, opsets=[16, 17], rtol=1e-5, atol=1e-6)
    model = convert(p, 16)
    assert node_types(model) == ["Cast", "Cast", "GridSample", "Cast"]
    assert attr(model.graph.node[-1], "to") == 11


def test_grid_sampler_raises_the_opset_to_16():
    p = grid_program(FP32, [1, 1, 3, 3], [1, 2, 2, 2], "bilinear", "zeros", False)
    assert opset_of(convert(p, 11)) == 16


def test_grid_sampler_refuses_volumes():
    p = grid_program(FP32, [1, 1, 2, 3, 3], [1, 2, 2, 2, 3], "bilinear", "zeros", False)
    assert_refused(p, 16, "GridSample samples 4-D inputs only, but the input has 5 dims.")


@pytest.mark.parametrize("program, minimum, line", [
    (single_op_program("pixel_shuffle", {"X": ("x", FP32, [1, 4, 2, 2])}, {"upscale_factor": 2},
                       out_shape=[1, 1, 4, 4]), 11, "Requires the minimal opset version of 11."),
    (single_op_program("where_index", {"Condition": ("c", BOOL, [2, 3])}, {}, out_dtype=INT64,
                       out_shape=[-1, 2]), 9, "Requires the minimal opset version of 9."),
    (single_op_program("grid_sampler", {"X": ("x", FP32, [1, 4, 2, 2]), "Grid": ("g", FP32, [1, 3, 3, 2])},
                       {"padding_mode": "zeros", "mode": "bilinear", "align_corners": False},
                       out="Output", out_shape=[1, 4, 3, 3]), 16,
     "Requires the minimal opset version of 16."),
])
def test_minimum_opset_lines(program, minimum, line):
    assert_minimum_line(program, minimum, line)
