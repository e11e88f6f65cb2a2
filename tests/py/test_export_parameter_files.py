"""Parameter files against the program they are given with, on a digit-classifier MLP.

The records of a parameter file carry no names: record k is matched with the k-th parameter name
in sorted order, and its dims are checked against the dims the program declares for that
parameter. The program's own file converts and matches numpy in onnxruntime; the file of another
MLP, and the program's file with one record missing (the later records shifted onto the wrong
names), are refused with RuntimeError naming the parameter and both shapes. A declared -1
matches any extent, and [1] stands for a 0-d record and back.
"""
import numpy as np
import pytest

import tarvel2onnx_cpp2py_export as t2o
from convert_util import _args, assert_close, call_capturing
from fixture import FP32, Program, dequantize_weight, encode_record, quantize_weight

HINT = ("the parameter file may belong to another program, or miss a record (records are matched "
        "to the parameters by position in sorted-name order).")


def refusal(name, declared, record_number, record):
    return (f"Parameter {name} is declared with shape {declared}, but its record (number "
            f"{record_number} in the parameter file) has shape {record}: {HINT}")


def mlp(sizes, seed=0, quantised=False):
    """A classifier 784 -> ... -> 10 of fc layers (mul + bias add, relu between, softmax last),
    with the framework's parameter names fc_<i>.w_0 / fc_<i>.b_0. Returns the program and its
    weights [(w, b), ...] (for a quantised program w is the dequantised weight)."""
    rng = np.random.default_rng(seed)
    p = Program()
    p.feed("image", FP32, [-1, sizes[0]])
    x, layers = "image", []
    for i, (n_in, n_out) in enumerate(zip(sizes, sizes[1:])):
        w = rng.normal(0, 1 / np.sqrt(n_in), [n_in, n_out]).astype(np.float32)
        b = rng.normal(0, 0.1, [n_out]).astype(np.float32)
        w_name, b_name = f"fc_{i}.w_0", f"fc_{i}.b_0"
        if quantised:
            q, scale = quantize_weight(w, 1)
            w_name = p.quant_weight(w_name, w, 1)
            w = dequantize_weight(q, scale, 1)
        else:
            p.param(w_name, w)
        p.param(b_name, b)
        p.op("mul", {"X": [x], "Y": [w_name]}, {"Out": [f"fc_{i}.tmp_0"]},
             {"x_num_col_dims": 1, "y_num_col_dims": 1}, shapes={f"fc_{i}.tmp_0": [-1, n_out]})
        p.op("elementwise_add", {"X": [f"fc_{i}.tmp_0"], "Y": [b_name]}, {"Out": [f"fc_{i}.tmp_1"]},
             {"axis": 1})
        x = f"fc_{i}.tmp_1"
        if i + 2 < len(sizes):
            p.op("relu", {"X": [x]}, {"Out": [f"relu_{i}.tmp_0"]})
            x = f"relu_{i}.tmp_0"
        layers.append((w, b))
    p.op("softmax", {"X": [x]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")
    return p, layers


def mlp_reference(layers, x):
    for i, (w, b) in enumerate(layers):
        x = x @ w + b
        if i + 1 < len(layers):
            x = np.maximum(x, 0)
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def digits(batch=3):
    return np.random.default_rng(5).uniform(0, 1, [batch, 784]).astype(np.float32)


def convert(program, params, tmp_path, opset=13, backend="onnxruntime"):
    """Converts the program with the given parameter bytes; (code, stderr, model bytes)."""
    model_path, params_path = program.save(tmp_path, params=params)
    code, out, err, data = call_capturing(
        t2o.export, *_args(model_path, params_path, opset, True, False, False, False, True, {},
                           backend, "", "", False))
    return code, err, data


def without_record(program, name):
    return b"".join(r for n, r in program.param_records() if n != name)


@pytest.mark.parametrize("opset", [9, 13])
def test_the_programs_own_file_converts_and_classifies(ort, tmp_path, opset):
    p, layers = mlp([784, 100, 100, 10])
    code, err, data = convert(p, None, tmp_path, opset)
    assert code == 0 and data, err
    x = digits()
    assert_close(ort.run(data, {"image": x})["prob"], mlp_reference(layers, x), rtol=1e-4,
                 atol=1e-6)


# (case, the parameter bytes given with the 784 -> 100 -> 100 -> 10 program, the refusal)
FOREIGN_FILES = [
    # every layer wider: the first record already differs
    ("another MLP with the same names", lambda p: mlp([784, 200, 200, 10])[0].params_bytes(),
     refusal("fc_0.b_0", "[100]", 0, "[200]")),
    ("another MLP with fewer layers", lambda p: mlp([784, 200, 10])[0].params_bytes(),
     refusal("fc_0.b_0", "[100]", 0, "[200]")),
    # the first layer fits; the record of the second layer's bias does not
    ("another MLP with the same first layer", lambda p: mlp([784, 100, 50, 10])[0].params_bytes(),
     refusal("fc_1.b_0", "[100]", 2, "[50]")),
    # records shifted by one onto the names before them
    ("the first record missing", lambda p: without_record(p, "fc_0.b_0"),
     refusal("fc_0.b_0", "[100]", 0, "[784, 100]")),
    ("a middle record missing", lambda p: without_record(p, "fc_1.b_0"),
     refusal("fc_1.b_0", "[100]", 2, "[100, 100]")),
]


@pytest.mark.parametrize("case,params,message", FOREIGN_FILES, ids=[c[0] for c in FOREIGN_FILES])
def test_a_file_that_does_not_fit_is_refused_and_the_right_one_converts_after(
        ort, tmp_path, case, params, message):
    p, layers = mlp([784, 100, 100, 10])
    code, err, data = convert(p, params(p), tmp_path / "foreign")
    assert code == 1 and data is None
    assert err == "[ERROR] %s\n" % message
    with pytest.raises(RuntimeError) as raised:
        convert_raising(p, params(p), tmp_path / "again")
    assert str(raised.value) == message
    # the same process converts the program with its own file
    code, err, data = convert(p, None, tmp_path / "own")
    assert code == 0 and data, err
    x = digits(2)
    assert_close(ort.run(data, {"image": x})["prob"], mlp_reference(layers, x), rtol=1e-4,
                 atol=1e-6)


def convert_raising(program, params, directory):
    model_path, params_path = program.save(directory, params=params)
    return t2o.export(*_args(model_path, params_path, 13, True, False, False, False, False, {},
                             "onnxruntime", "", "", False))


def test_a_quantised_programs_file_is_checked_too(ort, tmp_path):
    # The weight records hold the integer values with a Scale record per weight.
    p, layers = mlp([784, 100, 10], quantised=True)
    code, err, data = convert(p, None, tmp_path / "own", backend="onnxruntime")
    assert code == 0 and data, err
    x = digits(2)
    assert_close(ort.run(data, {"image": x})["prob"], mlp_reference(layers, x), rtol=1e-3,
                 atol=1e-4)
    other = mlp([784, 200, 10], quantised=True)[0].params_bytes()
    code, err, data = convert(p, other, tmp_path / "foreign")
    assert code == 1
    assert err == "[ERROR] %s\n" % refusal("fc_0.b_0", "[100]", 0, "[200]")


def scaled_program(declared, value):
    """y = x * s + t: s a parameter declared with `declared` dims holding `value`, t of dims [2]
    declared [-1]."""
    p = Program()
    p.feed("x", FP32, [2, 2])
    p.param("s", value)
    p.find_var("s").type.lod_tensor.tensor.dims[:] = declared
    p.param("t", np.array([0.5, -1.5], np.float32))
    p.find_var("t").type.lod_tensor.tensor.dims[:] = [-1]
    p.op("elementwise_mul", {"X": ["x"], "Y": ["s"]}, {"Out": ["xs"]}, {"axis": -1})
    p.op("elementwise_add", {"X": ["xs"], "Y": ["t"]}, {"Out": ["y"]}, {"axis": -1})
    p.fetch("y")
    return p


@pytest.mark.parametrize("declared,value", [
    pytest.param([1], np.array(3.0, np.float32), id="[1] holding a 0-d record"),  # older writers
    pytest.param([], np.array([3.0], np.float32), id="0-d holding a [1] record"),
    pytest.param([-1], np.array(3.0, np.float32), id="[-1] holding a 0-d record"),
    pytest.param([-1], np.array([3.0], np.float32), id="[-1] holding a [1] record"),
    pytest.param([1], np.array([3.0], np.float32), id="[1] holding a [1] record"),
])
def test_declared_shapes_that_fit_their_records_convert(ort, tmp_path, declared, value):
    code, err, data = convert(scaled_program(declared, value), None, tmp_path)
    assert code == 0 and data, err
    x = np.array([[1.0, 2.0], [-3.0, 0.25]], np.float32)
    assert_close(ort.run(data, {"x": x})["y"], x * 3.0 + np.array([0.5, -1.5], np.float32))


@pytest.mark.parametrize("declared,value,record", [
    pytest.param([1], np.array([3.0, 4.0], np.float32), "[2]", id="[1] holding [2]"),
    pytest.param([], np.array([[3.0]], np.float32), "[1, 1]", id="0-d holding [1, 1]"),
    pytest.param([2], np.array(3.0, np.float32), "[]", id="[2] holding a 0-d record"),
])
def test_declared_shapes_that_contradict_their_records_are_refused(tmp_path, declared, value,
                                                                    record):
    code, err, data = convert(scaled_program(declared, value), None, tmp_path)
    assert code == 1
    assert err == "[ERROR] %s\n" % refusal("s", str(declared), 0, record)


@pytest.mark.xfail(strict=True, reason="a record of another element type converts into a model "
                                       "that onnxruntime refuses")
@pytest.mark.parametrize("record_dtype", [np.float64, np.float16, np.int64])
def test_a_record_of_another_element_type_is_not_converted_silently(ort, tmp_path, record_dtype):
    # the file of the same classifier saved with another element type: dims all fit
    p, layers = mlp([784, 100, 10])
    params = b"".join(encode_record(np.asarray(p.params[name]).astype(record_dtype))
                      if name == "fc_0.b_0" else record for name, record in p.param_records())
    code, err, data = convert(p, params, tmp_path)
    if code == 0 and data:
        # a conversion that reports success gives a model that runs
        ort.run(data, {"image": digits(2)})
