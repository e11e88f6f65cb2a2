"""The quantised-model stage of the export: the deploy backend's processor rewrites every graph
of a quantised program. For "tensorrt" and "other" the result is a float graph with the
dequantised weights (run in onnxruntime against numpy), plus the calibration cache or
"max_range.txt"."""
import os

import numpy as np
import onnx
import pytest

from convert_util import export, export_capturing, export_model
from fixture import FP32, Program, dequantize_weight, quantize_weight
from quant_programs import RNG, conv2d, per_channel, quantised_loop

HEADER = "TRT-8XXX-EntropyCalibration2 \n"
CONV_ATTRS = {"groups": 1, "dilations": [1, 1], "strides": [1, 1], "paddings": [1, 1],
              "data_format": "NCHW"}


def conv_relu_matmul():
    """activation pair -> conv2d (per-channel weight) -> relu -> matmul_v2 (per-column weight)."""
    p = Program()
    p.feed("x", FP32, [1, 2, 5, 5])
    xd = p.quant_pair("x", 3.0)
    w = per_channel([3, 2, 3, 3], 0)
    wd = p.quant_weight("w", w, axis=0)
    p.op("conv2d", {"Input": [xd], "Filter": [wd]}, {"Output": ["c"]}, CONV_ATTRS,
         shapes={"c": [1, 3, 5, 5]})
    p.op("relu", {"X": ["c"]}, {"Out": ["r"]})
    m = per_channel([5, 4], 1)
    md = p.quant_weight("m", m, axis=1)
    p.op("matmul_v2", {"X": ["r"], "Y": [md]}, {"Out": ["y"]},
         {"trans_x": False, "trans_y": False}, shapes={"y": [1, 3, 5, 4]})
    p.fetch("y")

    def reference(x):
        wq = dequantize_weight(*quantize_weight(w, 0), 0)
        mq = dequantize_weight(*quantize_weight(m, 1), 1)
        return np.maximum(conv2d(x, wq, 1), 0) @ mq
    return p, reference


@pytest.mark.parametrize("backend", ["tensorrt", "other"])
def test_float_backends_give_the_float_model_of_the_dequantised_weights(ort, backend, tmp_path,
                                                                        monkeypatch):
    monkeypatch.chdir(tmp_path)
    p, reference = conv_relu_matmul()
    model = export_model(p, 13, backend=backend, calib_path=str(tmp_path / "cache"))
    types = [n.op_type for n in model.graph.node]
    assert "QuantizeLinear" not in types and "DequantizeLinear" not in types
    assert {"Conv", "Relu", "MatMul"} <= set(types)
    x = RNG.uniform(-3, 3, [1, 2, 5, 5]).astype(np.float32)
    x.flat[0] = -3.0
    out = ort.run(model.SerializeToString(), {"x": x})
    np.testing.assert_allclose(out["y"], reference(x), rtol=1e-4, atol=1e-4)


def cache_lines(*entries):
    return "".join("%s: %08x\n" % (name, np.float32(value).view(np.uint32))
                   for name, value in entries)


def test_tensorrt_cache_reaches_the_python_cache_path(tmp_path):
    p, _ = conv_relu_matmul()
    cache = tmp_path / "calibration.cache"
    data = export(p, 13, backend="tensorrt", calib_path=str(cache))
    assert data
    scale = np.float32(3.0) / np.float32(127)
    # Descending names; the per-channel weights have no line.
    assert cache.read_text() == HEADER + cache_lines(("x@dequantized", scale), ("x", scale))


def test_other_backend_writes_max_range_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p, _ = conv_relu_matmul()
    cache = tmp_path / "calibration.cache"
    assert export(p, 13, backend="other", calib_path=str(cache))
    assert not cache.exists()
    assert (tmp_path / "max_range.txt").read_text() == (
        "x: %f\nx@dequantized: %f\n" % ((np.float32(3.0) / np.float32(127) * np.float32(127),) * 2))


def test_other_backend_only_warns_when_the_file_cannot_be_written(tmp_path):
    (tmp_path / "max_range.txt").mkdir()  # a folder of that name cannot be opened as a file
    p, _ = conv_relu_matmul()
    code, out, err, data = export_capturing_in(tmp_path, p, backend="other")
    assert code == 0 and data, err
    assert ("[Tarvel2ONNX] [WARNING] Quantize model processer failed to write range information "
            "in current location.\n") in out


def export_capturing_in(directory, program, **kwargs):
    """export_capturing with the child's working directory set to directory."""
    old = os.getcwd()
    os.chdir(directory)
    try:
        return export_capturing(program, 13, **kwargs)
    finally:
        os.chdir(old)


@pytest.mark.parametrize("backend", ["TensorRT", "ort", ""])
def test_unknown_backends_are_fatal(backend):
    p, _ = conv_relu_matmul()
    code, out, err, data = export_capturing(p, 13, backend=backend)
    assert code != 0 and data == b""
    assert err.endswith("[ERROR] Only support onnxruntime/rknn/tensorrt/other as backend now, but "
                        "now the backend is: %s.\n" % backend), err


