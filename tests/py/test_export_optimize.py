"""`optimize` with new input shapes on converted programs shaped like users' models
(user_programs.py): the written model passes the ONNX checker with full_check and runs in
onnxruntime like the model it came from; shapes for inputs the model lacks, or of another rank,
are refused with a line and no output file."""
import os

import numpy as np
import onnx
import pytest

import tarvel2onnx_cpp2py_export as t2o
import user_programs as up
from convert_util import assert_close, call_capturing, export
from fixture import FP32, Program
from nn_references import conv_ref, pool_ref


def _save(tmp_path, data, name="in.onnx"):
    path = str(tmp_path / name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def _optimize(tmp_path, data, shapes):
    """Writes the model, optimizes it with the new shapes; returns (result, stdout, output path)."""
    src, dst = _save(tmp_path, data), str(tmp_path / "out.onnx")
    code, out, err, result = call_capturing(t2o.optimize, src, dst, shapes)
    assert code == 0 and err == "", err
    return result, out, dst


def _dims(value):
    return [d.dim_value if d.HasField("dim_value") else None
            for d in value.type.tensor_type.shape.dim]


def ocr_classifier():
    """A text-direction classifier as OCR pipelines run it: a [-1, 3, 48, 192] text-line image
    through conv2d (stride 2) + batch_norm + relu, max pool2d, conv2d + relu, global average
    pool2d, flatten, matmul_v2 + bias and softmax over two classes."""
    rng = np.random.default_rng(61)
    w = {"c1_w": (rng.standard_normal((8, 3, 3, 3)) * 0.4).astype(np.float32),
         "bn_s": rng.uniform(0.5, 1.5, 8).astype(np.float32),
         "bn_b": (rng.standard_normal(8) * 0.2).astype(np.float32),
         "bn_m": (rng.standard_normal(8) * 0.2).astype(np.float32),
         "bn_v": rng.uniform(0.5, 2.0, 8).astype(np.float32),
         "c2_w": (rng.standard_normal((16, 8, 3, 3)) * 0.3).astype(np.float32),
         "fc_w": (rng.standard_normal((16, 2)) * 0.5).astype(np.float32),
         "fc_b": np.array([0.1, -0.2], np.float32)}
    p = Program()
    p.feed("x", FP32, [-1, 3, 48, 192])
    for name, value in w.items():
        p.param(name, value)
    up.conv(p, "x", "c1_w", "c1", [-1, 8, 24, 96], strides=(2, 2), paddings=(1, 1))
    p.op("batch_norm", {"X": ["c1"], "Scale": ["bn_s"], "Bias": ["bn_b"], "Mean": ["bn_m"],
                        "Variance": ["bn_v"]},
         {"Y": ["bn"]}, {"epsilon": 1e-5, "momentum": 0.9, "is_test": True, "data_layout": "NCHW"})
    p.op("relu", {"X": ["bn"]}, {"Out": ["r1"]})
    p.op("pool2d", {"X": ["r1"]}, {"Out": ["mp"]},
         dict(up.POOL, pooling_type="max", ksize=[2, 2], strides=[2, 2], paddings=[0, 0]),
         shapes={"mp": [-1, 8, 12, 48]})
    up.conv(p, "mp", "c2_w", "c2", [-1, 16, 12, 48], paddings=(1, 1))
    p.op("relu", {"X": ["c2"]}, {"Out": ["r2"]})
    p.op("pool2d", {"X": ["r2"]}, {"Out": ["gp"]},
         dict(up.POOL, pooling_type="avg", global_pooling=True, ksize=[1, 1], strides=[1, 1],
              paddings=[0, 0]), shapes={"gp": [-1, 16, 1, 1]})
    p.op("flatten_contiguous_range", {"X": ["gp"]}, {"Out": ["flat"], "XShape": ["flat_x"]},
         {"start_axis": 1, "stop_axis": 3}, shapes={"flat": [-1, 16]})
    up.matmul(p, "flat", "fc_w", "logits", [-1, 2])
    up.add(p, "logits", "fc_b", "logits_b")
    p.op("softmax", {"X": ["logits_b"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")

    x = np.random.default_rng(62).standard_normal((up.BATCH, 3, 48, 192)).astype(np.float32)
    c1 = conv_ref(x, w["c1_w"], [2, 2], [1, 1], [1, 1], [1, 1], 1)
    bn = ((c1 - up.channel(w["bn_m"])) / np.sqrt(up.channel(w["bn_v"]) + 1e-5)
          * up.channel(w["bn_s"]) + up.channel(w["bn_b"]))
    mp = pool_ref(np.maximum(bn, 0), [2, 2], [2, 2], [0, 0], [0, 0], "max")
    c2 = np.maximum(conv_ref(mp, w["c2_w"], [1, 1], [1, 1], [1, 1], [1, 1], 1), 0)
    logits = c2.mean(axis=(2, 3)) @ w["fc_w"] + w["fc_b"]
    return p, {"x": x}, {"prob": up.softmax(logits).astype(np.float32)}


def _first(n, arrays):
    return {name: value[:n] for name, value in arrays.items()}


# (id, builder of (program, feeds, expected), new shapes, batch the shapes give: the feeds and
# the expected outputs are cut to it; None: taken as they are)
PROGRAMS = [
    ("ocr-classifier-batch1", ocr_classifier, {"x": [1, 3, 48, 192]}, 1),
    ("ocr-classifier-batch2", ocr_classifier, {"x": [2, 3, 48, 192]}, 2),
    ("ocr-classifier-any-size", ocr_classifier, {"x": [1, 3, -1, -1]}, 1),
    # conv2d + batch_norm + relu + depthwise conv + pool2d + flatten + mul + softmax
    ("cnn-classifier-batch1", lambda: up.cnn_classifier(-1), {"image": [1, 3, 12, 12]}, 1),
    # YOLO heads: conv, yolo_box, concat, transpose, multiclass_nms3 (one image)
    ("yolo", lambda: up.detection_tail(-1), {"feat": [1, 8, 4, 4], "im_size": [1, 2]}, None),
]


@pytest.mark.parametrize("opset, optimize_graph", [(11, False), (13, True)])
@pytest.mark.parametrize("build, shapes, batch", [pytest.param(*c[1:], id=c[0]) for c in PROGRAMS])
def test_new_shapes_give_a_checked_model_that_runs_like_the_original(
        build, shapes, batch, opset, optimize_graph, ort, tmp_path):
    program, feeds, expected = build()
    if batch is not None:
        feeds, expected = _first(batch, feeds), _first(batch, expected)
    data = export(program, opset, auto_upgrade=False, optimize=optimize_graph, experimental=True)
    assert data, "conversion failed"
    result, out, dst = _optimize(tmp_path, data, shapes)
    assert result is None
    assert os.path.exists(dst), out
    model = onnx.load(dst)
    onnx.checker.check_model(model, full_check=True)
    for value in model.graph.input:
        assert _dims(value) == [d if d >= 0 else None for d in shapes[value.name]]
    for value in model.graph.output:
        assert value.type.tensor_type.HasField("shape"), value

    got = ort.run(model.SerializeToString(), feeds)
    for name, value in ort.run(data, feeds).items():
        assert_close(got[name], value, rtol=1e-5, atol=1e-6, name=name)
    for name, want in expected.items():
        assert_close(got[name].astype(want.dtype), want, rtol=1e-4, atol=1e-4, name=name)


@pytest.mark.parametrize("optimize_graph", [False, True])
def test_new_shape_of_an_input_the_program_also_fetches(optimize_graph, ort, tmp_path):
    # detection programs pass inputs such as the image size through to their outputs
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    p.fetch("y")
    p.fetch("x")
    result, out, dst = _optimize(tmp_path, export(p, 13, optimize=optimize_graph), {"x": [5, 3]})
    assert result is None and os.path.exists(dst), out
    model = onnx.load(dst)
    assert [_dims(v) for v in model.graph.input] == [[5, 3]]
    onnx.checker.check_model(model, full_check=True)
    x = np.linspace(-2, 2, 15, dtype=np.float32).reshape(5, 3)
    got = ort.run(model.SerializeToString(), {"x": x})
    np.testing.assert_array_equal(got["x"], x)
    np.testing.assert_array_equal(got["y"], np.maximum(x, 0))


@pytest.mark.parametrize("shapes, line", [
    ({"image": [1, 3, 48, 192]},
     "[Tarvel2ONNX] [ERROR] The model has no input named image, so no new shape can be given to it."),
    ({"x": [1, 3, 48, 192], "zz": [1]},
     "[Tarvel2ONNX] [ERROR] The model has no input named zz, so no new shape can be given to it."),
    # a shape of rank 3 would give Conv a rank its attributes do not fit
    ({"x": [1, 3, 48]},
     "[Tarvel2ONNX] [ERROR] The new shape of the input x has 3 dimensions, but the input has "
     "4."),
    ({"x": [1, 1, 3, 48, 192]},
     "[Tarvel2ONNX] [ERROR] The new shape of the input x has 5 dimensions, but the input has "
     "4."),
])
def test_shapes_for_missing_inputs_or_of_another_rank_are_refused(shapes, line, tmp_path):
    program, _, _ = ocr_classifier()
    result, out, dst = _optimize(tmp_path, export(program, 13), shapes)
    assert result is None
    assert out == line + "\n"
    assert not os.path.exists(dst)
    assert sorted(os.listdir(tmp_path)) == ["in.onnx"]


def test_new_shapes_reach_a_loop_body(ort, tmp_path):
    # The body's declared types came from the old shapes: onnxruntime checks the values the
    # body receives against them.
    from test_control_flow_while import counting_loop, counting_reference
    data = export(counting_loop(), 13, experimental=True)
    result, out, dst = _optimize(tmp_path, data, {"x": [4, 3]})
    assert result is None and os.path.exists(dst), out
    model = onnx.load(dst)
    onnx.checker.check_model(model, full_check=True)
    x = np.linspace(-2, 2, 12, dtype=np.float32).reshape(4, 3)
    got = ort.run(model.SerializeToString(),
                  {"i": np.array([1], np.int64), "n": np.array([4], np.int64), "x": x})
    i, acc = counting_reference(1, 4, x)
    np.testing.assert_array_equal(got[model.graph.output[0].name], [i])
    np.testing.assert_allclose(got[model.graph.output[1].name], acc, rtol=1e-6)


@pytest.mark.parametrize("mask", [0, 1])
def test_new_shapes_keep_branches_valid(ort, tmp_path, mask):
    from test_control_flow_select import if_else_program
    p = if_else_program()
    result, out, dst = _optimize(tmp_path, export(p, 13), {"x": [-1, 3]})
    assert result is None and os.path.exists(dst), out
    model = onnx.load(dst)
    onnx.checker.check_model(model, full_check=True)
    x = np.array([[-1.0, 0.5, 2.0], [0.0, -3.0, 1.5]], np.float32)
    w = np.arange(6, dtype=np.float32).reshape(2, 3)
    got = ort.run(model.SerializeToString(), {"x": x, "mask": np.array([mask], np.int32)})
    np.testing.assert_allclose(got["out"], x + w if mask else np.maximum(x, 0) * 2)
