"""The activation mappers' shared test material: numpy references, the table of single-operator
cases (operator, attributes, minimum opset, input range, reference) and the checks that every
activation test file runs over its own operators' cases."""
import math

import numpy as np
import pytest

from convert_util import assert_converts, export_capturing, export_model, node_types
from fixture import FP16, FP32, FP64, INT32, INT64, Program

CONSTANT_FP16 = ("[ERROR] Only support data type of BOOL/FLOAT/DOUBLE/INT32/INT64 in Constant "
                 "function.")

_erf = np.vectorize(math.erf, otypes=[np.float64])


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.log1p(np.exp(x))


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


def elu(x, alpha):
    return np.where(x > 0, x, alpha * (np.exp(x) - 1.0))


def shrink(x, lambd, bias):
    return np.where(x > lambd, x - bias, np.where(x < -lambd, x + bias, 0.0))


def hard_swish(x, offset=3.0, scale=6.0, threshold=6.0):
    return x * np.clip(x + offset, 0.0, threshold) / scale


def x_values(low=-7.3, high=7.1, shape=(2, 3, 4)):
    """Evenly spread values that cross the thresholds of the table (none sits on one)."""
    n = int(np.prod(shape))
    return np.linspace(low, high, n).reshape(shape).astype(np.float32)


ALPHA = np.array([0.1, -0.5, 2.0], np.float32)  # prelu slope, one per channel of axis 1
Y_DIST = x_values(-3.0, 5.0)[::-1].copy()       # second operand of dist

# id -> (operator, attributes, minimum opset, input range, numpy reference on float64 x)
TABLE = {
    "elu": ("elu", {"alpha": 0.7}, 7, None, lambda x: elu(x, 0.7)),
    "leaky_relu": ("leaky_relu", {"alpha": 0.1}, 7, None, lambda x: np.where(x >= 0, x, 0.1 * x)),
    "selu": ("selu", {"alpha": 1.6732632, "scale": 1.050701}, 7, None,
             lambda x: 1.050701 * elu(x, 1.6732632)),
    "thresholded_relu": ("thresholded_relu", {"threshold": 1.5}, 10, None,
                         lambda x: np.where(x > 1.5, x, 0.0)),
    "softshrink": ("softshrink", {"lambda": 0.7}, 9, None, lambda x: shrink(x, 0.7, 0.7)),
    "hard_shrink": ("hard_shrink", {"threshold": 0.8}, 9, None, lambda x: shrink(x, 0.8, 0.0)),
    "hard_sigmoid": ("hard_sigmoid", {"slope": 0.25, "offset": 0.4}, 7, None,
                     lambda x: np.clip(0.25 * x + 0.4, 0.0, 1.0)),
    "sigmoid": ("sigmoid", {}, 7, None, sigmoid),
    "cosh": ("cosh", {}, 9, (-3, 3), np.cosh),
    "sinh": ("sinh", {}, 9, (-3, 3), np.sinh),
    "sign": ("sign", {}, 9, None, np.sign),
    "brelu": ("brelu", {"t_min": 1.0, "t_max": 4.0}, 7, None, lambda x: np.clip(x, 1.0, 4.0)),
    "relu6": ("relu6", {}, 7, None, lambda x: np.clip(x, 0.0, 6.0)),
    "relu6_threshold": ("relu6", {"threshold": 3.0}, 7, None, lambda x: np.clip(x, 0.0, 3.0)),
    "prelu": ("prelu", {"mode": "channel"}, 7, None,
              lambda x: np.where(x > 0, x, ALPHA.astype(np.float64)[:, None] * x)),
    "gelu": ("gelu", {}, 9, (-4, 4), gelu),
    "mish": ("mish", {"threshold": 20.0}, 7, None, lambda x: x * np.tanh(softplus(x))),
    "silu": ("silu", {}, 7, None, lambda x: x * sigmoid(x)),
    "swish": ("swish", {}, 7, None, lambda x: x * sigmoid(x)),
    "swish_beta": ("swish", {"beta": 1.5}, 7, None, lambda x: x * sigmoid(1.5 * x)),
    "logsigmoid": ("logsigmoid", {}, 7, (-6, 6), lambda x: np.log(sigmoid(x))),
    "log1p": ("log1p", {}, 7, (-0.9, 6), np.log1p),
    "log2": ("log2", {}, 7, (0.05, 9), np.log2),
    "log10": ("log10", {}, 7, (0.05, 900), np.log10),
    "rsqrt": ("rsqrt", {}, 7, (0.05, 9), lambda x: 1.0 / np.sqrt(x)),
    "square": ("square", {}, 7, None, np.square),
    "tanh_shrink": ("tanh_shrink", {}, 7, None, lambda x: x - np.tanh(x)),
    "hard_swish": ("hard_swish", {"scale": 6.0, "offset": 3.0, "threshold": 6.0}, 14, None,
                   hard_swish),
    "hard_swish_other": ("hard_swish", {"scale": 5.0, "offset": 2.0, "threshold": 4.0}, 14, None,
                         lambda x: hard_swish(x, 2.0, 5.0, 4.0)),
    "pow": ("pow", {"factor": 3.0}, 7, None, lambda x: x ** 3),
    "pow_root": ("pow", {"factor": 0.5}, 7, (0, 9), np.sqrt),
    "dist": ("dist", {"p": 3.0}, 7, None,
             lambda x: np.array([np.sum(np.abs(x - Y_DIST) ** 3) ** (1 / 3)])),
    "p_norm": ("p_norm", {"porder": 2.0, "axis": 1, "keepdim": False, "epsilon": 1e-12}, 7, None,
               lambda x: np.sqrt(np.sum(x * x, axis=1))),
}


