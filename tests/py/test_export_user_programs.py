"""Programs shaped like users' models (user_programs.py) convert at several opsets, with the
graph optimisation on and off and, for some, as float16 models, and match their numpy forward
passes in onnxruntime: a CNN classifier, a MobileNetV3 block, a transformer encoder block, a BERT
pooler, a ViT classifier, a LLaMA-style block, LSTM/GRU text classifiers, a CRNN recogniser, a YOLO
detection tail with multiclass NMS, a segmentation decoder and head, and an FPN neck. The batch
extent is known (2) or unknown (-1). The experimental switch is on: users need it for rnn and
multiclass_nms3."""
import numpy as np
import onnx
import pytest

import user_programs as up
from convert_util import assert_close, captured_output, export

FLOAT16_TOL = dict(rtol=2e-2, atol=2e-2)

OPSETS = (11, 13, 17)
BOTH = (False, True)

# id, builder, batch extents, opsets, optimise, float16, tolerances, marks
CASES = [
    ("cnn", up.cnn_classifier, (2, -1), OPSETS, BOTH, False, {}, ()),
    ("cnn-fp16", up.cnn_classifier, (-1,), (13,), (True,), True, FLOAT16_TOL, ()),
    ("mobilenet", up.mobilenet_block, (2, -1), (14, 17), BOTH, False, {}, ()),
    ("encoder", up.encoder_block, (2, -1), OPSETS, BOTH, False, {}, ()),
    ("encoder-fp16", up.encoder_block, (2,), (17,), (False,), True, FLOAT16_TOL, ()),
    ("bert-pooler", up.bert_pooler, (2, -1), OPSETS, BOTH, False, {}, ()),
    ("vit", up.vit_classifier, (2, -1), OPSETS, BOTH, False, {}, ()),
    ("lstm", up.text_rnn, (2, -1), OPSETS, BOTH, False, {}, ()),
    ("gru-bidirectional", lambda b: up.text_rnn(b, "GRU", True), (2, -1), (11, 17), (True,),
     False, {}, ()),
    ("lstm-two-layers", lambda b: up.text_rnn(b, "LSTM", True, 2), (-1,), (13,), (False,), False,
     {}, ()),
    ("lstm-fp16", up.text_rnn, (-1,), (11,), (True,), True, FLOAT16_TOL, ()),
    ("crnn", up.crnn, (2,), OPSETS, BOTH, False, {}, ()),
    ("crnn-dynamic-width", lambda b: up.crnn(b, True), (-1,), (11, 17), (True,), False, {}, ()),
    ("seg-decoder", up.seg_decoder, (2, -1), OPSETS, BOTH, False, {}, ()),
    ("seg-decoder-fp16", up.seg_decoder, (2,), (13,), (True,), True, FLOAT16_TOL, ()),
    ("llama-block", up.llama_block, (2, -1), (14, 17), BOTH, False, dict(rtol=1e-4, atol=1e-4), ()),
    ("llama-block-fp16", up.llama_block, (-1,), (17,), (True,), True, FLOAT16_TOL, ()),
    ("seg-head", up.seg_head, (2,), OPSETS, BOTH, False, {}, ()),
    ("seg-head-dynamic", lambda b: up.seg_head(b, True), (-1,), (11, 17), (True,), False, {}, ()),
    ("fpn", up.fpn_neck, (2, -1), OPSETS, BOTH, False, {}, ()),
    ("fpn-fp16-opset11", up.fpn_neck, (-1,), (11,), BOTH, True, FLOAT16_TOL, ()),
    ("fpn-fp16", up.fpn_neck, (2,), (13,), (False,), True, FLOAT16_TOL, ()),
]


def configurations():
    for name, build, batches, opsets, optimise, fp16, tol, marks in CASES:
        for batch in batches:
            yield pytest.param(build, batch, opsets, optimise, fp16, tol, marks=marks,
                               id=f"{name}-batch{batch}")


