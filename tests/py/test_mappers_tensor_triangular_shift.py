"""tril_triu and temporal_shift, run in onnxruntime against numpy, with their node forms and
refusals."""
import numpy as np
import pytest

from fixture import BOOL, FP32, FP64, INT64, Program, Var
from convert_util import (assert_converts, assert_fatal, assert_minimum_line, assert_refused, attr,
                          constant_value, convert, node_types, nodes_of, opset_of, rand,
                          single_op_program)

NP = {BOOL: np.bool_, FP32: np.float32, FP64: np.float64, INT64: np.int64}


# ---- tril_triu ------------------------------------------------------------------------------------

def tril_program(shape, attrs, dtype=FP32):
    p = Program()
    p.feed("x", dtype, list(shape))
    p.op("tril_triu", {"X": ["x"]}, {"Out": ["y"]}, attrs)
    p.fetch("y")
    return p


TRIL_CASES = [
    # shape, attributes, numpy reference
    ([4, 5], {"lower": True, "diagonal": -1}, lambda x: np.tril(x, -1)),
    ([4, 5], {"lower": False}, lambda x: np.triu(x, 0)),
    ([4, 5], {}, lambda x: np.tril(x, 0)),
    ([2, 3, 4], {"lower": False, "diagonal": 2}, lambda x: np.triu(x, 2)),
    ([2, 2, 3, 3], {"lower": True, "diagonal": 1}, lambda x: np.tril(x, 1)),
    ([3, 3], {"lower": True, "diagonal": -7}, lambda x: np.tril(x, -7)),
]


@pytest.mark.parametrize("dtype", [FP32, FP64, INT64])
@pytest.mark.parametrize("shape, attrs, ref", TRIL_CASES)
def test_tril_triu(ort, dtype, shape, attrs, ref):
    x = rand(shape, NP[dtype], -9, 9)
    assert_converts(ort, tril_program(shape, attrs, dtype), {"x": x}, {"y": ref(x)},
                    opsets=[14, 18])


@pytest.mark.parametrize("attrs, upper, k", [({"lower": True, "diagonal": -1}, 0, [-1]),
                                             ({"lower": False}, 1, [0])])
def test_tril_triu_nodes(attrs, upper, k):
    model = convert(tril_program([3, 3], attrs), 14)
    assert node_types(model) == ["Constant", "Trilu"]
    trilu = model.graph.node[1]
    assert trilu.input[0] == "x" and list(trilu.output) == ["y"]
    assert trilu.input[1].startswith("helper.constant.")
    assert constant_value(model, trilu.input[1]).tolist() == k
    assert attr(trilu, "upper") == upper


def test_tril_triu_raises_the_opset_to_14():
    assert opset_of(convert(tril_program([3, 3], {}), 11)) == 14


def test_tril_triu_below_14_without_upgrade_fails():
    from convert_util import export_capturing
    code, out, err, data = export_capturing(tril_program([3, 3], {}), 13, auto_upgrade=False)
    assert data == b""


def test_tril_triu_refuses_a_vector():
    assert_refused(tril_program([5], {}), 14,
                   "The input of tril_triu must have at least 2 dims, but it has 1.")


# ---- temporal_shift -------------------------------------------------------------------------------

def np_temporal_shift(x, seg_num, ratio):
    nt, c, h, w = x.shape
    v = x.reshape(-1, seg_num, c, h, w)
    c1 = int(np.float32(c) * np.float32(ratio))
    c2 = int(np.float32(2 * c) * np.float32(ratio))
    out = np.zeros_like(v)
    out[:, 1:, :c1] = v[:, :-1, :c1]
    out[:, :-1, c1:c2] = v[:, 1:, c1:c2]
    out[:, :, c2:] = v[:, :, c2:]
    return out.reshape(nt, c, h, w)


def shift_program(shape, seg_num, ratio, data_format="NCHW", dtype=FP32):
    p = Program()
    p.feed("x", dtype, list(shape))
    p.op("temporal_shift", {"X": ["x"]}, {"Out": ["y"]},
         {"seg_num": seg_num, "shift_ratio": ratio, "data_format": data_format})
    p.fetch("y")
    return p


