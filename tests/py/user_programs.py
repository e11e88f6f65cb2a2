"""Programs shaped like users' models, built with the fixture builder, and their numpy forward
passes written layer by layer from the framework operators' meaning (shared by
test_export_user_programs.py; this module holds no tests).

Each builder takes the batch extent of the program's variables (a number or -1) and returns
(program, feeds, expected): feeds for batch 2 (the detection tail: 1), expected {fetch name:
array} from the reference.
The weights come from a fixed seed, so every call builds the same program.
"""
import math

import numpy as np

from fixture import BOOL, FP32, INT32, INT64, Program
from nn_references import conv_ref, conv_transpose_ref, pool_ref
from test_mappers_detection_multiclass_nms import nms_ref
from test_mappers_detection_yolo_box import yolo_box_ref
from test_mappers_nn_interpolate import reference as interp_ref
from test_mappers_nn_rnn import make_weights, weight_list
from test_mappers_nn_rnn import reference as rnn_ref

BATCH = 2
CONV = {"dilations": [1, 1], "data_format": "NCHW", "padding_algorithm": "EXPLICIT"}
POOL = {"global_pooling": False, "adaptive": False, "data_format": "NCHW", "ceil_mode": False,
        "padding_algorithm": "EXPLICIT", "exclusive": True}


def _rng(seed):
    return np.random.default_rng(seed)


def _normal(rng, shape, scale):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def _dim(batch, *rest):
    return [batch] + list(rest)


