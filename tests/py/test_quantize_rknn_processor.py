"""The "rknn" deploy backend end to end: an Add/Mul/MatMul program gives a valid model with
QuantizeLinear/DequantizeLinear pairs that runs in onnxruntime within quantisation tolerance of
the numpy model (fake-quantised activations, dequantised weights, float arithmetic)."""
import numpy as np
import onnx

from convert_util import export_model
from fixture import FP32, Program, dequantize_weight, fake_quantize, quantize_weight

RNG = np.random.default_rng(2020)


def test_add_mul_matmul_program_runs(ort):
    p = Program()
    p.feed("x", FP32, [4, 5])
    xd = p.quant_pair("x", 2.0)
    m = RNG.uniform(-1, 1, [5, 3]).astype(np.float32) * np.array([0.5, 1.0, 2.0], np.float32)
    m[0, 0] = -2.5
    p.op("matmul_v2", {"X": [xd], "Y": [p.quant_weight("m", m, axis=1)]}, {"Out": ["mm"]},
         {"trans_x": False, "trans_y": False}, shapes={"mm": [4, 3]})
    mmd = p.quant_pair("mm", 8.0)
    k = np.array([0.5, -1.5, 1.0], np.float32)
    p.param("k", k)
    p.op("elementwise_mul", {"X": [mmd], "Y": ["k"]}, {"Out": ["ml"]}, {"axis": -1})
    mld = p.quant_pair("ml", 8.0)
    bias = np.array([0.25, -0.75, 0.5], np.float32)
    p.param("bias", bias)
    p.op("elementwise_add", {"X": [mld], "Y": ["bias"]}, {"Out": ["ad"]}, {"axis": -1})
    p.op("relu", {"X": [p.quant_pair("ad", 8.0)]}, {"Out": ["r"]})
    p.fetch("r")

    model = export_model(p, 13, backend="rknn")
    onnx.checker.check_model(model)
    types = [n.op_type for n in model.graph.node]
    assert "QuantizeLinear" in types and "DequantizeLinear" in types
    x = RNG.uniform(-2, 2, [4, 5]).astype(np.float32)
    x.flat[0] = -2.0
    got = ort.run(model.SerializeToString(), {"x": x})["r"]

    mq = dequantize_weight(*quantize_weight(m, 1), 1)
    mm = fake_quantize(fake_quantize(x, 2.0) @ mq, 8.0)
    ml = fake_quantize(mm * k, 8.0)
    want = np.maximum(fake_quantize(ml + bias, 8.0), 0)
    # One output step: onnxruntime may run the pairs as integer kernels that round once more.
    np.testing.assert_allclose(got, want, rtol=0, atol=1.01 * 8.0 / 127)
