"""multiclass_nms3, run in onnxruntime against a numpy multi-class NMS, and its refusals."""
import numpy as np
import pytest

from fixture import DTYPE_TO_NUMPY, FP16, FP32, FP64, INT32, INT64, Program
from convert_util import (assert_close, assert_refused, export, export_capturing, nodes_of,
                          node_types, opset_of)


def iou(a, b, normalized):
    off = 0.0 if normalized else 1.0
    iw = min(a[2], b[2]) - max(a[0], b[0]) + off
    ih = min(a[3], b[3]) - max(a[1], b[1]) + off
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    area = lambda r: (r[2] - r[0] + off) * (r[3] - r[1] + off)
    return inter / (area(a) + area(b) - inter)


def nms_ref(boxes, scores, score_thr, iou_thr, nms_top_k, normalized, bg, keep_top_k):
    """Rows (class, score, box), box indices and the row count for image 0."""
    b, s = boxes[0].astype(np.float64), scores[0].astype(np.float64)
    picked = []
    for c in range(s.shape[0]):
        kept = []
        for i in np.argsort(-s[c], kind="stable"):
            if s[c, i] <= score_thr or (nms_top_k >= 0 and len(kept) >= nms_top_k):
                break
            if all(iou(b[i], b[j], normalized) <= iou_thr for j in kept):
                kept.append(i)
        picked += [(c, i) for i in kept if c != bg]
    if keep_top_k > 0:
        order = np.argsort([-s[c, i] for c, i in picked], kind="stable")[:keep_top_k]
        picked = [picked[k] for k in order]
    rows = np.array([[c, s[c, i], *b[i]] for c, i in picked], np.float64).reshape(-1, 6)
    index = np.array([i for _, i in picked], np.int64).reshape(-1, 1)
    return rows, index, np.array([len(picked)])


def make_inputs(m=14, nc=3, seed=0, dtype=np.float32):
    rng = np.random.default_rng(seed)
    centre = rng.uniform(0, 20, size=[m, 2])
    size = rng.uniform(4, 10, size=[m, 2])
    boxes = np.concatenate([centre - size / 2, centre + size / 2], axis=1)[None].astype(dtype)
    scores = rng.permutation(np.linspace(0.02, 0.98, nc * m)).reshape(1, nc, m).astype(dtype)
    return boxes, scores


def nms_program(m, nc, attrs, dtype=FP32, batch=1, box_rank=3, score_dims=None,
                index_dtype=INT32, fetch_index=True):
    p = Program()
    p.feed("boxes", dtype, [batch, m, 4] if box_rank == 3 else [m, 4])
    p.feed("scores", dtype, score_dims or [batch, nc, m])
    p.op("multiclass_nms3", {"BBoxes": ["boxes"], "Scores": ["scores"]},
         {"Out": ["out"], "Index": ["index"], "NmsRoisNum": ["num"]}, attrs,
         shapes={"out": [-1, 6], "index": [-1, 1], "num": [1]},
         dtypes={"out": dtype, "index": index_dtype, "num": INT32})
    p.fetch("out")
    if fetch_index:
        p.fetch("index")
    p.fetch("num")
    return p


def attrs_of(normalized=True, nms_threshold=0.3, score_threshold=0.1, nms_top_k=100,
             background_label=-1, keep_top_k=-1):
    return {"normalized": normalized, "nms_threshold": nms_threshold,
            "score_threshold": score_threshold, "nms_eta": 1.0, "nms_top_k": nms_top_k,
            "background_label": background_label, "keep_top_k": keep_top_k}


CASES = [
    ("plain", attrs_of(), FP32, [10, 13]),
    ("unnormalized", attrs_of(normalized=False, nms_threshold=0.4), FP32, [10, 17]),
    ("background-0", attrs_of(background_label=0), FP32, [11, 16]),
    ("background-2-topk", attrs_of(background_label=2, keep_top_k=7), FP32, [10, 17, 18]),
    ("topk-beyond-candidates", attrs_of(keep_top_k=500), FP32, [13, 18]),
    ("per-class-limit", attrs_of(nms_top_k=2, keep_top_k=5, background_label=1), FP32, [10, 18]),
    ("no-per-class-limit", attrs_of(nms_top_k=-1, score_threshold=0.5), FP32, [10, 13]),
    ("fp64", attrs_of(keep_top_k=6, background_label=0), FP64, [10, 18]),
    ("fp16", attrs_of(keep_top_k=6, normalized=False), FP16, [13]),
]