@pytest.mark.parametrize("shape, seg_num, ratio", [
    ([16, 64, 5, 5], 8, 0.25),
    ([6, 10, 2, 3], 3, 0.25),
    ([4, 8, 1, 1], 2, 0.5),
    ([3, 4, 2, 2], 1, 0.25),
    ([4, 7, 2, 2], 4, 0.0),
    ([-1, 12, 3, 3], 2, 0.125),
])
@pytest.mark.parametrize("opset", [7, 10, 11, 18])
def test_temporal_shift(ort, shape, seg_num, ratio, opset):
    x = rand([abs(d) * (4 if d < 0 else 1) for d in shape])
    p = shift_program(shape, seg_num, ratio)
    assert_converts(ort, p, {"x": x}, {"y": np_temporal_shift(x, seg_num, ratio)}, opsets=[opset])


def test_temporal_shift_fp64(ort):
    x = rand([4, 8, 2, 2], np.float64)
    p = shift_program([4, 8, 2, 2], 2, 0.25, dtype=FP64)
    assert_converts(ort, p, {"x": x}, {"y": np_temporal_shift(x, 2, 0.25)}, opsets=[7, 13])



# A "shift_ratio" that holds a variable keeps the framework's default of 0.25: of 8 channels, 2 are
# shifted each way.
def test_temporal_shift_variable_ratio_keeps_the_default(ort):
    x = rand([4, 8, 2, 2])
    p = shift_program([4, 8, 2, 2], 2, Var("ratio"))
    p.param("ratio", np.array([0.5], np.float32))
    want = np_temporal_shift(x, 2, 0.25)
    assert not np.array_equal(np_temporal_shift(x, 2, 0.125), want)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 13])

def test_temporal_shift_nodes():
    p = shift_program([16, 64, 56, 56], 8, 0.25)
    for opset in (10, 11):
        model = convert(p, opset)
        pad = nodes_of(model, "Pad")[0]
        if opset < 11:
            assert len(pad.input) == 1
            assert list(attr(pad, "pads")) == [0, 1, 0, 0, 0, 0, 1, 0, 0, 0]
            assert attr(pad, "value") == 0.0
        else:
            assert len(pad.input) == 2 and attr(pad, "pads") is None
            assert constant_value(model, pad.input[1]).tolist() == [0, 1, 0, 0, 0, 0, 1, 0, 0, 0]
        reshapes = nodes_of(model, "Reshape")
        assert constant_value(model, reshapes[0].input[1]).tolist() == [-1, 8, 64, 56, 56]
        assert constant_value(model, reshapes[1].input[1]).tolist() == [-1, 64, 56, 56]
        assert list(reshapes[1].output) == ["y"]
        slices = nodes_of(model, "Slice")
        bounds = [(constant_value(model, s.input[1]).tolist(), constant_value(model, s.input[2]).tolist())
                  for s in slices]
        assert bounds == [([0, 0], [8, 16]), ([2, 16], [10, 32]), ([1, 32], [9, 64])]
        assert attr(nodes_of(model, "Concat")[0], "axis") == 2


@pytest.mark.parametrize("shape, seg_num, ratio, data_format, reason", [
    ([4, 8, 2, 2], 2, 0.25, "NHWC",
     "Only support data_format of NCHW, but now the data format is NHWC."),
    ([4, 8, 2], 2, 0.25, "NCHW", "The input dims must be 4, but now the input dims is 3."),
    ([4, -1, 2, 2], 2, 0.25, "NCHW", "The channel, height and width extents of the input must be known"),
    ([4, 8, 2, 2], 0, 0.25, "NCHW", "The seg_num must be in [1, 2147483647], but it is 0."),
    ([4, 8, 2, 2], 2, 0.75, "NCHW", "The shift_ratio must be in [0, 0.5], but it is 0.75."),
    ([4, 8, 2, 2], 2, float("nan"), "NCHW", "The shift_ratio must be in [0, 0.5]"),
])
def test_temporal_shift_refusals(shape, seg_num, ratio, data_format, reason):
    assert_refused(shift_program(shape, seg_num, ratio, data_format), 13, reason)


def test_temporal_shift_missing_attribute_is_fatal():
    p = Program()
    p.feed("x", FP32, [4, 8, 2, 2])
    p.op("temporal_shift", {"X": ["x"]}, {"Out": ["y"]}, {"seg_num": 2, "data_format": "NCHW"})
    p.fetch("y")
    assert_fatal(p, 13, "Cannot found attribute shift_ratio in op: temporal_shift")


@pytest.mark.parametrize("program, minimum, line", [
    (single_op_program("tril_triu", {"X": ("x", FP32, [1, 4, 2, 2])}, {}), 14,
     "Requires the minimal opset version of 14."),
])
def test_minimum_opset_lines(program, minimum, line):
    assert_minimum_line(program, minimum, line)
