"""The interpolation operators, run in onnxruntime against a numpy reference written from the
framework's formulas (one axis at a time: every mode is separable), over every size road."""
import math
from fractions import Fraction

import numpy as np
import pytest

from fixture import FP32, FP64, INT32, INT64, Floats, Program
from convert_util import assert_refused, attr, nodes_of, opset_of, rand, run

A = -0.75  # the framework's bicubic coefficient


def cubic_weights(t):
    def near(d):  # |d| <= 1
        return ((A + 2) * d - (A + 3)) * d * d + 1

    def far(d):   # 1 < |d| < 2
        return ((A * d - 5 * A) * d + 8 * A) * d - 4 * A

    return [far(t + 1), near(t), near(1 - t), far(2 - t)]


def resample_axis(x, axis, out, method, align_corners, align_mode, scale=None):
    """The framework's interpolation of one spatial axis from its input extent to `out`."""
    size = x.shape[axis]
    if align_corners:
        ratio = Fraction(size - 1, out - 1) if out > 1 else Fraction(0)
    elif scale:
        ratio = 1 / Fraction(scale)
    else:
        ratio = Fraction(size, out)
    src = np.moveaxis(x, axis, 0).astype(np.float64)
    rows = []
    for k in range(out):
        if method == "nearest":
            pos = ratio * k + (Fraction(1, 2) if align_corners else 0)
            rows.append(src[min(math.floor(pos), size - 1)])
        elif method == "linear":
            half = align_mode == 0 and not align_corners
            pos = max(ratio * (k + Fraction(1, 2)) - Fraction(1, 2) if half else ratio * k, 0)
            i0 = math.floor(pos)
            i1 = min(i0 + 1, size - 1)
            d = float(pos - i0)
            rows.append((1 - d) * src[min(i0, size - 1)] + d * src[i1])
        else:
            pos = ratio * k if align_corners else ratio * (k + Fraction(1, 2)) - Fraction(1, 2)
            i0 = math.floor(pos)
            w = cubic_weights(float(pos - i0))
            rows.append(sum(w[j] * src[min(max(i0 - 1 + j, 0), size - 1)] for j in range(4)))
    return np.moveaxis(np.stack(rows), 0, axis)


def reference(x, out_sizes, method, align_corners=False, align_mode=1, scales=None):
    y = x
    for i, out in enumerate(out_sizes):
        y = resample_axis(y, 2 + i, out, method, align_corners, align_mode,
                          scales[i] if scales else None)
    return y.astype(x.dtype)


FIRST_VERSIONS = {"nearest_interp", "bilinear_interp"}

METHOD = {"bilinear_interp_v2": "linear", "bilinear_interp": "linear", "linear_interp_v2": "linear",
          "trilinear_interp_v2": "linear", "bicubic_interp_v2": "cubic",
          "nearest_interp_v2": "nearest", "nearest_interp": "nearest"}


def interp_program(op, x_shape, out_shape, *, align_corners=False, align_mode=1, out_d=-1,
                   out_h=-1, out_w=-1, scale=None, inputs=None, layout="NCHW", x_dtype=FP32):
    p = Program()
    p.feed("x", x_dtype, x_shape)
    attrs = {"data_layout": layout, "align_corners": align_corners, "align_mode": align_mode,
             "out_d": out_d, "out_h": out_h, "out_w": out_w, "interp_method": METHOD[op]}
    if scale is not None:
        attrs["scale"] = Floats(scale) if isinstance(scale, list) else float(scale)
    slots = {"X": ["x"]}
    slots.update(inputs or {})
    p.op(op, slots, {"Out": ["y"]}, attrs, shapes={"y": out_shape})
    p.fetch("y")
    return p


def check(ort, p, feeds, want, opset=11):
    model, got = run(ort, p, feeds, opset)
    assert opset_of(model) == max(opset, 11)
    assert got["y"].shape == want.shape
    np.testing.assert_allclose(got["y"], want, rtol=1e-4, atol=1e-5)
    return model


