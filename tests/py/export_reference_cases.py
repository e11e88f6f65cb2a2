"""Framework models whose exported bytes are pinned by reference files (tests/cpp/export_reference/).

Each case is a small program that gives the finishing stages something to do: parameters on both
sides of the 128-byte external-data limit, of several element types, a parameter nothing reads,
patterns for the optimisation passes (convolution bias, matmul + bias, transposes that cancel,
constant reshapes, identities) and an If node whose branch reads a parameter. The C++ test
(`tests/cpp/converter_export_reference_test.cc`, fixture script `export_reference_fixtures.py`) and the
Python test (`test_export_reference.py`) convert the same programs and compare the bytes.

The builders are deterministic: the same program bytes on every run.
"""
import numpy as np

from fixture import BOOL, FP16, FP32, INT32, INT64, Program


def _ramp(shape, dtype=np.float32, scale=0.01):
    n = int(np.prod(shape))
    return ((np.arange(n) % 97 - 48) * scale).astype(dtype).reshape(shape)


def cnn():
    """conv2d + bias -> batch_norm -> relu -> pool -> reshape2 -> matmul_v2 + bias -> softmax."""
    p = Program()
    p.feed("image", FP32, [1, 3, 8, 8])
    p.param("conv_w", _ramp([4, 3, 3, 3]))
    p.param("conv_b", _ramp([4], scale=0.1))
    p.param("bn_scale", _ramp([4], scale=0.02) + 1)
    p.param("bn_bias", _ramp([4], scale=0.03))
    p.param("bn_mean", _ramp([4], scale=0.01))
    p.param("bn_var", _ramp([4], scale=0.001) + 1)
    p.param("fc_w", _ramp([64, 10]))
    p.param("fc_b", _ramp([10], scale=0.05))
    p.param("unused", _ramp([40]))
    conv = {"dilations": [1, 1], "data_format": "NCHW", "padding_algorithm": "EXPLICIT",
            "groups": 1, "strides": [1, 1], "paddings": [1, 1]}
    p.op("conv2d", {"Input": ["image"], "Filter": ["conv_w"]}, {"Output": ["c"]}, conv,
         shapes={"c": [1, 4, 8, 8]})
    p.op("elementwise_add", {"X": ["c"], "Y": ["conv_b"]}, {"Out": ["cb"]}, {"axis": 1})
    p.op("batch_norm", {"X": ["cb"], "Scale": ["bn_scale"], "Bias": ["bn_bias"],
                        "Mean": ["bn_mean"], "Variance": ["bn_var"]},
         {"Y": ["bn"]}, {"epsilon": 1e-5, "momentum": 0.9, "is_test": True, "data_layout": "NCHW"})
    p.op("relu", {"X": ["bn"]}, {"Out": ["r"]})
    p.op("pool2d", {"X": ["r"]}, {"Out": ["pl"]},
         {"global_pooling": False, "adaptive": False, "strides": [2, 2], "paddings": [0, 0],
          "ksize": [2, 2], "pooling_type": "max", "data_format": "NCHW", "ceil_mode": False,
          "padding_algorithm": "EXPLICIT", "exclusive": True},
         shapes={"pl": [1, 4, 4, 4]})
    p.op("reshape2", {"X": ["pl"]}, {"Out": ["flat"], "XShape": ["flat_xshape"]},
         {"shape": [1, 64]}, shapes={"flat": [1, 64]})
    p.op("matmul_v2", {"X": ["flat"], "Y": ["fc_w"]}, {"Out": ["logits"]},
         {"trans_x": False, "trans_y": False}, shapes={"logits": [1, 10]})
    p.op("elementwise_add", {"X": ["logits"], "Y": ["fc_b"]}, {"Out": ["lb"]}, {"axis": -1})
    p.op("softmax", {"X": ["lb"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")
    return p


def mixed():
    """Parameters of 128 and 129 bytes, float16, int64 and int32 ones, transposes that cancel, a
    dropout (identity), a scale and a cast of a constant."""
    p = Program()
    p.feed("x", FP32, [4, 8])
    p.param("w128", _ramp([32]))                      # exactly 128 bytes: stays inline
    p.param("u129", (np.arange(129) % 7).astype(np.uint8))  # 129 bytes: moves
    p.param("big", _ramp([4, 8]))
    p.param("half", _ramp([4, 8], np.float16))
    p.param("k", np.arange(32, dtype=np.int64).reshape(4, 8))
    p.param("i", np.arange(48, dtype=np.int32))
    p.op("elementwise_add", {"X": ["x"], "Y": ["big"]}, {"Out": ["a"]}, {"axis": -1})
    p.op("transpose2", {"X": ["a"]}, {"Out": ["t1"]}, {"axis": [1, 0]}, shapes={"t1": [8, 4]})
    p.op("transpose2", {"X": ["t1"]}, {"Out": ["t2"]}, {"axis": [1, 0]}, shapes={"t2": [4, 8]})
    p.op("dropout", {"X": ["t2"]}, {"Out": ["d"], "Mask": ["d_mask"]},
         {"dropout_prob": 0.5, "is_test": True, "dropout_implementation": "upscale_in_train"})
    p.op("scale", {"X": ["d"]}, {"Out": ["s"]}, {"scale": 2.0, "bias": 0.5,
                                                 "bias_after_scale": True})
    p.op("cast", {"X": ["k"]}, {"Out": ["kf"]}, {"in_dtype": INT64, "out_dtype": FP32},
         dtypes={"kf": FP32})
    p.op("elementwise_mul", {"X": ["s"], "Y": ["kf"]}, {"Out": ["m"]}, {"axis": -1})
    p.op("cast", {"X": ["half"]}, {"Out": ["hf"]}, {"in_dtype": FP16, "out_dtype": FP32},
         dtypes={"hf": FP32})
    p.op("elementwise_sub", {"X": ["m"], "Y": ["hf"]}, {"Out": ["y"]}, {"axis": -1})
    p.op("reshape2", {"X": ["y"]}, {"Out": ["y2"], "XShape": ["y2_xshape"]},
         {"shape": [32]}, shapes={"y2": [32]})
    p.op("cast", {"X": ["i"]}, {"Out": ["if"]}, {"in_dtype": INT32, "out_dtype": FP32},
         dtypes={"if": FP32})
    p.op("cast", {"X": ["u129"]}, {"Out": ["uf"]}, {"in_dtype": 20, "out_dtype": FP32},
         dtypes={"uf": FP32})
    p.op("elementwise_add", {"X": ["y2"], "Y": ["w128"]}, {"Out": ["out"]}, {"axis": -1})
    p.fetch("out")
    p.fetch("if")
    p.fetch("uf")
    return p


def branches():
    """select_input over two conditional blocks; the true branch reads a parameter."""
    p = Program()
    p.feed("x", FP32, [4, 16])
    p.feed("mask", BOOL, [1])
    p.param("w", _ramp([4, 16]))
    p.param("v", _ramp([4, 16], scale=0.02))
    true_block = p.block()
    true_block.op("elementwise_add", {"X": ["x"], "Y": ["w"]}, {"Out": ["true_out"]}, {"axis": -1})
    false_block = p.block()
    false_block.op("relu", {"X": ["x"]}, {"Out": ["r"]})
    false_block.op("scale", {"X": ["r"]}, {"Out": ["false_out"]},
                   {"scale": 2.0, "bias": 0.0, "bias_after_scale": True})
    for block, out in ((false_block, "false_out"), (true_block, "true_out")):
        p.var(out, FP32, [4, 16])
        p.op("conditional_block", {"Cond": ["mask"], "Input": ["x", "w"]},
             {"Out": [out], "Scope": []}, {"sub_block": block, "is_scalar_condition": True})
    p.op("select_input", {"X": ["false_out", "true_out"], "Mask": ["mask"]}, {"Out": ["sel"]})
    p.op("elementwise_mul", {"X": ["sel"], "Y": ["v"]}, {"Out": ["out"]}, {"axis": -1})
    p.fetch("out")
    return p


def wide():
    """The constant-folding passes over parameters of kilobytes: a constant reshape and unsqueeze
    of parameters, a convolution bias of 64 channels, matmul + bias into Gemm."""
    p = Program()
    p.feed("x", FP32, [2, 64])
    p.feed("image", FP32, [1, 4, 6, 6])
    p.param("w", _ramp([64, 64], scale=0.001))
    p.param("b", _ramp([64], scale=0.1))
    p.param("c", _ramp([64], scale=0.2))
    p.param("r", _ramp([8, 64], scale=0.3))
    p.param("conv_w", _ramp([64, 4, 1, 1], scale=0.05))
    p.param("conv_b", _ramp([64], scale=0.07))
    p.op("matmul_v2", {"X": ["x"], "Y": ["w"]}, {"Out": ["m"]}, {"trans_x": False, "trans_y": False},
         shapes={"m": [2, 64]})
    p.op("elementwise_add", {"X": ["m"], "Y": ["b"]}, {"Out": ["mb"]}, {"axis": -1})
    p.op("unsqueeze2", {"X": ["c"]}, {"Out": ["cu"], "XShape": ["cu_xshape"]}, {"axes": [0]},
         shapes={"cu": [1, 64]})
    p.op("elementwise_add", {"X": ["mb"], "Y": ["cu"]}, {"Out": ["y"]}, {"axis": -1})
    p.op("reshape2", {"X": ["r"]}, {"Out": ["rr"], "XShape": ["rr_xshape"]}, {"shape": [64, 8]},
         shapes={"rr": [64, 8]})
    p.op("matmul_v2", {"X": ["y"], "Y": ["rr"]}, {"Out": ["z"]}, {"trans_x": False, "trans_y": False},
         shapes={"z": [2, 8]})
    conv = {"dilations": [1, 1], "data_format": "NCHW", "padding_algorithm": "EXPLICIT",
            "groups": 1, "strides": [1, 1], "paddings": [0, 0]}
    p.op("conv2d", {"Input": ["image"], "Filter": ["conv_w"]}, {"Output": ["cv"]}, conv,
         shapes={"cv": [1, 64, 6, 6]})
    p.op("elementwise_add", {"X": ["cv"], "Y": ["conv_b"]}, {"Out": ["cvb"]}, {"axis": 1})
    p.fetch("z")
    p.fetch("cvb")
    return p


CASES = {"cnn": cnn, "mixed": mixed, "branches": branches, "wide": wide}

# Export settings of each reference: (optimize_graph, export_as_fp16, external data). "external"
# references go through the external-data step with its limit lowered, so their tensors above
# 128 bytes move to "<case>.<mode>.data".
MODES = {
    "plain": (False, False, False),
    "optimized": (True, False, False),
    "fp16": (True, True, False),
    "external": (True, False, True),
    "external_plain": (False, False, True),
}

OPSET = 13
