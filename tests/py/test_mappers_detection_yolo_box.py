"""yolo_box, run in onnxruntime against a numpy decoding of the YOLO head."""
import numpy as np
import pytest

from fixture import FP16, FP32, FP64, INT32, INT64, Program, Var, DTYPE_TO_NUMPY
from convert_util import (assert_close, export, export_capturing, export_model, node_types,
                          opset_of, rand)


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def yolo_box_ref(x, img_size, anchors, class_num, conf_thresh, downsample, clip, scale_xy,
                 iou_aware, iou_factor):
    x = x.astype(np.float64)
    n, _, h, w = x.shape
    an = len(anchors) // 2
    img_size = img_size.astype(np.float64)
    pred = x[:, an:] if iou_aware else x
    pred = pred.reshape(n, an, 5 + class_num, h, w)
    boxes = np.zeros([n, an, h, w, 4])
    scores = np.zeros([n, an, h, w, class_num])
    bias = (1.0 - scale_xy) * 0.5
    for b in range(n):
        img_h, img_w = img_size[b]
        for a in range(an):
            for i in range(h):
                for j in range(w):
                    t = pred[b, a, :, i, j]
                    conf = sigmoid(t[4])
                    if iou_aware:
                        iou = sigmoid(x[b, a, i, j])
                        conf = conf ** (1.0 - iou_factor) * iou ** iou_factor
                    if not conf > conf_thresh:
                        continue
                    cx = (j + sigmoid(t[0]) * scale_xy + bias) * img_w / w
                    cy = (i + sigmoid(t[1]) * scale_xy + bias) * img_h / h
                    bw = np.exp(t[2]) * anchors[2 * a] * img_w / (downsample * w)
                    bh = np.exp(t[3]) * anchors[2 * a + 1] * img_h / (downsample * h)
                    box = [cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2]
                    if clip:
                        box = [max(box[0], 0.0), max(box[1], 0.0), min(box[2], img_w - 1),
                               min(box[3], img_h - 1)]
                    boxes[b, a, i, j] = box
                    scores[b, a, i, j] = sigmoid(t[5:]) * conf
    return boxes.reshape(n, -1, 4), scores.reshape(n, -1, class_num)


def yolo_program(x_shape, attrs, x_dtype=FP32, img_dtype=INT32, out_dtype=None):
    out_dtype = x_dtype if out_dtype is None else out_dtype
    n, _, h, w = x_shape
    an = len(attrs["anchors"]) // 2
    p = Program()
    p.feed("x", x_dtype, x_shape)
    p.feed("img", img_dtype, [n, 2])
    p.op("yolo_box", {"X": ["x"], "ImgSize": ["img"]}, {"Boxes": ["boxes"], "Scores": ["scores"]},
         attrs, shapes={"boxes": [n, an * h * w, 4], "scores": [n, an * h * w, attrs["class_num"]]},
         dtypes={"boxes": out_dtype, "scores": out_dtype})
    p.fetch("boxes")
    p.fetch("scores")
    return p


def attrs_of(anchors, class_num=2, conf_thresh=0.3, downsample=8, clip=True, scale_xy=1.0,
             iou_aware=False, iou_factor=0.5):
    return {"anchors": anchors, "class_num": class_num, "conf_thresh": conf_thresh,
            "downsample_ratio": downsample, "clip_bbox": clip, "scale_x_y": scale_xy,
            "iou_aware": iou_aware, "iou_aware_factor": iou_factor}


CASES = [
    # id, batch, h, w, attrs, x dtype, ImgSize dtype, opsets
    ("plain", 1, 3, 4, attrs_of([10, 13, 16, 30]), FP32, INT32, [11, 13, 17]),
    ("no-clip-scale", 2, 2, 3, attrs_of([10, 13, 16, 30, 33, 23], class_num=3, clip=False,
                                        scale_xy=1.05), FP32, INT64, [11, 18]),
    ("iou-aware", 2, 3, 3, attrs_of([10, 13, 16, 30, 33, 23], iou_aware=True, iou_factor=0.4,
                                    conf_thresh=0.2), FP32, INT32, [11, 14]),
    ("odd-anchors", 1, 2, 2, attrs_of([12, 20, 7], class_num=1, downsample=16), FP32, FP32, [12]),
    ("fp64", 1, 2, 3, attrs_of([10, 13, 16, 30], clip=False), FP64, INT32, [11, 17]),
    ("fp16", 1, 2, 2, attrs_of([10, 13], class_num=3), FP16, INT32, [13]),
]


