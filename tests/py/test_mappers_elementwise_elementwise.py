"""Elementwise arithmetic: converted programs run in onnxruntime against
numpy references of the framework operators (axis broadcasting of Y, BOOL operands, the "rknn" and
"tensorrt" forms), and the refusals of axes that cannot be broadcast."""
import numpy as np
import pytest
from onnx import numpy_helper

from convert_util import assert_converts, export, export_model, export_capturing
from fixture import BOOL, DTYPE_TO_NUMPY, FP32, FP64, INT8, INT32, INT64, UINT8, Program

ABORT = "[ERROR] Due to the unsupported operators, the conversion is aborted: {}\n"


def axis_aligned(y, x_ndim, axis):
    """The framework's broadcast: Y's dims line up with X's dims from `axis` on (axis -1: from
    the trailing end, as numpy does)."""
    if axis == -1 or y.ndim == x_ndim:
        return y
    shape = [1] * x_ndim
    shape[axis:axis + y.ndim] = y.shape
    return y.reshape(shape)


def trunc_div(x, y):
    """Integer division rounding toward zero."""
    q = np.abs(x) // np.abs(y)
    return (np.sign(x) * np.sign(y) * q).astype(x.dtype)


def framework_div(x, y):
    return trunc_div(x, y) if np.issubdtype(x.dtype, np.integer) else x / y


def framework_floordiv(x, y):
    if np.issubdtype(x.dtype, np.integer):
        return np.floor_divide(x, y)
    return np.floor(x / y).astype(x.dtype)


REFERENCES = {
    "elementwise_add": np.add,
    "elementwise_sub": np.subtract,
    "elementwise_mul": np.multiply,
    "elementwise_div": framework_div,
    "elementwise_min": np.minimum,
    "elementwise_max": np.maximum,
    "elementwise_pow": np.power,
    "elementwise_floordiv": framework_floordiv,
    "elementwise_mod": np.mod,
}


def minimum_opset(op, dtype):
    integer = dtype in (INT32, INT64)
    if op in ("elementwise_min", "elementwise_max"):
        return 12 if integer else 8
    if op == "elementwise_pow":
        return 12 if integer else 7
    if op == "elementwise_mod":
        return 10
    return 7


def binary_program(op, x_shape, y_shape, x_dtype, y_dtype=None, axis=-1, out_dtype=None,
                   out_shape=None):
    y_dtype = x_dtype if y_dtype is None else y_dtype
    p = Program()
    p.feed("x", x_dtype, x_shape)
    p.feed("y", y_dtype, y_shape)
    attrs = {} if axis is None else {"axis": axis}
    p.op(op, {"X": ["x"], "Y": ["y"]}, {"Out": ["out"]}, attrs,
         shapes={"out": list(out_shape or x_shape)},
         dtypes={"out": x_dtype if out_dtype is None else out_dtype})
    p.fetch("out")
    return p


# Dividends FP32 cannot hold: beyond 2^24 (INT32, INT64) and beyond 2^53 (INT64, beyond double too).
WIDE_X = {INT32: [2**24 + 1, -(2**24 + 3)],
          INT64: [2**53 + 1, -(2**53 + 3), 2**24 + 1, -(2**40 + 7)]}


def operands(op, x_shape, y_shape, dtype, seed=0):
    """Inputs in the operator's domain: non-zero divisors, positive float bases, small integer
    exponents; the first elements of an integer X are wide values (not for pow)."""
    rng = np.random.default_rng(seed)
    np_type = DTYPE_TO_NUMPY[dtype]
    if np.issubdtype(np_type, np.integer):
        x = rng.integers(-20, 21, x_shape)
        y = rng.integers(1, 6, y_shape) * rng.choice([-1, 1], y_shape)
        if op == "elementwise_pow":
            x, y = rng.integers(-4, 5, x_shape), rng.integers(0, 4, y_shape)
        else:
            wide = WIDE_X.get(dtype, [])[:x.size]
            x.flat[:len(wide)] = wide
    else:
        x = rng.uniform(-5, 5, x_shape)
        y = rng.uniform(0.5, 3, y_shape) * rng.choice([-1, 1], y_shape)
        if op == "elementwise_pow":
            x, y = rng.uniform(0.5, 2, x_shape), rng.uniform(-2, 2, y_shape)
    return x.astype(np_type), y.astype(np_type)


def op_types(model):
    return [n.op_type for n in model.graph.node]


def node_producing(model, name):
    return next(n for n in model.graph.node if name in n.output)


def constant_value(model, name):
    node = node_producing(model, name)
    assert node.op_type == "Constant"
    return numpy_helper.to_array(node.attribute[0].t)


