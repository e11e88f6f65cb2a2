"""The finishing stages of a conversion seen through export: graph optimisation, float16, checker."""
import numpy as np
import onnx
import pytest

from convert_util import export, export_model
from fixture import FP32, INT32, INT64, Program
from export_helpers import log_lines


def _patterned_program():
    """matmul + bias (-> Gemm), two transposes that cancel, a Cast of a constant."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.param("w", np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 4))
    p.param("b", np.array([0.5, -0.25, 1.0, 2.0], np.float32))
    p.param("k", np.array([1, 2, 3, 4], np.int64))
    p.op("matmul_v2", {"X": ["x"], "Y": ["w"]}, {"Out": ["m"]}, {"trans_x": False, "trans_y": False},
         shapes={"m": [2, 4]})
    p.op("elementwise_add", {"X": ["m"], "Y": ["b"]}, {"Out": ["a"]}, {"axis": -1})
    p.op("transpose2", {"X": ["a"]}, {"Out": ["t1"]}, {"axis": [1, 0]}, shapes={"t1": [4, 2]})
    p.op("transpose2", {"X": ["t1"]}, {"Out": ["t2"]}, {"axis": [1, 0]}, shapes={"t2": [2, 4]})
    p.op("cast", {"X": ["k"]}, {"Out": ["kf"]}, {"in_dtype": INT64, "out_dtype": FP32},
         dtypes={"kf": FP32})
    p.var("kf", FP32, [4])
    p.op("elementwise_add", {"X": ["t2"], "Y": ["kf"]}, {"Out": ["s"]}, {"axis": -1},
         shapes={"s": [2, 4]})
    p.op("relu", {"X": ["s"]}, {"Out": ["y"]})
    p.fetch("y")
    return p


def _patterned_reference(x):
    w = np.linspace(-1, 1, 12, dtype=np.float32).reshape(3, 4)
    b = np.array([0.5, -0.25, 1.0, 2.0], np.float32)
    return np.maximum(x @ w + b + np.array([1, 2, 3, 4], np.float32), 0)


def _op_types(model):
    return [n.op_type for n in model.graph.node]


def test_optimised_export_has_fewer_nodes_and_the_same_outputs(ort):
    program = _patterned_program()
    x = np.random.default_rng(7).normal(size=(2, 3)).astype(np.float32)
    plain_bytes = export(program, 13)
    optimised_bytes = export(program, 13, optimize=True)
    plain, optimised = onnx.load_from_string(plain_bytes), onnx.load_from_string(optimised_bytes)

    assert len(optimised.graph.node) < len(plain.graph.node)
    assert "Transpose" in _op_types(plain) and "Transpose" not in _op_types(optimised)
    assert "Gemm" in _op_types(optimised)
    # "fuse_constant_cast" is registered but not in the converter's list: the Cast of the
    # constant stays.
    constants = {n.output[0] for n in optimised.graph.node if n.op_type == "Constant"}
    assert any(n.op_type == "Cast" and n.input[0] in constants for n in optimised.graph.node)

    want = _patterned_reference(x)
    for data in (plain_bytes, optimised_bytes):
        np.testing.assert_allclose(ort.run(data, {"x": x})["y"], want, rtol=1e-5, atol=1e-6)


def test_float16_export_runs_within_half_precision_and_keeps_float32_types(ort):
    program = _patterned_program()
    p = program
    # Max is one of the float16 converter's float32 operator types.
    p.param("floor", np.full([2, 4], 1.5, np.float32))
    p.op("elementwise_max", {"X": ["y"], "Y": ["floor"]}, {"Out": ["r"]}, {"axis": -1})
    p.fetch("r")
    x = np.random.default_rng(8).normal(size=(2, 3)).astype(np.float32)
    for optimize in (False, True):
        data = export(p, 13, fp16=True, optimize=optimize)
        model = onnx.load_from_string(data)
        kept = next(n for n in model.graph.node if n.op_type == "Max")
        producers = {o: n for n in model.graph.node for o in n.output}
        # The computed input comes through a Cast to FLOAT; the constant only Max reads stays FLOAT.
        cast_in = producers[kept.input[0]]
        assert cast_in.op_type == "Cast" and cast_in.attribute[0].i == onnx.TensorProto.FLOAT
        floor = producers[kept.input[1]]
        assert floor.op_type == "Constant" and floor.attribute[0].t.data_type == onnx.TensorProto.FLOAT
        assert any(n.op_type == "Constant" and n.attribute[0].t.data_type == onnx.TensorProto.FLOAT16
                   for n in model.graph.node)
        out = ort.run(data, {"x": x})
        want = _patterned_reference(x)
        np.testing.assert_allclose(out["y"], want, rtol=2e-3, atol=2e-3)
        np.testing.assert_allclose(out["r"], np.maximum(want, 1.5), rtol=2e-3, atol=2e-3)


def _drawn_zero_program():
    """y = x + (r - r) for r drawn by gaussian_random (RandomNormal, which writes FLOAT)."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("gaussian_random", {}, {"Out": ["r"]},
         {"mean": 0.0, "std": 1.0, "shape": [2, 3], "seed": 0, "dtype": 5}, shapes={"r": [2, 3]})
    p.op("elementwise_sub", {"X": ["r"], "Y": ["r"]}, {"Out": ["z"]}, {"axis": -1})
    p.op("elementwise_add", {"X": ["x"], "Y": ["z"]}, {"Out": ["y"]}, {"axis": -1})
    p.fetch("y")
    return p, {}, lambda x: x


