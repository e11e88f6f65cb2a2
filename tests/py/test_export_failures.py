"""A failed conversion ends the call, not the process: the module raises RuntimeError with the
message of the "[ERROR] ..." line, and the next call works as in a fresh process.

One table of conversions that end in a fatal error (unsupported operator, missing attribute,
damaged parameter file, impossible opset); each is followed in the same process by a good
conversion, whose bytes must equal those of a fresh interpreter. optimize and convert_to_fp16
likewise on bad inputs. One test runs a child interpreter to show the process itself goes on.
"""
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import tarvel2onnx_cpp2py_export as t2o
from convert_util import _MODULE_DIR, _args, call_capturing, export, export_capturing
from export_helpers import chain_program
from fixture import FP32, Program, encode_record
from user_programs import ssd_tail

UNSUPPORTED = "Due to the unsupported operators, the conversion is aborted: no_such_op"


def good_program():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.param("w", np.arange(6, dtype=np.float32).reshape(2, 3))
    p.op("elementwise_add", {"X": ["x"], "Y": ["w"]}, {"Out": ["s"]}, {"axis": -1})
    p.op("relu", {"X": ["s"]}, {"Out": ["y"]})
    p.fetch("y")
    return p


def chain(*types):
    return chain_program([2, 3], *types)


def hard_swish():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("hard_swish", {"X": ["x"]}, {"Out": ["y"]}, {"scale": 6.0, "offset": 3.0, "threshold": 6.0})
    p.fetch("y")
    return p


def conv_without_strides():
    p = Program()
    p.feed("x", FP32, [1, 2, 5, 5])
    p.param("f", np.ones([3, 2, 3, 3], np.float32))
    p.op("conv2d", {"Input": ["x"], "Filter": ["f"]}, {"Output": ["y"]},
         {"groups": 1, "dilations": [1, 1], "paddings": [0, 0], "data_format": "NCHW"})
    p.fetch("y")
    return p


def damaged(**record):
    """The good program with its one parameter record written with the given fields."""
    def build(tmp):
        p = good_program()
        data = encode_record(p.params["w"], **record)
        return p.save(tmp, params=data)
    return build


def saved(build):
    return lambda tmp: build().save(tmp)


def conv_program():
    """conv2d with its filter and bias parameters, as a user's model reads them."""
    p = Program()
    p.feed("x", FP32, [1, 2, 5, 5])
    p.param("conv2d_0.w_0", np.ones([3, 2, 3, 3], np.float32))
    p.param("conv2d_0.b_0", np.ones([3], np.float32))
    p.op("conv2d", {"Input": ["x"], "Filter": ["conv2d_0.w_0"]}, {"Output": ["c"]},
         {"groups": 1, "dilations": [1, 1], "strides": [1, 1], "paddings": [0, 0],
          "data_format": "NCHW"})
    p.op("elementwise_add", {"X": ["c"], "Y": ["conv2d_0.b_0"]}, {"Out": ["y"]}, {"axis": 1})
    p.fetch("y")
    return p


def without_parameter_file(build):
    """Saves the program and gives "" as its parameter file."""
    return lambda tmp: (build().save(tmp)[0], "")


def first_records(build, count):
    """The program with a parameter file holding its first count records only."""
    def save(tmp):
        p = build()
        return p.save(tmp, params=b"".join(r for _, r in p.param_records()[:count]))
    return save


