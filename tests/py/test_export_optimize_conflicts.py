"""`optimize` with new input shapes that contradict the converted model: an MLP digit classifier
given three channels where it declares one, a YOLO head exported with its batch baked into its
reshapes given another batch, the two streams of an RGB-D stem given different sizes. Each is
refused with RuntimeError and its reason, writes nothing and keeps a file already at the output
path; onnxruntime indeed cannot take those shapes. Shapes that fit (a new batch on the fixed-batch
MLP, any batch on the dynamic-batch YOLO head, bigger images for the stem, at opsets 13, 18 and
19) are written, and the written model runs in onnxruntime like a numpy forward pass."""
import os
import re

import numpy as np
import onnx
import pytest

import tarvel2onnx_cpp2py_export as t2o
import user_programs as up
from convert_util import assert_close, call_capturing, export
from fixture import FP32, Program
from nn_references import conv_ref, pool_ref
from ort_runner import OrtError

PREFIX = "The new input shapes do not fit the model: "


def _rng(seed):
    return np.random.default_rng(seed)


# ---- programs --------------------------------------------------------------------------------

def mlp_classifier(batch, flatten):
    """image [batch, 1, 28, 28] -> 784 -> 32 (relu) -> 10 (softmax): the first layer as the
    framework writes a fully connected layer ("mul" with x_num_col_dims 1), or as flatten2 +
    matmul_v2."""
    rng = _rng(3)
    w = {"w1": (rng.standard_normal((784, 32)) * 0.05).astype(np.float32),
         "b1": (rng.standard_normal(32) * 0.1).astype(np.float32),
         "w2": (rng.standard_normal((32, 10)) * 0.3).astype(np.float32),
         "b2": (rng.standard_normal(10) * 0.1).astype(np.float32)}
    p = Program()
    p.feed("image", FP32, [batch, 1, 28, 28])
    for name, value in w.items():
        p.param(name, value)
    if flatten:
        p.op("flatten2", {"X": ["image"]}, {"Out": ["flat"], "XShape": ["flat_x"]}, {"axis": 1},
             shapes={"flat": [batch, 784]})
        up.matmul(p, "flat", "w1", "fc1", [batch, 32])
    else:
        p.op("mul", {"X": ["image"], "Y": ["w1"]}, {"Out": ["fc1"]},
             {"x_num_col_dims": 1, "y_num_col_dims": 1}, shapes={"fc1": [batch, 32]})
    up.add(p, "fc1", "b1", "h1")
    p.op("relu", {"X": ["h1"]}, {"Out": ["r1"]})
    p.op("mul", {"X": ["r1"], "Y": ["w2"]}, {"Out": ["fc2"]},
         {"x_num_col_dims": 1, "y_num_col_dims": 1}, shapes={"fc2": [batch, 10]})
    up.add(p, "fc2", "b2", "logits")
    p.op("softmax", {"X": ["logits"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")

    def reference(image):
        h = np.maximum(image.reshape(len(image), -1) @ w["w1"] + w["b1"], 0)
        return {"prob": up.softmax(h @ w["w2"] + w["b2"]).astype(np.float32)}
    return p, reference


CLASSES = 3
NO = 5 + CLASSES  # x, y, w, h, objectness, classes
ANCHORS = [[(10, 13), (16, 30), (33, 23)], [(30, 61), (62, 45), (59, 119)]]
LEVELS = [(8, 8), (4, 16)]  # (grid extent, stride) of the two levels


def yolo_head(batch, baked=()):
    """feat [batch, 8, 8, 8] and its 2x2 max pool, each through a 1x1 conv with bias, reshape2 to
    [b, 3, NO, h, w], transpose2 to [b, 3, h, w, NO] and a YOLOv5-style sigmoid decode
    (xy = (2s - 0.5 + grid) * stride, wh = (2s)^2 * anchor, then objectness and classes), reshape2
    to [b, 3hw, NO]; both levels joined. The reshapes of the levels in `baked` hold batch 1, as a
    program exported for batch 1 does; the others copy the batch (0) and infer it (-1)."""
    rng = _rng(5)
    p = Program()
    p.feed("feat", FP32, [batch, 8, 8, 8])
    p.op("pool2d", {"X": ["feat"]}, {"Out": ["feat1"]},
         dict(up.POOL, pooling_type="max", ksize=[2, 2], strides=[2, 2], paddings=[0, 0]),
         shapes={"feat1": [batch, 8, 4, 4]})
    w, outs = {}, []
    for lvl, (hw, stride) in enumerate(LEVELS):
        baked_batch = lvl in baked
        w[f"w{lvl}"] = (rng.standard_normal((3 * NO, 8, 1, 1)) * 0.5).astype(np.float32)
        w[f"b{lvl}"] = (rng.standard_normal(3 * NO) * 0.2).astype(np.float32)
        gy, gx = np.meshgrid(np.arange(hw), np.arange(hw), indexing="ij")
        w[f"grid{lvl}"] = np.stack([gx, gy], -1).reshape(1, 1, hw, hw, 2).astype(np.float32)
        w[f"anchor{lvl}"] = np.array(ANCHORS[lvl], np.float32).reshape(1, 3, 1, 1, 2)
        for k in ("w", "b", "grid", "anchor"):
            p.param(f"{k}{lvl}", w[f"{k}{lvl}"])
        n = f"l{lvl}_"
        up.conv(p, ["feat", "feat1"][lvl], f"w{lvl}", n + "c", [batch, 3 * NO, hw, hw])
        up.add(p, n + "c", f"b{lvl}", n + "cb", axis=1)
        p.op("reshape2", {"X": [n + "cb"]}, {"Out": [n + "r"], "XShape": [n + "rx"]},
             {"shape": [1 if baked_batch else 0, 3, NO, hw, hw]}, shapes={n + "r": [batch, 3, NO, hw, hw]})
        p.op("transpose2", {"X": [n + "r"]}, {"Out": [n + "t"], "XShape": [n + "tx"]},
             {"axis": [0, 1, 3, 4, 2]}, shapes={n + "t": [batch, 3, hw, hw, NO]})
        p.op("sigmoid", {"X": [n + "t"]}, {"Out": [n + "s"]})
        up.slice_axis(p, n + "s", n + "sxy", 4, 0, 2, [batch, 3, hw, hw, 2])
        up.slice_axis(p, n + "s", n + "swh", 4, 2, 4, [batch, 3, hw, hw, 2])
        up.slice_axis(p, n + "s", n + "sconf", 4, 4, NO, [batch, 3, hw, hw, NO - 4])
        scale = {"bias": 0.0, "bias_after_scale": True}
        p.op("scale", {"X": [n + "sxy"]}, {"Out": [n + "xy0"]}, dict(scale, scale=2.0, bias=-0.5))
        up.add(p, n + "xy0", f"grid{lvl}", n + "xy1")
        p.op("scale", {"X": [n + "xy1"]}, {"Out": [n + "xy"]}, dict(scale, scale=float(stride)))
        p.op("scale", {"X": [n + "swh"]}, {"Out": [n + "wh0"]}, dict(scale, scale=2.0))
        p.op("elementwise_mul", {"X": [n + "wh0"], "Y": [n + "wh0"]}, {"Out": [n + "wh1"]},
             {"axis": -1})
        p.op("elementwise_mul", {"X": [n + "wh1"], "Y": [f"anchor{lvl}"]}, {"Out": [n + "wh"]},
             {"axis": -1})
        p.op("concat", {"X": [n + "xy", n + "wh", n + "sconf"]}, {"Out": [n + "d"]}, {"axis": -1},
             shapes={n + "d": [batch, 3, hw, hw, NO]})
        p.op("reshape2", {"X": [n + "d"]}, {"Out": [n + "o"], "XShape": [n + "ox"]},
             {"shape": [1 if baked_batch else -1, 3 * hw * hw, NO]},
             shapes={n + "o": [batch, 3 * hw * hw, NO]})
        outs.append(n + "o")
    p.op("concat", {"X": outs}, {"Out": ["pred"]}, {"axis": 1}, shapes={"pred": [batch, 240, NO]})
    p.fetch("pred")

    def reference(feat):
        preds = []
        for lvl, ((hw, stride), x) in enumerate(zip(LEVELS, (feat, up_pool(feat)))):
            c = conv_ref(x, w[f"w{lvl}"], [1, 1], [1, 1], [0, 0], [0, 0], 1) + up.channel(w[f"b{lvl}"])
            s = up.sigmoid(c.reshape(len(feat), 3, NO, hw, hw).transpose(0, 1, 3, 4, 2))
            xy = (s[..., 0:2] * 2 - 0.5 + w[f"grid{lvl}"]) * stride
            wh = (s[..., 2:4] * 2) ** 2 * w[f"anchor{lvl}"]
            preds.append(np.concatenate([xy, wh, s[..., 4:]], -1).reshape(len(feat), -1, NO))
        return {"pred": np.concatenate(preds, 1).astype(np.float32)}
    return p, reference


def up_pool(x):
    return pool_ref(x, [2, 2], [2, 2], [0, 0], [0, 0], "max")


def rgbd_stem(batch):
    """rgb [batch, 3, h, w] and depth [batch, 1, h, w] joined along the channels, a 3x3 conv +
    relu, global average pool, flatten and a 4-class matmul_v2 + softmax."""
    rng = _rng(9)
    w = {"cw": (rng.standard_normal((6, 4, 3, 3)) * 0.3).astype(np.float32),
         "fw": (rng.standard_normal((6, 4)) * 0.5).astype(np.float32)}
    p = Program()
    p.feed("rgb", FP32, [batch, 3, 16, 16])
    p.feed("depth", FP32, [batch, 1, 16, 16])
    for name, value in w.items():
        p.param(name, value)
    p.op("concat", {"X": ["rgb", "depth"]}, {"Out": ["rgbd"]}, {"axis": 1},
         shapes={"rgbd": [batch, 4, 16, 16]})
    up.conv(p, "rgbd", "cw", "c", [batch, 6, 16, 16], paddings=(1, 1))
    p.op("relu", {"X": ["c"]}, {"Out": ["r"]})
    p.op("pool2d", {"X": ["r"]}, {"Out": ["gp"]},
         dict(up.POOL, pooling_type="avg", global_pooling=True, ksize=[1, 1], strides=[1, 1],
              paddings=[0, 0]), shapes={"gp": [batch, 6, 1, 1]})
    p.op("flatten_contiguous_range", {"X": ["gp"]}, {"Out": ["flat"], "XShape": ["flat_x"]},
         {"start_axis": 1, "stop_axis": 3}, shapes={"flat": [batch, 6]})
    up.matmul(p, "flat", "fw", "logits", [batch, 4])
    p.op("softmax", {"X": ["logits"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")

    def reference(rgb, depth):
        c = conv_ref(np.concatenate([rgb, depth], 1), w["cw"], [1, 1], [1, 1], [1, 1], [1, 1], 1)
        return {"prob": up.softmax(np.maximum(c, 0).mean(axis=(2, 3)) @ w["fw"]).astype(np.float32)}
    return p, reference


# ---- helpers ---------------------------------------------------------------------------------

def _inputs(shapes, seed=21):
    rng = _rng(seed)
    return {name: rng.standard_normal(dims).astype(np.float32) for name, dims in shapes.items()}


def _optimize(tmp_path, data, shapes, existing=None):
    src, dst = tmp_path / "in.onnx", tmp_path / "out.onnx"
    src.write_bytes(data)
    if existing is not None:
        dst.write_bytes(existing)
    code, out, err, _ = call_capturing(t2o.optimize, str(src), str(dst), shapes)
    return code, out, err, dst


def _with_input_shapes(data, shapes):
    """The exported model with its inputs set to the shapes and no other shape information: what
    onnxruntime makes of the shapes themselves."""
    model = onnx.load_from_string(data)
    del model.graph.value_info[:]
    for value in list(model.graph.input) + list(model.graph.output):
        if value.name in shapes:
            value.type.tensor_type.shape.Clear()
            for d in shapes[value.name]:
                value.type.tensor_type.shape.dim.add().dim_value = d
        elif value in model.graph.output:
            value.type.tensor_type.ClearField("shape")
    return model.SerializeToString()


# ---- contradicting shapes --------------------------------------------------------------------

MATMUL = "Incompatible dimensions for matrix multiplication"
MERGE = "Can't merge shape info."

# (id, builder, new shapes, the reason after PREFIX, what onnxruntime says of the shapes)
CONFLICTS = [
    ("mlp-three-channels", lambda: mlp_classifier(1, flatten=False), {"image": [1, 3, 28, 28]},
     "at the node MatMul.0 (MatMul): [ShapeInferenceError] " + MATMUL, MATMUL),
    ("mlp-flatten2-three-channels", lambda: mlp_classifier(-1, flatten=True),
     {"image": [4, 3, 28, 28]}, "at the node MatMul.0 (MatMul): [ShapeInferenceError] " + MATMUL,
     MATMUL),
    ("yolo-batch1-in-a-level-given-batch2", lambda: yolo_head(1, baked=(0,)),
     {"feat": [2, 8, 8, 8]},
     "at the node Reshape.2 (Reshape): its input [2, 24, 8, 8] holds 3072 elements, but its "
     "target shape [1, 3, 8, 8, 8] holds 1536", MERGE),
    # onnxruntime loads this one and fails in the Reshape at run time
    ("yolo-batch1-in-all-levels-given-batch2", lambda: yolo_head(1, baked=(0, 1)),
     {"feat": [2, 8, 8, 8]},
     "at the node Reshape.2 (Reshape): its input [2, 24, 8, 8] holds 3072 elements, but its "
     "target shape [1, 3, 8, 8, 8] holds 1536", "Reshape"),
    ("rgbd-streams-of-two-sizes", lambda: rgbd_stem(-1),
     {"rgb": [1, 3, 32, 32], "depth": [1, 1, 16, 16]},
     "at the node Concat.0 (Concat): [ShapeInferenceError] " + MERGE + " Both source and target "
     "dimension have values but they differ. Source=16 Target=32 Dimension=2", MERGE),
    ("rgbd-streams-of-two-batches", lambda: rgbd_stem(-1),
     {"rgb": [2, 3, 16, 16], "depth": [1, 1, 16, 16]},
     "at the node Concat.0 (Concat): [ShapeInferenceError] " + MERGE + " Both source and target "
     "dimension have values but they differ. Source=1 Target=2 Dimension=0", MERGE),
]


@pytest.mark.parametrize("opset", [11, 13, 19])
@pytest.mark.parametrize("build, shapes, reason, ort_says",
                         [pytest.param(*c[1:], id=c[0]) for c in CONFLICTS])
def test_contradicting_shapes_raise_and_write_nothing(build, shapes, reason, ort_says, opset, ort,
                                                      tmp_path):
    program, _ = build()
    data = export(program, opset, auto_upgrade=False)
    assert data, "conversion failed"
    code, out, err, dst = _optimize(tmp_path, data, shapes)
    assert (code, out, err) == (1, "", "[ERROR] " + PREFIX + reason + "\n")
    assert sorted(os.listdir(tmp_path)) == ["in.onnx"]
    # onnxruntime cannot take the shapes either: it refuses the model or fails to run it
    with pytest.raises(OrtError, match=re.escape(ort_says)):
        ort.run(_with_input_shapes(data, shapes), _inputs(shapes))


def test_a_refusal_keeps_the_file_at_the_output_path_and_the_next_call_works(ort, tmp_path):
    program, reference = mlp_classifier(1, flatten=False)
    data = export(program, 13)
    code, _, _, dst = _optimize(tmp_path, data, {"image": [1, 3, 28, 28]}, existing=b"earlier")
    assert code == 1 and dst.read_bytes() == b"earlier"
    with pytest.raises(RuntimeError, match="^" + PREFIX + "at the node MatMul.0 "):
        t2o.optimize(str(tmp_path / "in.onnx"), str(dst), {"image": [2, 3, 28, 28]})
    assert dst.read_bytes() == b"earlier"
    code, out, err, dst = _optimize(tmp_path, data, {"image": [2, 1, 28, 28]})
    assert (code, err) == (0, ""), err
    image = _inputs({"image": [2, 1, 28, 28]})["image"]
    got = ort.run(dst.read_bytes(), {"image": image})
    assert_close(got["prob"], reference(image)["prob"], rtol=1e-4, atol=1e-5)


# ---- shapes that fit -------------------------------------------------------------------------

# (id, builder, new shapes)
FITTING = [
    ("mlp-batch1-export-given-batch4", lambda: mlp_classifier(1, flatten=False),
     {"image": [4, 1, 28, 28]}),
    ("mlp-flatten2-batch1-export-given-batch3", lambda: mlp_classifier(1, flatten=True),
     {"image": [3, 1, 28, 28]}),
    ("yolo-dynamic-batch-given-batch4", lambda: yolo_head(-1),
     {"feat": [4, 8, 8, 8]}),
    ("yolo-batch1-export-given-batch1", lambda: yolo_head(1, baked=(0, 1)),
     {"feat": [1, 8, 8, 8]}),
    ("rgbd-bigger-images", lambda: rgbd_stem(-1),
     {"rgb": [2, 3, 32, 24], "depth": [2, 1, 32, 24]}),
]


@pytest.mark.parametrize("opset, optimize_graph", [(13, False), (13, True), (18, False),
                                                   (19, False), (19, True)])
@pytest.mark.parametrize("build, shapes", [pytest.param(*c[1:], id=c[0]) for c in FITTING])
def test_fitting_shapes_are_written_and_run_like_numpy(build, shapes, opset, optimize_graph, ort,
                                                       tmp_path):
    program, reference = build()
    data = export(program, opset, auto_upgrade=False, optimize=optimize_graph)
    assert data, "conversion failed"
    code, out, err, dst = _optimize(tmp_path, data, shapes)
    assert (code, err) == (0, ""), err
    model = onnx.load(str(dst))
    assert model.opset_import[0].version == opset
    for value in model.graph.input:
        assert [d.dim_value for d in value.type.tensor_type.shape.dim] == shapes[value.name]
    feeds = _inputs(shapes)
    got = ort.run(model.SerializeToString(), feeds)
    for name, want in reference(*feeds.values()).items():
        assert_close(got[name], want, rtol=1e-4, atol=1e-5, name=name)


def test_an_opset_18_classifier_pooling_by_reduce_mean_takes_a_new_batch(ort, tmp_path):
    """ReduceMean takes its axes as an input from opset 18, a version the ONNX library does not
    know: a fitting new batch on a fixed-batch classifier that pools by reduce_mean is written and
    runs."""
    rng = _rng(13)
    w = {"cw": (rng.standard_normal((6, 3, 3, 3)) * 0.3).astype(np.float32),
         "fw": (rng.standard_normal((6, 5)) * 0.5).astype(np.float32)}
    p = Program()
    p.feed("image", FP32, [1, 3, 12, 12])
    for name, value in w.items():
        p.param(name, value)
    up.conv(p, "image", "cw", "c", [1, 6, 10, 10])
    p.op("relu", {"X": ["c"]}, {"Out": ["r"]})
    p.op("reduce_mean", {"X": ["r"]}, {"Out": ["m"]},
         {"dim": [2, 3], "keep_dim": False, "reduce_all": False}, shapes={"m": [1, 6]})
    up.matmul(p, "m", "fw", "logits", [1, 5])
    p.op("softmax", {"X": ["logits"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")
    data = export(p, 18, auto_upgrade=False)
    assert "ReduceMean" in [n.op_type for n in onnx.load_from_string(data).graph.node]
    code, out, err, dst = _optimize(tmp_path, data, {"image": [3, 3, 12, 12]})
    assert (code, err) == (0, ""), err
    image = _inputs({"image": [3, 3, 12, 12]})["image"]
    c = conv_ref(image, w["cw"], [1, 1], [1, 1], [0, 0], [0, 0], 1)
    want = up.softmax(np.maximum(c, 0).mean(axis=(2, 3)) @ w["fw"])
    assert_close(ort.run(dst.read_bytes(), {"image": image})["prob"], want, rtol=1e-4, atol=1e-5)


def gemm_classifier():
    """An ONNX classifier head made by another exporter: x [1, 16] -> Gemm with w [16, 4] and a
    bias -> Softmax."""
    from onnx import TensorProto, helper, numpy_helper
    rng = _rng(17)
    w = (rng.standard_normal((16, 4)) * 0.5).astype(np.float32)
    b = (rng.standard_normal(4) * 0.1).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Gemm", ["x", "w", "b"], ["logits"]),
         helper.make_node("Softmax", ["logits"], ["prob"], axis=-1)], "head",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
        [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, 4])],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString(), lambda x: up.softmax(x @ w + b).astype(np.float32)


def test_a_gemm_head_takes_a_new_batch(ort, tmp_path):
    data, reference = gemm_classifier()
    code, out, err, dst = _optimize(tmp_path, data, {"x": [3, 16]})
    assert (code, err) == (0, ""), err
    x = _inputs({"x": [3, 16]})["x"]
    assert_close(ort.run(dst.read_bytes(), {"x": x})["prob"], reference(x), rtol=1e-4, atol=1e-5)


def batch_norm_model():
    """A lone BatchNormalization over x [1, 4, 5, 5] from another exporter."""
    from onnx import TensorProto, helper, numpy_helper
    graph = helper.make_graph(
        [helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])], "bn",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 5, 5])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 5, 5])],
        [numpy_helper.from_array(np.ones(4, np.float32), n) for n in "sbmv"])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString()