def test_programs_that_are_not_quantised_create_no_processor():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    p.fetch("y")
    code, out, err, data = export_capturing(p, 13, backend="TensorRT")
    assert code == 0 and data
    assert "Deploy backend is: " not in out


def test_a_loop_gives_one_cache_header_and_a_valid_float_model(ort, tmp_path):
    p, reference = quantised_loop()
    cache = tmp_path / "calibration.cache"
    code, out, err, data = export_capturing(p, 13, backend="tensorrt", experimental=True,
                                                calib_path=str(cache))
    assert code == 0 and data, err
    # One line per rewritten graph, the body's first.
    assert out.count("[Tarvel2ONNX] Deploy backend is: tensorrt\n") == 2
    text = cache.read_text()
    assert text.startswith(HEADER) and text.count("EntropyCalibration2") == 1
    acc_scale, x_scale = np.float32(8.0) / np.float32(127), np.float32(2.0) / np.float32(127)
    lines = text[len(HEADER):].splitlines(keepends=True)
    for entry in [("acc@dequantized", acc_scale), ("acc", acc_scale), ("x@dequantized", x_scale),
                  ("x", x_scale)]:
        assert cache_lines(entry) in lines, text
    # The body's entries (range 8) come before those of the main graph (range 2).
    ranges = [line.split(": ")[1] for line in lines]
    assert ranges == sorted(ranges, reverse=True), text
    model = onnx.load_from_string(data)
    onnx.checker.check_model(model, full_check=True)
    x = RNG.uniform(-1, 1, [2, 3]).astype(np.float32)
    got = ort.run(data, {"i": np.array([0], np.int64), "n": np.array([3], np.int64), "x": x})
    np.testing.assert_allclose(got[model.graph.output[0].name], reference(x, 3), rtol=1e-4,
                               atol=1e-4)


def test_max_range_holds_the_ranges_of_every_graph(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p, _ = quantised_loop()
    assert export(p, 13, backend="other", experimental=True)
    def line(name, value):
        return "%s: %f\n" % (name, np.float32(value) / np.float32(127) * np.float32(127))
    lines = (tmp_path / "max_range.txt").read_text().splitlines(keepends=True)
    # The body's ranges (acc) survive the main graph's rewrite; one sorted list of names.
    for expected in [line("acc", 8.0), line("acc@dequantized", 8.0), line("x", 2.0),
                     line("x@dequantized", 2.0)]:
        assert expected in lines, lines
    names = [entry.split(": ")[0].encode() for entry in lines]
    assert names == sorted(set(names)), lines


def test_a_dequantised_assign_value_has_one_writer(ort):
    p = Program()
    p.feed("x", FP32, [2, 3])
    w = per_channel([3, 4], 1)
    q, scale = quantize_weight(w, 1)
    p.op("assign_value", {}, {"Out": ["wa"]},
         {"dtype": FP32, "shape": [3, 4], "fp32_values": q.flatten().tolist()},
         shapes={"wa": [3, 4]})
    p.param("wa@scale", scale)
    p.param("wa@zero_point", np.zeros_like(scale))
    p.op("dequantize_linear", {"X": ["wa"], "Scale": ["wa@scale"], "ZeroPoint": ["wa@zero_point"]},
         {"Y": ["wd"]}, {"quant_axis": 1, "bit_length": 8})
    p.op("matmul_v2", {"X": ["x"], "Y": ["wd"]}, {"Out": ["y"]},
         {"trans_x": False, "trans_y": False}, shapes={"y": [2, 4]})
    p.fetch("y")
    model = export_model(p, 13, backend="tensorrt")
    writers = [n for n in model.graph.node if "wa" in n.output]
    assert len(writers) == 1
    x = RNG.uniform(-1, 1, [2, 3]).astype(np.float32)
    got = ort.run(model.SerializeToString(), {"x": x})
    np.testing.assert_allclose(got["y"], x @ dequantize_weight(q, scale, 1), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("backend", ["onnxruntime", "rknn", "tensorrt", "other"])
def test_a_fetched_quantised_tensor_keeps_its_producer(ort, backend, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = Program()
    p.feed("x", FP32, [2, 3])
    xd = p.quant_pair("x", 2.0)
    p.op("relu", {"X": [xd]}, {"Out": ["r"]})
    p.fetch("x@quantized")  # the integer values, as the program's FLOAT tensor
    p.fetch("r")
    data = export(p, 13, backend=backend, calib_path=str(tmp_path / "cache"))
    assert data, "conversion failed"
    model = onnx.load_from_string(data)
    onnx.checker.check_model(model, full_check=True)
    x = RNG.uniform(-2.5, 2.5, [2, 3]).astype(np.float32)
    x.flat[:2] = [-2.5, 2.5]  # saturate both ways
    got = ort.run(data, {"x": x})
    step = np.float32(2.0) / np.float32(127)
    np.testing.assert_array_equal(got["x@quantized"], np.clip(np.round(x / step), -128, 127))
    # The relu's output has no range: no backend quantises the relu, which reads x itself.
    np.testing.assert_allclose(got["r"], np.maximum(x, 0), rtol=0, atol=1e-6)
