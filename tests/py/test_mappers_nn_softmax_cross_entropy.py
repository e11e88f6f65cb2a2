"""softmax_with_cross_entropy with hard and soft labels on any class axis, run in onnxruntime
against numpy, with the node forms per opset and the refusals."""
import numpy as np
import pytest

from fixture import FP16, FP32, FP64, INT64, Program, DTYPE_TO_NUMPY
from convert_util import (assert_converts, assert_refused, attr, constant_value, convert,
                          export_capturing,
                          node_types, nodes_of, rand)


def sce_program(shape, axis, soft_label, ignore_index=-100, dtype=FP32):
    rank = len(shape)
    label_shape = list(shape)
    if not soft_label:
        label_shape[axis % rank] = 1
    loss_shape = list(shape)
    loss_shape[axis % rank] = 1
    p = Program()
    p.feed("logits", dtype, list(shape))
    p.feed("label", dtype if soft_label else INT64, label_shape)
    p.op("softmax_with_cross_entropy", {"Logits": ["logits"], "Label": ["label"]},
         {"Loss": ["loss"], "Softmax": ["softmax"]},
         {"axis": axis, "soft_label": soft_label, "ignore_index": ignore_index,
          "numeric_stable_mode": True},
         shapes={"loss": loss_shape, "softmax": list(shape)},
         dtypes={"loss": dtype, "softmax": dtype})
    p.fetch("loss")
    p.fetch("softmax")
    return p


def np_log_softmax(x, axis):
    x = x.astype(np.float64)
    m = x.max(axis=axis, keepdims=True)
    return x - m - np.log(np.exp(x - m).sum(axis=axis, keepdims=True))


def reference(logits, label, axis, soft_label, ignore_index):
    logp = np_log_softmax(logits, axis)
    if soft_label:
        loss = -(logp * label).sum(axis=axis, keepdims=True)
    else:
        safe = np.where(label == ignore_index, 0, label)
        loss = -np.take_along_axis(logp, safe, axis=axis)
        loss = np.where(label == ignore_index, 0.0, loss)
    return loss, np.exp(logp)


def make_label(shape, axis, soft_label, npt, ignore_index, seed=3):
    rank = len(shape)
    classes = shape[axis % rank]
    rng = np.random.default_rng(seed)
    if soft_label:
        raw = rng.uniform(0, 1, shape)
        return (raw / raw.sum(axis=axis % rank, keepdims=True)).astype(npt)
    lshape = list(shape)
    lshape[axis % rank] = 1
    label = rng.integers(0, classes, lshape).astype(np.int64)
    if ignore_index >= 0 or ignore_index == -100:
        flat = label.reshape(-1)
        flat[0] = ignore_index  # one ignored sample gives loss 0
    return label


@pytest.mark.parametrize("shape, axis, soft_label, ignore_index, dtype", [
    ((4, 5), -1, False, -100, FP32),
    ((4, 5), 1, False, 2, FP64),
    ((2, 3, 4, 5), -1, False, -100, FP32),
    ((2, 3, 4, 5), 2, False, 1, FP32),
    ((2, 3, 4, 5), 1, False, -100, FP32),
    ((2, 3, 4), 0, False, -100, FP32),
    ((4, 5), -1, True, -100, FP32),
    ((2, 3, 4, 5), 1, True, -100, FP32),
    ((2, 3, 4, 5), -2, True, -100, FP64),
    ((3, 4, 2), 0, True, -100, FP32),
    ((4, 5), -1, False, -100, FP16),
    ((2, 3, 4, 5), 1, True, -100, FP16),
])
def test_sce_values(ort, shape, axis, soft_label, ignore_index, dtype):
    npt = DTYPE_TO_NUMPY[dtype]
    logits = rand(shape, npt, -3, 3)
    label = make_label(shape, axis, soft_label, npt, ignore_index)
    loss, softmax = reference(logits, label, axis % len(shape), soft_label, ignore_index)
    tol = 4e-3 if dtype == FP16 else 1e-5
    assert_converts(ort, sce_program(shape, axis, soft_label, ignore_index, dtype),
                    {"logits": logits, "label": label},
                    {"loss": loss.astype(npt), "softmax": softmax.astype(npt)},
                    opsets=(12, 13, 17, 18), rtol=tol, atol=tol)


