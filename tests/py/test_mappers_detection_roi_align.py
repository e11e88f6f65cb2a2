"""roi_align -> RoiAlign, run in onnxruntime against a numpy version of the framework operator."""
import math

import numpy as np
import pytest

from fixture import FP32, FP64, INT32, INT64, Program, Var
from convert_util import assert_close, attr, export, export_model, nodes_of, opset_of, rand


def bilinear(img, y, x):
    h, w = img.shape
    if y < -1.0 or y > h or x < -1.0 or x > w:
        return 0.0
    y, x = max(y, 0.0), max(x, 0.0)
    y0, x0 = int(y), int(x)
    if y0 >= h - 1:
        y0 = y1 = h - 1
        y = float(y0)
    else:
        y1 = y0 + 1
    if x0 >= w - 1:
        x0 = x1 = w - 1
        x = float(x0)
    else:
        x1 = x0 + 1
    ly, lx = y - y0, x - x0
    hy, hx = 1.0 - ly, 1.0 - lx
    return (hy * hx * img[y0, x0] + hy * lx * img[y0, x1] + ly * hx * img[y1, x0]
            + ly * lx * img[y1, x1])


def roi_align_ref(x, rois, ph, pw, scale, ratio, aligned, images=None):
    """Framework roi_align; region r reads image images[r] (without RoisNum: image 0)."""
    images = [0] * len(rois) if images is None else images
    c = x.shape[1]
    out = np.zeros([len(rois), c, ph, pw], np.float64)
    off = 0.5 if aligned else 0.0
    for r, roi in enumerate(rois.astype(np.float64)):
        x0, y0, x1, y1 = roi * scale - off
        rw, rh = x1 - x0, y1 - y0
        if not aligned:
            rw, rh = max(rw, 1.0), max(rh, 1.0)
        bh, bw = rh / ph, rw / pw
        gh = ratio if ratio > 0 else math.ceil(rh / ph)
        gw = ratio if ratio > 0 else math.ceil(rw / pw)
        count = max(gh * gw, 1)
        for ch in range(c):
            img = x[images[r], ch].astype(np.float64)
            for i in range(ph):
                for j in range(pw):
                    acc = 0.0
                    for iy in range(gh):
                        yy = y0 + i * bh + (iy + 0.5) * bh / gh
                        for ix in range(gw):
                            xx = x0 + j * bw + (ix + 0.5) * bw / gw
                            acc += bilinear(img, yy, xx)
                    out[r, ch, i, j] = acc / count
    return out


def roi_program(x_shape, n_rois, attrs, dtype=FP32, rois_num_dtype=None):
    p = Program()
    p.feed("x", dtype, x_shape)
    p.feed("rois", dtype, [n_rois, 4])
    inputs = {"X": ["x"], "ROIs": ["rois"]}
    if rois_num_dtype is not None:
        p.feed("rois_num", rois_num_dtype, [x_shape[0]])
        inputs["RoisNum"] = ["rois_num"]
    p.op("roi_align", inputs, {"Out": ["y"]}, attrs,
         shapes={"y": [n_rois, x_shape[1], attrs["pooled_height"], attrs["pooled_width"]]})
    p.fetch("y")
    return p


ROIS = np.array([[0.0, 0.0, 7.0, 7.0], [1.5, 2.0, 6.5, 5.0], [3.0, 3.0, 3.4, 3.2],
                 [-1.0, 0.5, 9.0, 4.0], [2.0, 1.0, 5.0, 7.5]], np.float32)

CASES = [
    # batch, pooled h/w, spatial scale, sampling ratio, aligned, dtype, opsets
    (1, 2, 2, 1.0, 2, False, FP32, [10, 13, 17]),
    (3, 3, 2, 0.5, -1, False, FP32, [10, 16, 18]),
    (1, 7, 7, 1.0, 1, False, FP64, [10, 16]),
    (2, 2, 3, 1.0, 2, True, FP32, [16, 18]),
    (1, 3, 3, 0.5, -1, True, FP32, [16, 17]),
]


@pytest.mark.parametrize("batch, ph, pw, scale, ratio, aligned, dtype, opsets", CASES)
def test_roi_align_matches_the_framework(ort, batch, ph, pw, scale, ratio, aligned, dtype, opsets):
    np_type = np.float32 if dtype == FP32 else np.float64
    x = rand([batch, 2, 8, 9], np_type, seed=3)
    rois = ROIS.astype(np_type) * (2.0 if scale == 0.5 else 1.0)
    attrs = {"pooled_height": ph, "pooled_width": pw, "spatial_scale": scale,
             "sampling_ratio": ratio, "aligned": aligned}
    p = roi_program(list(x.shape), len(rois), attrs, dtype)
    want = roi_align_ref(x, rois, ph, pw, scale, ratio, aligned).astype(np_type)
    for opset in opsets:
        data = export(p, opset, auto_upgrade=False, experimental=True)
        assert data, f"conversion failed at opset {opset}"
        got = ort.run(data, {"x": x, "rois": rois})["y"]
        assert got.dtype == np_type
        assert_close(got, want, rtol=1e-4, atol=1e-5, name=f"opset {opset}")


@pytest.mark.parametrize("opset, aligned, mode", [
    (10, False, None), (15, False, None), (16, False, "output_half_pixel"),
    (16, True, "half_pixel"), (18, True, "half_pixel")])