BROADCASTS = [
    # (X dims, Y dims, axis)
    pytest.param([2, 3, 4, 5], [2, 3, 4, 5], -1, id="same-shape"),
    pytest.param([2, 3, 4, 5], [3, 4], 1, id="y34-axis1"),
    pytest.param([2, 3, 4, 5], [3], 1, id="y3-axis1"),
    pytest.param([2, 3, 4, 5], [5], -1, id="y5-axis-1"),
]


@pytest.mark.parametrize("dtype", [FP32, FP64, INT32, INT64], ids=["fp32", "fp64", "int32", "int64"])
@pytest.mark.parametrize("x_shape,y_shape,axis", BROADCASTS)
@pytest.mark.parametrize("op", sorted(REFERENCES))
def test_binary_operators_against_numpy(ort, op, x_shape, y_shape, axis, dtype):
    x, y = operands(op, x_shape, y_shape, dtype)
    want = REFERENCES[op](x, axis_aligned(y, x.ndim, axis)).astype(x.dtype)
    program = binary_program(op, x_shape, y_shape, dtype, axis=axis)
    opsets = sorted({minimum_opset(op, dtype), 13, 17})
    tolerance = 1e-12 if dtype == FP64 else 1e-5    # double results, not float32 ones
    assert_converts(ort, program, {"x": x, "y": y}, {"out": want}, opsets=opsets,
                    rtol=tolerance, atol=tolerance)


@pytest.mark.parametrize("op,dtype,required", [
    ("elementwise_add", INT8, 14), ("elementwise_mul", UINT8, 14),
    ("elementwise_sub", INT8, 14), ("elementwise_div", UINT8, 14),
    ("elementwise_min", INT32, 12), ("elementwise_max", INT64, 12), ("elementwise_min", FP32, 8),
    ("elementwise_pow", INT32, 12), ("elementwise_pow", FP32, 7),
    ("elementwise_sub", FP32, 7), ("elementwise_mod", FP32, 10), ("elementwise_floordiv", INT64, 7),
])
def test_minimum_opset_follows_the_operand_type(ort, op, dtype, required):
    x, y = operands(op, [2, 3], [2, 3], dtype, seed=1)
    if dtype == UINT8:
        x, y = np.abs(x), np.abs(y)
        if op == "elementwise_div":
            y[y == 0] = 1
    want = REFERENCES[op](x, y).astype(x.dtype)
    program = binary_program(op, [2, 3], [2, 3], dtype)
    # Asked for opset 7, the conversion moves up to exactly the operator's minimum.
    model = export_model(program, 7, auto_upgrade=True)
    assert model.opset_import[0].version == required
    assert_converts(ort, program, {"x": x, "y": y}, {"out": want}, opsets=[required])


@pytest.mark.parametrize("op,required", [
    ("elementwise_min", 8), ("elementwise_mod", 10), ("elementwise_pow", 12),
])
def test_raised_minimum_is_announced_when_verbose(capfd, op, required):
    dtype = INT32 if op == "elementwise_pow" else FP32
    assert export(binary_program(op, [2], [2], dtype), 7, verbose=True)
    out = capfd.readouterr().out
    assert f"[Tarvel2ONNX] [{op}: out] Requires the minimal opset version of {required}.\n" in out


@pytest.mark.parametrize("op,numpy_op,opset", [
    ("elementwise_sub", np.subtract, 7), ("elementwise_add", np.add, 7),
    ("elementwise_mul", np.multiply, 13), ("elementwise_max", np.maximum, 12),
    ("elementwise_pow", np.power, 12),
])
def test_two_bool_operands_are_computed_as_int32(ort, op, numpy_op, opset):
    x = np.array([[True, True], [False, False]])
    y = np.array([[True, False], [True, False]])
    program = binary_program(op, [2, 2], [2, 2], BOOL)
    model = export_model(program, opset, auto_upgrade=False)
    types = op_types(model)
    onnx_type = types[2]
    assert types == ["Cast", "Cast", onnx_type, "Cast"]
    assert [n.attribute[0].i for n in model.graph.node if n.op_type == "Cast"] == [6, 6, 9]
    assert model.graph.node[-1].output[0] == "out"
    want = numpy_op(x.astype(np.int32), y.astype(np.int32)).astype(bool)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": want}, opsets=[opset])


def test_one_bool_operand_is_not_cast():
    model = export_model(binary_program("elementwise_sub", [2], [2], BOOL, y_dtype=INT32), 7)
    assert op_types(model) == ["Sub", "Identity"]
    assert list(model.graph.node[0].input) == ["x", "y"]
    assert model.graph.node[1].output[0] == "out"


