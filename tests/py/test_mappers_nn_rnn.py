"""rnn (LSTM and GRU modes) run in onnxruntime against a numpy recurrence in the framework's
own gate order, with the node structure of one layer and the refusals."""
import numpy as np
import pytest

from fixture import FP32, FP64, INT32, INT64, Program, DTYPE_TO_NUMPY
from convert_util import (assert_converts, assert_refused, attr, convert,
                          export_capturing, node_types, nodes_of)

GATES = {"LSTM": 4, "GRU": 3}


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def make_weights(mode, layers, dirs, input_size, hidden, dtype, seed=0):
    """[(w_ih, w_hh, b_ih, b_hh)] per layer and direction, framework gate order."""
    rng = np.random.default_rng(seed)
    g = GATES[mode]
    out = []
    for layer in range(layers):
        size = input_size if layer == 0 else dirs * hidden
        per = []
        for _ in range(dirs):
            per.append(tuple(rng.uniform(-0.6, 0.6, shape).astype(dtype) for shape in
                             ([g * hidden, size], [g * hidden, hidden], [g * hidden],
                              [g * hidden])))
        out.append(per)
    return out


def cell(mode, x, h, c, w_ih, w_hh, b_ih, b_hh):
    gi = x @ w_ih.T + b_ih
    gh = h @ w_hh.T + b_hh
    if mode == "LSTM":
        i, f, g, o = np.split(gi + gh, 4, axis=-1)
        c = sigmoid(f) * c + sigmoid(i) * np.tanh(g)
        return sigmoid(o) * np.tanh(c), c
    ir, iz, in_ = np.split(gi, 3, axis=-1)
    hr, hz, hn = np.split(gh, 3, axis=-1)
    r, z = sigmoid(ir + hr), sigmoid(iz + hz)
    n = np.tanh(in_ + r * hn)
    return (1 - z) * n + z * h, c


def reference(mode, x, h0, c0, weights, dirs):
    """Framework rnn: (Out [T, N, D*H], last h [L*D, N, H], last c [L*D, N, H]), the final
    states of every layer and direction in layer order."""
    seq = x.astype(np.float64)
    hs, cs = [], []
    for layer, per in enumerate(weights):
        outs = []
        for d, (w_ih, w_hh, b_ih, b_hh) in enumerate(per):
            k = layer * dirs + d
            h, c = h0[k].astype(np.float64), c0[k].astype(np.float64)
            steps = range(len(seq)) if d == 0 else range(len(seq) - 1, -1, -1)
            ys = [None] * len(seq)
            for t in steps:
                h, c = cell(mode, seq[t], h, c, *(a.astype(np.float64) for a in
                                                  (w_ih, w_hh, b_ih, b_hh)))
                ys[t] = h
            outs.append(np.stack(ys))
            hs.append(h)
            cs.append(c)
        seq = np.concatenate(outs, axis=-1)
    return seq, np.stack(hs), np.stack(cs)


def reference_with_lengths(mode, x, h0, c0, weights, dirs, lengths):
    """Framework rnn with SequenceLength: each sequence of the batch runs alone for its own
    number of steps (the reverse direction from its last valid step); its outputs past that are
    zero and its final states are those of its last valid step."""
    out = np.zeros(list(x.shape[:2]) + [dirs * weights[0][0][1].shape[1]])
    hs, cs = np.zeros(h0.shape), np.zeros(c0.shape)
    for b, n in enumerate(lengths):
        o, h, c = reference(mode, x[:n, b:b + 1], h0[:, b:b + 1], c0[:, b:b + 1], weights, dirs)
        out[:n, b], hs[:, b], cs[:, b] = o[:, 0], h[:, 0], c[:, 0]
    return out, hs, cs


def weight_list(p, weights):
    """Declares the parameters of make_weights' result; the rnn "WeightList": every weight of
    every layer and direction, then every bias."""
    names_w, names_b = [], []
    for layer, per in enumerate(weights):
        for d, (w_ih, w_hh, b_ih, b_hh) in enumerate(per):
            tag = f"l{layer}d{d}"
            for name, arr, dst in ((f"w_ih_{tag}", w_ih, names_w), (f"w_hh_{tag}", w_hh, names_w),
                                   (f"b_ih_{tag}", b_ih, names_b), (f"b_hh_{tag}", b_hh, names_b)):
                p.param(name, arr)
                dst.append(name)
    return names_w + names_b


