"""gaussian_random: the shape from the attribute, a constant tensor or run-time tensors, the
drawn samples' statistics in onnxruntime, the node forms and the refusals."""
import numpy as np
import pytest

import convert_util
from fixture import FP16, FP32, FP64, INT32, INT64, Program
from convert_util import (assert_fatal, assert_minimum_line, assert_refused, attr, convert,
                          node_types, nodes_of, opset_of, single_op_program)

NP = {FP16: np.float16, FP32: np.float32, FP64: np.float64}
ATTRS = {"mean": 0.0, "std": 1.0, "shape": [2, 3], "seed": 0, "dtype": 5}


def random_program(out_shape, out_dtype=FP32, attrs=None, inputs=None, setup=None):
    p = Program()
    if setup:
        setup(p)
    p.op("gaussian_random", inputs or {}, {"Out": ["y"]}, dict(ATTRS, **(attrs or {})),
         shapes={"y": out_shape}, dtypes={"y": out_dtype})
    p.fetch("y")
    return p


def assert_normal(sample, mean, std):
    # 4096 or more samples: the sample mean is within 5 standard errors, the spread within 10 %.
    n = sample.size
    assert abs(sample.astype(np.float64).mean() - mean) < 5 * std / np.sqrt(n)
    assert abs(sample.astype(np.float64).std() / std - 1) < 0.1


def randomnormal_attrs(node):
    return [(a.name, attr(node, a.name)) for a in node.attribute]


@pytest.mark.parametrize("opset", [7, 13, 18])
@pytest.mark.parametrize("dtype", [FP32, FP64, FP16])
def test_static_shape(ort, opset, dtype):
    p = random_program([64, 128], dtype, {"shape": [64, 128], "mean": 1.5, "std": 0.5, "seed": 42})
    model = convert(p, opset)
    assert opset_of(model) == opset
    assert node_types(model) == ["RandomNormal"]
    node = model.graph.node[0]
    assert list(node.input) == [] and list(node.output) == ["y"]
    assert randomnormal_attrs(node) == [("dtype", {FP32: 1, FP64: 11, FP16: 10}[dtype]),
                                        ("mean", 1.5), ("scale", 0.5), ("shape", [64, 128]),
                                        ("seed", 42.0)]
    if dtype == FP16:
        return  # onnxruntime has no float16 RandomNormal kernel
    got = ort.run(model, {})["y"]
    assert got.shape == (64, 128) and got.dtype == NP[dtype]
    assert_normal(got, 1.5, 0.5)


def test_default_attributes_node():
    node = convert(random_program([2, 3]), 7).graph.node[0]
    assert randomnormal_attrs(node) == [("dtype", 1), ("mean", 0.0), ("scale", 1.0),
                                        ("shape", [2, 3]), ("seed", 0.0)]


def test_seeded_draws_repeat(ort):
    model = convert(random_program([8, 8], attrs={"shape": [8, 8], "seed": 7}), 13)
    np.testing.assert_array_equal(ort.run(model, {})["y"], ort.run(model, {})["y"])


@pytest.mark.parametrize("source", ["param", "assign_value"])
def test_constant_shape_tensor(ort, source):
    import tarvel2onnx_cpp2py_export as t2o
    if source not in ("param",) and source not in t2o.get_all_supported_operators():
        pytest.skip(f"{source} has no mapper yet")
    def setup(p):
        if source == "param":
            p.param("s", np.array([32, 64], np.int32))
        else:
            p.op("assign_value", {}, {"Out": ["s"]},
                 {"dtype": INT32, "shape": [2], "int32_values": [32, 64]},
                 shapes={"s": [2]}, dtypes={"s": INT32})
    p = random_program([32, 64], attrs={"shape": [], "mean": -2.0, "std": 3.0},
                       inputs={"ShapeTensor": ["s"]}, setup=setup)
    model = convert(p, 7)
    assert opset_of(model) == 7
    node = nodes_of(model, "RandomNormal")[0]
    assert list(attr(node, "shape")) == [32, 64]
    assert_normal(ort.run(model, {})["y"], -2.0, 3.0)