def run_converted(ort, data, feeds):
    """Runs the model, feeding float inputs in the element type its graph declares."""
    model = onnx.load_from_string(data)
    types = {i.name: onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[i.type.tensor_type.elem_type]
             for i in model.graph.input}
    return ort.run(data, {k: v.astype(types[k]) for k, v in feeds.items()})


@pytest.mark.parametrize("build, batch, opsets, optimise, fp16, tol", configurations())
def test_user_program_matches_numpy(ort, build, batch, opsets, optimise, fp16, tol):
    program, feeds, expected = build(batch)
    for opset in opsets:
        for optimize in optimise:
            where = f"opset {opset}, optimize {optimize}"
            data = export(program, opset, auto_upgrade=False, optimize=optimize, fp16=fp16,
                          experimental=True)
            assert data, f"conversion failed at {where}"
            got = run_converted(ort, data, feeds)
            for name, want in expected.items():
                assert_close(got[name].astype(np.float32), want, name=f"{where}, {name}",
                             **(tol or dict(rtol=1e-4, atol=1e-5)))


@pytest.mark.parametrize("opset, optimize, batch, fp16", [
    (11, False, 1, False), (13, True, -1, False), (17, False, 1, False), (16, True, -1, True)])
def test_detection_tail(ort, opset, optimize, batch, fp16):
    """A declared batch of -1 converts with a warning (the exported NMS serves one image)."""
    program, feeds, expected = up.detection_tail(batch)
    data = export(program, opset, auto_upgrade=False, optimize=optimize, experimental=True,
                  fp16=fp16)
    assert data, f"conversion failed at opset {opset}"
    model = onnx.load_from_string(data)
    types = [n.op_type for n in model.graph.node]
    assert types.count("NonMaxSuppression") == 1
    assert [o.name for o in model.graph.output] == ["det", "det_index", "det_num"]
    got = run_converted(ort, data, feeds)
    tol = dict(rtol=2e-2, atol=5e-2) if fp16 else dict(rtol=1e-4, atol=1e-4)
    assert_close(got["det"].astype(np.float32), expected["det"], name="det", **tol)
    np.testing.assert_array_equal(got["det_index"], expected["det_index"])
    np.testing.assert_array_equal(got["det_num"], expected["det_num"])


@pytest.mark.parametrize("optimize", [False, True])
def test_detection_tail_for_tensorrt(optimize):
    """The TensorRT form (structure only: the plugin does not run here)."""
    program, _, _ = up.detection_tail(1, fetch_index=False)
    data = export(program, 11, auto_upgrade=False, optimize=optimize, experimental=True,
                  backend="tensorrt")
    model = onnx.load_from_string(data)
    assert [n.op_type for n in model.graph.node if n.domain] == ["BatchedNMSDynamic_TRT"]
    assert ("Tarvel", 1) in [(o.domain, o.version) for o in model.opset_import]
    assert "NonMaxSuppression" not in [n.op_type for n in model.graph.node]
    produced = {name for n in model.graph.node for name in n.output}
    assert all(o.name in produced for o in model.graph.output), [o.name for o in model.graph.output]


@pytest.mark.parametrize("optimize", [False, True])
def test_detection_tail_for_tensorrt_refuses_a_fetched_index(optimize):
    """The plugin writes no Index, so a program that fetches it is refused, not exported."""
    program, _, _ = up.detection_tail(1, fetch_index=True)
    with captured_output() as output:
        with pytest.raises(RuntimeError,
                           match="^Due to the unsupported operators, the conversion is "
                                 "aborted: multiclass_nms3$"):
            export(program, 11, auto_upgrade=False, optimize=optimize, experimental=True,
                   backend="tensorrt")
    assert ("[ERROR][Tarvel2ONNX] [multiclass_nms3: det] The tensorrt form of multiclass_nms3 "
            "gives no Index output, but the program reads Index (det_index).\n") in output["out"]
