"""Writes the seed corpus of fuzz_onnx: small serialised ONNX models, each holding a pattern that
one of the optimisation passes, the float16 converter or the multiclass-NMS removal works on, and
a few malformed ones.

Usage: make_onnx_seeds.py OUT_DIR [DICT_FILE]

With DICT_FILE it also writes a libFuzzer dictionary of the operator and attribute names the
passes look for.
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, mapping, numpy_helper

F = TensorProto.FLOAT


def const(name, array, raw=True):
    array = np.asarray(array)
    if raw:
        tensor = numpy_helper.from_array(array, name)
    else:
        dtype = mapping.NP_TYPE_TO_TENSOR_TYPE[array.dtype]
        tensor = helper.make_tensor(name, dtype, array.shape, array.flatten().tolist())
    return helper.make_node("Constant", [], [name], value=tensor)


def info(name, dims, elem=F):
    return helper.make_tensor_value_info(name, elem, dims)


def model(nodes, inputs, outputs, opset=13, initializers=(), value_info=(), extra_opsets=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers),
                              value_info=list(value_info))
    opsets = [helper.make_opsetid("", opset)] + [helper.make_opsetid(d, v) for d, v in extra_opsets]
    return helper.make_model(graph, opset_imports=opsets, producer_name="seed")


def transposes():
    return model([
        helper.make_node("Transpose", ["x"], ["t0"], perm=[0, 1, 2]),
        helper.make_node("Transpose", ["t0"], ["t1"], perm=[2, 0, 1]),
        helper.make_node("Transpose", ["t1"], ["t2"], perm=[1, 2, 0]),
        helper.make_node("Identity", ["t2"], ["y"]),
    ], [info("x", [2, 3, 4])], [info("y", [2, 3, 4])])


def constant_cast():
    return model([
        const("c", np.ones((2, 3), np.float32)),
        helper.make_node("Cast", ["c"], ["cc"], to=F),
        const("d", np.ones((2, 3), np.int64), raw=False),
        helper.make_node("Cast", ["d"], ["dc"], to=F),
        helper.make_node("Add", ["cc", "dc"], ["s"]),
        helper.make_node("Add", ["x", "s"], ["y"]),
    ], [info("x", [2, 3])], [info("y", [2, 3])])


def constant_reshape():
    return model([
        const("c", np.arange(24, dtype=np.float32).reshape(2, 3, 4)),
        const("shape", np.array([0, -1], np.int64)),
        helper.make_node("Reshape", ["c", "shape"], ["r"]),
        const("c2", np.arange(6, dtype=np.float32)),
        const("shape2", np.array([2, 0, 3], np.int64), raw=False),
        helper.make_node("Reshape", ["c2", "shape2"], ["r2"], allowzero=1),
        helper.make_node("Add", ["x", "r"], ["y"]),
    ], [info("x", [2, 12])], [info("y", [2, 12]), info("r2", [2, 0, 3])], opset=14)


def constant_unsqueeze():
    return model([
        const("c", np.array([1, 2, 3], np.float32)),
        const("axes", np.array([0, -1], np.int64)),
        helper.make_node("Unsqueeze", ["c", "axes"], ["u"]),
        helper.make_node("Mul", ["x", "u"], ["y"]),
    ], [info("x", [1, 3, 1])], [info("y", [1, 3, 1])])


def unsqueeze_attribute():
    return model([
        const("c", np.array([1, 2, 3], np.float32), raw=False),
        helper.make_node("Unsqueeze", ["c"], ["u"], axes=[-1]),
        helper.make_node("Squeeze", ["u"], ["s"], axes=[1]),
        helper.make_node("Add", ["x", "s"], ["y"]),
    ], [info("x", [3])], [info("y", [3])], opset=11)


def conv_bias():
    return model([
        const("w", np.full((4, 2, 3, 3), 0.1, np.float32)),
        helper.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        const("b", np.arange(4, dtype=np.float32).reshape(1, 4, 1, 1)),
        helper.make_node("Add", ["c", "b"], ["y"]),
    ], [info("x", [1, 2, 5, 5])], [info("y", [1, 4, 5, 5])])


def conv1d():
    return model([
        const("axes", np.array([2], np.int64)),
        helper.make_node("Unsqueeze", ["x", "axes"], ["u"]),
        const("w", np.full((8, 4, 1, 3), 0.5, np.float32)),
        helper.make_node("Conv", ["u", "w"], ["c"], kernel_shape=[1, 3], strides=[1, 2],
                         pads=[0, 1, 0, 1], dilations=[1, 1]),
        const("axes2", np.array([2], np.int64)),
        helper.make_node("Squeeze", ["c", "axes2"], ["y"]),
    ], [info("x", [1, 4, 9])], [info("y", [1, 8, 5])])


def neutral():
    return model([
        helper.make_node("Constant", [], ["zero"], value=helper.make_tensor("z", F, [], [0.0])),
        helper.make_node("Add", ["x", "zero"], ["a"]),
        helper.make_node("Constant", [], ["one"], value=helper.make_tensor("o", TensorProto.INT64, [1], [1])),
        helper.make_node("Cast", ["a"], ["ai"], to=TensorProto.INT64),
        helper.make_node("Mul", ["one", "ai"], ["m"]),
        helper.make_node("Constant", [], ["dz"], value=helper.make_tensor("d", TensorProto.DOUBLE, [1], [1e-6])),
        helper.make_node("Cast", ["m"], ["md"], to=TensorProto.DOUBLE),
        helper.make_node("Add", ["dz", "md"], ["y"]),
    ], [info("x", [2, 2])], [info("y", [2, 2], TensorProto.DOUBLE)])


def matmul_gemm():
    w = numpy_helper.from_array(np.ones((3, 4), np.float32), "w")
    b = numpy_helper.from_array(np.ones((4,), np.float32), "b")
    return model([
        helper.make_node("MatMul", ["x", "w"], ["m"]),
        helper.make_node("Add", ["m", "b"], ["y"]),
    ], [info("x", [2, 3])], [info("y", [2, 4])], initializers=[w, b],
        value_info=[info("m", [2, 4])])


def dead_ends():
    return model([
        helper.make_node("Identity", ["x"], ["i0"]),
        helper.make_node("Relu", ["i0"], ["dead"]),
        helper.make_node("Identity", ["i0"], ["i1"]),
        helper.make_node("Sigmoid", ["i1"], ["y"]),
    ], [info("x", [4])], [info("y", [4])])


def if_subgraphs():
    then_graph = helper.make_graph([
        const("c", np.arange(6, dtype=np.float32)),
        const("shape", np.array([2, 3], np.int64)),
        helper.make_node("Reshape", ["c", "shape"], ["r"]),
        helper.make_node("Transpose", ["x"], ["t"], perm=[0, 1]),
        helper.make_node("Add", ["t", "r"], ["then_out"]),
    ], "then", [], [info("then_out", [2, 3])])
    else_graph = helper.make_graph([
        helper.make_node("Constant", [], ["one"], value=helper.make_tensor("o", F, [], [1.0])),
        helper.make_node("Mul", ["x", "one"], ["m"]),
        helper.make_node("Identity", ["m"], ["else_out"]),
    ], "else", [], [info("else_out", [2, 3])])
    return model([
        helper.make_node("ReduceSum", ["x"], ["s"], keepdims=0),
        helper.make_node("Constant", [], ["zero"], value=helper.make_tensor("z", F, [], [0.0])),
        helper.make_node("Greater", ["s", "zero"], ["cond"]),
        helper.make_node("If", ["cond"], ["y"], then_branch=then_graph, else_branch=else_graph),
    ], [info("x", [2, 3])], [info("y", [2, 3])], opset=11)


def loop_subgraph():
    body = helper.make_graph([
        helper.make_node("Identity", ["cond_in"], ["cond_out"]),
        helper.make_node("Constant", [], ["one"], value=helper.make_tensor("o", F, [], [1.0])),
        helper.make_node("Add", ["acc", "one"], ["acc_out"]),
    ], "body", [info("i", [], TensorProto.INT64), info("cond_in", [], TensorProto.BOOL), info("acc", [2])],
        [info("cond_out", [], TensorProto.BOOL), info("acc_out", [2])])
    return model([
        const("n", np.array(3, np.int64)),
        const("c", np.array(True)),
        helper.make_node("Loop", ["n", "c", "x"], ["y"], body=body),
    ], [info("x", [2])], [info("y", [2])])


def nms():
    nms_node = helper.make_node("MultiClassNMS", ["boxes", "scores"], ["det", "num"], domain="Tarvel",
                                score_threshold=0.5, keep_top_k=10)
    return model([
        helper.make_node("Transpose", ["x"], ["boxes"], perm=[0, 1, 2]),
        helper.make_node("Softmax", ["s"], ["scores"], axis=1),
        nms_node,
        helper.make_node("Identity", ["det"], ["y"]),
    ], [info("x", [1, 10, 4]), info("s", [1, 3, 10])], [info("y", [-1, 6]), info("num", [-1], TensorProto.INT32)],
        extra_opsets=[("Tarvel", 1)])


def fp16_model():
    w = numpy_helper.from_array(np.linspace(-1, 1, 12).astype(np.float32).reshape(4, 3), "w")
    tiny = numpy_helper.from_array(np.array([1e-9, 5e5, -2.0], np.float32), "tiny")
    return model([
        helper.make_node("MatMul", ["x", "w"], ["m"]),
        helper.make_node("Relu", ["m"], ["r"]),
        helper.make_node("Add", ["r", "tiny"], ["a"]),
        helper.make_node("Resize", ["a", "", "scales"], ["z"], mode="nearest"),
        helper.make_node("Cast", ["z"], ["zi"], to=TensorProto.INT64),
        helper.make_node("Cast", ["zi"], ["y"], to=F),
    ], [info("x", [2, 4])], [info("y", [2, 3])],
        initializers=[w, tiny, numpy_helper.from_array(np.array([1, 1], np.float32), "scales")],
        value_info=[info("m", [2, 3]), info("r", [2, 3])])


def fp16_corners():
    # Values the float16 converter must keep in one element type: a value_float(s) Constant, float
    # list tensors, a FLOAT writer by its "dtype", an initializer in an external file, an empty
    # tensor, and a Constant above 10000 read inside a branch.
    external = TensorProto()
    external.name = "ext"
    external.data_type = F
    external.dims.append(3)
    external.data_location = TensorProto.EXTERNAL
    entry = external.external_data.add()
    entry.key, entry.value = "location", "missing.bin"
    branch = lambda nodes, out: helper.make_graph(nodes, "b", [], [info(out, None)])
    return model([
        helper.make_node("Constant", [], ["vf"], value_float=0.5),
        helper.make_node("Constant", [], ["vfs"], value_floats=[1.0, 20000.0, -3.0]),
        const("big", np.array([30000.0], np.float32)),
        const("cond", np.array(True)),
        helper.make_node("RandomNormal", [], ["rn"], dtype=F, shape=[3]),
        helper.make_node("Add", ["x", "vf"], ["a"]),
        helper.make_node("Mul", ["a", "vfs"], ["b"]),
        helper.make_node("Add", ["b", "rn"], ["c"]),
        helper.make_node("Add", ["c", "list"], ["d"]),
        helper.make_node("Add", ["d", "ext"], ["e"]),
        helper.make_node("Concat", ["e", "empty"], ["f"], axis=0),
        helper.make_node("If", ["cond"], ["y"],
                         then_branch=branch([helper.make_node("Add", ["f", "big"], ["t"])], "t"),
                         else_branch=branch([helper.make_node("Neg", ["f"], ["n"])], "n")),
    ], [info("x", [3])], [info("y", [3])],
        initializers=[helper.make_tensor("list", F, [3], [1.0, 1e-9, 2.0]), external,
                      numpy_helper.from_array(np.zeros(0, np.float32), "empty")])


def raw_tensor(name, elem, dims, data):
    tensor = TensorProto()
    tensor.name = name
    tensor.data_type = elem
    tensor.dims.extend(dims)
    tensor.raw_data = data
    return tensor


def malformed_nodes():
    # Nodes with fewer inputs or outputs than the passes and shape inference expect.
    return model([
        helper.make_node("Transpose", [], ["t"], perm=[0]),
        helper.make_node("Cast", [], ["c"], to=F),
        helper.make_node("Reshape", ["x"], ["r"]),
        helper.make_node("Unsqueeze", [], ["u"]),
        helper.make_node("Add", ["x"], ["a"]),
        helper.make_node("Conv", ["x"], ["cv"]),
        helper.make_node("Identity", ["x"], []),
        helper.make_node("Sum", ["t", "c", "r", "u", "a", "cv"], ["y"]),
    ], [info("x", [2])], [info("y", [2])])


def wrong_tensors():
    # A shape of INT32, a truncated raw tensor, dims whose product overflows, a Conv weight of
    # another rank than its data.
    return model([
        const("c", np.arange(6, dtype=np.float32)),
        helper.make_node("Constant", [], ["s"], value=raw_tensor("s", TensorProto.INT32, [2], b"\6\0\0\0\0\0\0\0")),
        helper.make_node("Reshape", ["c", "s"], ["r"]),
        helper.make_node("Constant", [], ["short"], value=raw_tensor("short", F, [2, 3], b"\0\0\x80\x3f")),
        helper.make_node("Constant", [], ["huge"], value=raw_tensor("huge", F, [2 ** 62, 4], b"")),
        const("m1", np.array([-1], np.int64)),
        helper.make_node("Reshape", ["huge", "m1"], ["hr"]),
        const("w", np.ones((4, 2, 3, 3), np.float32)),
        helper.make_node("Conv", ["x", "w"], ["cv"]),
        helper.make_node("Add", ["r", "short"], ["y"]),
    ], [info("x", [1, 2, 5])], [info("y", [6]), info("hr", [-1]), info("cv", [1, 4, 3])])


def repeated_names():
    # Names defined twice, a node reading its own output, a two-node cycle.
    return model([
        helper.make_node("Identity", ["x"], ["x"]),
        helper.make_node("Identity", ["b"], ["a"]),
        helper.make_node("Identity", ["a"], ["b"]),
        helper.make_node("Add", ["a", "x"], ["y"]),
        helper.make_node("Relu", ["x"], ["y"]),
    ], [info("x", [1]), info("x", [1])], [info("y", [1]), info("y", [1])])


def many_ops():
    # Operators whose shape inference reads attributes, constant inputs and ranks, for the
    # float16 converter's and the file driver's inference (x is [1, 2, 4, 4]).
    i64 = lambda name, values: const(name, np.array(values, np.int64))
    nodes = [
        i64("pads", [0, 0, 1, 1, 0, 0, 1, 1]), helper.make_node("Pad", ["x", "pads"], ["pad"]),
        i64("starts", [0, 1]), i64("ends", [1, 3]), i64("axes", [1, 3]),
        helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["slice"]),
        i64("idx", [[0, 1]]), helper.make_node("Gather", ["x", "idx"], ["gather"], axis=2),
        helper.make_node("Concat", ["x", "x"], ["concat"], axis=1),
        i64("split", [1, 1]), helper.make_node("Split", ["x", "split"], ["s0", "s1"], axis=1),
        helper.make_node("Einsum", ["x", "x"], ["einsum"], equation="bchw,bchw->bc"),
        helper.make_node("MaxPool", ["x"], ["maxpool"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("AveragePool", ["x"], ["avgpool"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        const("wt", np.ones((2, 3, 2, 2), np.float32)),
        helper.make_node("ConvTranspose", ["x", "wt"], ["convt"], strides=[2, 2], output_padding=[1, 1]),
        helper.make_node("Flatten", ["x"], ["flatten"], axis=2),
        i64("eshape", [3, 1, 1, 1, 1]), helper.make_node("Expand", ["x", "eshape"], ["expand"]),
        i64("reps", [1, 1, 2, 1]), helper.make_node("Tile", ["x", "reps"], ["tile"]),
        i64("k", [2]), helper.make_node("TopK", ["x", "k"], ["topv", "topi"], axis=-1),
        i64("gidx", [[[0, 1]]]), helper.make_node("GatherND", ["x", "gidx"], ["gathernd"]),
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1, -1], keepdims=0),
        helper.make_node("Softmax", ["x"], ["softmax"], axis=-3),
        const("scales", np.array([1, 1, 2, 2], np.float32)),
        helper.make_node("Resize", ["x", "", "scales"], ["resize"], mode="linear"),
        helper.make_node("DepthToSpace", ["x"], ["d2s"], blocksize=1),
        helper.make_node("LpPool", ["x"], ["lppool"], kernel_shape=[2, 2]),
        helper.make_node("GlobalAveragePool", ["x"], ["gap"]),
    ]
    outputs = ["pad", "slice", "gather", "concat", "s0", "einsum", "maxpool", "avgpool", "convt",
               "flatten", "expand", "tile", "topi", "gathernd", "mean", "softmax", "resize", "d2s",
               "lppool", "gap"]
    return model(nodes, [info("x", [1, 2, 4, 4])], [helper.make_tensor_value_info(o, TensorProto.INT64 if o == "topi" else F, None) for o in outputs])


def new_shape_conflicts():
    # The file driver gives the first input the shape [1, 3, N]: the Concat with a [1, 2, 4]
    # constant then disagrees in dim 1, and the driver refuses the shapes; the Split into parts
    # by "num_outputs" (opset 18) stays out of that check.
    return model([
        const("c", np.ones((1, 2, 4), np.float32)),
        helper.make_node("Concat", ["x", "c"], ["cat"], axis=2),
        helper.make_node("Split", ["x"], ["s0", "s1", "s2"], axis=2, num_outputs=3),
        helper.make_node("Add", ["s0", "s1"], ["y"]),
    ], [info("x", [1, 2, 4])], [info("cat", [1, 2, 8]), info("y", None), info("s2", None)],
        opset=18)


SEEDS = [transposes, constant_cast, constant_reshape, constant_unsqueeze, unsqueeze_attribute,
         conv_bias, conv1d, neutral, matmul_gemm, dead_ends, if_subgraphs, loop_subgraph, nms,
         fp16_model, fp16_corners, many_ops, malformed_nodes, wrong_tensors, repeated_names,
         new_shape_conflicts]


WORDS = ["Transpose", "Reshape", "Unsqueeze", "Squeeze", "Conv", "Add", "Mul", "Cast", "Constant",
         "MatMul", "Gemm", "Identity", "If", "Loop", "MultiClassNMS", "perm", "value", "to", "shape",
         "axes", "allowzero", "kernel_shape", "strides", "pads", "dilations", "then_branch",
         "else_branch", "body", "ai.onnx", "value_float", "value_floats", "dtype", "RandomNormal",
         "location", "Split", "num_outputs", "Concat"]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for make in SEEDS:
        with open(os.path.join(out, make.__name__ + ".onnx"), "wb") as f:
            f.write(make().SerializeToString())
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as f:
            f.writelines('"%s"\n' % word for word in WORDS)


if __name__ == "__main__":
    main()