@pytest.mark.parametrize("attrs, dtype, opsets", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_nms_matches_the_reference(ort, attrs, dtype, opsets):
    np_type = DTYPE_TO_NUMPY[dtype]
    boxes, scores = make_inputs(dtype=np_type)
    rows, index, num = nms_ref(boxes, scores, attrs["score_threshold"], attrs["nms_threshold"],
                               attrs["nms_top_k"], attrs["normalized"],
                               attrs["background_label"], attrs["keep_top_k"])
    assert len(rows) > 1
    p = nms_program(14, 3, attrs, dtype)
    for opset in opsets:
        data = export(p, opset, auto_upgrade=False, experimental=True)
        assert data, f"conversion failed at opset {opset}"
        got = ort.run(data, {"boxes": boxes, "scores": scores})
        assert got["out"].dtype == np_type
        tol = 1e-3 if dtype == FP16 else 1e-6
        assert_close(got["out"], rows.astype(np_type), rtol=tol, atol=tol, name=f"{opset} out")
        assert got["index"].dtype == np.int32
        np.testing.assert_array_equal(got["index"], index.astype(np.int32))
        np.testing.assert_array_equal(got["num"], num.astype(np.int32))


@pytest.mark.parametrize("attrs, want_rows", [
    (attrs_of(keep_top_k=10), 1),                       # one detection through the top-k
    (attrs_of(keep_top_k=10, background_label=1), 1),   # one detection after the filter
    (attrs_of(keep_top_k=10, background_label=0), 0),   # the only detection is background
    (attrs_of(score_threshold=0.99, keep_top_k=3), 0),  # nothing above the threshold
    (attrs_of(score_threshold=0.99), 0),
])
def test_nms_single_and_no_detection(ort, attrs, want_rows):
    boxes, scores = make_inputs(m=4, nc=2, seed=2)
    scores[:] = 0.05
    scores[0, 0, 2] = 0.9
    if attrs["background_label"] == 1:
        scores[0, 1, 3] = 0.8  # a background detection that is removed
    data = export(nms_program(4, 2, attrs), 13, experimental=True)
    got = ort.run(data, {"boxes": boxes, "scores": scores})
    assert got["out"].shape == (want_rows, 6)
    assert got["num"].tolist() == [want_rows]
    if want_rows:
        np.testing.assert_allclose(got["out"][0], [0, 0.9, *boxes[0, 2]], rtol=1e-6)
        assert got["index"].tolist() == [[2]]


def test_nms_open_box_count_and_batch_warning(ort):
    """A box count left open is read at run time; an open batch converts with the warning."""
    boxes, scores = make_inputs(m=9, nc=2, seed=4)
    attrs = attrs_of(keep_top_k=4)
    p = nms_program(-1, 2, attrs, batch=-1)
    code, out, err, data = export_capturing(p, 13, experimental=True)
    assert code == 0 and data
    assert ("[WARN][Tarvel2ONNX] [multiclass_nms3: out] [WARNING] Due to the operator "
            "multiclass_nms3, the exported ONNX model will only supports inference with input "
            "batch_size == 1.") in out
    got = ort.run(data, {"boxes": boxes, "scores": scores})
    rows, index, num = nms_ref(boxes, scores, 0.1, 0.3, 100, True, -1, 4)
    assert_close(got["out"], rows.astype(np.float32))
    np.testing.assert_array_equal(got["index"], index.astype(np.int32))


ETA_WARNING = ("[WARN][Tarvel2ONNX] [multiclass_nms3: out] [WARNING] Due to the operator "
               "multiclass_nms3, nms_eta=0.5 (an adaptive nms_threshold) is not supported, the "
               "exported ONNX model keeps nms_threshold fixed at 0.3.")


@pytest.mark.parametrize("backend", ["onnxruntime", "tensorrt"])
@pytest.mark.parametrize("eta,warned", [(0.5, True), (1.0, False), (2.0, False)])
def test_nms_eta_below_one_is_warned_about(backend, eta, warned):
    attrs = dict(attrs_of(), nms_eta=eta)
    p = nms_program(14, 3, attrs, fetch_index=backend != "tensorrt")
    code, out, err, data = export_capturing(p, 13, experimental=True, backend=backend)
    assert code == 0 and data, err
    lines = [line for line in out.splitlines() if "nms_eta" in line]
    assert lines == ([ETA_WARNING] if warned else [])


def test_nms_graph_parts():
    p = nms_program(6, 2, attrs_of(background_label=-1, keep_top_k=-1))
    model = onnx_model(p, 13)
    types = node_types(model)
    for absent in ["NonZero", "TopK", "ReduceMin"]:
        assert absent not in types
    assert nodes_of(model, "NonMaxSuppression")[0].output[0] == "nms.selected_index.0"
    model = onnx_model(nms_program(6, 2, attrs_of(background_label=0, keep_top_k=3)), 18)
    assert "Sub" not in node_types(model)
    assert nodes_of(model, "NonZero")[0].output[0] == "nms.filter_background.0"
    reduce = nodes_of(model, "ReduceMin")[0]
    assert len(reduce.input) == 2 and [a.name for a in reduce.attribute] == ["keepdims"]


def onnx_model(p, opset, **kwargs):
    import onnx
    data = export(p, opset, experimental=True, **kwargs)
    assert data
    return onnx.load_from_string(data)


@pytest.mark.parametrize("kwargs, reason", [
    (dict(score_dims=[14, 3]), "Lod Tensor input is not supported, which means the shape of "
     "input(scores) is [M, C] now, but Tarvel2ONNX only support [N, C, M]."),
    (dict(box_rank=2), "Only support input boxes as 3-D Tensor, but now it's rank is 2."),
    (dict(score_dims=[1, -1, 14]), "The 2nd-dimension of score should be fixed(means the number "
     "of classes), but now it's -1."),
])
def test_nms_refusals(kwargs, reason):
    p = nms_program(14, 3, attrs_of(), **kwargs)
    assert_refused(p, 13, "[ERROR][Tarvel2ONNX] [multiclass_nms3: out] " + reason,
                   experimental=True)


def test_nms_raises_the_opset_and_is_experimental():
    p = nms_program(6, 2, attrs_of())
    assert opset_of(onnx_model(p, 9)) == 10
    code, out, err, data = export_capturing(p, 11)
    assert data == b"" and "multiclass_nms3," in out


# ---- TensorRT form: one BatchedNMSDynamic_TRT node (written only; TensorRT is not run here) ------

TRT_ATTRS = ["shareLocation", "backgroundLabelId", "numClasses", "topK", "keepTopK",
             "scoreThreshold", "iouThreshold", "isNormalized", "clipBoxes"]


@pytest.mark.parametrize("attrs, ints, warnings", [
    (attrs_of(nms_top_k=4096, keep_top_k=-1, background_label=-1),
     dict(backgroundLabelId=-1, topK=4096, keepTopK=-1, isNormalized=1), []),
    (attrs_of(nms_top_k=4097, keep_top_k=100, background_label=0, normalized=False),
     dict(backgroundLabelId=0, topK=4096, keepTopK=100, isNormalized=0), ["nms_top_k:4097"]),
    (attrs_of(nms_top_k=10000, keep_top_k=5000),
     dict(topK=4096, keepTopK=4096), ["nms_top_k:10000", "keep_top_k:5000"]),
])
def test_nms_tensorrt_node(attrs, ints, warnings):
    import onnx
    p = nms_program(14, 3, attrs, fetch_index=False)
    code, out, err, data = export_capturing(p, 11, experimental=True, backend="tensorrt")
    assert code == 0 and data, err
    lines = [line for line in out.splitlines() if line.startswith("[WARN]")]
    want = {"nms_top_k:": "Paramter nms_top_k:", "keep_top_k:": "Parameter keep_top_k:"}
    assert lines == ["[WARN][Tarvel2ONNX] [multiclass_nms3: out] " + want[w.split(":")[0] + ":"]
                     + w.split(":")[1] + " is exceed limit in TensorRT BatchedNMS plugin, will "
                     "force to 4096." for w in warnings]
    model = onnx.load_from_string(data)
    assert {(o.domain, o.version) for o in model.opset_import} == {("", 11), ("Tarvel", 1)}
    types = node_types(model)
    assert "NonMaxSuppression" not in types
    trt = nodes_of(model, "BatchedNMSDynamic_TRT")
    assert len(trt) == 1
    trt = trt[0]
    assert trt.domain == "Tarvel" and len(trt.output) == 4
    assert [a.name for a in trt.attribute] == TRT_ATTRS
    values = {a.name: onnx.helper.get_attribute_value(a) for a in trt.attribute}
    expected = dict(shareLocation=0, numClasses=3, clipBoxes=0, backgroundLabelId=-1)
    expected.update(ints)
    for name, value in expected.items():
        assert values[name] == value, name
    assert values["scoreThreshold"] == pytest.approx(attrs["score_threshold"])
    assert values["iouThreshold"] == pytest.approx(attrs["nms_threshold"])
    writers = {o: n for n in model.graph.node for o in n.output}
    # Inputs: the boxes tiled once per class, the scores as [N, M, classes].
    tile = writers[trt.input[0]]
    assert tile.op_type == "Tile" and writers[tile.input[0]].op_type == "Unsqueeze"
    reps = onnx.numpy_helper.to_array(writers[tile.input[1]].attribute[0].t)
    assert reps.tolist() == [1, 1, 3, 1]
    perm = writers[trt.input[1]]
    assert perm.op_type == "Transpose" and list(perm.attribute[0].ints) == [0, 2, 1]
    # Out = [class as float, score, box] from outputs 3, 2, 1; NmsRoisNum from output 0.
    concat = writers["out"]
    assert concat.op_type == "Concat" and concat.attribute[0].i == 1
    cast = writers[concat.input[0]]
    assert cast.op_type == "Cast" and cast.attribute[0].i == onnx.TensorProto.FLOAT
    sources = [writers[cast.input[0]].input[0], writers[concat.input[1]].input[0],
               writers[concat.input[2]].input[0]]
    assert sources == [trt.output[3], trt.output[2], trt.output[1]]
    num = writers["num"]
    assert num.op_type == "Identity" and writers[num.input[0]].input[0] == trt.output[0]
    assert "index" not in writers


def test_nms_tensorrt_minimum_opset():
    """The plugin form is written from opset 10, like the NonMaxSuppression form."""
    import onnx
    code, out, err, data = export_capturing(nms_program(6, 2, attrs_of(), fetch_index=False), 9,
                                            experimental=True, backend="tensorrt")
    assert code == 0 and data, err
    assert opset_of(onnx.load_from_string(data)) == 10


TRT_INDEX_READ = ("[ERROR][Tarvel2ONNX] [multiclass_nms3: out] The tensorrt form of "
                  "multiclass_nms3 gives no Index output, but the program reads Index (index).")


@pytest.mark.parametrize("reader", ["fetch", "operator"])
def test_nms_tensorrt_refuses_a_read_index(reader):
    """The plugin writes no Index: a program that fetches it or has an operator read it is
    refused."""
    p = nms_program(14, 3, attrs_of(), fetch_index=reader == "fetch")
    if reader == "operator":
        p.op("cast", {"X": ["index"]}, {"Out": ["index64"]},
             {"in_dtype": INT32, "out_dtype": INT64}, shapes={"index64": [-1, 1]},
             dtypes={"index64": INT64})
        p.fetch("index64")
    code, out, err = assert_refused(p, 11, TRT_INDEX_READ, experimental=True, backend="tensorrt")
    assert code == 1
    assert "[ERROR] Due to the unsupported operators, the conversion is aborted: multiclass_nms3\n" in err


def test_nms_without_index_and_count_slots(ort):
    boxes, scores = make_inputs(m=8, nc=2, seed=9)
    p = Program()
    p.feed("boxes", FP32, [1, 8, 4])
    p.feed("scores", FP32, [1, 2, 8])
    p.op("multiclass_nms3", {"BBoxes": ["boxes"], "Scores": ["scores"]}, {"Out": ["out"]},
         attrs_of(keep_top_k=5), shapes={"out": [-1, 6]})
    p.fetch("out")
    got = ort.run(export(p, 13, experimental=True), {"boxes": boxes, "scores": scores})
    rows, _, _ = nms_ref(boxes, scores, 0.1, 0.3, 100, True, -1, 5)
    assert_close(got["out"], rows.astype(np.float32))