def test_sce_hard_label_2d_graph():
    m = convert(sce_program((4, 5), -1, False, -100), 13, auto_upgrade=False)
    assert [t for t in node_types(m) if t != "Constant"] == [
        "Squeeze", "SoftmaxCrossEntropyLoss", "Unsqueeze", "Exp"]
    sce = nodes_of(m, "SoftmaxCrossEntropyLoss")[0]
    assert attr(sce, "ignore_index") == -100 and attr(sce, "reduction") == b"none"
    assert [n.output[0] for n in m.graph.node if n.op_type in ("Unsqueeze", "Exp")] == [
        "loss", "softmax"]


def test_sce_hard_label_4d_transposes():
    m = convert(sce_program((2, 3, 4, 5), -1, False), 13, auto_upgrade=False)
    transposes = nodes_of(m, "Transpose")
    assert len(transposes) == 4
    assert all(attr(t, "perm") == [0, 3, 2, 1] for t in transposes)
    assert transposes[2].output[0] == "loss"


@pytest.mark.parametrize("opset", [12, 13, 18])
def test_sce_soft_label_reduce_sum_forms(opset):
    m = convert(sce_program((2, 3, 4, 5), 1, True), opset, auto_upgrade=False)
    types = node_types(m)
    assert types[0] == "Constant" and "Transpose" in types
    assert attr(nodes_of(m, "LogSoftmax")[0], "axis") == -1
    axes_name = m.graph.node[0].output[0]
    assert list(constant_value(m, axes_name)) == [1]
    rs = nodes_of(m, "ReduceSum")[0]
    if opset == 12:
        assert list(rs.input) == [rs.input[0]] and attr(rs, "axes") == [1]
    else:
        assert rs.input[1] == axes_name and attr(rs, "axes") is None
    assert nodes_of(m, "Neg")[0].output[0] == "loss"


def test_sce_soft_label_last_axis_no_transpose():
    m = convert(sce_program((4, 5), -1, True), 13, auto_upgrade=False)
    assert "Transpose" not in node_types(m)
    assert attr(nodes_of(m, "LogSoftmax")[0], "axis") == 1


@pytest.mark.parametrize("shape, axis, reason", [
    ((5,), -1, "SoftmaxCrossEntropyLoss in onnx not support 1D logits."),
    ((4, 5), 2, "The axis 2 of softmax_with_cross_entropy is out of range for 2-D logits."),
    ((4, 5), -3, "The axis -3 of softmax_with_cross_entropy is out of range for 2-D logits."),
])
@pytest.mark.parametrize("opset", [12, 17])
def test_sce_refusals(shape, axis, reason, opset):
    p = Program()
    p.feed("logits", FP32, list(shape))
    p.feed("label", INT64, list(shape[:-1]) + [1])
    p.op("softmax_with_cross_entropy", {"Logits": ["logits"], "Label": ["label"]},
         {"Loss": ["loss"], "Softmax": ["softmax"]},
         {"axis": axis, "soft_label": False, "ignore_index": -100})
    p.fetch("loss")
    assert_refused(p, opset, reason)


def test_sce_below_opset_12_raises_minimum():
    p = sce_program((4, 5), -1, False)
    m = convert(p, 11, auto_upgrade=True)
    assert [o.version for o in m.opset_import if o.domain in ("", "ai.onnx")][0] >= 12


def test_sce_minimum_opset_line():
    code, out, err, data = export_capturing(sce_program((4, 5), -1, False), 11,
                                                verbose=True)
    assert code == 0 and data
    assert "[softmax_with_cross_entropy: loss] Requires the minimal opset version of 12." in out
