"""convert_to_fp16 and optimize on ONNX model files: results in onnxruntime and failure tables."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import tarvel2onnx_cpp2py_export as t2o
from export_helpers import log_lines
from fixture import FP32, Program

W = np.linspace(-2, 2, 12, dtype=np.float32).reshape(3, 4)


def _float_model(with_nms=False):
    """x[2,3] -> MatMul(W) -> Add(b) -> Identity -> Tanh -> y (and, optionally, a MultiClassNMS
    node reading y as a second output)."""
    nodes = [
        helper.make_node("Constant", [], ["w"], value=numpy_helper.from_array(W, "w")),
        helper.make_node("MatMul", ["x", "w"], ["m"]),
        helper.make_node("Add", ["m", "b"], ["a"]),
        helper.make_node("Identity", ["a"], ["i"]),
        helper.make_node("Tanh", ["i"], ["y"]),
    ]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])]
    if with_nms:
        nodes.append(helper.make_node("MultiClassNMS", ["y", "y"], ["nms"], domain="Tarvel"))
        outputs.append(helper.make_tensor_value_info("nms", TensorProto.FLOAT, None))
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])], outputs,
        initializer=[numpy_helper.from_array(np.array([0.5, -1, 0, 1], np.float32), "b")])
    opsets = [helper.make_opsetid("", 13)] + ([helper.make_opsetid("Tarvel", 1)] if with_nms else [])
    model = helper.make_model(graph, opset_imports=opsets)
    model.ir_version = 7
    return model


def _reference(x):
    return np.tanh(x @ W + np.array([0.5, -1, 0, 1], np.float32))


def _write(path, model):
    path.write_bytes(model.SerializeToString())
    return str(path)


def test_convert_to_fp16_writes_a_float16_model_within_tolerance(ort, tmp_path, capfd,
                                                                 monkeypatch):
    monkeypatch.chdir(tmp_path)  # where an "external_data" file would go
    src = _write(tmp_path / "in.onnx", _float_model())
    dst = tmp_path / "out.onnx"
    assert t2o.convert_to_fp16(src, str(dst)) is None
    out = capfd.readouterr().out
    # the always-on lines of the float16 entry, whatever the model
    assert out.startswith(log_lines("Convert FP32 ONNX model to FP16."))
    assert out.endswith(log_lines("TarvelTarvel model is exported as ONNX format now."))

    model = onnx.load(str(dst))
    assert model.graph.input[0].type.tensor_type.elem_type == TensorProto.FLOAT
    assert model.graph.output[0].type.tensor_type.elem_type == TensorProto.FLOAT
    assert model.graph.initializer[0].data_type == TensorProto.FLOAT16
    constant = next(n for n in model.graph.node if n.op_type == "Constant")
    assert constant.attribute[0].t.data_type == TensorProto.FLOAT16
    x = np.random.default_rng(1).normal(size=(2, 3)).astype(np.float32)
    np.testing.assert_allclose(ort.run(model, {"x": x})["y"], _reference(x), rtol=2e-3, atol=2e-3)
    assert not (tmp_path / "external_data").exists()

    # A float16 model passes through unchanged in meaning, with the converter's note.
    again = tmp_path / "again.onnx"
    t2o.convert_to_fp16(str(dst), str(again))
    assert log_lines("[Info] The input ONNX Model is a FP16 model.") in capfd.readouterr().out
    assert onnx.load(str(again)).graph == model.graph


def test_convert_to_fp16_keeps_multiclass_nms_nodes_in_float32(tmp_path):
    src = _write(tmp_path / "in.onnx", _float_model(with_nms=True))
    dst = tmp_path / "out.onnx"
    t2o.convert_to_fp16(src, str(dst))
    model = onnx.load(str(dst))
    nms = next(n for n in model.graph.node if n.op_type == "MultiClassNMS")
    producers = {o: n for n in model.graph.node for o in n.output}
    for name in nms.input:
        assert producers[name].op_type == "Cast"
        assert producers[name].attribute[0].i == TensorProto.FLOAT


# ---- float16 corners: models onnxruntime must still load after the conversion -------------------

def _info(name):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, None)


def _model(nodes, initializers=()):
    """x[2,3] FLOAT -> nodes -> y FLOAT (shape left to inference), opset 13."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])
    graph = helper.make_graph(nodes, "g", [x], [_info("y")], initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


def _node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def _const(name, value, dtype=np.float32):
    return _node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(value, dtype)))


