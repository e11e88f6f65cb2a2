"""Shared helpers of the export tests (this module holds no tests of its own).

export_program(...) converts a fixture-built Program in this process and returns the model bytes;
export_capturing(...) does the same with the library's output captured, also for runs that end in
a fatal error.
"""
import os

import onnx

import tarvel2onnx_cpp2py_export as t2o
from convert_util import call_capturing, dump_seed
from fixture import FP32, Program

DEFAULTS = dict(opset=11, auto_upgrade=True, verbose=False, checker=False, experimental=False,
                optimize=False, custom_ops=None, backend="onnxruntime", cache_path="",
                external_data_path="", fp16=False)


def export_args(model_path, params_path, **options):
    o = dict(DEFAULTS, **options)
    return [model_path, params_path, o["opset"], o["auto_upgrade"], o["verbose"], o["checker"],
            o["experimental"], o["optimize"], o["custom_ops"] or {}, o["backend"],
            o["cache_path"], o["external_data_path"], o["fp16"]]


def export_program(program, directory, name="model", **options):
    """Saves the program into directory and converts it; returns the model bytes."""
    model_path, params_path = program.save(directory, name)
    dump_seed(model_path, params_path)
    return t2o.export(*export_args(model_path, params_path, **options))


def load(model_bytes):
    assert model_bytes, "the conversion failed"
    return onnx.load_from_string(model_bytes)


def export_capturing(program, directory, name="model", **options):
    """Converts in this process, in directory, with the library's output captured; returns
    (code, stdout, stderr): code 1 when the conversion ended in a fatal error (RuntimeError), else
    0. A finished call ends stdout with the line "RESULT_BYTES <length of the result>"."""
    model_path, params_path = program.save(directory, name)
    dump_seed(model_path, params_path)
    args = export_args(model_path, params_path, **options)
    cwd = os.getcwd()
    os.chdir(directory)
    try:
        code, out, err, result = call_capturing(t2o.export, *args)
    finally:
        os.chdir(cwd)
    if code == 0:
        out += "RESULT_BYTES %d\n" % len(result)
    return code, out, err


def chain_program(shape, *types):
    """A program that feeds FP32 "x" of the given shape through one operator of each of types in
    turn (slots "X" -> "Out", outputs "v0", "v1", ...) and fetches the last output."""
    p = Program()
    p.feed("x", FP32, shape)
    prev = "x"
    for i, t in enumerate(types):
        p.op(t, {"X": [prev]}, {"Out": ["v%d" % i]})
        prev = "v%d" % i
    p.fetch(prev)
    return p


def log_lines(*lines):
    return "".join("[Tarvel2ONNX] %s\n" % line for line in lines)


def fatal(message):
    return "[ERROR] %s\n" % message