# ---- modes and coordinate transformations ---------------------------------------------------------

MODE_CASES = [
    # op, align_corners, align_mode, coordinate_transformation_mode
    ("bilinear_interp_v2", False, 0, "half_pixel"),
    ("bilinear_interp_v2", False, 1, "asymmetric"),
    ("bilinear_interp_v2", True, 0, "align_corners"),
    ("bilinear_interp_v2", True, 1, "align_corners"),
    ("nearest_interp_v2", False, 0, "asymmetric"),
    ("nearest_interp_v2", True, 1, "align_corners"),
    ("bicubic_interp_v2", False, 1, "half_pixel"),
    ("bicubic_interp_v2", False, 0, "half_pixel"),
    ("bicubic_interp_v2", True, 0, "align_corners"),
    # the first versions with "out_h" / "out_w"
    ("nearest_interp", False, 0, "asymmetric"),
    ("nearest_interp", True, 1, "align_corners"),
    ("bilinear_interp", False, 0, "half_pixel"),
    ("bilinear_interp", False, 1, "asymmetric"),
    ("bilinear_interp", True, 0, "align_corners"),
]


@pytest.mark.parametrize("opset", [11, 13, 18])
@pytest.mark.parametrize("op, corners, mode, transform", MODE_CASES)
# (3, 4) -> (7, 9) with align_corners puts nearest sources on exact halves (4 * 3/8 = 1.5).
@pytest.mark.parametrize("in_hw, out_hw", [((4, 5), (6, 3)), ((3, 4), (7, 9))])
def test_modes_against_the_framework_formulas(ort, opset, op, corners, mode, transform, in_hw,
                                              out_hw):
    x = rand([2, 3, *in_hw])
    want = reference(x, out_hw, METHOD[op], corners, mode)
    p = interp_program(op, [2, 3, *in_hw], [2, 3, *out_hw], align_corners=corners,
                       align_mode=mode, out_h=out_hw[0], out_w=out_hw[1])
    model = check(ort, p, {"x": x}, want, opset)
    node = nodes_of(model, "Resize")[0]
    assert [a.name for a in node.attribute][:2] == ["mode", "coordinate_transformation_mode"]
    assert attr(node, "mode").decode() == METHOD[op]
    assert attr(node, "coordinate_transformation_mode").decode() == transform
    nearest_mode = attr(node, "nearest_mode")
    want_mode = None
    if METHOD[op] == "nearest":
        want_mode = "floor" if transform == "asymmetric" else "round_prefer_ceil"
    assert (nearest_mode.decode() if nearest_mode else None) == want_mode


# ---- size roads ----------------------------------------------------------------------------------

@pytest.mark.parametrize("op", ["bilinear_interp_v2", "bilinear_interp"])
def test_out_size_input(ort, op):
    x = rand([1, 2, 4, 4])
    p = interp_program(op, [1, 2, 4, 4], [1, 2, -1, -1], align_mode=0,
                       out_h=2, out_w=2, inputs={"OutSize": ["sz"]})
    p.feed("sz", INT32, [2])
    model = check(ort, p, {"x": x, "sz": np.array([6, 5], np.int32)},
                  reference(x, (6, 5), "linear", False, 0))
    assert len(nodes_of(model, "Resize")[0].input) == 4


def test_size_tensor_list(ort):
    x = rand([1, 2, 4, 4])
    p = interp_program("nearest_interp_v2", [1, 2, 4, 4], [1, 2, -1, -1],
                       inputs={"SizeTensor": ["h", "w"]})
    p.feed("h", INT32, [1])
    p.feed("w", INT64, [])
    check(ort, p, {"x": x, "h": np.array([8], np.int32), "w": np.array(6, np.int64)},
          reference(x, (8, 6), "nearest"))