def _large_weight_in_a_branch_program():
    """y = x + w when the mask is true, x * 2 otherwise; w holds values beyond float16's bound of
    10000, read inside the branch."""
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.feed("mask", INT32, [1])
    w = np.array([[20000.0, -1.5, 3.0]] * 2, np.float32)
    p.param("w", w)
    true_block = p.block()
    true_block.op("elementwise_add", {"X": ["x"], "Y": ["w"]}, {"Out": ["t"]}, {"axis": -1})
    false_block = p.block()
    false_block.op("scale", {"X": ["x"]}, {"Out": ["f"]},
                   {"scale": 2.0, "bias": 0.0, "bias_after_scale": True})
    for block, out in ((false_block, "f"), (true_block, "t")):
        p.var(out, FP32, [2, 3])
        p.op("conditional_block", {"Cond": ["mask"], "Input": ["x", "w"]},
             {"Out": [out], "Scope": []}, {"sub_block": block, "is_scalar_condition": True})
    p.op("select_input", {"X": ["f", "t"], "Mask": ["mask"]}, {"Out": ["y"]})
    p.fetch("y")
    return p, {"mask": np.array([1], np.int32)}, lambda x: x + w


@pytest.mark.parametrize("make", [_drawn_zero_program, _large_weight_in_a_branch_program])
@pytest.mark.parametrize("optimize", [False, True])
def test_float16_export_of_float32_writers_and_branch_readers_loads(ort, make, optimize):
    program, feeds, reference = make()
    model = export_model(program, 13, fp16=True, optimize=optimize)
    onnx.shape_inference.infer_shapes(model, strict_mode=True)
    x = np.random.default_rng(4).normal(size=(2, 3)).astype(np.float32)
    got = ort.run(model, dict(feeds, x=x))["y"]
    np.testing.assert_allclose(got, reference(x), rtol=2e-3, atol=2e-3)


def test_float16_export_keeps_custom_operators_in_float32():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("relu", {"X": ["x"]}, {"Out": ["a"]})
    p.op("my_box_filter", {"X": ["a"]}, {"Out": ["b"]})
    p.op("relu", {"X": ["b"]}, {"Out": ["y"]})
    p.fetch("y")
    model = export_model(p, 13, fp16=True, custom_ops={"my_box_filter": "BoxFilter"})
    custom = next(n for n in model.graph.node if n.op_type == "BoxFilter")
    assert custom.domain == "Tarvel"
    producers = {o: n for n in model.graph.node for o in n.output}
    readers = {i: n for n in model.graph.node for i in n.input}
    cast_in, cast_out = producers[custom.input[0]], readers[custom.output[0]]
    assert (cast_in.op_type, cast_in.attribute[0].i) == ("Cast", onnx.TensorProto.FLOAT)
    assert (cast_out.op_type, cast_out.attribute[0].i) == ("Cast", onnx.TensorProto.FLOAT16)


def test_checker_failure_is_shown_even_without_verbose(capfd):
    p = Program()
    p.feed("x", FP32, [2])
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    p.fetch("y")
    # ONNX 1.12's checker knows IR versions up to 8; opset 19 needs IR 9.
    data = export(p, 19, checker=True, verbose=False)
    assert onnx.load_from_string(data).opset_import[0].version == 19
    assert capfd.readouterr().out == log_lines(
        "The exported ONNX model is invalid.",
        "Model checker error log: Your model ir_version is higher than the checker's.")
    export(p, 13, checker=True, verbose=False)
    assert capfd.readouterr().out == ""