def _if(out, then_nodes, then_out):
    """out = If(true): then_nodes writing then_out; the else branch is Neg(x)."""
    return [_const(out + "_cond", True, np.bool_),
            _node("If", [out + "_cond"], [out],
                  then_branch=helper.make_graph(then_nodes, "then", [], [_info(then_out)]),
                  else_branch=helper.make_graph([_node("Neg", ["x"], [out + "_neg"])], "else", [],
                                                [_info(out + "_neg")]))]


def _flat_concat(tail):
    """y = Concat(Reshape(x, [-1]), tail)."""
    return [_const("s", [-1], np.int64), _node("Reshape", ["x", "s"], ["f"]),
            _node("Concat", ["f", tail], ["y"], axis=0)]


def _zero_draw(op, **attrs):
    """y = x + (r - r) for r drawn by op: 0 whatever the draw."""
    return [_node(op, [], ["r"], **attrs), _node("Sub", ["r", "r"], ["z"]),
            _node("Add", ["x", "z"], ["y"])]


FP16_CORNERS = {
    "constant value_float": _model([_node("Constant", [], ["c"], value_float=0.5),
                                    _node("Add", ["x", "c"], ["y"])]),
    "constant value_floats": _model([_node("Constant", [], ["c"], value_floats=[1.0, -2.0, 3.5]),
                                     _node("Mul", ["x", "c"], ["y"])]),
    "constant value_floats above 10000": _model(
        [_node("Constant", [], ["c"], value_floats=[1.0, 20000.0, -3.0]),
         _node("Add", ["x", "c"], ["y"])]),
    # a "dtype" attribute makes these write FLOAT
    "RandomNormal dtype": _model(_zero_draw("RandomNormal", dtype=1, shape=[2, 3])),
    "RandomUniform dtype": _model(_zero_draw("RandomUniform", dtype=1, shape=[3])),
    "zero-element initializer": _model(_flat_concat("e"),
                                       [numpy_helper.from_array(np.zeros(0, np.float32), "e")]),
    "zero-element constant": _model([_const("e", np.zeros(0))] + _flat_concat("e")),
    "large constant read in a branch": _model(
        [_const("k", [20000.0])] + _if("y", [_node("Add", ["x", "k"], ["t"])], "t")),
    "large constant of a branch read in a nested branch": _model(
        _if("y", [_const("k", [-30000.0, 20000.0, 1.0])] +
            _if("t", [_node("Sub", ["x", "k"], ["u"])], "u"), "t")),
    # onnx.helper.make_tensor keeps the values in the float list
    "float list initializer": _model(
        [_node("Add", ["x", "w"], ["y"])],
        [helper.make_tensor("w", TensorProto.FLOAT, [3], [1.5, -2.0, 1e-9])]),
    "float list constant": _model(
        [_node("Constant", [], ["w"],
               value=helper.make_tensor("w", TensorProto.FLOAT, [2, 1], [0.25, 20000.0])),
         _node("Add", ["x", "w"], ["y"])]),
}


@pytest.mark.parametrize("name", list(FP16_CORNERS))
def test_convert_to_fp16_corner_models_load_and_run(name, ort, tmp_path):
    model = FP16_CORNERS[name]
    x = np.linspace(-3, 3, 6, dtype=np.float32).reshape(2, 3)
    want = ort.run(model, {"x": x})["y"]
    dst = tmp_path / "out.onnx"
    assert t2o.convert_to_fp16(_write(tmp_path / "in.onnx", model), str(dst)) is None
    converted = onnx.load(str(dst))
    onnx.shape_inference.infer_shapes(converted, strict_mode=True)
    got = ort.run(converted, {"x": x})["y"]
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=2e-3, atol=1e-2)
    # a node that writes FLOAT by its "dtype" keeps a FLOAT description of what it writes
    described = {vi.name: vi.type.tensor_type.elem_type for vi in converted.graph.value_info}
    for node in converted.graph.node:
        if any(a.name == "dtype" and a.i == TensorProto.FLOAT for a in node.attribute):
            assert described.get(node.output[0]) == TensorProto.FLOAT, node.output[0]
    # every float tensor is narrowed, except those holding values beyond 10000
    for tensor in list(converted.graph.initializer) + [
            a.t for n in converted.graph.node for a in n.attribute if a.name == "value"]:
        if tensor.data_type == TensorProto.FLOAT:
            assert np.abs(numpy_helper.to_array(tensor)).max() > 10000, name