def test_sizes_win_over_a_scale_input(ort):
    x = rand([1, 1, 4, 4])
    p = interp_program("bilinear_interp_v2", [1, 1, 4, 4], [1, 1, -1, -1],
                       inputs={"OutSize": ["sz"], "Scale": ["sc"]})
    p.feed("sz", INT64, [2])
    p.feed("sc", FP32, [2])
    model = check(ort, p, {"x": x, "sz": np.array([5, 7], np.int64),
                           "sc": np.array([3.0, 3.0], np.float32)},
                  reference(x, (5, 7), "linear"))
    node = nodes_of(model, "Resize")[0]
    assert len(node.input) == 4


@pytest.mark.parametrize("op, scales, dtype, dims", [
    ("bilinear_interp_v2", [2.0, 3.0], FP32, [2]),
    ("nearest_interp_v2", [2.0, 0.5], FP64, [2]),
    ("bilinear_interp_v2", [2.0], FP64, [1]),     # one value for both spatial axes
    ("bicubic_interp_v2", [2.0], FP32, []),       # a 0-d scale as well
])
def test_scale_input(ort, op, scales, dtype, dims):
    x = rand([1, 2, 4, 6])
    per_axis = scales * 2 if len(scales) == 1 else scales
    out = [int(s * n) for s, n in zip(per_axis, (4, 6))]
    p = interp_program(op, [1, 2, 4, 6], [1, 2, -1, -1], align_mode=0,
                       inputs={"Scale": ["sc"]})
    p.feed("sc", dtype, dims)
    value = np.array(scales if dims else scales[0], np.float64 if dtype == FP64 else np.float32)
    model = check(ort, p, {"x": x, "sc": value},
                  reference(x, out, METHOD[op], False, 0, scales=per_axis))
    assert len(nodes_of(model, "Resize")[0].input) == 3


@pytest.mark.parametrize("op, scale, per_axis", [
    ("bilinear_interp_v2", [2.0, 3.0], [2.0, 3.0]),
    ("bilinear_interp_v2", [2.0], [2.0, 2.0]),
    ("bilinear_interp", 2.0, [2.0, 2.0]),          # the first version's float attribute
    ("nearest_interp", 3.0, [3.0, 3.0]),
])
def test_scale_attribute(ort, op, scale, per_axis):
    x = rand([1, 2, 3, 4])
    out = [int(s * n) for s, n in zip(per_axis, (3, 4))]
    p = interp_program(op, [1, 2, 3, 4], [1, 2, *out], scale=scale)
    model = check(ort, p, {"x": x}, reference(x, out, METHOD[op], False, 1,
                                              scales=None if op in FIRST_VERSIONS else per_axis))
    node = nodes_of(model, "Resize")[0]
    assert len(node.input) == (4 if op in FIRST_VERSIONS else 3)


# The first versions turn a scale into the output size int(in * scale) and sample with in / out.
@pytest.mark.parametrize("op, corners, mode", [
    ("nearest_interp", False, 1), ("nearest_interp", True, 1), ("bilinear_interp", False, 0),
    ("bilinear_interp", False, 1), ("bilinear_interp", True, 0),
])
@pytest.mark.parametrize("road, dtype, dims", [
    ("attribute", None, None), ("input", FP32, [1]), ("input", FP64, []),
])
def test_first_versions_turn_a_scale_into_a_size(ort, op, corners, mode, road, dtype, dims):
    x = rand([2, 3, 4, 5])
    out = [int(np.float32(n) * np.float32(1.7)) for n in (4, 5)]  # 6.8 and 8.5
    if road == "attribute":
        p = interp_program(op, [2, 3, 4, 5], [2, 3, *out], align_corners=corners,
                           align_mode=mode, scale=1.7)
        feeds = {"x": x}
    else:
        p = interp_program(op, [2, 3, 4, 5], [2, 3, -1, -1], align_corners=corners,
                           align_mode=mode, inputs={"Scale": ["sc"]})
        p.feed("sc", dtype, dims)
        feeds = {"x": x, "sc": np.full(dims, 1.7, np.float64 if dtype == FP64 else np.float32)}
    check(ort, p, feeds, reference(x, out, METHOD[op], corners, mode))


