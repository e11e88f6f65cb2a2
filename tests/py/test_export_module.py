"""The Python module's face: docstring, functions, argument checking, supported-operator list."""
import pytest

import tarvel2onnx_cpp2py_export as t2o

TABLE_ACTIVATIONS = ["relu", "tanh", "log", "sqrt", "softplus", "exp", "floor", "cos", "sin",
                     "round", "abs", "acos", "asin", "atan", "tan", "ceil", "erf", "softsign",
                     "reciprocal", "sel"]

# A valid argument list of export, position by position.
EXPORT_ARGS = ["missing.tvmodel", "", 11, True, False, False, False, False, {}, "onnxruntime",
               "", "", False]


def test_module_doc_and_functions():
    assert t2o.__doc__ == "Tarvel2ONNX: export TarvelTarvel to ONNX"
    public = [n for n in dir(t2o) if not n.startswith("_")]
    assert sorted(public) == ["convert_to_fp16", "export", "get_all_supported_operators",
                              "optimize"]


def test_supported_operators_sorted_once_each_and_hold_the_activations():
    names = t2o.get_all_supported_operators()
    assert isinstance(names, list) and all(isinstance(n, str) for n in names)
    encoded = [n.encode("utf-8") for n in names]
    assert encoded == sorted(set(encoded))
    assert set(TABLE_ACTIVATIONS) <= set(names)
    for control in ("feed", "fetch", "while", "conditional_block", "select_input"):
        assert control not in names


@pytest.mark.parametrize("call", [
    # keyword arguments are refused, also for an otherwise complete call
    lambda: t2o.export(*EXPORT_ARGS[:2], opset_version=11, *EXPORT_ARGS[3:]),
    lambda: t2o.export(*EXPORT_ARGS[:-1], export_as_fp16=False),
    lambda: t2o.get_all_supported_operators(verbose=True),
    # wrong types, too few and too many arguments
    lambda: t2o.export(*EXPORT_ARGS[:2], "11", *EXPORT_ARGS[3:]),
    lambda: t2o.export(*EXPORT_ARGS[:2], 2 ** 31, *EXPORT_ARGS[3:]),
    lambda: t2o.export(*EXPORT_ARGS[:8], {"a": 1}, *EXPORT_ARGS[9:]),
    lambda: t2o.export(*EXPORT_ARGS[:8], ["a"], *EXPORT_ARGS[9:]),
    lambda: t2o.export(None, *EXPORT_ARGS[1:]),
    lambda: t2o.export(*EXPORT_ARGS[:-1]),
    lambda: t2o.export(*EXPORT_ARGS, False),
    lambda: t2o.optimize("a.onnx", "b.onnx", {"x": ["1"]}),
    lambda: t2o.convert_to_fp16("a.onnx"),
    lambda: t2o.get_all_supported_operators(1),
])
def test_argument_errors_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("custom_ops", [
    {"k" * 100: "tarvel2onnx_null"},
    {"my_op": "v" * 100},
    {"my_op": "\u00e9" * 50},   # 50 characters but 100 UTF-8 bytes
    {"my\0op": "x"},
])
def test_custom_op_text_that_does_not_fit_raises_value_error(custom_ops):
    args = list(EXPORT_ARGS)
    args[8] = custom_ops
    with pytest.raises(ValueError):
        t2o.export(*args)


def test_custom_op_text_of_99_characters_is_accepted():
    args = list(EXPORT_ARGS)
    args[8] = {"k" * 99: "v" * 99}
    assert t2o.export(*args) == b""   # passed on; the model file itself is missing


def test_failed_conversion_returns_empty_bytes_and_logs_when_verbose(capfd, tmp_path):
    args = list(EXPORT_ARGS)
    args[0] = str(tmp_path / "missing.tvmodel")
    args[4] = True
    args[10] = str(tmp_path / "cache.txt")
    assert t2o.export(*args) == b""
    out = capfd.readouterr().out
    assert out.endswith("[Tarvel2ONNX] Tarvel model parsing failed.\n"
                        "[Tarvel2ONNX] Tarvel model convert failed.\n")
    assert out.startswith("[Tarvel2ONNX] Start to parse TarvelTarvel model...\n"
                          "[Tarvel2ONNX] Model file path: " + args[0] + "\n"
                          "[Tarvel2ONNX] Parameters file path: \n"
                          "[Tarvel2ONNX] Start to parsing Tarvel model...\n")
    assert not (tmp_path / "cache.txt").exists()


def test_optimize_rewrites_a_model_file_and_returns_none(ort, tmp_path):
    import numpy as np
    import onnx
    from onnx import helper, TensorProto
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["a"]), helper.make_node("Relu", ["a"], ["y"])],
        "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    src, dst = tmp_path / "in.onnx", tmp_path / "out.onnx"
    src.write_bytes(model.SerializeToString())
    assert t2o.optimize(str(src), str(dst), {}) is None
    optimized = onnx.load(str(dst))
    assert [n.op_type for n in optimized.graph.node] == ["Relu"]
    x = np.array([-1.0, 2.0], np.float32)
    np.testing.assert_array_equal(ort.run(optimized, {"x": x})["y"], [0.0, 2.0])
    # new input shapes go through as a map of lists of ints
    assert t2o.optimize(str(src), str(dst), {"x": [4]}) is None
    dims = [d.dim_value for d in onnx.load(str(dst)).graph.input[0].type.tensor_type.shape.dim]
    assert dims == [4]
    # a missing input file: still None, and no output written
    assert t2o.optimize(str(tmp_path / "missing.onnx"), str(tmp_path / "none.onnx"), {}) is None
    assert not (tmp_path / "none.onnx").exists()