def single_op(op_type, attrs, dtype=FP32, shape=(2, 3, 4), out_dtype=None):
    """x -> op -> y, with the extra inputs that prelu, size and dist need."""
    p = Program()
    p.feed("x", dtype, list(shape))
    inputs = {"X": ["x"]}
    dtypes = {"y": out_dtype} if out_dtype is not None else None
    if op_type == "prelu":
        p.param("alpha", ALPHA.astype(dtype_np(dtype)))
        inputs["Alpha"] = ["alpha"]
    elif op_type == "dist":
        p.feed("w", dtype, list(shape))
        inputs["Y"] = ["w"]
    elif op_type == "size":
        inputs = {"Input": ["x"]}
    p.op(op_type, inputs, {"Out": ["y"]}, attrs, dtypes=dtypes)
    p.fetch("y")
    return p


def dtype_np(code):
    return {FP16: np.float16, FP32: np.float32, FP64: np.float64, INT32: np.int32,
            INT64: np.int64}[code]


def feeds_for(op_type, x):
    feeds = {"x": x}
    if op_type == "dist":
        feeds["w"] = Y_DIST.astype(x.dtype)
    return feeds


def cases_of(operators):
    """The table's cases whose operator is one of `operators`, sorted."""
    return sorted(case for case, row in TABLE.items() if row[0] in operators)


def check_at_minimum_opset_and_at_17(ort, case):
    op_type, attrs, min_opset, rng, ref = TABLE[case]
    x = x_values(*rng) if rng else x_values()
    want = ref(x.astype(np.float64)).astype(np.float32)
    assert_converts(ort, single_op(op_type, attrs), feeds_for(op_type, x), {"y": want},
                    opsets=[min_opset, 17], rtol=2e-5, atol=2e-6)


def check_below_minimum_opset(op_type, attrs, opset):
    p = single_op(op_type, attrs)
    minimum = TABLE[op_type][2]
    code, out, err, data = export_capturing(p, opset, auto_upgrade=False, verbose=True)
    assert code != 0 and data == b""
    assert ("Please set the opset_version to %d or set auto_upgrade_opset=true." % minimum) in out
    assert "[ERROR] Due to opset version, the model exporting is aborted." in err, err
    model = export_model(p, opset, auto_upgrade=True)
    assert model.opset_import[0].version == minimum


def check_minimum_opset_information_line(op_type, attrs, level, capfd):
    export_model(single_op(op_type, attrs), 8, auto_upgrade=True, verbose=True)
    out = capfd.readouterr().out
    assert ("[Tarvel2ONNX] [%s: y] Requires the minimal opset version of %d.\n" % (op_type, level)
            in out), out


def check_variable_attributes(ort, op_type, attrs, ref):
    """Attributes that hold a variable leave the framework's defaults in place."""
    x = x_values(-30, 30) if op_type == "brelu" else x_values()
    p = single_op(op_type, attrs)
    p.param("v", np.array([7], np.float32))
    want = ref(x.astype(np.float64)).astype(np.float32)
    assert_converts(ort, p, feeds_for(op_type, x), {"y": want}, opsets=[14], rtol=2e-5,
                    atol=2e-6)


# Members without constants take the tensor unchanged: no Cast, and the result keeps the type.
OWN_TYPE = ["elu", "leaky_relu", "selu", "softshrink", "hard_shrink", "hard_sigmoid", "sigmoid",
            "sinh", "cosh", "sign", "silu", "swish", "logsigmoid", "rsqrt", "square",
            "tanh_shrink", "log1p", "log2", "log10", "swish_beta"]
# Valid ONNX, but onnxruntime's CPU provider has no double kernel for these node types.
NO_DOUBLE_KERNEL = {"elu", "leaky_relu", "selu", "hard_sigmoid", "sinh", "cosh"}


def own_type_cases(operators):
    return [case for case in OWN_TYPE if TABLE[case][0] in operators]


def check_in_the_input_type(ort, case, dtype):
    op_type, attrs, min_opset, rng, ref = TABLE[case]
    if dtype == FP16 and case in ("log1p", "log2", "log10", "swish_beta"):
        pytest.skip("constants of FLOAT16 are refused by the constant builder")
    x = (x_values(*rng) if rng else x_values()).astype(dtype_np(dtype))
    model = export_model(single_op(op_type, attrs, dtype), max(min_opset, 13), auto_upgrade=False)
    assert "Cast" not in node_types(model)
    assert model.graph.output[0].type.tensor_type.elem_type == {FP64: 11, FP16: 10}[dtype]
    if dtype == FP64 and case in NO_DOUBLE_KERNEL:
        return
    got = ort.run(model, {"x": x})["y"]
    assert got.dtype == x.dtype
    tol = 3e-3 if dtype == FP16 else 1e-6
    np.testing.assert_allclose(got, ref(x.astype(np.float64)), rtol=tol, atol=tol)