def test_a_model_below_two_gigabytes_is_never_split(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = Program()
    p.feed("x", FP32, [64])
    p.param("w", np.ones([64], np.float32))  # 256 bytes: would move if the model were split
    p.op("elementwise_add", {"X": ["x"], "Y": ["w"]}, {"Out": ["y"]}, {"axis": -1})
    p.fetch("y")
    for path in ("", str(tmp_path / "weights.bin")):
        model = export_model(p, 13, external_data_path=path)
        constant = next(n for n in model.graph.node if n.op_type == "Constant")
        assert len(constant.attribute[0].t.raw_data) == 256
        assert not constant.attribute[0].t.external_data
    assert list(tmp_path.iterdir()) == []


def test_float16_export_keeps_the_float32_operator_types_of_its_operators(ort):
    """reduce_mean, top_k, cumsum and elementwise_min become ReduceMean, TopK, CumSum and Min,
    which the float16 stage keeps in FLOAT between Casts; the results stay float32-close."""
    p = Program()
    p.feed("x", FP32, [3, 5])
    p.op("relu", {"X": ["x"]}, {"Out": ["a"]})
    p.op("reduce_mean", {"X": ["a"]}, {"Out": ["m"]},
         {"dim": [1], "keep_dim": False, "reduce_all": False, "in_dtype": -1, "out_dtype": -1},
         shapes={"m": [3]})
    p.op("top_k", {"X": ["a"]}, {"Out": ["t"], "Indices": ["ti"]}, {"k": 2},
         shapes={"t": [3, 2], "ti": [3, 2]}, dtypes={"ti": INT64})
    p.op("cumsum", {"X": ["a"]}, {"Out": ["c"]}, {"axis": 1, "flatten": False}, shapes={"c": [3, 5]})
    p.param("cap", np.full([3, 5], 0.75, np.float32))
    p.op("elementwise_min", {"X": ["a"], "Y": ["cap"]}, {"Out": ["n"]}, {"axis": -1})
    for name in ("m", "t", "c", "n"):
        p.fetch(name)
    data = export(p, 13, fp16=True)
    model = onnx.load_from_string(data)
    producers = {o: n for n in model.graph.node for o in n.output}
    for op_type in ("ReduceMean", "TopK", "CumSum", "Min"):
        node = next(n for n in model.graph.node if n.op_type == op_type)
        cast = producers[node.input[0]]
        assert (cast.op_type, cast.attribute[0].i) == ("Cast", onnx.TensorProto.FLOAT), op_type
    x = np.random.default_rng(9).normal(size=(3, 5)).astype(np.float32)
    a = np.maximum(x, 0)
    out = ort.run(data, {"x": x})
    np.testing.assert_allclose(out["m"], a.mean(axis=1), rtol=2e-3, atol=2e-3)
    np.testing.assert_allclose(out["t"], -np.sort(-a, axis=1)[:, :2], rtol=2e-3, atol=2e-3)
    np.testing.assert_allclose(out["c"], np.cumsum(a, axis=1), rtol=2e-3, atol=2e-3)
    np.testing.assert_allclose(out["n"], np.minimum(a, 0.75), rtol=2e-3, atol=2e-3)


@pytest.mark.parametrize("x_shape, attrs, out_hw", [
    ([1, 2, 3, 3], {"out_h": 6, "out_w": 6}, 6),              # sizes: an empty scales constant
    ([1, 2, 9, 9], {"scale": [1 / 3, 1 / 3]}, 3),             # scales: 1/3, not its float16 value
])
def test_float16_export_leaves_the_float32_constants_of_resize_exact(ort, x_shape, attrs, out_hw):
    """Constants read only by a node kept in FLOAT (here Resize) stay FLOAT and are read
    directly, not narrowed and cast back."""
    from fixture import Floats
    p = Program()
    p.feed("x", FP32, x_shape)
    full = {"data_layout": "NCHW", "align_corners": False, "align_mode": 1, "out_d": -1,
            "out_h": -1, "out_w": -1, "interp_method": "nearest"}
    full.update({k: Floats(v) if isinstance(v, list) else v for k, v in attrs.items()})
    p.op("nearest_interp_v2", {"X": ["x"]}, {"Out": ["y"]}, full,
         shapes={"y": x_shape[:2] + [out_hw, out_hw]})
    p.fetch("y")
    data = export(p, 13, fp16=True)
    model = onnx.load_from_string(data)
    resize = next(n for n in model.graph.node if n.op_type == "Resize")
    producers = {o: n.op_type for n in model.graph.node for o in n.output}
    assert all(producers.get(name) != "Cast" for name in resize.input[1:]), resize
    x = np.random.default_rng(3).normal(size=x_shape).astype(np.float32)
    step = x_shape[2] / out_hw
    index = np.floor(np.arange(out_hw) * step).astype(int)
    want = x[:, :, index][:, :, :, index]
    got = ort.run(data, {"x": x})["y"].astype(np.float32)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-3)
