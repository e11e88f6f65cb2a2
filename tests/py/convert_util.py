"""Converts fixture programs with the module and checks the results in onnxruntime.

    from fixture import Program, FP32
    from convert_util import export, assert_converts, export_capturing

    p = Program(); p.feed("x", FP32, [2, 3]); p.op("relu", {"X": ["x"]}, {"Out": ["y"]}); p.fetch("y")
    x = np.random.rand(2, 3).astype(np.float32) - 0.5
    assert_converts(ort, p, {"x": x}, {"y": np.maximum(x, 0)}, opsets=[7, 13, 17])

`export` returns the ONNX bytes (b"" on a failed conversion). A conversion that ends in a fatal
error (an "[ERROR] ..." line, also after unsupported operators or a mapper's refusal) raises
RuntimeError with the message and leaves the process as it was: `export_capturing` converts in
this process and returns a result code (1 for such an end), the library's standard output and
error and the model bytes.

With the environment variable TARVEL2ONNX_CONVERT_SEEDS naming a directory, every conversion
also writes its program and parameter bytes there as one input of the conversion fuzz target
(fuzz/fuzz_convert.cc), named by a hash of the bytes (see `dump_seed`).
"""
import contextlib
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import onnx
import onnx.numpy_helper

from fixture import Program

_MODULE_DIR = os.path.join(os.environ.get("TARVEL2ONNX_BUILD_DIR",
                                          os.path.join(os.path.dirname(__file__), "..", "..", "build")),
                           "python")


def _args(model_path, params_path, opset, auto_upgrade, verbose, checker, experimental, optimize,
          custom_ops, backend, calib_path, external_data_path, fp16):
    return [model_path, params_path, opset, auto_upgrade, verbose, checker, experimental, optimize,
            dict(custom_ops or {}), backend, calib_path, external_data_path, fp16]


def dump_seed(model_path, params_path):
    """Writes the saved program and parameter file as one fuzz input (u32 little-endian program
    length, program bytes, parameter bytes) into $TARVEL2ONNX_CONVERT_SEEDS; does nothing when
    the variable is unset or empty. Programs of 16 MiB or more are left out (the top byte of the
    length picks the target's options)."""
    directory = os.environ.get("TARVEL2ONNX_CONVERT_SEEDS")
    if not directory:
        return
    with open(model_path, "rb") as f:
        model = f.read()
    params = b""
    if params_path:
        with open(params_path, "rb") as f:
            params = f.read()
    if len(model) >= 1 << 24:
        return
    data = struct.pack("<I", len(model)) + model + params
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, hashlib.sha1(data).hexdigest())
    if os.path.exists(path):
        return
    temp = f"{path}.{os.getpid()}.tmp"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


def export(program, opset=13, *, auto_upgrade=True, verbose=False, checker=False,
           experimental=False, optimize=False, custom_ops=None, backend="onnxruntime",
           calib_path="", external_data_path="", fp16=False, with_params=True):
    """Saves the program to a temporary folder and converts it; returns the model bytes."""
    import tarvel2onnx_cpp2py_export as t2o
    with tempfile.TemporaryDirectory() as tmp:
        model_path, params_path = program.save(tmp)
        dump_seed(model_path, params_path if with_params else "")
        return t2o.export(*_args(model_path, params_path if with_params else "", opset,
                                 auto_upgrade, verbose, checker, experimental, optimize,
                                 custom_ops, backend, calib_path, external_data_path, fp16))


def export_model(program, opset=13, **kwargs):
    """Like export, but parses the bytes into an onnx.ModelProto; fails the test on b""."""
    data = export(program, opset, **kwargs)
    assert data, "conversion failed"
    return onnx.load_from_string(data)


def assert_close(actual, expected, rtol=1e-5, atol=1e-6, name="output"):
    expected = np.asarray(expected)
    assert actual.shape == expected.shape, f"{name}: shape {actual.shape} != {expected.shape}"
    if expected.dtype == np.bool_ or np.issubdtype(expected.dtype, np.integer):
        np.testing.assert_array_equal(actual, expected, err_msg=name)
    else:
        np.testing.assert_allclose(actual.astype(np.float64), expected.astype(np.float64),
                                   rtol=rtol, atol=atol, err_msg=name)