@pytest.mark.parametrize("batch, h, w, attrs, x_dtype, img_dtype, opsets",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_yolo_box_matches_the_decoding(ort, batch, h, w, attrs, x_dtype, img_dtype, opsets):
    an = len(attrs["anchors"]) // 2
    ch = an * (5 + attrs["class_num"]) + (an if attrs["iou_aware"] else 0)
    np_x = DTYPE_TO_NUMPY[x_dtype]
    x = rand([batch, ch, h, w], np_x, low=-3.0, high=3.0, seed=7)
    # One cell surely below the threshold, one surely above.
    obj = (an if attrs["iou_aware"] else 0) + 4
    x[0, obj, 0, 0] = -8.0
    x[0, obj, -1, -1] = 8.0
    img = np.array([[64, 48], [40, 72]][:batch], DTYPE_TO_NUMPY[img_dtype])
    p = yolo_program([batch, ch, h, w], attrs, x_dtype, img_dtype)
    want_boxes, want_scores = yolo_box_ref(
        x, img, attrs["anchors"], attrs["class_num"], attrs["conf_thresh"],
        attrs["downsample_ratio"], attrs["clip_bbox"], attrs["scale_x_y"], attrs["iou_aware"],
        attrs["iou_aware_factor"])
    tol = 2e-3 if x_dtype == FP16 else 1e-4
    for opset in opsets:
        data = export(p, opset, auto_upgrade=False, experimental=True)
        assert data, f"conversion failed at opset {opset}"
        got = ort.run(data, {"x": x, "img": img})
        assert got["boxes"].dtype == np_x and got["scores"].dtype == np_x
        assert_close(got["boxes"], want_boxes.astype(np_x), rtol=tol, atol=tol * 10,
                     name=f"opset {opset} boxes")
        assert_close(got["scores"], want_scores.astype(np_x), rtol=tol, atol=tol,
                     name=f"opset {opset} scores")
        # Some boxes are kept and some zeroed, so the threshold is exercised.
        kept = np.any(want_boxes != 0, axis=2)
        assert kept.any() and not kept.all()


def test_yolo_box_confidence_equal_to_threshold_is_zeroed(ort):
    """An objectness logit of 0 gives a confidence of exactly 0.5; a threshold of 0.5 drops it."""
    attrs = attrs_of([8, 8], class_num=1, conf_thresh=0.5, clip=False)
    x = np.zeros([1, 6, 1, 2], np.float32)
    x[0, 4, 0, 1] = 1.0  # the second cell is above the threshold
    img = np.array([[16, 16]], np.int32)
    data = export(yolo_program([1, 6, 1, 2], attrs), 11, experimental=True)
    got = ort.run(data, {"x": x, "img": img})
    assert np.all(got["boxes"][0, 0] == 0) and np.all(got["scores"][0, 0] == 0)
    assert np.any(got["boxes"][0, 1] != 0) and got["scores"][0, 1, 0] > 0


@pytest.mark.parametrize("attrs, present, absent, unsqueezes", [
    (attrs_of([10, 13], clip=False), [], ["Relu", "Min", "Pow"], 1),
    (attrs_of([10, 13], clip=True), ["Relu", "Min"], ["Pow"], 1),
    (attrs_of([10, 13], iou_aware=True), ["Pow"], [], 2),
])
def test_yolo_box_optional_parts(attrs, present, absent, unsqueezes):
    ch = 7 + (1 if attrs["iou_aware"] else 0)
    types = node_types(export_model(yolo_program([1, ch, 2, 2], attrs), 11, experimental=True))
    for t in present:
        assert t in types
    for t in absent:
        assert t not in types
    assert types.count("Unsqueeze") == unsqueezes


@pytest.mark.parametrize("out_dtype, last", [(FP32, "Identity"), (FP64, "Cast")])
def test_yolo_box_outputs_cast_to_their_declared_type(out_dtype, last):
    model = export_model(yolo_program([1, 7, 2, 2], attrs_of([10, 13]), FP32, INT32, out_dtype),
                         11, experimental=True)
    writers = {o: n.op_type for n in model.graph.node for o in n.output}
    assert writers["boxes"] == last and writers["scores"] == last


def test_yolo_box_raises_the_opset_to_11():
    model = export_model(yolo_program([1, 7, 2, 2], attrs_of([10, 13])), 9, experimental=True)
    assert opset_of(model) == 11


def test_yolo_box_is_experimental():
    code, out, err, data = export_capturing(yolo_program([1, 7, 2, 2], attrs_of([10, 13])), 11)
    assert data == b"" and code != 0
    assert "yolo_box," in out


# A "conf_thresh" that holds a variable keeps the framework's default of 0.01: of the cells with
# confidences 0.005 and 0.02 the first is zeroed and the second kept.
def test_yolo_box_variable_threshold_keeps_the_default(ort):
    attrs = {**attrs_of([8, 8], class_num=1, clip=False), "conf_thresh": Var("thr")}
    x = np.zeros([1, 6, 1, 2], np.float32)
    x[0, 4] = np.log(np.array([0.005, 0.02]) / (1.0 - np.array([0.005, 0.02])))
    img = np.array([[16, 16]], np.int32)
    p = yolo_program([1, 6, 1, 2], attrs)
    p.param("thr", np.array([0.5], np.float32))
    want_boxes, want_scores = yolo_box_ref(x, img, [8, 8], 1, 0.01, 8, False, 1.0, False, 0.5)
    assert np.all(want_scores[0, 0] == 0) and np.all(want_scores[0, 1] > 0)
    got = ort.run(export(p, 11, experimental=True), {"x": x, "img": img})
    assert_close(got["boxes"], want_boxes.astype(np.float32), rtol=1e-4, atol=1e-3, name="boxes")
    assert_close(got["scores"], want_scores.astype(np.float32), rtol=1e-4, atol=1e-6,
                 name="scores")