def reads_undefined():
    """An operator reads a variable that nothing writes: the optimisation layer's import refuses
    the model with std::invalid_argument."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.var("ghost", FP32, [2, 3])
    p.op("elementwise_add", {"X": ["x"], "Y": ["ghost"]}, {"Out": ["y"]}, {"axis": -1})
    p.fetch("y")
    return p


# (case, saves the program into a folder -> (model path, params path), opset, auto upgrade,
#  message of the fatal error)
FATAL_CONVERSIONS = [
    ("unsupported operator", saved(lambda: chain("relu", "no_such_op", "exp")), 13, True,
     UNSUPPORTED),
    # the message names each type without a mapper once (prior_box twice in the program), in the
    # order of the printed list
    ("unsupported operators of a detector", saved(ssd_tail), 13, True,
     "Due to the unsupported operators, the conversion is aborted: box_coder, multiclass_nms, "
     "prior_box"),
    ("missing required attribute", saved(conv_without_strides), 13, True,
     "Cannot found attribute strides in op: conv2d"),
    ("parameter record with a lod level", damaged(lod_level=1), 13, True,
     "Tarvel2ONNX: Only support weight with lod_level = 0."),
    ("opset below the requirement", saved(hard_swish), 7, False,
     "Due to opset version, the model exporting is aborted."),
    ("no parameter file", without_parameter_file(conv_program), 13, True,
     "The program reads the parameters conv2d_0.b_0, conv2d_0.w_0, but no parameter file holds "
     "them: give the model's parameter file, with a record for every parameter."),
    ("empty parameter file", first_records(good_program, 0), 13, True,
     "The program reads the parameter w, but no parameter file holds it: give the model's "
     "parameter file, with a record for every parameter."),
    ("parameter file lacking a record", first_records(conv_program, 1), 13, True,
     "The program reads the parameter conv2d_0.w_0, but no parameter file holds it: give the "
     "model's parameter file, with a record for every parameter."),
    # not a fatal error: an exception of the optimisation layer ends the call the same way
    ("exception of the optimisation layer", saved(reads_undefined), 13, True,
     "Input ghost is undefined!"),
]


def fresh_process(code):
    """Runs code in a new interpreter with the module importable; returns its standard output."""
    proc = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n" % _MODULE_DIR
                           + code], capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stdout


@pytest.fixture(scope="module")
def fresh_good_model(tmp_path_factory):
    """The good program's model bytes as a fresh interpreter converts it."""
    model_path, params_path = good_program().save(tmp_path_factory.mktemp("fresh"))
    args = _args(model_path, params_path, 13, True, False, False, False, True, {}, "onnxruntime",
                 "", "", False)
    return fresh_process("import tarvel2onnx_cpp2py_export as t2o\n"
                         "sys.stdout.buffer.write(t2o.export(*%r))" % (args,))


@pytest.mark.parametrize("case,save,opset,auto,message", FATAL_CONVERSIONS,
                         ids=[c[0] for c in FATAL_CONVERSIONS])
def test_a_fatal_conversion_raises_and_the_next_one_is_as_fresh(case, save, opset, auto, message,
                                                                 tmp_path, fresh_good_model):
    model_path, params_path = save(tmp_path)
    code, out, err, result = call_capturing(
        t2o.export, *_args(model_path, params_path, opset, auto, False, False, False, True, {},
                           "onnxruntime", "", "", False))
    assert code == 1 and result is None
    assert err == "[ERROR] %s\n" % message
    with pytest.raises(RuntimeError) as raised:
        t2o.export(*_args(model_path, params_path, opset, auto, False, False, False, True, {},
                          "onnxruntime", "", "", False))
    assert str(raised.value) == message
    assert export(good_program(), 13, optimize=True) == fresh_good_model


def test_ordinary_failures_still_return_empty_bytes(tmp_path, capfd):
    assert t2o.export(str(tmp_path / "missing.tvmodel"), "", 13, True, False, False, False, False,
                      {}, "onnxruntime", "", "", False) == b""
    assert "[ERROR]" not in capfd.readouterr().err


def test_the_process_goes_on_after_a_fatal_conversion(tmp_path):
    bad_model, bad_params = chain("relu", "no_such_op").save(tmp_path / "bad")
    good_model, good_params = good_program().save(tmp_path / "good")
    bad = _args(bad_model, bad_params, 13, True, False, False, False, False, {}, "onnxruntime", "",
                "", False)
    good = _args(good_model, good_params, 13, True, False, False, False, False, {}, "onnxruntime",
                 "", "", False)
    code = ("import tarvel2onnx_cpp2py_export as t2o\n"
            "try:\n"
            "    t2o.export(*%r)\n"
            "except RuntimeError as e:\n"
            "    print('raised:', e)\n"
            "print('after:', len(t2o.export(*%r)) > 0)\n") % (bad, good)
    proc = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r)\n" % _MODULE_DIR
                           + code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "[ERROR] %s\n" % UNSUPPORTED
    assert proc.stdout.endswith("raised: %s\nafter: True\n" % UNSUPPORTED), proc.stdout