def assert_converts(ort, program, feeds, expected, opsets=(13,), rtol=1e-5, atol=1e-6,
                    check_dtype=True, **kwargs):
    """Converts the program at each opset (auto-upgrade off unless given), runs it and compares
    every output named in `expected` ({fetch name: array}). Returns the last model's outputs."""
    kwargs.setdefault("auto_upgrade", False)
    outputs = None
    for opset in opsets:
        data = export(program, opset, **kwargs)
        assert data, f"conversion failed at opset {opset}"
        outputs = ort.run(data, feeds)
        for name, want in expected.items():
            assert name in outputs, f"opset {opset}: no output {name!r} in {list(outputs)}"
            got = outputs[name]
            want = np.asarray(want)
            if check_dtype:
                assert got.dtype == want.dtype, f"opset {opset}, {name}: dtype {got.dtype} != {want.dtype}"
            assert_close(got, want, rtol, atol, f"opset {opset}, {name}")
    return outputs


@contextlib.contextmanager
def captured_output():
    """Captures what this process writes to file descriptors 1 and 2 (the library's log lines and
    its "[ERROR] ..." lines) while the block runs; yields a dict that then holds "out" and "err"."""
    captured = {}
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    files = [tempfile.TemporaryFile(), tempfile.TemporaryFile()]
    try:
        os.dup2(files[0].fileno(), 1)
        os.dup2(files[1].fileno(), 2)
        yield captured
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        for fd, copy in zip((1, 2), saved):
            os.dup2(copy, fd)
            os.close(copy)
        for key, f in zip(("out", "err"), files):
            f.seek(0)
            captured[key] = f.read().decode("utf-8", "replace")
            f.close()


def call_capturing(function, *args):
    """Calls a module function with output captured; returns (code, stdout, stderr, result): code 1
    and result None when the call ended in a fatal error (RuntimeError), whose message is then
    the text of the "[ERROR] ..." line on stderr; else code 0."""
    result, error = None, None
    with captured_output() as output:
        try:
            result = function(*args)
        except RuntimeError as e:
            error = str(e)
    if error is not None:
        assert "[ERROR] " + error + "\n" in output["err"], (error, output["err"])
    return (0 if error is None else 1), output["out"], output["err"], result


# The keyword options of the export helpers, in the order of the module's arguments after the
# opset, with their defaults.
_EXPORT_OPTIONS = [("auto_upgrade", True), ("verbose", False), ("checker", False),
                   ("experimental", False), ("optimize", False), ("custom_ops", None),
                   ("backend", "onnxruntime"), ("calib_path", ""), ("external_data_path", ""),
                   ("fp16", False)]


def _export_options(kwargs):
    """The option values of an export helper's keyword arguments; unknown names are refused."""
    values = [kwargs.pop(name, default) for name, default in _EXPORT_OPTIONS]
    assert not kwargs, f"unknown arguments {sorted(kwargs)}"
    return values


def export_capturing(program, opset=13, **kwargs):
    """Converts in this process with output captured; returns (code, stdout, stderr, model bytes)
    as call_capturing does (b"" when the conversion ended in a fatal error)."""
    import tarvel2onnx_cpp2py_export as t2o
    values = _export_options(kwargs)
    with tempfile.TemporaryDirectory() as tmp:
        model_path, params_path = program.save(tmp)
        dump_seed(model_path, params_path)
        args = _args(model_path, params_path, opset, *values)
        code, out, err, data = call_capturing(t2o.export, *args)
        return code, out, err, data or b""


def export_in_subprocess(program, opset=13, **kwargs):
    """Converts in a child interpreter; returns (exit code, stdout, stderr, model bytes). A fatal
    error ends the child with RuntimeError (exit code 1); export_capturing is the in-process
    form."""
    values = _export_options(kwargs)
    with tempfile.TemporaryDirectory() as tmp:
        model_path, params_path = program.save(tmp)
        dump_seed(model_path, params_path)
        out_path = os.path.join(tmp, "out.onnx")
        args = _args(model_path, params_path, opset, *values)
        code = (f"import sys; sys.path.insert(0, {_MODULE_DIR!r}); "
                "import tarvel2onnx_cpp2py_export as t2o; "
                f"data = t2o.export(*{args!r}); open({out_path!r}, 'wb').write(data)")
        proc = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                              timeout=120)
        data = b""
        if os.path.exists(out_path):
            with open(out_path, "rb") as f:
                data = f.read()
        return proc.returncode, proc.stdout, proc.stderr, data