@pytest.mark.parametrize("x_shape,y_shape,axis,reshaped", [
    ([2, 3, 4, 5], [3, 4], 1, [1, 3, 4, 1]),
    ([2, 3, 4, 5], [2, 3], 0, [2, 3, 1, 1]),
    ([2, 3, 4], [3], 1, [1, 3, 1]),
    ([2, 3, 4, 5], [3, 4], -1, None),     # axis -1: trailing broadcast, whatever the ranks
    ([2, 3, 4, 5], [4, 5], 3, None),      # axis = rank(X) - 1
    ([2, 3, 4, 5], [2, 3, 4, 5], 2, None),  # equal ranks, whatever the axis
])
@pytest.mark.parametrize("op", ["elementwise_div", "elementwise_floordiv"])
def test_axis_rule_reshapes_y_only_where_trailing_broadcast_differs(op, x_shape, y_shape, axis,
                                                                    reshaped):
    model = export_model(binary_program(op, x_shape, y_shape, FP32, axis=axis), 13)
    reshapes = [n for n in model.graph.node if n.op_type == "Reshape"]
    if reshaped is None:
        assert reshapes == []
        return
    assert len(reshapes) == 1
    assert constant_value(model, reshapes[0].input[1]).tolist() == reshaped
    div = next(n for n in model.graph.node if n.op_type == "Div")
    assert div.input[1] == reshapes[0].output[0]


def test_reshape_carries_one_unknown_dim_of_y(ort):
    program = binary_program("elementwise_mul", [2, -1, 4, 5], [-1, 4], FP32, axis=1)
    model = export_model(program, 14)
    assert op_types(model) == ["Constant", "Reshape", "Mul", "Identity"]
    assert constant_value(model, model.graph.node[1].input[1]).tolist() == [1, -1, 4, 1]
    attrs = {a.name: a.i for a in model.graph.node[1].attribute}
    assert attrs == {"allowzero": 0}
    x, y = operands("elementwise_mul", [2, 3, 4, 5], [3, 4], FP32)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": x * y.reshape(1, 3, 4, 1)},
                    opsets=[7, 14])


@pytest.mark.parametrize("opset", [11, 13])
@pytest.mark.parametrize("x_decl,y_decl,x_shape,y_shape", [
    ([2, -1, -1, 5], [-1, -1], [2, 3, 4, 5], [3, 4]),   # two unknown dims of Y
    ([2, 0, 4, 5], [0, 4], [2, 0, 4, 5], [0, 4]),       # a Reshape would copy a dim for the 0
])
def test_y_dims_a_reshape_cannot_hold_are_aligned_with_unsqueeze(ort, opset, x_decl, y_decl,
                                                                 x_shape, y_shape):
    program = binary_program("elementwise_add", x_decl, y_decl, FP32, axis=1)
    model = export_model(program, opset)
    assert "Reshape" not in op_types(model)
    unsqueeze = next(n for n in model.graph.node if n.op_type == "Unsqueeze")
    axes = ([a.ints for a in unsqueeze.attribute if a.name == "axes"] or
            [constant_value(model, unsqueeze.input[1]).tolist()])[0]
    assert list(axes) == [0, 3]
    x, y = operands("elementwise_add", x_shape, y_shape, FP32)
    want = x + y.reshape([1] + y_shape + [1])
    assert_converts(ort, program, {"x": x, "y": y}, {"out": want}, opsets=[opset])


# ---- refusals of axes that cannot be broadcast ---------------------------------------------------

@pytest.mark.parametrize("op,x_shape,y_shape,axis,backend,reason", [
    ("elementwise_add", [2, 3, 4, 5], [4, 5, 6], 2, "onnxruntime",
     "Cannot broadcast Y of rank 3 to X of rank 4 at axis 2: axis must be -1 or lie in [0, 1]."),
    ("elementwise_sub", [2, 3, 4], [3], -2, "onnxruntime",
     "Cannot broadcast Y of rank 1 to X of rank 3 at axis -2: axis must be -1 or lie in [0, 2]."),
    ("elementwise_floordiv", [3, 4], [3, 4, 5], 0, "onnxruntime",
     "Cannot broadcast Y of rank 3 to X of rank 2: X must not have fewer dims than Y."),
    ("elementwise_mod", [2, 3, 4, 5], [3, 4, 5], 2, "onnxruntime",
     "Cannot broadcast Y of rank 3 to X of rank 4 at axis 2: axis must be -1 or lie in [0, 1]."),
    ("elementwise_mul", [3], [3, 4], -1, "rknn",
     "Cannot broadcast Y of rank 2 to X of rank 1: X must not have fewer dims than Y."),
    ("elementwise_mul", [2, 3, 4], [3, 4], 2, "rknn",
     "Cannot broadcast Y of rank 2 to X of rank 3 at axis 2: axis must be -1 or lie in [0, 1]."),
    ("elementwise_add", [], [3], -1, "rknn",
     "Under the rknn deploy backend X must have at least one dim to add a 1-D Y along its last "
     "dim."),
])
def test_axis_that_cannot_be_broadcast_is_refused(op, x_shape, y_shape, axis, backend, reason):
    code, out, err, data = export_capturing(
        binary_program(op, x_shape, y_shape, FP32, axis=axis), 13, backend=backend)
    assert code != 0 and data == b""
    assert f"[ERROR][Tarvel2ONNX] [{op}: out] {reason}\n" in out
    assert err.endswith(ABORT.format(op))