# Width 5 with scale 1.7: eight columns, sampled with 5 / 8 by the first version, 1 / 1.7 by _v2.
@pytest.mark.parametrize("op, columns", [
    ("nearest_interp", [0, 0, 1, 1, 2, 3, 3, 4]), ("nearest_interp_v2", [0, 0, 1, 1, 2, 2, 3, 4]),
])
def test_nearest_columns_of_a_non_integral_scale(ort, op, columns):
    x = np.arange(5, dtype=np.float32).reshape([1, 1, 1, 5])
    _, got = run(ort, interp_program(op, [1, 1, 1, 5], [1, 1, 1, 8], scale=1.7), {"x": x})
    np.testing.assert_array_equal(got["y"], np.array(columns, np.float32).reshape([1, 1, 1, 8]))


def test_sizes_from_attributes_join_the_runtime_batch(ort):
    p = interp_program("bilinear_interp_v2", [-1, 2, 4, 4], [-1, 2, 5, 3], out_h=5, out_w=3)
    model, _ = run(ort, p, {"x": rand([1, 2, 4, 4])}, 11)
    for batch in (1, 3):
        x = rand([batch, 2, 4, 4], seed=batch)
        np.testing.assert_allclose(ort.run(model, {"x": x})["y"], reference(x, (5, 3), "linear"),
                                   rtol=1e-4, atol=1e-5)


# ---- 3-D and 5-D inputs ----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, out", [
    ({"out_w": 7}, [7]),
    ({"scale": 2.0}, [10]),
    ({"scale": [3.0]}, [15]),
])
def test_linear_3d(ort, kwargs, out):
    x = rand([2, 3, 5])
    p = interp_program("linear_interp_v2", [2, 3, 5], [2, 3, *out], align_mode=0, layout="NCW",
                       **kwargs)
    scales = None if "out_w" in kwargs else [out[0] / 5]
    check(ort, p, {"x": x}, reference(x, out, "linear", False, 0, scales=scales))


@pytest.mark.parametrize("corners", [False, True])
def test_trilinear_5d_sizes(ort, corners):
    x = rand([1, 2, 3, 4, 5])
    p = interp_program("trilinear_interp_v2", [1, 2, 3, 4, 5], [1, 2, 5, 6, 4],
                       align_corners=corners, align_mode=0, out_d=5, out_h=6, out_w=4,
                       layout="NCDHW")
    check(ort, p, {"x": x}, reference(x, (5, 6, 4), "linear", corners, 0))


@pytest.mark.parametrize("road", ["attribute", "input"])
def test_trilinear_5d_single_scale(ort, road):
    x = rand([1, 1, 2, 3, 4])
    if road == "attribute":
        p = interp_program("trilinear_interp_v2", [1, 1, 2, 3, 4], [1, 1, 4, 6, 8], scale=2.0,
                           layout="NCDHW")
        feeds = {"x": x}
    else:
        p = interp_program("trilinear_interp_v2", [1, 1, 2, 3, 4], [1, 1, -1, -1, -1],
                           layout="NCDHW", inputs={"Scale": ["sc"]})
        p.feed("sc", FP32, [1])
        feeds = {"x": x, "sc": np.array([2.0], np.float32)}
    check(ort, p, feeds, reference(x, (4, 6, 8), "linear", False, 1, scales=[2.0] * 3))


def test_nhwc_is_refused():
    p = interp_program("bilinear_interp_v2", [1, 4, 4, 2], [1, 8, 8, 2], out_h=8, out_w=8,
                       layout="NHWC")
    assert_refused(p, 11, "Data format of NHWC is not supported.")