def rnn_program(mode, layers, bidirec, seq, batch, input_size, hidden, dtype=FP32, attrs=None,
                weights=None, lengths_dtype=None):
    dirs = 2 if bidirec else 1
    npt = DTYPE_TO_NUMPY[dtype]
    weights = weights or make_weights(mode, layers, dirs, input_size, hidden, npt)
    p = Program()
    p.feed("x", dtype, [seq, batch, input_size])
    p.feed("h0", dtype, [layers * dirs, batch, hidden])
    states_in = ["h0"]
    if mode == "LSTM":
        p.feed("c0", dtype, [layers * dirs, batch, hidden])
        states_in.append("c0")
    names = weight_list(p, weights)
    state_out = ["h"] + (["c"] if mode == "LSTM" else [])
    base = {"num_layers": layers, "input_size": input_size, "hidden_size": hidden, "seed": 0,
            "dropout_prob": 0.0, "mode": mode, "is_bidirec": bidirec, "is_test": True}
    base.update(attrs or {})
    shapes = {"out": [seq, batch, dirs * hidden], "h": [layers * dirs, batch, hidden],
              "c": [layers * dirs, batch, hidden]}
    inputs = {"Input": ["x"], "WeightList": names, "PreState": states_in}
    if lengths_dtype is not None:
        p.feed("seq_len", lengths_dtype, [batch])
        inputs["SequenceLength"] = ["seq_len"]
    p.op("rnn", inputs, {"State": state_out, "Out": ["out"]}, base, shapes=shapes)
    p.fetch("out")
    for name in state_out:
        p.fetch(name)
    return p, weights


@pytest.mark.parametrize("mode, layers, bidirec, dtype, opsets", [
    ("LSTM", 1, False, FP32, (7, 13, 17, 18)),
    ("LSTM", 2, True, FP32, (7, 14, 18)),
    ("LSTM", 3, False, FP32, (7, 14)),
    ("GRU", 1, False, FP32, (7, 13, 17, 18)),
    ("GRU", 2, False, FP32, (7, 14, 18)),
    ("GRU", 2, True, FP32, (7, 18)),
    ("GRU", 3, True, FP32, (7, 14)),
])
def test_rnn_values(ort, mode, layers, bidirec, dtype, opsets):
    seq, batch, input_size, hidden = 5, 3, 4, 8
    dirs = 2 if bidirec else 1
    npt = DTYPE_TO_NUMPY[dtype]
    p, weights = rnn_program(mode, layers, bidirec, seq, batch, input_size, hidden, dtype)
    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, [seq, batch, input_size]).astype(npt)
    h0 = rng.uniform(-0.5, 0.5, [layers * dirs, batch, hidden]).astype(npt)
    c0 = rng.uniform(-0.5, 0.5, [layers * dirs, batch, hidden]).astype(npt)
    out, h, c = reference(mode, x, h0, c0, weights, dirs)
    feeds = {"x": x, "h0": h0}
    expected = {"out": out.astype(npt), "h": h.astype(npt)}
    if mode == "LSTM":
        feeds["c0"] = c0
        expected["c"] = c.astype(npt)
    assert_converts(ort, p, feeds, expected, opsets=opsets, rtol=1e-4, atol=1e-5,
                    experimental=True)


# A padded batch: the first sequence is 3 steps long, the second fills all 5.
@pytest.mark.parametrize("mode, layers, bidirec, lengths_dtype, opsets", [
    ("LSTM", 1, False, INT32, (7, 14, 18)),
    ("LSTM", 1, True, INT32, (7, 18)),
    ("LSTM", 2, True, INT64, (7, 14)),
    ("GRU", 1, False, INT32, (7, 14, 18)),
    ("GRU", 1, True, INT64, (7, 18)),
    ("GRU", 2, True, INT32, (7, 14)),
])
def test_rnn_sequence_length(ort, mode, layers, bidirec, lengths_dtype, opsets):
    seq, batch, input_size, hidden = 5, 2, 4, 6
    dirs = 2 if bidirec else 1
    lengths = [3, 5]
    p, weights = rnn_program(mode, layers, bidirec, seq, batch, input_size, hidden,
                             lengths_dtype=lengths_dtype)
    rng = np.random.default_rng(4)
    x = rng.uniform(-1, 1, [seq, batch, input_size]).astype(np.float32)
    h0 = rng.uniform(-0.5, 0.5, [layers * dirs, batch, hidden]).astype(np.float32)
    c0 = rng.uniform(-0.5, 0.5, [layers * dirs, batch, hidden]).astype(np.float32)
    out, h, c = reference_with_lengths(mode, x, h0, c0, weights, dirs, lengths)
    assert not out[3:, 0].any()
    feeds = {"x": x, "h0": h0, "seq_len": np.array(lengths, DTYPE_TO_NUMPY[lengths_dtype])}
    expected = {"out": out.astype(np.float32), "h": h.astype(np.float32)}
    if mode == "LSTM":
        feeds["c0"] = c0
        expected["c"] = c.astype(np.float32)
    assert_converts(ort, p, feeds, expected, opsets=opsets, rtol=1e-4, atol=1e-5,
                    experimental=True)