def test_lower_rank_x_with_axis_minus_one_broadcasts_like_numpy(ort):
    # Refused under "rknn" (above); the generic form needs no reshape and broadcasts like numpy.
    x = np.arange(4, dtype=np.float32)
    y = np.arange(12, dtype=np.float32).reshape(3, 4)
    program = binary_program("elementwise_mul", [4], [3, 4], FP32, out_shape=[3, 4])
    assert_converts(ort, program, {"x": x, "y": y}, {"out": x * y}, opsets=[7])


# ---- the "rknn" forms of add and mul -------------------------------------------------------------

def rknn_add_program(y_is_param):
    p = Program()
    p.feed("x", FP32, [2, 3])
    y = np.array([1.5, -2.0, 4.0], np.float32)
    if y_is_param:
        p.param("y", y)
    else:
        p.feed("y", FP32, [3])
    p.op("elementwise_add", {"X": ["x"], "Y": ["y"]}, {"Out": ["out"]}, {"axis": -1})
    p.fetch("out")
    return p, y


def test_rknn_add_of_a_constant_row_uses_a_constant_of_x_rank(ort):
    program, y = rknn_add_program(True)
    model = export_model(program, 13, backend="rknn")
    nodes = [n for n in model.graph.node if n.output[0] != "y"]   # the parameter node stays first
    assert [n.op_type for n in nodes] == ["Constant", "Add", "Identity"]
    const, add, _ = nodes
    assert const.output[0].startswith("const.")
    value = numpy_helper.to_array(const.attribute[0].t)
    assert value.dtype == np.float32 and value.shape == (1, 3)
    np.testing.assert_array_equal(value[0], y)
    assert list(add.input) == ["x", const.output[0]]
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    assert_converts(ort, program, {"x": x}, {"out": x + y}, opsets=[7], backend="rknn")


def test_rknn_add_of_a_computed_row_adds_directly():
    program, _ = rknn_add_program(False)
    model = export_model(program, 13, backend="rknn")
    assert op_types(model) == ["Add", "Identity"]
    assert list(model.graph.node[0].input) == ["x", "y"]


@pytest.mark.parametrize("backend", ["RKNN", "rknn ", "onnxruntime"])
def test_rknn_forms_need_the_exact_backend_name(backend):
    program, _ = rknn_add_program(True)
    model = export_model(program, 13, backend=backend)
    assert [n.op_type for n in model.graph.node if n.output[0] != "y"] == ["Add", "Identity"]
    mul = binary_program("elementwise_mul", [2, 3, 4, 5], [3], FP32)
    assert op_types(export_model(mul, 13, backend=backend)) == ["Mul", "Identity"]


def test_rknn_add_with_an_axis_follows_the_generic_rule():
    p = Program()
    p.feed("x", FP32, [2, 3, 4])
    p.param("y", np.ones([3], np.float32))
    p.op("elementwise_add", {"X": ["x"], "Y": ["y"]}, {"Out": ["out"]}, {"axis": 1})
    p.fetch("out")
    model = export_model(p, 13, backend="rknn")
    types = [n.op_type for n in model.graph.node if n.output[0] != "y"]
    assert types == ["Constant", "Reshape", "Add", "Identity"]


@pytest.mark.parametrize("x_shape,y_shape,axis,shape", [
    ([2, 3, 4, 5], [3], -1, [1, 3, 1, 1]),     # axis -1 becomes 1
    ([2, 3, 4, 5], [5], 3, [1, 1, 1, 5]),      # the last axis too is reshaped explicitly
    ([2, 3, 4], [3, 4], 1, [1, 3, 4]),
])
def test_rknn_mul_reshapes_y_to_x_rank(ort, x_shape, y_shape, axis, shape):
    program = binary_program("elementwise_mul", x_shape, y_shape, FP32, axis=axis)
    model = export_model(program, 13, backend="rknn")
    assert op_types(model) == ["Constant", "Reshape", "Mul", "Identity"]
    assert constant_value(model, model.graph.node[1].input[1]).tolist() == shape
    x, y = operands("elementwise_mul", x_shape, y_shape, FP32)
    assert_converts(ort, program, {"x": x, "y": y}, {"out": x * y.reshape(shape)}, opsets=[7],
                    backend="rknn")


def test_rknn_mul_of_equal_ranks_multiplies_directly():
    model = export_model(binary_program("elementwise_mul", [2, 3], [2, 3], FP32, axis=0), 13,
                         backend="rknn")
    assert op_types(model) == ["Mul", "Identity"]
