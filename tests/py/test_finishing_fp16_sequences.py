"""convert_to_fp16 and optimize on ONNX model files that build and take apart sequences: the
results load in onnxruntime and give the operators' outputs."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import tarvel2onnx_cpp2py_export as t2o

K = np.array([0.5, -1.0, 2.0], np.float32)


def _node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def _const(name, value, dtype):
    return _node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(value, dtype)))


def _model(nodes, outputs):
    """x[2,3] FLOAT and the constant k[3] -> nodes -> outputs (a name, or (name, TypeProto))."""
    infos = [helper.make_value_info(o[0], o[1]) if isinstance(o, tuple) else
             helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs]
    graph = helper.make_graph(
        [_const("k", K, np.float32)] + nodes, "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])], infos)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


def _relu(x):
    return np.maximum(x, 0)


def _sigmoid(x):
    return 1 / (1 + np.exp(-x))


SEQ = helper.make_sequence_type_proto(helper.make_tensor_type_proto(TensorProto.FLOAT, None))

# name: (model, reference of x giving {output: array})
CASES = {
    # seq(relu(x), x * k, x) without its middle element: y = sigmoid(first), z = -last
    "SequenceConstruct, SequenceErase, SequenceAt": (
        _model([_node("Relu", ["x"], ["a"]), _node("Mul", ["x", "k"], ["b"]),
                _node("SequenceConstruct", ["a", "b", "x"], ["s"]), _const("one", 1, np.int64),
                _node("SequenceErase", ["s", "one"], ["s2"]), _const("zero", 0, np.int64),
                _const("last", -1, np.int64), _node("SequenceAt", ["s2", "zero"], ["f"]),
                _node("SequenceAt", ["s2", "last"], ["l"]), _node("Sigmoid", ["f"], ["y"]),
                _node("Neg", ["l"], ["z"])], ["y", "z"]),
        lambda x: {"y": _sigmoid(_relu(x)), "z": -x}),
    # tanh(x) appended to an empty sequence, x * k put in front, joined along the columns
    "SequenceEmpty, SequenceInsert": (
        _model([_node("SequenceEmpty", [], ["s0"]), _node("Tanh", ["x"], ["t"]),
                _node("SequenceInsert", ["s0", "t"], ["s1"]), _node("Mul", ["x", "k"], ["b"]),
                _const("front", 0, np.int64), _node("SequenceInsert", ["s1", "b", "front"], ["s2"]),
                _node("ConcatFromSequence", ["s2"], ["y"], axis=1)], ["y"]),
        lambda x: {"y": np.concatenate([x * K, np.tanh(x)], axis=1)}),
    # the rows of exp(x) stacked along a new second axis: the transpose
    "SplitToSequence, ConcatFromSequence": (
        _model([_node("Exp", ["x"], ["e"]),
                _node("SplitToSequence", ["e"], ["rows"], axis=0, keepdims=0),
                _node("ConcatFromSequence", ["rows"], ["y"], axis=1, new_axis=1)], ["y"]),
        lambda x: {"y": np.exp(x).T}),
    # a sequence as graph output, next to a tensor output
    "sequence graph output": (
        _model([_node("Mul", ["x", "k"], ["b"]), _node("Relu", ["x"], ["a"]),
                _node("SequenceConstruct", ["b", "a"], ["s"]), _node("Neg", ["a"], ["y"])],
               [("s", SEQ), "y"]),
        lambda x: {"s_length": np.array(2), "s_stacked": np.stack([x * K, _relu(x)]),
                   "y": -_relu(x)}),
}


def _tensor_outputs(model, source):
    """onnxruntime-node hands over tensors only: an output that is a sequence in the source model
    becomes a value that keeps its declared type (onnxruntime checks it) and is read into
    "<name>_length" and "<name>_stacked" (its elements stacked, declared with the element type the
    source declares)."""
    model = onnx.ModelProto.FromString(model.SerializeToString())
    graph = model.graph
    declared = {out.name: out.type for out in source.graph.output}
    outputs = list(graph.output)
    del graph.output[:]
    for out in outputs:
        if not declared[out.name].HasField("sequence_type"):
            graph.output.append(out)
            continue
        graph.value_info.append(out)
        elem = declared[out.name].sequence_type.elem_type.tensor_type.elem_type
        graph.node.extend([
            _node("SequenceLength", [out.name], [out.name + "_length"]),
            _node("ConcatFromSequence", [out.name], [out.name + "_stacked"], axis=0, new_axis=1)])
        graph.output.extend([
            helper.make_tensor_value_info(out.name + "_length", TensorProto.INT64, None),
            helper.make_tensor_value_info(out.name + "_stacked", elem, None)])
    return model


def _convert(src, dst):
    assert t2o.convert_to_fp16(src, dst) is None


def _optimize(src, dst):
    assert t2o.optimize(src, dst, {}) is None


# steps, tolerance
ROADS = {
    "convert_to_fp16": ([_convert], 1e-2),
    "optimize": ([_optimize], 1e-5),
    "optimize, then convert_to_fp16": ([_optimize, _convert], 1e-2),
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("name", list(CASES))
def test_sequence_models_run_after_the_file_roads(name, road, ort, tmp_path):
    model, reference = CASES[name]
    steps, tolerance = ROADS[road]
    path = tmp_path / "in.onnx"
    path.write_bytes(model.SerializeToString())
    for k, step in enumerate(steps):
        out = tmp_path / ("step%d.onnx" % k)
        step(str(path), str(out))
        path = out
    result = onnx.load(str(path))
    if steps[-1] is _convert:
        # the caller's view stays float32: tensor and sequence inputs and outputs alike
        for vi in list(result.graph.input) + list(result.graph.output):
            tensor = vi.type.sequence_type.elem_type.tensor_type \
                if vi.type.HasField("sequence_type") else vi.type.tensor_type
            assert tensor.elem_type == TensorProto.FLOAT, vi.name
    x = np.linspace(-2.5, 2, 6, dtype=np.float32).reshape(2, 3)
    got = ort.run(_tensor_outputs(result, model), {"x": x})
    want = reference(x)
    assert sorted(got) == sorted(want)
    for key, value in want.items():
        assert got[key].shape == value.shape, key
        assert got[key].dtype == (np.int64 if key.endswith("_length") else np.float32), key
        np.testing.assert_allclose(got[key], value, rtol=tolerance, atol=tolerance, err_msg=key)
