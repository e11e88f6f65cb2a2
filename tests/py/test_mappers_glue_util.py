"""Helpers of the glue-operator tests (split/stack, reductions, filling, flatten/flip,
interpolation): convert a fixture program, run it, inspect the model, check refusals."""
import numpy as np
import onnx
import onnx.numpy_helper

import convert_util


def export(program, opset, auto_upgrade=True, verbose=False):
    """Converts the program without graph optimisation (the mapper's nodes stay as built)."""
    return convert_util.export(program, opset, auto_upgrade=auto_upgrade, verbose=verbose)


def convert(program, opset, auto_upgrade=True):
    data = export(program, opset, auto_upgrade)
    assert data, "conversion failed"
    return onnx.load_from_string(data)


def run(ort, program, feeds, opset, auto_upgrade=True):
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


def assert_refused(program, opset, reason):
    """The conversion stops without a model, after the mapper's reason line."""
    code, out, err, data = convert_util.export_in_subprocess(program, opset)
    assert data == b"", out
    assert reason in out + err, out + err
    return code, out, err


def assert_fatal(program, opset, message, **kwargs):
    """The conversion ends the process with "[ERROR] message" on standard error."""
    code, out, err, data = convert_util.export_in_subprocess(program, opset, **kwargs)
    assert code != 0 and data == b"", out
    assert "[ERROR] " + message in err, err
    return code, out, err


def rand(shape, dtype=np.float32, low=-2.0, high=2.0, seed=0):
    rng = np.random.default_rng(seed)
    if np.issubdtype(np.dtype(dtype), np.integer):
        return rng.integers(int(low), int(high) + 1, size=shape).astype(dtype)
    if np.dtype(dtype) == np.bool_:
        return rng.random(shape) < 0.5
    return rng.uniform(low, high, size=shape).astype(dtype)