# Values in an external data file cannot be narrowed: their readers get them through a Cast.
@pytest.mark.parametrize("constant_too", [False, True])
def test_convert_to_fp16_reads_external_data_through_a_cast(constant_too, ort, tmp_path):
    w = np.array([1.5, -2.0, 3.0], np.float32)
    model = _model([_const("c", [2.0, 3.0, 4.0]), _node("Add", ["x", "w"], ["a"]),
                    _node("Mul", ["a", "c"], ["y"])], [numpy_helper.from_array(w, "w")])
    src, dst = tmp_path / "in.onnx", tmp_path / "out.onnx"
    onnx.save_model(model, str(src), save_as_external_data=True, all_tensors_to_one_file=True,
                    location="in.data", size_threshold=0, convert_attribute=constant_too)
    assert t2o.convert_to_fp16(str(src), str(dst)) is None
    converted = onnx.load(str(dst))  # loads the external values from beside the file
    x = np.linspace(-3, 3, 6, dtype=np.float32).reshape(2, 3)
    np.testing.assert_allclose(ort.run(converted, {"x": x})["y"], (x + w) * [2, 3, 4], rtol=2e-3,
                               atol=1e-2)
    casts = [n for n in converted.graph.node if n.op_type == "Cast" and n.output[0] in ("w", "c")]
    assert sorted(n.output[0] for n in casts) == (["c", "w"] if constant_too else ["w"])


def _garbage(path):
    path.write_bytes(b"not an onnx model")


def _empty(path):
    path.write_bytes(b"")


def _directory(path):
    path.mkdir()


FP16_FAILURES = [
    ("missing", None,
     lambda p: "Failed to read model file: %s, please make sure your model file or file path "
               "is valid." % p),
    ("directory", _directory,
     lambda p: "Failed to read model file: %s, please make sure your model file or file path "
               "is valid." % p),
    ("empty", _empty, lambda p: "The model file %s is empty: there is no model to convert." % p),
    ("garbage", _garbage,
     lambda p: "ConvertFP32ToFP16: the buffer of 17 bytes does not hold an ONNX model."),
]


@pytest.mark.parametrize("name, make, line", FP16_FAILURES, ids=[c[0] for c in FP16_FAILURES])
def test_convert_to_fp16_failures_write_no_output(name, make, line, tmp_path, capfd):
    src = tmp_path / "in.onnx"
    if make is not None:
        make(src)
    dst = tmp_path / "out.onnx"
    assert t2o.convert_to_fp16(str(src), str(dst)) is None
    out = capfd.readouterr().out
    assert log_lines(line(str(src))) in out
    assert not dst.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == (["in.onnx"] if make else [])