@pytest.mark.parametrize("dtype", [FP32, FP64])
def test_runtime_shape_tensor(ort, dtype):
    def setup(p):
        p.feed("s", INT32, [2])
    p = random_program([-1, -1], dtype, {"shape": [], "mean": 0.5, "std": 2.0},
                       inputs={"ShapeTensor": ["s"]}, setup=setup)
    model = convert(p, 7)
    assert opset_of(model) == 9
    assert node_types(model) == ["Cast", "ConstantOfShape", "RandomNormalLike"]
    const = model.graph.node[1]
    assert const.output[0].startswith("helper.constofshape.")
    assert attr(const, "value").data_type == {FP32: 1, FP64: 11}[dtype]
    like = model.graph.node[2]
    assert randomnormal_attrs(like) == [("dtype", {FP32: 1, FP64: 11}[dtype]), ("mean", 0.5),
                                        ("scale", 2.0), ("seed", 0.0)]
    for opset in (9, 18):
        got = ort.run(convert(p, opset), {"s": np.array([40, 120], np.int32)})["y"]
        assert got.shape == (40, 120) and got.dtype == NP[dtype]
        assert_normal(got, 0.5, 2.0)


def test_shape_tensor_list(ort):
    def setup(p):
        p.feed("a", INT64, [])
        p.feed("b", INT32, [1])
        p.param("c", np.array([16], np.int64))
    p = random_program([-1, -1, 16], inputs={"ShapeTensorList": ["a", "b", "c"]}, setup=setup,
                       attrs={"shape": []})
    model = convert(p, 7)
    assert opset_of(model) == 9
    assert node_types(model)[-2:] == ["ConstantOfShape", "RandomNormalLike"]
    got = ort.run(model, {"a": np.array(4, np.int64), "b": np.array([64], np.int32)})["y"]
    assert got.shape == (4, 64, 16)
    assert_normal(got, 0.0, 1.0)


@pytest.mark.parametrize("inputs, setup", [
    (None, None),
    ({"ShapeTensor": ["s"]}, lambda p: p.feed("s", INT64, [1])),
])
def test_0d_output(ort, inputs, setup):
    p = random_program([], attrs={"shape": []}, inputs=inputs, setup=setup)
    model = convert(p, 13)
    random = nodes_of(model, "RandomNormal")[0]
    assert list(attr(random, "shape")) == [1]
    assert node_types(model)[-1] == "Squeeze" and list(model.graph.node[-1].output) == ["y"]
    feeds = {"s": np.array([1], np.int64)} if inputs else {}
    assert ort.run(model, feeds)["y"].shape == ()


def test_verbose_line_of_a_runtime_shape():
    def setup(p):
        p.feed("s", INT64, [2])
    p = random_program([-1, -1], attrs={"shape": []}, inputs={"ShapeTensor": ["s"]}, setup=setup)
    code, out, err, data = convert_util.export_capturing(p, 7, verbose=True)
    assert data
    assert ("While ShapeTensor as input and it's not a constant tensor, "
            "Requires the minimal opset version of 9.") in out


@pytest.mark.parametrize("out_dtype, attrs, reason", [
    (INT64, {}, "The output of gaussian_random must be a float16, float32 or float64 tensor."),
    (FP32, {"shape": []}, "The shape of gaussian_random is neither given nor computed at run time."),
    (FP32, {"shape": [2, -1]}, "The shape of gaussian_random holds the negative extent -1."),
])
def test_refusals(out_dtype, attrs, reason):
    assert_refused(random_program([2, 3], out_dtype, attrs), 13, reason)


def test_runtime_shape_of_a_float16_output_is_fatal():
    def setup(p):
        p.feed("s", INT64, [2])
    p = random_program([-1, -1], FP16, {"shape": []}, inputs={"ShapeTensor": ["s"]}, setup=setup)
    assert_fatal(p, 13, "Only support data type of FLOAT/DOUBLE/INT64/INT32 in ConstOfShape function.")


def test_missing_attribute_is_fatal():
    p = Program()
    p.op("gaussian_random", {}, {"Out": ["y"]}, {"mean": 0.0, "shape": [2], "seed": 0},
         shapes={"y": [2]})
    p.fetch("y")
    assert_fatal(p, 13, "Cannot found attribute std in op: gaussian_random")


@pytest.mark.parametrize("program, minimum, line", [
    (single_op_program("gaussian_random", {"ShapeTensorList": ("s", INT64, [1])},
                       {"mean": 0.0, "std": 1.0, "shape": [], "seed": 0}, out_dtype=FP32,
                       out_shape=[-1]), 9,
     "While ShapeTensorList as input, Requires the minimal opset version of 9."),
])
def test_minimum_opset_lines(program, minimum, line):
    assert_minimum_line(program, minimum, line)