# ---- optimize and convert_to_fp16 -------------------------------------------------------------

def onnx_model(cyclic=False):
    """x[2,3] + b -> Tanh -> y; cyclic: Add(x, t) -> a, Tanh(a) -> t, a graph whose nodes read
    each other (the float16 converter's topological sort refuses it fatally)."""
    if cyclic:
        nodes = [helper.make_node("Add", ["x", "t"], ["y"]), helper.make_node("Tanh", ["y"], ["t"])]
        init = []
    else:
        nodes = [helper.make_node("Add", ["x", "b"], ["a"]), helper.make_node("Tanh", ["a"], ["y"])]
        init = [numpy_helper.from_array(np.array([[0.5, -1, 0]], np.float32), "b")]
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])], initializer=init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model


def fresh_file_tool(tool, src, dst, *extra):
    fresh_process("import tarvel2onnx_cpp2py_export as t2o\n"
                  "t2o.%s(%r, %r%s)" % (tool, src, dst, "".join(", %r" % e for e in extra)))
    with open(dst, "rb") as f:
        return f.read()


def test_convert_to_fp16_fatal_error_raises_and_the_next_call_is_as_fresh(tmp_path):
    bad, good = str(tmp_path / "bad.onnx"), str(tmp_path / "good.onnx")
    onnx.save(onnx_model(cyclic=True), bad)
    onnx.save(onnx_model(), good)
    dst = str(tmp_path / "out.onnx")
    code, out, err, result = call_capturing(t2o.convert_to_fp16, bad, dst)
    assert code == 1 and err.endswith("[ERROR] The number of nodes after topological sorting is not "
                                      "equal to the number before sorting\n")
    assert not os.path.exists(dst)
    t2o.convert_to_fp16(good, dst)
    with open(dst, "rb") as f:
        here = f.read()
    assert here == fresh_file_tool("convert_to_fp16", good, str(tmp_path / "fresh.onnx"))


@pytest.mark.parametrize("make_bad", [lambda path: None,
                                      lambda path: open(path, "wb").write(b"\x08\x07 not onnx")],
                         ids=["missing file", "not a model"])
def test_optimize_on_bad_input_returns_none_and_the_next_call_is_as_fresh(make_bad, tmp_path):
    bad, good = str(tmp_path / "bad.onnx"), str(tmp_path / "good.onnx")
    make_bad(bad)
    onnx.save(onnx_model(), good)
    dst = str(tmp_path / "out.onnx")
    code, out, err, result = call_capturing(t2o.optimize, bad, dst, {})
    assert code == 0 and result is None and not os.path.exists(dst)
    # a conversion cut short by a fatal error in between leaves the passes as they were
    assert export_capturing(chain("relu", "no_such_op"), optimize=True)[0] == 1
    t2o.optimize(good, dst, {})
    with open(dst, "rb") as f:
        here = f.read()
    assert here == fresh_file_tool("optimize", good, str(tmp_path / "fresh.onnx"), {})


def test_optimize_refused_by_the_optimisation_layer_raises_and_writes_nothing(tmp_path):
    """An exception of the optimisation layer (a node reads a value nothing defines) ends the call
    as a fatal error does: RuntimeError with its text, the "[ERROR] ..." line, no output file."""
    model = onnx_model()
    model.graph.node[0].input[1] = "ghost"
    del model.graph.initializer[:]
    bad, good, dst = (str(tmp_path / n) for n in ("bad.onnx", "good.onnx", "out.onnx"))
    onnx.save(model, bad)
    onnx.save(onnx_model(), good)
    code, out, err, result = call_capturing(t2o.optimize, bad, dst, {})
    assert code == 1 and err == "[ERROR] Input ghost is undefined!\n"
    with pytest.raises(RuntimeError, match="^Input ghost is undefined!$"):
        t2o.optimize(bad, dst, {})
    assert not os.path.exists(dst)
    t2o.optimize(good, dst, {})
    with open(dst, "rb") as f:
        assert f.read() == fresh_file_tool("optimize", good, str(tmp_path / "fresh.onnx"), {})