def _framework_program(path):
    """The program file of a small classifier: bytes that parse as an ONNX ModelProto with
    nothing of a model in it."""
    p = Program()
    p.feed("x", FP32, [-1, 4])
    p.param("w", np.linspace(-1, 1, 12, dtype=np.float32).reshape(4, 3))
    p.op("matmul_v2", {"X": ["x"], "Y": ["w"]}, {"Out": ["logits"]},
         {"trans_x": False, "trans_y": False}, shapes={"logits": [-1, 3]})
    p.op("softmax", {"X": ["logits"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")
    path.write_bytes(p.model_bytes())


def _without(field):
    def make(path):
        model = _float_model()
        model.ClearField(field)
        _write(path, model)
    return make


NO_IR = "the model has no usable IR version (ir_version must be 2 or higher)"
NOT_A_MODEL = [
    ("framework_program", _framework_program, NO_IR),
    ("no_ir_version", _without("ir_version"), NO_IR),
    ("no_graph", _without("graph"), "the model has no graph"),
    ("no_opset_import", _without("opset_import"),
     "the model imports no operator set (opset_import is empty)"),
]


@pytest.mark.parametrize("name, make, reason", NOT_A_MODEL, ids=[c[0] for c in NOT_A_MODEL])
def test_convert_to_fp16_refuses_bytes_that_are_not_a_model_and_keeps_the_old_output(
        name, make, reason, tmp_path, capfd):
    src = tmp_path / "in.onnx"
    make(src)
    dst = tmp_path / "out.onnx"
    dst.write_bytes(b"the model of yesterday")
    assert t2o.convert_to_fp16(str(src), str(dst)) is None
    size = src.stat().st_size
    assert capfd.readouterr().out == log_lines(
        "ConvertFP32ToFP16: the buffer of %d bytes does not hold an ONNX model: %s." % (size, reason),
        "The ONNX model file %s was not converted to FP16." % src)
    assert dst.read_bytes() == b"the model of yesterday"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.onnx", "out.onnx"]


@pytest.mark.parametrize("tool", ["convert_to_fp16", "optimize"])
def test_unwritable_output_leaves_no_file_and_keeps_an_old_one(tool, tmp_path, capfd):
    src = _write(tmp_path / "in.onnx", _float_model())
    run = (lambda s, d: t2o.convert_to_fp16(s, d)) if tool == "convert_to_fp16" else \
        (lambda s, d: t2o.optimize(s, d, {}))
    missing_dir = tmp_path / "no" / "such" / "out.onnx"
    assert run(src, str(missing_dir)) is None
    assert log_lines("Failed to write the optimized model to disk at %s." % missing_dir) in \
        capfd.readouterr().out
    assert not (tmp_path / "no").exists()

    # an output that names a directory: the directory stays as it was
    as_dir = tmp_path / "taken"
    as_dir.mkdir()
    run(src, str(as_dir))
    assert log_lines("Failed to write the optimized model to disk at %s." % as_dir) in \
        capfd.readouterr().out
    assert as_dir.is_dir() and list(as_dir.iterdir()) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.onnx", "taken"]


OPTIMIZE_FAILURES = [
    ("missing", None,
     lambda p: "Failed to read model file: %s, please make sure your model file or file path "
               "is valid." % p),
    ("empty", _empty, lambda p: "Failed to load ONNX model from file."),
    ("garbage", _garbage, lambda p: "Failed to load ONNX model from file."),
]


@pytest.mark.parametrize("name, make, line", OPTIMIZE_FAILURES,
                         ids=[c[0] for c in OPTIMIZE_FAILURES])
def test_optimize_failures_write_no_output(name, make, line, tmp_path, capfd):
    src = tmp_path / "in.onnx"
    if make is not None:
        make(src)
    dst = tmp_path / "out.onnx"
    assert t2o.optimize(str(src), str(dst), {"x": [1, 3]}) is None
    assert capfd.readouterr().out == log_lines(line(str(src)))
    assert not dst.exists()


def test_optimize_runs_the_default_passes_and_keeps_the_outputs(ort, tmp_path):
    src = _write(tmp_path / "in.onnx", _float_model())
    dst = tmp_path / "out.onnx"
    t2o.optimize(src, str(dst), {})
    model = onnx.load(str(dst))
    assert "Identity" not in [n.op_type for n in model.graph.node]
    x = np.random.default_rng(2).normal(size=(2, 3)).astype(np.float32)
    np.testing.assert_allclose(ort.run(model, {"x": x})["y"], _reference(x), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("name, make, reason", NOT_A_MODEL, ids=[c[0] for c in NOT_A_MODEL])
def test_optimize_refuses_bytes_that_are_not_a_model_and_keeps_the_old_output(
        name, make, reason, tmp_path, capfd):
    src = tmp_path / "in.onnx"
    make(src)
    dst = tmp_path / "out.onnx"
    dst.write_bytes(b"the model of yesterday")
    assert t2o.optimize(str(src), str(dst), {}) is None
    assert capfd.readouterr().out == log_lines("Failed to load ONNX model from file: %s." % reason)
    assert dst.read_bytes() == b"the model of yesterday"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.onnx", "out.onnx"]