def test_rnn_one_layer_lstm_structure():
    p, _ = rnn_program("LSTM", 1, False, 2, 1, 3, 8)
    m = convert(p, 13, auto_upgrade=False, experimental=True)
    types = [t for t in node_types(m) if t != "Constant"]
    assert types == (["Unsqueeze"] * 4 + ["Concat"] * 4 + (["Slice"] * 3 + ["Concat"]) * 4 +
                     ["Concat", "Slice", "Slice", "LSTM", "Transpose", "Reshape"] +
                     ["Identity"] * 3)
    lstm = nodes_of(m, "LSTM")[0]
    assert len(lstm.input) == 7 and lstm.input[4] == ""
    assert attr(lstm, "direction") == b"forward" and attr(lstm, "hidden_size") == 8
    assert [n.output[0] for n in m.graph.node if n.op_type == "Identity"] == ["h", "c", "out"]


def test_rnn_gru_two_layers_chained():
    p, _ = rnn_program("GRU", 2, True, 2, 1, 3, 4)
    m = convert(p, 11, auto_upgrade=False, experimental=True)
    grus = nodes_of(m, "GRU")
    assert len(grus) == 2
    assert all(attr(g, "linear_before_reset") == 1 and attr(g, "direction") == b"bidirectional"
               for g in grus)
    reshapes = nodes_of(m, "Reshape")
    assert grus[1].input[0] == reshapes[0].output[0]
    assert len(grus[1].input) == 6


def test_rnn_needs_experimental_switch():
    p, _ = rnn_program("LSTM", 1, False, 2, 1, 3, 4)
    code, out, err, data = export_capturing(p, 13)
    assert code != 0 and data == b"" and "rnn" in out + err
    assert err == "[ERROR] Due to the unsupported operators, the conversion is aborted: rnn\n"
    code, out, err, data = export_capturing(p, 13, experimental=True)
    assert code == 0 and data


@pytest.mark.parametrize("change, reason", [
    ({"mode": "RNN_TANH"}, "Only support mode of LSTM/GRU, but now the mode is RNN_TANH."),
    ({"num_layers": 2}, "WeightList of rnn holds 4 tensors, but 2 layers need 8."),
    ({"num_layers": 0}, "num_layers and hidden_size of rnn must be positive"),
    ({"num_layers": 2 ** 62}, "WeightList of rnn holds 4 tensors, but 4611686018427387904 layers "
                              "need more."),
    ({"hidden_size": 2 ** 62}, "num_layers and hidden_size of rnn must be positive"),
    ({"hidden_size": -4}, "num_layers and hidden_size of rnn must be positive"),
])
def test_rnn_refusals(change, reason):
    weights = make_weights("LSTM", 1, 1, 3, 4, np.float32)
    p, _ = rnn_program("LSTM", 1, False, 2, 1, 3, 4, attrs=change, weights=weights)
    assert_refused(p, 13, reason, experimental=True)


def test_rnn_lstm_without_cell_state_refused():
    p, _ = rnn_program("LSTM", 1, False, 2, 1, 3, 4)
    op = [o for o in p.desc.blocks[0].ops if o.type == "rnn"][0]
    for slot in op.inputs:
        if slot.parameter == "PreState":
            del slot.arguments[1:]
    assert_refused(p, 13, "rnn in mode LSTM needs 2 PreState and State tensors.",
                   experimental=True)
