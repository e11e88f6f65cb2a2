"""Comparison operators: converted programs run in onnxruntime against numpy, across the opsets
at which the graphs change, with the casts the old ONNX comparisons need."""
import numpy as np
import onnx
import pytest

from convert_util import assert_converts, export_model, export_capturing
from fixture import BOOL, FP32, FP64, INT32, INT64, Program

COMPARISONS = {
    "equal": np.equal,
    "not_equal": np.not_equal,
    "greater_equal": np.greater_equal,
    "greater_than": np.greater,
    "less_equal": np.less_equal,
    "less_than": np.less,
}


def compare_program(op, x_dtype, y_dtype, shape, attrs=None):
    p = Program()
    p.feed("x", x_dtype, shape)
    p.feed("y", y_dtype, shape)
    if attrs is None:
        attrs = {"axis": -1} if op == "equal" else {}
    p.op(op, {"X": ["x"], "Y": ["y"]}, {"Out": ["out"]}, attrs, dtypes={"out": BOOL})
    p.fetch("out")
    return p


OPERANDS = {
    # Each pair holds equal, smaller and greater elements.
    "int64": (INT64, INT64, np.array([3, -2, 5, 0, 7, 1 + 2 ** 32], np.int64),
              np.array([3, 4, -5, 0, 8, 1], np.int64)),
    # Fractions that an integer cast would make equal.
    "fp32": (FP32, FP32, np.array([0.5, 0.7, -0.25, 2.0, -1.5, 0.1], np.float32),
             np.array([0.7, 0.5, -0.75, 2.0, -1.25, 0.1], np.float32)),
    "int32-int64": (INT32, INT64, np.array([3, -2, 5, 0, 7, 9], np.int32),
                    np.array([3, 4, -5, 0, 8, 9], np.int64)),
    "bool": (BOOL, BOOL, np.array([True, True, False, False, True, False]),
             np.array([True, False, True, False, True, False])),
}


@pytest.mark.parametrize("opset", [9, 11, 12, 13])
@pytest.mark.parametrize("case", sorted(OPERANDS))
@pytest.mark.parametrize("op", sorted(COMPARISONS))
def test_comparisons_against_numpy(ort, op, case, opset):
    x_dtype, y_dtype, x, y = OPERANDS[case]
    program = compare_program(op, x_dtype, y_dtype, list(x.shape))
    model = export_model(program, opset, auto_upgrade=True)
    needs_11 = case == "fp32" and op in ("equal", "not_equal")
    assert model.opset_import[0].version == (max(opset, 11) if needs_11 else opset)
    assert model.graph.node[-1].output[0] == "out"
    want = COMPARISONS[op](x, y)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": want},
                    opsets=[model.opset_import[0].version])


def test_equal_of_int64_below_opset_11_keeps_the_full_width():
    model = export_model(compare_program("equal", INT64, INT64, [3]), 9)
    assert [n.op_type for n in model.graph.node] == ["Identity", "Identity", "Equal"]


def test_equal_of_small_integers_below_opset_11_compares_as_int32(ort):
    model = export_model(compare_program("equal", INT32, BOOL, [3]), 9)
    assert [n.op_type for n in model.graph.node] == ["Identity", "Cast", "Equal"]
    assert model.graph.node[1].attribute[0].i == onnx.TensorProto.INT32


def test_equal_from_opset_11_compares_operands_as_they_are():
    model = export_model(compare_program("equal", FP32, FP32, [3]), 11)
    (node,) = model.graph.node
    assert node.op_type == "Equal" and list(node.input) == ["x", "y"]


@pytest.mark.parametrize("op,x_dtype,y_dtype,required,text", [
    ("equal", FP32, INT64, 11, "While input is dtype of float32/float64, "),
    ("not_equal", FP64, FP64, 11, "While input is dtype of float32/float64, "),
    # The aligned type decides, not X's type alone.
    ("not_equal", INT64, FP32, 11, "While input is dtype of float32/float64, "),
    ("greater_than", BOOL, BOOL, 9, ""),
])
def test_raised_minimum_opsets(capfd, op, x_dtype, y_dtype, required, text):
    model = export_model(compare_program(op, x_dtype, y_dtype, [2]), 7, verbose=True)
    assert model.opset_import[0].version == required
    line = f"[Tarvel2ONNX] [{op}: out] {text}Requires the minimal opset version of {required}.\n"
    assert line in capfd.readouterr().out


@pytest.mark.parametrize("op", ["not_equal", "greater_equal", "less_equal", "less_than"])
def test_other_comparisons_of_integers_need_no_raise(op):
    assert export_model(compare_program(op, INT32, INT64, [2]), 7).opset_import[0].version == 7


