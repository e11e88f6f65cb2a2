"""Programs shaped like users' models (user_programs.py) convert at several opsets, with the
graph optimisation on and off and, for some, as float16 models, and match their numpy forward
passes in onnxruntime: a CNN classifier, a transformer encoder block, LSTM/GRU text classifiers,
a YOLO detection tail with multiclass NMS and a segmentation decoder. The batch extent is known
(2) or unknown (-1). The experimental switch is on: users need it for rnn and
multiclass_nms3."""
import numpy as np
import onnx
import pytest

import user_programs as up
from convert_util import assert_close, export

FLOAT16_TOL = dict(rtol=2e-2, atol=2e-2)

# id, builder, batch extents, opsets, optimise, float16, tolerances
CASES = [
    ("cnn", up.cnn_classifier, (2, -1), (11, 13, 17), (False, True), False, {}),
    ("cnn-fp16", up.cnn_classifier, (-1,), (13,), (True,), True, FLOAT16_TOL),
    ("encoder", up.encoder_block, (2, -1), (11, 13, 17), (False, True), False, {}),
    ("encoder-fp16", up.encoder_block, (2,), (17,), (False,), True, FLOAT16_TOL),
    ("lstm", up.text_rnn, (2, -1), (11, 13, 17), (False, True), False, {}),
    ("gru-bidirectional", lambda b: up.text_rnn(b, "GRU", True), (2, -1), (11, 17), (True,),
     False, {}),
    ("lstm-two-layers", lambda b: up.text_rnn(b, "LSTM", True, 2), (-1,), (13,), (False,), False,
     {}),
    ("seg-decoder", up.seg_decoder, (2, -1), (11, 13, 17), (False, True), False, {}),
    ("seg-decoder-fp16", up.seg_decoder, (2,), (13,), (True,), True, FLOAT16_TOL),
]


def configurations():
    for name, build, batches, opsets, optimise, fp16, tol in CASES:
        for batch in batches:
            yield pytest.param(build, batch, opsets, optimise, fp16, tol, id=f"{name}-batch{batch}")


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


@pytest.mark.parametrize("opset, optimize", [(11, False), (13, True), (17, False)])
def test_detection_tail(ort, opset, optimize):
    program, feeds, expected = up.detection_tail(1)
    data = export(program, opset, auto_upgrade=False, optimize=optimize, experimental=True)
    assert data, f"conversion failed at opset {opset}"
    model = onnx.load_from_string(data)
    types = [n.op_type for n in model.graph.node]
    assert types.count("NonMaxSuppression") == 1
    assert [o.name for o in model.graph.output] == ["det", "det_index", "det_num"]
    got = ort.run(data, feeds)
    assert_close(got["det"], expected["det"], rtol=1e-4, atol=1e-4, name="det")
    np.testing.assert_array_equal(got["det_index"], expected["det_index"])
    np.testing.assert_array_equal(got["det_num"], expected["det_num"])