# ---- Shorthands of the mapper tests ---------------------------------------------------------------

def convert(program, opset=13, auto_upgrade=True, **kwargs):
    """Converts without graph optimisation (the mapper's nodes stay as built); the ModelProto."""
    return export_model(program, opset, auto_upgrade=auto_upgrade, **kwargs)


def run(ort, program, feeds, opset=13, auto_upgrade=True):
    """Converts and runs the program; returns (model, {output name: array})."""
    model = convert(program, opset, auto_upgrade)
    return model, ort.run(model, feeds)


def opset_of(model):
    return [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")][0]


def node_types(model):
    return [n.op_type for n in model.graph.node]


def nodes_of(model, op_type):
    return [n for n in model.graph.node if n.op_type == op_type]


def attr(node, name):
    """The value of a node attribute (None when absent)."""
    for a in node.attribute:
        if a.name == name:
            return onnx.helper.get_attribute_value(a)
    return None


def constant_value(model, name):
    """The array held by the Constant node that writes name."""
    for n in model.graph.node:
        if n.op_type == "Constant" and name in n.output:
            return onnx.numpy_helper.to_array(attr(n, "value"))
    raise KeyError(name)


def assert_refused(program, opset, reason, **kwargs):
    """The conversion stops without a model, after the mapper's reason line."""
    code, out, err, data = export_capturing(program, opset, **kwargs)
    assert data == b"", out
    assert reason in out + err, out + err
    return code, out, err


def assert_minimum_line(program, minimum, line):
    """Asked for opset 7 with a verbose log, the export prints line and raises the opset to
    minimum; asked for minimum, it converts without printing line."""
    code, out, err, data = export_capturing(program, 7, verbose=True)
    assert data, out + err
    assert line in out
    assert opset_of(convert(program, 7)) == minimum
    code, out, err, data = export_capturing(program, minimum, verbose=True)
    assert data and line not in out


def single_op_program(op, inputs, attrs, out="Out", out_dtype=None, out_shape=None):
    """One operator between feeds and a fetch: inputs maps each input slot to (feed name, type,
    shape); the output slot `out` writes "y"."""
    p = Program()
    slots = {}
    for slot, (name, dtype, shape) in inputs.items():
        p.feed(name, dtype, shape)
        slots[slot] = [name]
    p.op(op, slots, {out: ["y"]}, attrs, dtypes={"y": out_dtype} if out_dtype is not None else None,
         shapes={"y": out_shape} if out_shape is not None else None)
    p.fetch("y")
    return p


def assert_raised_minimum_line(program, minimum, line):
    """Asked for opset 7, a verbose export prints "[Tarvel2ONNX] " + line as a line of its own and
    writes opset `minimum`; asked for `minimum`, or without the verbose log, it prints no line."""
    code, out, err, data = export_capturing(program, 7, verbose=True)
    assert data and opset_of(onnx.load_from_string(data)) == minimum
    assert "[Tarvel2ONNX] " + line in out.splitlines(), out
    code, out, err, data = export_capturing(program, minimum, verbose=True)
    assert data and line not in out
    code, out, err, data = export_capturing(program, 7, verbose=False)
    assert data and line not in out


def assert_fatal(program, opset, message, **kwargs):
    """The conversion ends in the fatal error "[ERROR] message" on standard error."""
    code, out, err, data = export_capturing(program, opset, **kwargs)
    assert code != 0 and data == b"", out
    assert "[ERROR] " + message in err, err
    return code, out, err


def rand(shape, dtype=np.float32, low=-2.0, high=2.0, seed=0):
    """Reproducible random values of the dtype (integers in [low, high], bools half true)."""
    rng = np.random.default_rng(seed)
    if np.dtype(dtype) == np.bool_:
        return rng.random(shape) < 0.5
    if np.issubdtype(np.dtype(dtype), np.integer):
        return rng.integers(int(low), int(high) + 1, size=shape).astype(dtype)
    return rng.uniform(low, high, size=shape).astype(dtype)