# Contradictions that the ONNX library's inference does not see: Gemm's inner dims, the channels
# a Conv's weight or a BatchNormalization's scale takes. (id, model bytes, new shapes, reason,
# what onnxruntime says of the shapes)
WEIGHT_CONFLICTS = [
    ("gemm-another-feature-width", lambda: gemm_classifier()[0], {"x": [3, 8]},
     "at the Gemm node that writes logits: its input A [3, 8] and its input B [16, 4] do not "
     "agree in their inner dimension (8 against 16)", "Gemm"),
    ("cnn-four-channels", lambda: export(up.cnn_classifier(-1)[0], 13), {"image": [2, 4, 12, 12]},
     "at the node Conv.0 (Conv): its input [2, 4, 12, 12] has 4 channels, but its weight "
     "[8, 3, 3, 3] takes 3", "channels"),
    ("batch-norm-six-channels", batch_norm_model, {"x": [1, 6, 5, 5]},
     "at the BatchNormalization node that writes y: its input [1, 6, 5, 5] has 6 channels, but "
     "its scale [4] takes 4", "scale"),
]


@pytest.mark.parametrize("make, shapes, reason, ort_says",
                         [pytest.param(*c[1:], id=c[0]) for c in WEIGHT_CONFLICTS])
def test_shapes_that_contradict_a_weight_raise_and_write_nothing(make, shapes, reason, ort_says,
                                                                 ort, tmp_path):
    data = make()
    code, out, err, dst = _optimize(tmp_path, data, shapes)
    assert (code, out, err) == (1, "", "[ERROR] " + PREFIX + reason + "\n")
    assert sorted(os.listdir(tmp_path)) == ["in.onnx"]
    with pytest.raises(OrtError, match=ort_says):
        ort.run(_with_input_shapes(data, shapes), _inputs(shapes))