def test_equal_with_an_axis_is_refused():
    code, out, err, data = export_capturing(
        compare_program("equal", FP32, FP32, [2], attrs={"axis": 0}), 13)
    assert code != 0 and data == b""
    assert "[ERROR][Tarvel2ONNX] [equal: out] axis attribute must be -1 in operator equal.\n" in out
    assert err.endswith("[ERROR] Due to the unsupported operators, the conversion is aborted: equal\n")


ORDERED = ["less_than", "less_equal", "greater_than", "greater_equal"]


@pytest.mark.parametrize("opset", [9, 10])
@pytest.mark.parametrize("dtype", [INT32, INT64])
@pytest.mark.parametrize("op", ORDERED)
def test_ordered_comparisons_of_wide_integers_from_opset_9(ort, op, dtype, opset):
    # Neighbours beyond 2^24 (and, for INT64, 2^53) that float32 would make equal.
    np_type = np.int32 if dtype == INT32 else np.int64
    x = [2**24 + 1, 2**24, 2**24 + 1, -(2**24 + 3), 2**30 + 1]
    y = [2**24, 2**24 + 1, 2**24 + 1, -(2**24 + 2), 2**30]
    if dtype == INT64:
        x += [2**53 + 1, -(2**62)]
        y += [2**53, -(2**62) + 1]
    x, y = np.array(x, np_type), np.array(y, np_type)
    program = compare_program(op, dtype, dtype, [len(x)])
    got = assert_converts(ort, program, {"x": x, "y": y}, {"out": COMPARISONS[op](x, y)},
                          opsets=[opset])
    # 2^24 + 1 < 2^24 is false; in float32 both sides are 2^24 and <= would hold.
    assert got["out"][0] == (op in ("greater_than", "greater_equal"))
    model = export_model(program, opset, auto_upgrade=False)
    assert "Cast" not in [n.op_type for n in model.graph.node]


@pytest.mark.parametrize("op", ORDERED)
def test_ordered_comparisons_of_integers_at_opsets_7_and_8_go_through_float(op):
    for opset in (7, 8):
        model = export_model(compare_program(op, INT64, INT64, [2]), opset, auto_upgrade=False)
        casts = [n for n in model.graph.node if n.op_type == "Cast"]
        assert [c.attribute[0].i for c in casts] == [onnx.TensorProto.FLOAT] * 2


@pytest.mark.parametrize("opset,types", [
    (8, ["Identity", "Identity", "Cast", "Cast", "Less", "Not"]),
    (9, ["Identity", "Identity", "Less", "Not"]),
    (11, ["Identity", "Identity", "Less", "Not"]),
    (13, ["Identity", "Identity", "GreaterOrEqual"]),
])
def test_greater_equal_graph_by_opset(opset, types):
    model = export_model(compare_program("greater_equal", INT64, INT64, [2]), opset)
    assert [n.op_type for n in model.graph.node] == types
    casts = [n.attribute[0].i for n in model.graph.node if n.op_type == "Cast"]
    assert casts == [onnx.TensorProto.FLOAT] * len(casts)


def test_less_equal_of_fp64_has_no_float32_casts():
    model = export_model(compare_program("less_equal", FP64, FP64, [2]), 7)
    assert [n.op_type for n in model.graph.node] == ["Identity", "Identity", "Greater", "Not"]


@pytest.mark.parametrize("op,opset,compare", [
    ("less_than", 11, "Less"), ("less_than", 13, "Less"), ("greater_equal", 13, "GreaterOrEqual"),
    ("less_equal", 12, "LessOrEqual"), ("greater_equal", 11, "Less"), ("greater_than", 13, "Greater"),
])
def test_bool_operands_reach_ordered_comparisons_as_int32(op, opset, compare):
    model = export_model(compare_program(op, BOOL, BOOL, [2]), opset)
    node = next(n for n in model.graph.node if n.op_type == compare)
    producers = {o: n for n in model.graph.node for o in n.output}
    for name in node.input:
        cast = producers[name]
        assert cast.op_type == "Cast" and cast.attribute[0].i == onnx.TensorProto.INT32


def test_less_than_of_bool_below_opset_11_compares_in_float():
    model = export_model(compare_program("less_than", BOOL, BOOL, [2]), 9)
    assert [n.op_type for n in model.graph.node] == ["Identity", "Identity", "Cast", "Cast", "Less"]
    assert model.graph.node[2].attribute[0].i == onnx.TensorProto.FLOAT