def softmax(v, axis=-1):
    e = np.exp(v - v.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def conv(p, x, w, out, shape, strides=(1, 1), paddings=(0, 0), groups=1, op="conv2d"):
    p.op(op, {"Input": [x], "Filter": [w]}, {"Output": [out]},
         dict(CONV, groups=groups, strides=list(strides), paddings=list(paddings)),
         shapes={out: shape})


def add(p, x, y, out, axis=-1, shape=None):
    p.op("elementwise_add", {"X": [x], "Y": [y]}, {"Out": [out]}, {"axis": axis},
         shapes={out: shape} if shape else None)


def matmul(p, x, y, out, shape, trans_y=False):
    p.op("matmul_v2", {"X": [x], "Y": [y]}, {"Out": [out]}, {"trans_x": False, "trans_y": trans_y},
         shapes={out: shape})


def slice_axis(p, x, out, axis, start, end, shape, decrease=False):
    p.op("slice", {"Input": [x]}, {"Out": [out]},
         {"axes": [axis], "starts": [start], "ends": [end], "decrease_axis": [axis] if decrease else [],
          "infer_flags": [1]}, shapes={out: shape})


def shape_of(p, x, out, rank):
    p.op("shape", {"Input": [x]}, {"Out": [out]}, dtypes={out: INT32}, shapes={out: [rank]})


def layer_norm_ref(x, scale, bias, eps=1e-5):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * scale + bias


def channel(v):
    """A per-channel vector broadcast over NCHW."""
    return v[None, :, None, None]


# ---- (1) a small CNN classifier -------------------------------------------------------------------

def cnn_classifier(batch):
    rng = _rng(11)
    w = {
        "stem_w": _normal(rng, (8, 3, 3, 3), 0.4), "stem_b": _normal(rng, (8,), 0.2),
        "bn_scale": rng.uniform(0.5, 1.5, 8).astype(np.float32),
        "bn_bias": _normal(rng, (8,), 0.2), "bn_mean": _normal(rng, (8,), 0.2),
        "bn_var": rng.uniform(0.5, 2.0, 8).astype(np.float32),
        "dw_w": _normal(rng, (8, 1, 3, 3), 0.5),
        "pw_w": _normal(rng, (12, 8, 1, 1), 0.4),
        "fc_w": _normal(rng, (12, 5), 0.5), "fc_b": _normal(rng, (5,), 0.1),
    }
    p = Program()
    p.feed("image", FP32, _dim(batch, 3, 12, 12))
    for name, value in w.items():
        p.param(name, value)
    conv(p, "image", "stem_w", "c1", _dim(batch, 8, 12, 12), paddings=(1, 1))
    add(p, "c1", "stem_b", "c1b", axis=1)
    p.op("batch_norm", {"X": ["c1b"], "Scale": ["bn_scale"], "Bias": ["bn_bias"],
                        "Mean": ["bn_mean"], "Variance": ["bn_var"]},
         {"Y": ["bn"]}, {"epsilon": 1e-5, "momentum": 0.9, "is_test": True, "data_layout": "NCHW"})
    p.op("relu", {"X": ["bn"]}, {"Out": ["r1"]})
    conv(p, "r1", "dw_w", "dw", _dim(batch, 8, 6, 6), strides=(2, 2), paddings=(1, 1), groups=8,
         op="depthwise_conv2d")
    p.op("relu6", {"X": ["dw"]}, {"Out": ["r2"]}, {"threshold": 6.0})
    conv(p, "r2", "pw_w", "pw", _dim(batch, 12, 6, 6))
    p.op("pool2d", {"X": ["pw"]}, {"Out": ["mp"]},
         dict(POOL, pooling_type="max", ksize=[3, 3], strides=[2, 2], paddings=[1, 1]),
         shapes={"mp": _dim(batch, 12, 3, 3)})
    p.op("pool2d", {"X": ["mp"]}, {"Out": ["ap"]},
         dict(POOL, pooling_type="avg", ksize=[2, 2], strides=[1, 1], paddings=[0, 0]),
         shapes={"ap": _dim(batch, 12, 2, 2)})
    p.op("pool2d", {"X": ["ap"]}, {"Out": ["gp"]},
         dict(POOL, pooling_type="avg", global_pooling=True, ksize=[1, 1], strides=[1, 1],
              paddings=[0, 0]),
         shapes={"gp": _dim(batch, 12, 1, 1)})
    p.op("flatten_contiguous_range", {"X": ["gp"]}, {"Out": ["flat"], "XShape": ["flat_xshape"]},
         {"start_axis": 1, "stop_axis": 3}, shapes={"flat": _dim(batch, 12)})
    p.op("mul", {"X": ["flat"], "Y": ["fc_w"]}, {"Out": ["logits"]},
         {"x_num_col_dims": 1, "y_num_col_dims": 1}, shapes={"logits": _dim(batch, 5)})
    add(p, "logits", "fc_b", "logits_b", axis=1)
    p.op("softmax", {"X": ["logits_b"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")

    x = _normal(_rng(12), (BATCH, 3, 12, 12), 1.0)
    c1 = conv_ref(x, w["stem_w"], [1, 1], [1, 1], [1, 1], [1, 1], 1) + channel(w["stem_b"])
    bn = ((c1 - channel(w["bn_mean"])) / np.sqrt(channel(w["bn_var"]) + 1e-5)
          * channel(w["bn_scale"]) + channel(w["bn_bias"]))
    dw = conv_ref(np.maximum(bn, 0), w["dw_w"], [2, 2], [1, 1], [1, 1], [1, 1], 8)
    pw = conv_ref(np.clip(dw, 0, 6), w["pw_w"], [1, 1], [1, 1], [0, 0], [0, 0], 1)
    mp = pool_ref(pw, [3, 3], [2, 2], [1, 1], [1, 1], "max")
    ap = pool_ref(mp, [2, 2], [1, 1], [0, 0], [0, 0], "avg")
    logits = ap.mean(axis=(2, 3)) @ w["fc_w"] + w["fc_b"]
    return p, {"image": x}, {"prob": softmax(logits).astype(np.float32)}


# ---- (2) a transformer encoder block ----------------------------------------------------------------

def encoder_block(batch, seq=5, d_model=16, heads=2, d_ff=32, drop=0.1):
    rng = _rng(21)
    dh = d_model // heads
    w = {}
    for name in ("q", "k", "v", "o"):
        w[name + "_w"] = _normal(rng, (d_model, d_model), 0.3)
        w[name + "_b"] = _normal(rng, (d_model,), 0.1)
    w.update({"ff1_w": _normal(rng, (d_model, d_ff), 0.3), "ff1_b": _normal(rng, (d_ff,), 0.1),
              "ff2_w": _normal(rng, (d_ff, d_model), 0.3), "ff2_b": _normal(rng, (d_model,), 0.1)})
    for i in (1, 2):
        w[f"ln{i}_s"] = rng.uniform(0.5, 1.5, d_model).astype(np.float32)
        w[f"ln{i}_b"] = _normal(rng, (d_model,), 0.1)
    s = -1 if batch == -1 else seq
    p = Program()
    p.feed("x", FP32, [batch, s, d_model])
    p.feed("mask", FP32, [batch, 1, 1, s])
    for name, value in w.items():
        p.param(name, value)

    def dense(x, name, out, width):
        p.op("matmul_v2", {"X": [x], "Y": [name + "_w"]}, {"Out": [out + "_mm"]},
             {"trans_x": False, "trans_y": False}, shapes={out + "_mm": [batch, s, width]})
        add(p, out + "_mm", name + "_b", out, axis=-1)

    def layer_norm(x, i, out):
        p.op("layer_norm", {"X": [x], "Scale": [f"ln{i}_s"], "Bias": [f"ln{i}_b"]},
             {"Y": [out], "Mean": [out + "_mean"], "Variance": [out + "_var"]},
             {"begin_norm_axis": 2, "epsilon": 1e-5},
             shapes={out + "_mean": [batch, s], out + "_var": [batch, s]})

    def dropout(x, out, implementation):
        p.op("dropout", {"X": [x]}, {"Out": [out], "Mask": [out + "_mask"]},
             {"dropout_prob": drop, "is_test": True, "dropout_implementation": implementation,
              "seed": 0, "fix_seed": False})

    def heads_of(x, out):
        p.op("reshape2", {"X": [x]}, {"Out": [out + "_r"], "XShape": [out + "_rx"]},
             {"shape": [0, 0, heads, dh]}, shapes={out + "_r": [batch, s, heads, dh]})
        p.op("transpose2", {"X": [out + "_r"]}, {"Out": [out], "XShape": [out + "_tx"]},
             {"axis": [0, 2, 1, 3]}, shapes={out: [batch, heads, s, dh]})

    for name in ("q", "k", "v"):
        dense("x", name, name, d_model)
        heads_of(name, name + "h")
    p.op("scale", {"X": ["qh"]}, {"Out": ["qs"]},
         {"scale": 1.0 / math.sqrt(dh), "bias": 0.0, "bias_after_scale": True})
    p.op("matmul_v2", {"X": ["qs"], "Y": ["kh"]}, {"Out": ["scores"]},
         {"trans_x": False, "trans_y": True}, shapes={"scores": [batch, heads, s, s]})
    add(p, "scores", "mask", "scores_m", axis=-1)
    p.op("softmax", {"X": ["scores_m"]}, {"Out": ["attn"]}, {"axis": -1})
    dropout("attn", "attn_d", "upscale_in_train")
    p.op("matmul_v2", {"X": ["attn_d"], "Y": ["vh"]}, {"Out": ["ctx"]},
         {"trans_x": False, "trans_y": False}, shapes={"ctx": [batch, heads, s, dh]})
    p.op("transpose2", {"X": ["ctx"]}, {"Out": ["ctx_t"], "XShape": ["ctx_tx"]},
         {"axis": [0, 2, 1, 3]}, shapes={"ctx_t": [batch, s, heads, dh]})
    p.op("reshape2", {"X": ["ctx_t"]}, {"Out": ["ctx_m"], "XShape": ["ctx_mx"]},
         {"shape": [0, 0, d_model]}, shapes={"ctx_m": [batch, s, d_model]})
    dense("ctx_m", "o", "attn_out", d_model)
    dropout("attn_out", "attn_out_d", "upscale_in_train")
    add(p, "x", "attn_out_d", "res1")
    layer_norm("res1", 1, "h1")
    dense("h1", "ff1", "ff1", d_ff)
    p.op("gelu", {"X": ["ff1"]}, {"Out": ["ff1_g"]}, {"approximate": False})
    dense("ff1_g", "ff2", "ff2", d_model)
    dropout("ff2", "ff2_d", "downgrade_in_infer")
    add(p, "h1", "ff2_d", "res2")
    layer_norm("res2", 2, "y")
    p.fetch("y")

    r = _rng(22)
    x = _normal(r, (BATCH, seq, d_model), 1.0)
    mask = np.zeros((BATCH, 1, 1, seq), np.float32)
    mask[1, ..., -2:] = -1e4  # the second sequence is padded by two tokens
    x64 = x.astype(np.float64)

    def lin(v, name):
        return v @ w[name + "_w"] + w[name + "_b"]

    def split(v):
        return v.reshape(BATCH, seq, heads, dh).transpose(0, 2, 1, 3)

    q, k, v = (split(lin(x64, n)) for n in ("q", "k", "v"))
    attn = softmax(q / math.sqrt(dh) @ k.transpose(0, 1, 3, 2) + mask)
    ctx = (attn @ v).transpose(0, 2, 1, 3).reshape(BATCH, seq, d_model)
    h1 = layer_norm_ref(x64 + lin(ctx, "o"), w["ln1_s"], w["ln1_b"])
    ff = lin(h1, "ff1")
    ff = 0.5 * ff * (1.0 + np.vectorize(math.erf)(ff / math.sqrt(2.0)))
    y = layer_norm_ref(h1 + lin(ff, "ff2") * (1.0 - drop), w["ln2_s"], w["ln2_b"])
    return p, {"x": x, "mask": mask}, {"y": y.astype(np.float32)}


# ---- (3) an LSTM / GRU text classifier --------------------------------------------------------------

def text_rnn(batch, mode="LSTM", bidirec=False, layers=1, seq=6, vocab=20, emb=8, hidden=6,
             classes=3):
    rng = _rng(31)
    dirs = 2 if bidirec else 1
    table = _normal(rng, (vocab, emb), 0.8)
    weights = make_weights(mode, layers, dirs, emb, hidden, np.float32, seed=33)
    fc_w = _normal(rng, (dirs * hidden, classes), 0.5)
    fc_b = _normal(rng, (classes,), 0.1)
    s = -1 if batch == -1 else seq
    p = Program()
    p.feed("ids", INT64, [batch, s])
    p.param("emb_w", table)
    p.param("fc_w", fc_w)
    p.param("fc_b", fc_b)
    p.op("lookup_table_v2", {"Ids": ["ids"], "W": ["emb_w"]}, {"Out": ["emb"]},
         {"padding_idx": 0}, shapes={"emb": [batch, s, emb]}, dtypes={"emb": FP32})
    p.op("transpose2", {"X": ["emb"]}, {"Out": ["emb_t"], "XShape": ["emb_tx"]},
         {"axis": [1, 0, 2]}, shapes={"emb_t": [s, batch, emb]})
    weight_names = weight_list(p, weights)
    states = ["h0"] + (["c0"] if mode == "LSTM" else [])
    for name in states:
        # the zero initial states take the batch extent from the embedded sequence
        p.op("fill_constant_batch_size_like", {"Input": ["emb_t"]}, {"Out": [name]},
             {"dtype": FP32, "value": 0.0, "str_value": "", "shape": [layers * dirs, -1, hidden],
              "input_dim_idx": 1, "output_dim_idx": 1},
             shapes={name: [layers * dirs, batch, hidden]})
    out_states = ["h", "c"][:len(states)]
    p.op("rnn", {"Input": ["emb_t"], "WeightList": weight_names, "PreState": states},
         {"State": out_states, "Out": ["out"]},
         {"num_layers": layers, "input_size": emb, "hidden_size": hidden, "seed": 0,
          "dropout_prob": 0.0, "mode": mode, "is_bidirec": bidirec, "is_test": True},
         shapes={"out": [s, batch, dirs * hidden], "h": [layers * dirs, batch, hidden],
                 "c": [layers * dirs, batch, hidden]})
    slice_axis(p, "out", "last", 0, -1, 1 << 30, [batch, dirs * hidden], decrease=True)
    matmul(p, "last", "fc_w", "logits", [batch, classes])
    add(p, "logits", "fc_b", "logits_b")
    p.op("softmax", {"X": ["logits_b"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")

    ids = _rng(32).integers(0, vocab, size=(BATCH, seq)).astype(np.int64)
    ids[0, -2:] = 0  # padding tokens
    e = table.astype(np.float64).copy()
    e[0] = 0.0
    zeros = np.zeros((layers * dirs, BATCH, hidden))
    out, _, _ = rnn_ref(mode, e[ids].transpose(1, 0, 2), zeros, zeros, weights, dirs)
    logits = out[-1] @ fc_w + fc_b
    return p, {"ids": ids}, {"prob": softmax(logits).astype(np.float32)}


# ---- (4) a YOLO detection tail ---------------------------------------------------------------------

def detection_tail(batch, classes=3, fetch_index=True):
    """Two heads (strides 8 and 16) decoded by yolo_box, joined and filtered by multiclass_nms3.
    The reference NMS covers one image, so the program runs with batch 1. Without fetch_index
    the NMS "Index" is left unfetched, as deployed detection programs do."""
    rng = _rng(41)
    anchors = [[10, 13, 16, 30], [30, 61, 62, 45]]
    w = {"head0_w": _normal(rng, (2 * (5 + classes), 8, 1, 1), 0.8),
         "head0_b": _normal(rng, (2 * (5 + classes),), 0.3),
         "head1_w": _normal(rng, (2 * (5 + classes), 8, 1, 1), 0.8),
         "head1_b": _normal(rng, (2 * (5 + classes),), 0.3)}
    p = Program()
    p.feed("feat", FP32, _dim(batch, 8, 4, 4))
    p.feed("im_size", INT32, _dim(batch, 2))
    for name, value in w.items():
        p.param(name, value)
    p.op("pool2d", {"X": ["feat"]}, {"Out": ["feat1"]},
         dict(POOL, pooling_type="max", ksize=[2, 2], strides=[2, 2], paddings=[0, 0]),
         shapes={"feat1": _dim(batch, 8, 2, 2)})
    yolo = {"class_num": classes, "conf_thresh": 0.2, "clip_bbox": True, "scale_x_y": 1.0,
            "iou_aware": False, "iou_aware_factor": 0.5}
    boxes, scores = [], []
    for i, (src, size) in enumerate((("feat", 4), ("feat1", 2))):
        conv(p, src, f"head{i}_w", f"h{i}", _dim(batch, 2 * (5 + classes), size, size))
        add(p, f"h{i}", f"head{i}_b", f"hb{i}", axis=1)
        count = 2 * size * size
        p.op("yolo_box", {"X": [f"hb{i}"], "ImgSize": ["im_size"]},
             {"Boxes": [f"boxes{i}"], "Scores": [f"scores{i}"]},
             dict(yolo, anchors=anchors[i], downsample_ratio=8 << i),
             shapes={f"boxes{i}": _dim(batch, count, 4), f"scores{i}": _dim(batch, count, classes)})
        boxes.append(f"boxes{i}")
        scores.append(f"scores{i}")
    total = 2 * (16 + 4)
    p.op("concat", {"X": boxes}, {"Out": ["boxes"]}, {"axis": 1},
         shapes={"boxes": _dim(batch, total, 4)})
    p.op("concat", {"X": scores}, {"Out": ["scores"]}, {"axis": 1},
         shapes={"scores": _dim(batch, total, classes)})
    p.op("transpose2", {"X": ["scores"]}, {"Out": ["scores_t"], "XShape": ["scores_tx"]},
         {"axis": [0, 2, 1]}, shapes={"scores_t": _dim(batch, classes, total)})
    nms = {"normalized": False, "nms_threshold": 0.45, "score_threshold": 0.05, "nms_eta": 1.0,
           "nms_top_k": 20, "background_label": -1, "keep_top_k": 10}
    p.op("multiclass_nms3", {"BBoxes": ["boxes"], "Scores": ["scores_t"]},
         {"Out": ["det"], "Index": ["det_index"], "NmsRoisNum": ["det_num"]}, nms,
         shapes={"det": [-1, 6], "det_index": [-1, 1], "det_num": [1]},
         dtypes={"det": FP32, "det_index": INT32, "det_num": INT32})
    p.fetch("det")
    if fetch_index:
        p.fetch("det_index")
    p.fetch("det_num")

    feat = _normal(_rng(42), (1, 8, 4, 4), 1.0)
    im_size = np.array([[64, 48]], np.int32)
    ref_boxes, ref_scores = [], []
    for i, x in enumerate((feat, pool_ref(feat, [2, 2], [2, 2], [0, 0], [0, 0], "max"))):
        head = conv_ref(x, w[f"head{i}_w"], [1, 1], [1, 1], [0, 0], [0, 0], 1) + channel(w[f"head{i}_b"])
        b, s = yolo_box_ref(head, im_size, anchors[i], classes, yolo["conf_thresh"], 8 << i,
                            True, 1.0, False, 0.5)
        ref_boxes.append(b)
        ref_scores.append(s)
    all_boxes = np.concatenate(ref_boxes, axis=1)
    all_scores = np.concatenate(ref_scores, axis=1).transpose(0, 2, 1)
    rows, index, num = nms_ref(all_boxes, all_scores, nms["score_threshold"],
                               nms["nms_threshold"], nms["nms_top_k"], nms["normalized"],
                               nms["background_label"], nms["keep_top_k"])
    assert 1 < len(rows) <= nms["keep_top_k"]
    return (p, {"feat": feat, "im_size": im_size},
            {"det": rows.astype(np.float32), "det_index": index.astype(np.int32),
             "det_num": num.astype(np.int32)})


def ssd_tail(classes=3):
    """An SSD detector of an older framework version: a small backbone with two feature maps
    (8x8 and 4x4), a box and a class head on each, a prior_box per map, the priors decoded by
    box_coder and filtered by multiclass_nms. prior_box, box_coder and multiclass_nms have no
    mapper, so the program does not convert; it returns the program only."""
    rng = _rng(43)
    priors = 2  # per location: aspect ratios 1 and 2
    p = Program()
    p.feed("image", FP32, [1, 3, 16, 16])
    p.param("stem_w", _normal(rng, (8, 3, 3, 3), 0.3))
    p.param("down_w", _normal(rng, (8, 8, 3, 3), 0.3))
    conv(p, "image", "stem_w", "stem", [1, 8, 8, 8], strides=(2, 2), paddings=(1, 1))
    p.op("relu", {"X": ["stem"]}, {"Out": ["f0"]})
    conv(p, "f0", "down_w", "down", [1, 8, 4, 4], strides=(2, 2), paddings=(1, 1))
    p.op("relu", {"X": ["down"]}, {"Out": ["f1"]})
    locs, confs, boxes, variances = [], [], [], []
    for i, (feat, size) in enumerate((("f0", 8), ("f1", 4))):
        count = size * size * priors
        for head, width, names in (("loc", 4, locs), ("conf", classes, confs)):
            w = f"{head}{i}_w"
            p.param(w, _normal(rng, (priors * width, 8, 3, 3), 0.2))
            conv(p, feat, w, f"{head}{i}", [1, priors * width, size, size], paddings=(1, 1))
            p.op("transpose2", {"X": [f"{head}{i}"]},
                 {"Out": [f"{head}{i}_t"], "XShape": [f"{head}{i}_tx"]}, {"axis": [0, 2, 3, 1]},
                 shapes={f"{head}{i}_t": [1, size, size, priors * width]})
            p.op("reshape2", {"X": [f"{head}{i}_t"]},
                 {"Out": [f"{head}{i}_r"], "XShape": [f"{head}{i}_rx"]}, {"shape": [1, -1, width]},
                 shapes={f"{head}{i}_r": [1, count, width]})
            names.append(f"{head}{i}_r")
        p.op("prior_box", {"Input": [feat], "Image": ["image"]},
             {"Boxes": [f"prior{i}"], "Variances": [f"prior_var{i}"]},
             {"min_sizes": [4.0 * (i + 1)], "max_sizes": [], "aspect_ratios": [2.0],
              "variances": [0.1, 0.1, 0.2, 0.2], "flip": False, "clip": True,
              "step_w": 16.0 / size, "step_h": 16.0 / size, "offset": 0.5,
              "min_max_aspect_ratios_order": False},
             shapes={f"prior{i}": [size, size, priors, 4], f"prior_var{i}": [size, size, priors, 4]})
        for name, kept in ((f"prior{i}", boxes), (f"prior_var{i}", variances)):
            p.op("reshape2", {"X": [name]}, {"Out": [name + "_r"], "XShape": [name + "_rx"]},
                 {"shape": [-1, 4]}, shapes={name + "_r": [count, 4]})
            kept.append(name + "_r")
    total = (64 + 16) * priors
    for names, out, width in ((locs, "loc", 4), (confs, "conf", classes)):
        p.op("concat", {"X": names}, {"Out": [out]}, {"axis": 1}, shapes={out: [1, total, width]})
    for names, out in ((boxes, "priors"), (variances, "prior_vars")):
        p.op("concat", {"X": names}, {"Out": [out]}, {"axis": 0}, shapes={out: [total, 4]})
    p.op("box_coder", {"PriorBox": ["priors"], "PriorBoxVar": ["prior_vars"], "TargetBox": ["loc"]},
         {"OutputBox": ["decoded"]},
         {"code_type": "decode_center_size", "box_normalized": True, "axis": 0, "variance": []},
         shapes={"decoded": [1, total, 4]})
    p.op("softmax", {"X": ["conf"]}, {"Out": ["scores"]}, {"axis": -1})
    p.op("transpose2", {"X": ["scores"]}, {"Out": ["scores_t"], "XShape": ["scores_tx"]},
         {"axis": [0, 2, 1]}, shapes={"scores_t": [1, classes, total]})
    p.op("multiclass_nms", {"BBoxes": ["decoded"], "Scores": ["scores_t"]}, {"Out": ["det"]},
         {"background_label": 0, "score_threshold": 0.01, "nms_top_k": 50, "nms_threshold": 0.45,
          "nms_eta": 1.0, "keep_top_k": 20, "normalized": True},
         shapes={"det": [-1, 6]})
    p.fetch("det")
    return p


# ---- (5) a segmentation decoder ---------------------------------------------------------------------

def seg_decoder(batch):
    rng = _rng(51)
    w = {"enc1_w": _normal(rng, (8, 3, 3, 3), 0.4), "enc2_w": _normal(rng, (16, 8, 3, 3), 0.3),
         "up_w": _normal(rng, (16, 8, 4, 4), 0.2), "up_b": _normal(rng, (8,), 0.1),
         "fuse_w": _normal(rng, (8, 16, 3, 3), 0.2),
         "head_w": _normal(rng, (1, 11, 1, 1), 0.5), "head_b": _normal(rng, (1,), 0.1)}
    p = Program()
    p.feed("image", FP32, _dim(batch, 3, 8, 8))
    for name, value in w.items():
        p.param(name, value)
    conv(p, "image", "enc1_w", "e1c", _dim(batch, 8, 4, 4), strides=(2, 2), paddings=(1, 1))
    p.op("relu", {"X": ["e1c"]}, {"Out": ["e1"]})
    conv(p, "e1", "enc2_w", "e2c", _dim(batch, 16, 2, 2), strides=(2, 2), paddings=(1, 1))
    p.op("relu", {"X": ["e2c"]}, {"Out": ["e2"]})
    p.op("conv2d_transpose", {"Input": ["e2"], "Filter": ["up_w"]}, {"Output": ["up"]},
         dict(CONV, groups=1, strides=[2, 2], paddings=[1, 1], output_padding=[],
              output_size=[]),
         shapes={"up": _dim(batch, 8, 4, 4)})
    add(p, "up", "up_b", "upb", axis=1)
    p.op("concat", {"X": ["upb", "e1"]}, {"Out": ["skip"]}, {"axis": 1},
         shapes={"skip": _dim(batch, 16, 4, 4)})
    conv(p, "skip", "fuse_w", "fc", _dim(batch, 8, 4, 4), paddings=(1, 1))
    p.op("relu", {"X": ["fc"]}, {"Out": ["f"]})
    p.op("bilinear_interp_v2", {"X": ["f"]}, {"Out": ["f_up"]},
         {"data_layout": "NCHW", "align_corners": False, "align_mode": 0, "out_d": -1,
          "out_h": -1, "out_w": -1, "scale": [2.0, 2.0], "interp_method": "bilinear"},
         shapes={"f_up": _dim(batch, 8, 8, 8)})
    p.op("concat", {"X": ["f_up", "image"]}, {"Out": ["full"]}, {"axis": 1},
         shapes={"full": _dim(batch, 11, 8, 8)})
    conv(p, "full", "head_w", "hc", _dim(batch, 1, 8, 8))
    add(p, "hc", "head_b", "logit", axis=1)
    p.op("sigmoid", {"X": ["logit"]}, {"Out": ["mask"]})
    p.fetch("mask")

    x = _normal(_rng(52), (BATCH, 3, 8, 8), 1.0)
    e1 = np.maximum(conv_ref(x, w["enc1_w"], [2, 2], [1, 1], [1, 1], [1, 1], 1), 0)
    e2 = np.maximum(conv_ref(e1, w["enc2_w"], [2, 2], [1, 1], [1, 1], [1, 1], 1), 0)
    up = conv_transpose_ref(e2, w["up_w"], [2, 2], [1, 1], [1, 1], [1, 1], 1) + channel(w["up_b"])
    fused = conv_ref(np.concatenate([up, e1], axis=1), w["fuse_w"], [1, 1], [1, 1], [1, 1],
                     [1, 1], 1)
    f_up = interp_ref(np.maximum(fused, 0), [8, 8], "linear", align_corners=False, align_mode=0,
                      scales=[2.0, 2.0])
    full = np.concatenate([f_up, x.astype(np.float64)], axis=1)
    logit = conv_ref(full, w["head_w"], [1, 1], [1, 1], [0, 0], [0, 0], 1) + channel(w["head_b"])
    return p, {"image": x}, {"mask": sigmoid(logit).astype(np.float32)}


# ---- (6) a MobileNetV3-style block --------------------------------------------------------------------

def mobilenet_block(batch):
    """SAME-padded strided conv, hard_swish, squeeze-excite (adaptive pool, 1x1 convs, hard_sigmoid,
    channel product), ceil-mode max pool, flatten2, downgrade_in_infer dropout, matmul with alpha,
    swish. hard_swish needs opset 14."""
    rng = _rng(61)
    w = {"c_w": _normal(rng, (8, 3, 3, 3), 0.4), "se1_w": _normal(rng, (4, 8, 1, 1), 0.5),
         "se1_b": _normal(rng, (4,), 0.1), "se2_w": _normal(rng, (8, 4, 1, 1), 0.5),
         "se2_b": _normal(rng, (8,), 0.1), "fc_w": _normal(rng, (8, 4), 0.5)}
    p = Program()
    p.feed("image", FP32, _dim(batch, 3, 9, 9))
    for name, value in w.items():
        p.param(name, value)
    p.op("conv2d", {"Input": ["image"], "Filter": ["c_w"]}, {"Output": ["c"]},
         dict(CONV, groups=1, strides=[2, 2], paddings=[0, 0], padding_algorithm="SAME"),
         shapes={"c": _dim(batch, 8, 5, 5)})
    p.op("hard_swish", {"X": ["c"]}, {"Out": ["hs"]}, {"threshold": 6.0, "scale": 6.0, "offset": 3.0})
    adaptive = dict(POOL, pooling_type="avg", adaptive=True, ksize=[1, 1], strides=[1, 1],
                    paddings=[0, 0])
    p.op("pool2d", {"X": ["hs"]}, {"Out": ["g"]}, adaptive, shapes={"g": _dim(batch, 8, 1, 1)})
    conv(p, "g", "se1_w", "s1", _dim(batch, 4, 1, 1))
    add(p, "s1", "se1_b", "s1b", axis=1)
    p.op("relu", {"X": ["s1b"]}, {"Out": ["s1r"]})
    conv(p, "s1r", "se2_w", "s2", _dim(batch, 8, 1, 1))
    add(p, "s2", "se2_b", "s2b", axis=1)
    p.op("hard_sigmoid", {"X": ["s2b"]}, {"Out": ["att"]}, {"slope": 0.1666667, "offset": 0.5})
    p.op("elementwise_mul", {"X": ["hs"], "Y": ["att"]}, {"Out": ["se"]}, {"axis": -1})
    p.op("pool2d", {"X": ["se"]}, {"Out": ["mp"]},
         dict(POOL, pooling_type="max", ceil_mode=True, ksize=[3, 3], strides=[2, 2],
              paddings=[0, 0]),
         shapes={"mp": _dim(batch, 8, 2, 2)})
    p.op("pool2d", {"X": ["mp"]}, {"Out": ["ap"]}, adaptive, shapes={"ap": _dim(batch, 8, 1, 1)})
    p.op("flatten2", {"X": ["ap"]}, {"Out": ["flat"], "XShape": ["flat_x"]}, {"axis": 1},
         shapes={"flat": _dim(batch, 8)})
    p.op("dropout", {"X": ["flat"]}, {"Out": ["flat_d"], "Mask": ["flat_m"]},
         {"dropout_prob": 0.2, "is_test": True, "dropout_implementation": "downgrade_in_infer"})
    p.op("matmul", {"X": ["flat_d"], "Y": ["fc_w"]}, {"Out": ["logits"]},
         {"transpose_X": False, "transpose_Y": False, "alpha": 2.0},
         shapes={"logits": _dim(batch, 4)})
    p.op("swish", {"X": ["logits"]}, {"Out": ["y"]}, {"beta": 1.0})
    p.fetch("y")

    x = _normal(_rng(62), (BATCH, 3, 9, 9), 1.5)
    # SAME on 9 with stride 2 and kernel 3: 5 outputs, one padding row and column on each side
    c = conv_ref(x, w["c_w"], [2, 2], [1, 1], [1, 1], [1, 1], 1)
    hs = c * np.clip(c + 3, 0, 6) / 6
    s1 = conv_ref(hs.mean(axis=(2, 3), keepdims=True), w["se1_w"], [1, 1], [1, 1], [0, 0], [0, 0], 1)
    s2 = conv_ref(np.maximum(s1 + channel(w["se1_b"]), 0), w["se2_w"], [1, 1], [1, 1], [0, 0],
                  [0, 0], 1) + channel(w["se2_b"])
    se = hs * np.clip(s2 * 0.1666667 + 0.5, 0, 1)
    mp = pool_ref(se, [3, 3], [2, 2], [0, 0], [0, 0], "max", ceil_mode=True)
    logits = 2.0 * (mp.mean(axis=(2, 3)) * 0.8) @ w["fc_w"]
    return p, {"image": x}, {"y": (logits * sigmoid(logits)).astype(np.float32)}


# ---- (7) a BERT-style text encoder with a pooler ----------------------------------------------------

def bert_pooler(batch, seq=6, vocab=30, d=8):
    """Word and position embeddings, an attention mask built from the ids (not_equal, cast, scale
    with the bias first, unsqueeze2), matmul with alpha and a transposed operand, the first token
    sliced out and a tanh pooler."""
    rng = _rng(71)
    w = {"word": _normal(rng, (vocab, d), 1.0), "pos": _normal(rng, (seq, d), 0.5),
         "q_w": _normal(rng, (d, d), 0.4), "k_w": _normal(rng, (d, d), 0.4),
         "pool_w": _normal(rng, (d, d), 0.4), "pool_b": _normal(rng, (d,), 0.1),
         "pos_ids": np.arange(seq, dtype=np.int64)[None], "zero": np.zeros([1], np.int64)}
    p = Program()
    p.feed("ids", INT64, [batch, seq])
    for name, value in w.items():
        p.param(name, value)
    p.op("lookup_table_v2", {"Ids": ["ids"], "W": ["word"]}, {"Out": ["we"]}, {"padding_idx": -1},
         shapes={"we": [batch, seq, d]}, dtypes={"we": FP32})
    p.op("lookup_table_v2", {"Ids": ["pos_ids"], "W": ["pos"]}, {"Out": ["pe"]},
         {"padding_idx": -1}, shapes={"pe": [1, seq, d]}, dtypes={"pe": FP32})
    add(p, "we", "pe", "emb")
    p.op("not_equal", {"X": ["ids"], "Y": ["zero"]}, {"Out": ["keep"]}, {"axis": -1},
         dtypes={"keep": BOOL})
    p.op("cast", {"X": ["keep"]}, {"Out": ["keep_f"]}, {"in_dtype": BOOL, "out_dtype": FP32},
         dtypes={"keep_f": FP32})
    p.op("scale", {"X": ["keep_f"]}, {"Out": ["mask_b"]},
         {"scale": 1e4, "bias": -1.0, "bias_after_scale": False})
    p.op("unsqueeze2", {"X": ["mask_b"]}, {"Out": ["mask"], "XShape": ["mask_x"]}, {"axes": [1]},
         shapes={"mask": [batch, 1, seq]})
    matmul(p, "emb", "q_w", "q", [batch, seq, d])
    matmul(p, "emb", "k_w", "k", [batch, seq, d])
    p.op("matmul", {"X": ["q"], "Y": ["k"]}, {"Out": ["scores"]},
         {"transpose_X": False, "transpose_Y": True, "alpha": 1 / math.sqrt(d)},
         shapes={"scores": [batch, seq, seq]})
    add(p, "scores", "mask", "scores_m")
    p.op("softmax", {"X": ["scores_m"]}, {"Out": ["attn"]}, {"axis": -1})
    matmul(p, "attn", "emb", "ctx", [batch, seq, d])
    slice_axis(p, "ctx", "cls", 1, 0, 1, [batch, d], decrease=True)
    matmul(p, "cls", "pool_w", "pooled_mm", [batch, d])
    add(p, "pooled_mm", "pool_b", "pooled_b")
    p.op("tanh", {"X": ["pooled_b"]}, {"Out": ["pooled"]})
    p.fetch("pooled")

    ids = _rng(72).integers(1, vocab, size=(BATCH, seq)).astype(np.int64)
    ids[1, -3:] = 0  # padding
    emb = w["word"][ids].astype(np.float64) + w["pos"][None]
    mask = ((ids != 0) - 1.0) * 1e4
    q, k = emb @ w["q_w"], emb @ w["k_w"]
    ctx = softmax(q @ k.transpose(0, 2, 1) / math.sqrt(d) + mask[:, None, :]) @ emb
    pooled = np.tanh(ctx[:, 0] @ w["pool_w"] + w["pool_b"])
    return p, {"ids": ids}, {"pooled": pooled.astype(np.float32)}


# ---- (8) a ViT-style patch classifier ---------------------------------------------------------------

def vit_classifier(batch, d=8):
    """Patch embedding (strided conv, flatten_contiguous_range, transpose2), a class token expanded
    to the run-time batch (shape, slice, concat, expand_v2), position embedding, layer_norm, the
    class token sliced out, plus a mean over all tokens after a reshape2 with -1."""
    rng = _rng(111)
    patches = 4
    w = {"pe_w": _normal(rng, (d, 3, 2, 2), 0.4), "pe_b": _normal(rng, (d,), 0.1),
         "cls": _normal(rng, (1, 1, d), 1.0), "pos": _normal(rng, (1, patches + 1, d), 0.5),
         "ln_s": rng.uniform(0.5, 1.5, d).astype(np.float32), "ln_b": _normal(rng, (d,), 0.1),
         "head_w": _normal(rng, (d, 3), 0.5), "cls_tail": np.array([1, d], np.int32)}
    p = Program()
    p.feed("x", FP32, [batch, 3, 4, 4])
    for name, value in w.items():
        p.param(name, value)
    conv(p, "x", "pe_w", "pe", [batch, d, 2, 2], strides=(2, 2))
    add(p, "pe", "pe_b", "peb", axis=1)
    p.op("flatten_contiguous_range", {"X": ["peb"]}, {"Out": ["fl"], "XShape": ["fl_x"]},
         {"start_axis": 2, "stop_axis": 3}, shapes={"fl": [batch, d, patches]})
    p.op("transpose2", {"X": ["fl"]}, {"Out": ["tok"], "XShape": ["tok_x"]}, {"axis": [0, 2, 1]},
         shapes={"tok": [batch, patches, d]})
    shape_of(p, "x", "xs", 4)
    slice_axis(p, "xs", "bs", 0, 0, 1, [1])
    p.op("concat", {"X": ["bs", "cls_tail"]}, {"Out": ["cls_shape"]}, {"axis": 0},
         shapes={"cls_shape": [3]})
    p.op("expand_v2", {"X": ["cls"], "Shape": ["cls_shape"]}, {"Out": ["cls_b"]}, {"shape": []},
         shapes={"cls_b": [batch, 1, d]})
    p.op("concat", {"X": ["cls_b", "tok"]}, {"Out": ["seq"]}, {"axis": 1},
         shapes={"seq": [batch, patches + 1, d]})
    add(p, "seq", "pos", "seq_p")
    p.op("layer_norm", {"X": ["seq_p"], "Scale": ["ln_s"], "Bias": ["ln_b"]},
         {"Y": ["ln"], "Mean": ["ln_mean"], "Variance": ["ln_var"]},
         {"begin_norm_axis": 2, "epsilon": 1e-6},
         shapes={"ln_mean": [batch, patches + 1], "ln_var": [batch, patches + 1]})
    slice_axis(p, "ln", "first", 1, 0, 1, [batch, d], decrease=True)
    matmul(p, "first", "head_w", "logits", [batch, 3])
    p.op("reshape2", {"X": ["ln"]}, {"Out": ["tokens"], "XShape": ["tokens_x"]}, {"shape": [-1, d]},
         shapes={"tokens": [-1, d]})
    p.op("reduce_mean", {"X": ["tokens"]}, {"Out": ["token_mean"]},
         {"dim": [0], "keep_dim": False, "reduce_all": False, "in_dtype": -1, "out_dtype": -1},
         shapes={"token_mean": [d]})
    p.fetch("logits")
    p.fetch("token_mean")

    x = _normal(_rng(112), (BATCH, 3, 4, 4), 1.0)
    pe = conv_ref(x, w["pe_w"], [2, 2], [1, 1], [0, 0], [0, 0], 1) + channel(w["pe_b"])
    tok = pe.reshape(BATCH, d, patches).transpose(0, 2, 1)
    seq = np.concatenate([np.broadcast_to(w["cls"], (BATCH, 1, d)), tok], axis=1) + w["pos"]
    ln = layer_norm_ref(seq, w["ln_s"], w["ln_b"], 1e-6)
    return p, {"x": x}, {"logits": (ln[:, 0] @ w["head_w"]).astype(np.float32),
                         "token_mean": ln.reshape(-1, d).mean(axis=0).astype(np.float32)}


# ---- (9) a CRNN text recogniser ---------------------------------------------------------------------

def crnn(batch, dynamic_width=False, hidden=4, classes=5):
    """conv, a pool to height 1, squeeze2, transpose2 to time-major, a bidirectional LSTM (zero
    states from fill_constant_batch_size_like), a per-step classifier, softmax and arg_max. With
    dynamic_width the image width, and so the sequence length, is unknown."""
    rng = _rng(151)
    w = {"c_w": _normal(rng, (6, 3, 3, 3), 0.4), "fc_w": _normal(rng, (2 * hidden, classes), 0.5),
         "fc_b": _normal(rng, (classes,), 0.1)}
    weights = make_weights("LSTM", 1, 2, 6, hidden, np.float32, seed=153)
    width, steps = (-1, -1) if dynamic_width else (8, 4)
    p = Program()
    p.feed("img", FP32, [batch, 3, 4, width])
    for name, value in w.items():
        p.param(name, value)
    conv(p, "img", "c_w", "c", [batch, 6, 4, width], paddings=(1, 1))
    p.op("relu", {"X": ["c"]}, {"Out": ["r"]})
    p.op("pool2d", {"X": ["r"]}, {"Out": ["pl"]},
         dict(POOL, pooling_type="max", ksize=[4, 2], strides=[4, 2], paddings=[0, 0]),
         shapes={"pl": [batch, 6, 1, steps]})
    p.op("squeeze2", {"X": ["pl"]}, {"Out": ["sq"], "XShape": ["sq_x"]}, {"axes": [2]},
         shapes={"sq": [batch, 6, steps]})
    p.op("transpose2", {"X": ["sq"]}, {"Out": ["seq"], "XShape": ["seq_x"]}, {"axis": [2, 0, 1]},
         shapes={"seq": [steps, batch, 6]})
    weight_names = weight_list(p, weights)
    for name in ("h0", "c0"):
        p.op("fill_constant_batch_size_like", {"Input": ["seq"]}, {"Out": [name]},
             {"dtype": FP32, "value": 0.0, "str_value": "", "shape": [2, -1, hidden],
              "input_dim_idx": 1, "output_dim_idx": 1}, shapes={name: [2, batch, hidden]})
    p.op("rnn", {"Input": ["seq"], "WeightList": weight_names, "PreState": ["h0", "c0"]},
         {"State": ["h", "c_last"], "Out": ["out"]},
         {"num_layers": 1, "input_size": 6, "hidden_size": hidden, "seed": 0, "dropout_prob": 0.0,
          "mode": "LSTM", "is_bidirec": True, "is_test": True},
         shapes={"out": [steps, batch, 2 * hidden], "h": [2, batch, hidden],
                 "c_last": [2, batch, hidden]})
    matmul(p, "out", "fc_w", "logits", [steps, batch, classes])
    add(p, "logits", "fc_b", "logits_b")
    p.op("softmax", {"X": ["logits_b"]}, {"Out": ["prob"]}, {"axis": 2})
    p.op("arg_max", {"X": ["prob"]}, {"Out": ["best"]},
         {"flatten": False, "keepdims": False, "dtype": INT64, "axis": -1},
         dtypes={"best": INT64}, shapes={"best": [steps, batch]})
    p.fetch("prob")
    p.fetch("best")

    x = _normal(_rng(152), (BATCH, 3, 4, 8), 1.0)
    r = np.maximum(conv_ref(x, w["c_w"], [1, 1], [1, 1], [1, 1], [1, 1], 1), 0)
    seq = pool_ref(r, [4, 2], [4, 2], [0, 0], [0, 0], "max")[:, :, 0].transpose(2, 0, 1)
    zeros = np.zeros((2, BATCH, hidden))
    out, _, _ = rnn_ref("LSTM", seq, zeros, zeros, weights, 2)
    prob = softmax(out @ w["fc_w"] + w["fc_b"], axis=2)
    return p, {"img": x}, {"prob": prob.astype(np.float32), "best": prob.argmax(axis=-1)}


# ---- (10) an FPN neck ----------------------------------------------------------------------------------

def fpn_neck(batch):
    """Lateral 1x1 convs, nearest_interp_v2 to the lateral's run-time size (shape, slice as
    "OutSize"), bilinear_interp_v2 with align_corners to out_h/out_w, a grouped conv2d_transpose
    with output_padding, depthwise_conv2d_transpose, split and sigmoid."""
    rng = _rng(81)
    w = {"lat_w": _normal(rng, (4, 6, 1, 1), 0.5), "top_w": _normal(rng, (4, 8, 1, 1), 0.5),
         "up_w": _normal(rng, (4, 2, 3, 3), 0.3), "dw_up_w": _normal(rng, (4, 1, 4, 4), 0.3)}
    p = Program()
    p.feed("c3", FP32, _dim(batch, 6, 6, 6))
    p.feed("c4", FP32, _dim(batch, 8, 3, 3))
    for name, value in w.items():
        p.param(name, value)
    conv(p, "c3", "lat_w", "lat", _dim(batch, 4, 6, 6))
    conv(p, "c4", "top_w", "top", _dim(batch, 4, 3, 3))
    shape_of(p, "lat", "lat_shape", 4)
    slice_axis(p, "lat_shape", "hw", 0, 2, 4, [2])
    interp = {"data_layout": "NCHW", "align_mode": 1, "out_d": -1, "scale": []}
    p.op("nearest_interp_v2", {"X": ["top"], "OutSize": ["hw"]}, {"Out": ["top_up"]},
         dict(interp, align_corners=False, out_h=-1, out_w=-1, interp_method="nearest"),
         shapes={"top_up": _dim(batch, 4, -1, -1)})
    add(p, "lat", "top_up", "p3")
    p.op("bilinear_interp_v2", {"X": ["p3"]}, {"Out": ["p3_up"]},
         dict(interp, align_corners=True, out_h=11, out_w=11, interp_method="bilinear"),
         shapes={"p3_up": _dim(batch, 4, 11, 11)})
    p.op("conv2d_transpose", {"Input": ["p3_up"], "Filter": ["up_w"]}, {"Output": ["t"]},
         dict(CONV, groups=2, strides=[2, 2], paddings=[1, 1], output_padding=[1, 1],
              output_size=[]),
         shapes={"t": _dim(batch, 4, 22, 22)})
    p.op("depthwise_conv2d_transpose", {"Input": ["t"], "Filter": ["dw_up_w"]}, {"Output": ["t2"]},
         dict(CONV, groups=4, strides=[2, 2], paddings=[1, 1], output_padding=[], output_size=[]),
         shapes={"t2": _dim(batch, 4, 44, 44)})
    p.op("split", {"X": ["t2"]}, {"Out": ["a", "b"]}, {"axis": 1, "num": 2, "sections": []},
         shapes={"a": _dim(batch, 2, 44, 44), "b": _dim(batch, 2, 44, 44)})
    p.op("elementwise_sub", {"X": ["a"], "Y": ["b"]}, {"Out": ["diff"]}, {"axis": -1})
    p.op("sigmoid", {"X": ["diff"]}, {"Out": ["y"]})
    p.fetch("y")

    r = _rng(82)
    c3 = _normal(r, (BATCH, 6, 6, 6), 1.0)
    c4 = _normal(r, (BATCH, 8, 3, 3), 1.0)
    lat = conv_ref(c3, w["lat_w"], [1, 1], [1, 1], [0, 0], [0, 0], 1)
    top = conv_ref(c4, w["top_w"], [1, 1], [1, 1], [0, 0], [0, 0], 1)
    p3 = lat + interp_ref(top, [6, 6], "nearest")
    p3_up = interp_ref(p3, [11, 11], "linear", align_corners=True)
    t = conv_transpose_ref(p3_up, w["up_w"], [2, 2], [1, 1], [1, 1], [1, 1], 2,
                           output_padding=[1, 1])
    t2 = conv_transpose_ref(t, w["dw_up_w"], [2, 2], [1, 1], [1, 1], [1, 1], 4)
    return p, {"c3": c3, "c4": c4}, {"y": sigmoid(t2[:, :2] - t2[:, 2:]).astype(np.float32)}


# ---- (11) a LLaMA-style decoder block -----------------------------------------------------------------

def llama_block(batch, seq=4, d=8, heads=2, ff=12):
    """RMSNorm (elementwise_pow, reduce_mean keeping the axis, scale, rsqrt), rotary position
    embedding (slice halves, negate, concat, cos/sin products), a causal mask from tril_triu,
    SwiGLU (split, silu) and residual adds. tril_triu needs opset 14."""
    rng = _rng(211)
    dh = d // heads
    w = {"norm_w": rng.uniform(0.5, 1.5, d).astype(np.float32), "two": np.array([2.0], np.float32)}
    for name, shape in (("wq", (d, d)), ("wk", (d, d)), ("wv", (d, d)), ("wo", (d, d)),
                        ("w_gu", (d, 2 * ff)), ("w_down", (ff, d))):
        w[name] = _normal(rng, shape, 0.4)
    angles = np.arange(seq)[:, None] / (10000 ** (np.arange(0, dh, 2) / dh))[None]
    angles = np.concatenate([angles, angles], axis=-1)
    w["cos"] = np.cos(angles).astype(np.float32)[None, None]
    w["sin"] = np.sin(angles).astype(np.float32)[None, None]
    w["neg"] = np.full((seq, seq), -1e9, np.float32)
    p = Program()
    p.feed("x", FP32, [batch, seq, d])
    for name, value in w.items():
        p.param(name, value)
    p.op("elementwise_pow", {"X": ["x"], "Y": ["two"]}, {"Out": ["sq"]}, {"axis": -1})
    p.op("reduce_mean", {"X": ["sq"]}, {"Out": ["ms"]},
         {"dim": [-1], "keep_dim": True, "reduce_all": False, "in_dtype": -1, "out_dtype": -1},
         shapes={"ms": [batch, seq, 1]})
    p.op("scale", {"X": ["ms"]}, {"Out": ["ms_eps"]},
         {"scale": 1.0, "bias": 1e-6, "bias_after_scale": True})
    p.op("rsqrt", {"X": ["ms_eps"]}, {"Out": ["inv_rms"]})
    p.op("elementwise_mul", {"X": ["x"], "Y": ["inv_rms"]}, {"Out": ["xn"]}, {"axis": -1})
    p.op("elementwise_mul", {"X": ["xn"], "Y": ["norm_w"]}, {"Out": ["h"]}, {"axis": -1})
    head_shape = [batch, heads, seq, dh]
    half = [batch, heads, seq, dh // 2]
    for name in ("q", "k", "v"):
        matmul(p, "h", "w" + name, name + "_p", [batch, seq, d])
        p.op("reshape2", {"X": [name + "_p"]}, {"Out": [name + "_r"], "XShape": [name + "_rx"]},
             {"shape": [0, 0, heads, dh]}, shapes={name + "_r": [batch, seq, heads, dh]})
        p.op("transpose2", {"X": [name + "_r"]}, {"Out": [name], "XShape": [name + "_tx"]},
             {"axis": [0, 2, 1, 3]}, shapes={name: head_shape})
    for name in ("q", "k"):
        slice_axis(p, name, name + "_1", 3, 0, dh // 2, half)
        slice_axis(p, name, name + "_2", 3, dh // 2, dh, half)
        p.op("scale", {"X": [name + "_2"]}, {"Out": [name + "_2n"]},
             {"scale": -1.0, "bias": 0.0, "bias_after_scale": True})
        p.op("concat", {"X": [name + "_2n", name + "_1"]}, {"Out": [name + "_rot"]},
             {"axis": -1}, shapes={name + "_rot": head_shape})
        p.op("elementwise_mul", {"X": [name], "Y": ["cos"]}, {"Out": [name + "_c"]}, {"axis": -1})
        p.op("elementwise_mul", {"X": [name + "_rot"], "Y": ["sin"]}, {"Out": [name + "_s"]},
             {"axis": -1})
        add(p, name + "_c", name + "_s", name + "_e")
    matmul(p, "q_e", "k_e", "scores", [batch, heads, seq, seq], trans_y=True)
    p.op("scale", {"X": ["scores"]}, {"Out": ["scores_s"]},
         {"scale": 1 / math.sqrt(dh), "bias": 0.0, "bias_after_scale": True})
    p.op("tril_triu", {"X": ["neg"]}, {"Out": ["causal"]}, {"lower": False, "diagonal": 1},
         shapes={"causal": [seq, seq]})
    add(p, "scores_s", "causal", "scores_m")
    p.op("softmax", {"X": ["scores_m"]}, {"Out": ["attn"]}, {"axis": -1})
    matmul(p, "attn", "v", "ctx", head_shape)
    p.op("transpose2", {"X": ["ctx"]}, {"Out": ["ctx_t"], "XShape": ["ctx_tx"]},
         {"axis": [0, 2, 1, 3]}, shapes={"ctx_t": [batch, seq, heads, dh]})
    p.op("reshape2", {"X": ["ctx_t"]}, {"Out": ["ctx_m"], "XShape": ["ctx_mx"]}, {"shape": [0, 0, d]},
         shapes={"ctx_m": [batch, seq, d]})
    matmul(p, "ctx_m", "wo", "attn_out", [batch, seq, d])
    add(p, "x", "attn_out", "r1")
    matmul(p, "r1", "w_gu", "gu", [batch, seq, 2 * ff])
    p.op("split", {"X": ["gu"]}, {"Out": ["gate", "up"]}, {"axis": -1, "num": 2, "sections": []},
         shapes={"gate": [batch, seq, ff], "up": [batch, seq, ff]})
    p.op("silu", {"X": ["gate"]}, {"Out": ["gate_s"]})
    p.op("elementwise_mul", {"X": ["gate_s"], "Y": ["up"]}, {"Out": ["gated"]}, {"axis": -1})
    matmul(p, "gated", "w_down", "down", [batch, seq, d])
    add(p, "r1", "down", "y")
    p.fetch("y")

    x = _normal(_rng(212), (BATCH, seq, d), 1.0)
    x64 = x.astype(np.float64)
    h = x64 / np.sqrt((x64 ** 2).mean(axis=-1, keepdims=True) + 1e-6) * w["norm_w"]

    def split(name):
        return (h @ w[name]).reshape(BATCH, seq, heads, dh).transpose(0, 2, 1, 3)

    def rotate(t):
        return t * w["cos"] + np.concatenate([-t[..., dh // 2:], t[..., :dh // 2]], -1) * w["sin"]

    q, k, v = rotate(split("wq")), rotate(split("wk")), split("wv")
    attn = softmax(q @ k.transpose(0, 1, 3, 2) / math.sqrt(dh) + np.triu(w["neg"], 1))
    r1 = x64 + (attn @ v).transpose(0, 2, 1, 3).reshape(BATCH, seq, d) @ w["wo"]
    gate, up = np.split(r1 @ w["w_gu"], 2, axis=-1)
    y = r1 + (gate * sigmoid(gate) * up) @ w["w_down"]
    return p, {"x": x}, {"y": y.astype(np.float32)}


# ---- (12) a segmentation head with per-pixel labels ---------------------------------------------------

def seg_head(batch, dynamic_spatial=False):
    """conv, group_norm, channel prelu, softmax and log_softmax over the channels, arg_max labels
    and top_k_v2 over the channels."""
    rng = _rng(101)
    w = {"c_w": _normal(rng, (4, 3, 3, 3), 0.5),
         "alpha": rng.uniform(0.05, 0.3, 4).astype(np.float32),
         "gn_s": rng.uniform(0.5, 1.5, 4).astype(np.float32), "gn_b": _normal(rng, (4,), 0.2)}
    size = -1 if dynamic_spatial else 6
    p = Program()
    p.feed("x", FP32, [batch, 3, size, size])
    for name, value in w.items():
        p.param(name, value)
    conv(p, "x", "c_w", "c", [batch, 4, size, size], paddings=(1, 1))
    p.op("group_norm", {"X": ["c"], "Scale": ["gn_s"], "Bias": ["gn_b"]},
         {"Y": ["gn"], "Mean": ["gn_mean"], "Variance": ["gn_var"]},
         {"groups": 2, "epsilon": 1e-5, "data_layout": "NCHW"},
         shapes={"gn_mean": [batch, 2], "gn_var": [batch, 2]})
    p.op("prelu", {"X": ["gn"], "Alpha": ["alpha"]}, {"Out": ["act"]},
         {"mode": "channel", "data_format": "NCHW"})
    p.op("softmax", {"X": ["act"]}, {"Out": ["prob"]}, {"axis": 1})
    p.op("log_softmax", {"X": ["act"]}, {"Out": ["log_prob"]}, {"axis": 1})
    p.op("arg_max", {"X": ["prob"]}, {"Out": ["label"]},
         {"flatten": False, "keepdims": False, "dtype": INT64, "axis": 1},
         dtypes={"label": INT64}, shapes={"label": [batch, size, size]})
    p.op("top_k_v2", {"X": ["act"]}, {"Out": ["top"], "Indices": ["top_i"]},
         {"k": 2, "axis": 1, "largest": True, "sorted": True},
         dtypes={"top_i": INT64}, shapes={"top": [batch, 2, size, size], "top_i": [batch, 2, size, size]})
    for name in ("prob", "log_prob", "label", "top", "top_i"):
        p.fetch(name)

    x = _normal(_rng(102), (BATCH, 3, 6, 6), 1.0)
    c = conv_ref(x, w["c_w"], [1, 1], [1, 1], [1, 1], [1, 1], 1)
    g = c.reshape(BATCH, 2, -1)
    g = (g - g.mean(-1, keepdims=True)) / np.sqrt(g.var(-1, keepdims=True) + 1e-5)
    gn = g.reshape(c.shape) * channel(w["gn_s"]) + channel(w["gn_b"])
    act = np.where(gn > 0, gn, gn * channel(w["alpha"]))
    prob = softmax(act, axis=1)
    order = np.argsort(-act, axis=1, kind="stable")[:, :2]
    top = np.take_along_axis(act, order, 1)
    return p, {"x": x}, {"prob": prob.astype(np.float32), "log_prob": np.log(prob).astype(np.float32),
                         "label": prob.argmax(axis=1), "top": top.astype(np.float32), "top_i": order}