def test_roi_align_node(opset, aligned, mode):
    attrs = {"pooled_height": 7, "pooled_width": 5, "spatial_scale": 0.25, "sampling_ratio": 3,
             "aligned": aligned}
    model = export_model(roi_program([1, 2, 8, 8], 5, attrs), opset, auto_upgrade=False,
                         experimental=True)
    node = nodes_of(model, "RoiAlign")[0]
    names = [a.name for a in node.attribute]
    assert names[:5] == ["output_height", "output_width", "sampling_ratio", "spatial_scale", "mode"]
    assert (attr(node, "output_height"), attr(node, "output_width")) == (7, 5)
    assert attr(node, "sampling_ratio") == 3
    assert attr(node, "spatial_scale") == pytest.approx(0.25)
    assert attr(node, "mode") == b"avg"
    got = attr(node, "coordinate_transformation_mode")
    assert (got.decode() if got else None) == mode
    assert list(node.output) == ["y"]


def test_roi_align_batch_indices_are_zero(ort):
    """Five regions over a batch of three all read image 0."""
    x = rand([3, 1, 6, 6], seed=5)
    x[1:] += 100.0
    rois = np.tile(np.array([[0.0, 0.0, 5.0, 5.0]], np.float32), [5, 1])
    attrs = {"pooled_height": 1, "pooled_width": 1, "spatial_scale": 1.0, "sampling_ratio": 2,
             "aligned": False}
    data = export(roi_program([3, 1, 6, 6], 5, attrs), 10, experimental=True)
    got = ort.run(data, {"x": x, "rois": rois})["y"]
    want = roi_align_ref(x, rois, 1, 1, 1.0, 2, False).astype(np.float32)
    assert_close(got, want, rtol=1e-4, atol=1e-5)
    assert np.all(got < 50.0)


def image_of_each_region(counts):
    """Region i belongs to image k when the first k counts sum to at most i and the first k + 1
    to more."""
    images = []
    for i in range(sum(counts)):
        images.append(next(k for k in range(len(counts))
                           if sum(counts[:k]) <= i < sum(counts[:k + 1])))
    return images


# RoisNum gives the number of regions of each image, in image order (an image may have none).
@pytest.mark.parametrize("counts, num_dtype, aligned, opsets", [
    ([1, 1], INT32, False, [10, 13, 18]),
    ([2, 0, 1], INT32, False, [10, 16]),
    ([0, 3, 0, 2], INT64, True, [16, 18]),
    ([5], INT32, False, [10]),
])
def test_roi_align_rois_num_picks_the_image(ort, counts, num_dtype, aligned, opsets):
    batch = len(counts)
    x = rand([batch, 2, 6, 7], seed=7)
    x += 100.0 * np.arange(batch, dtype=np.float32).reshape(batch, 1, 1, 1)
    rois = ROIS[:sum(counts)]
    images = image_of_each_region(counts)
    attrs = {"pooled_height": 2, "pooled_width": 3, "spatial_scale": 1.0, "sampling_ratio": 2,
             "aligned": aligned}
    p = roi_program(list(x.shape), len(rois), attrs, rois_num_dtype=num_dtype)
    want = roi_align_ref(x, rois, 2, 3, 1.0, 2, aligned, images).astype(np.float32)
    num = np.array(counts, np.int32 if num_dtype == INT32 else np.int64)
    for opset in opsets:
        data = export(p, opset, auto_upgrade=False, experimental=True)
        assert data, f"conversion failed at opset {opset}"
        got = ort.run(data, {"x": x, "rois": rois, "rois_num": num})["y"]
        assert_close(got, want, rtol=1e-4, atol=1e-4, name=f"opset {opset}")


@pytest.mark.parametrize("aligned, requested, chosen", [(False, 9, 10), (True, 10, 16),
                                                         (True, 17, 17)])
def test_roi_align_minimum_opset(aligned, requested, chosen):
    attrs = {"pooled_height": 2, "pooled_width": 2, "spatial_scale": 1.0, "sampling_ratio": 1,
             "aligned": aligned}
    model = export_model(roi_program([1, 1, 4, 4], 2, attrs), requested, auto_upgrade=True,
                         experimental=True)
    assert opset_of(model) == chosen


def test_roi_align_is_experimental():
    attrs = {"pooled_height": 2, "pooled_width": 2, "spatial_scale": 1.0, "sampling_ratio": 1,
             "aligned": False}
    from convert_util import export_capturing
    code, out, err, data = export_capturing(roi_program([1, 1, 4, 4], 2, attrs), 11)
    assert data == b"" and code != 0
    assert "roi_align," in out
    assert "[ERROR] Due to the unsupported operators, the conversion is aborted: roi_align\n" in err


# A "spatial_scale" that holds a variable keeps the framework's default of 1: the regions are read
# in the input's own pixels.
@pytest.mark.parametrize("opset", [10, 16])
def test_roi_align_variable_spatial_scale_keeps_the_default(ort, opset):
    x = rand([1, 2, 8, 9], np.float32, seed=5)
    attrs = {"pooled_height": 2, "pooled_width": 2, "spatial_scale": Var("scale"),
             "sampling_ratio": 2, "aligned": False}
    p = roi_program(list(x.shape), len(ROIS), attrs)
    p.param("scale", np.array([0.5], np.float32))
    want = roi_align_ref(x, ROIS, 2, 2, 1.0, 2, False)
    assert not np.allclose(roi_align_ref(x, ROIS, 2, 2, 0.5, 2, False), want, atol=1e-2)
    got = ort.run(export(p, opset, auto_upgrade=False, experimental=True), {"x": x, "rois": ROIS})
    assert_close(got["y"], want.astype(np.float32), rtol=1e-4, atol=1e-5, name=f"opset {opset}")
