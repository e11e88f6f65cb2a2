"""Pooling ("pool2d", "pool3d", "max_pool2d_with_index", "max_pool3d_with_index"): converted and run
in onnxruntime against numpy pooling loops written from the framework's meaning."""
import numpy as np
import onnx
import pytest

from convert_util import assert_converts, export_capturing, export_model
from fixture import FP16, FP32, FP64, Ints, Program, Var, dtype_of
from nn_references import adaptive_pool_ref, pool_ref

RNG = np.random.default_rng(5)


def rand(*shape, dtype=np.float32):
    return RNG.standard_normal(shape).astype(dtype)


def pool_attrs(ksize, strides, paddings, pooling_type="max", **extra):
    attrs = {"global_pooling": False, "adaptive": False, "strides": strides, "paddings": paddings,
             "ksize": ksize, "pooling_type": pooling_type,
             "data_format": "NCHW" if len(strides) == 2 else "NCDHW", "ceil_mode": False,
             "padding_algorithm": "EXPLICIT", "exclusive": True}
    attrs.update(extra)
    return {k: v for k, v in attrs.items() if v is not None}


def with_index_attrs(ksize, strides, paddings, **extra):
    attrs = {"global_pooling": False, "adaptive": False, "strides": strides, "paddings": paddings,
             "ksize": ksize}
    attrs.update(extra)
    return attrs


def pool_program(op, x, attrs, out_shape, x_decl=None):
    p = Program()
    p.feed("x", dtype_of(x), x_decl or list(x.shape))
    outputs = {"Out": ["y"]}
    if "with_index" in op:
        outputs["Mask"] = ["mask"]
    p.op(op, {"X": ["x"]}, outputs, attrs, shapes={"y": out_shape, "mask": out_shape},
         dtypes={"mask": 2})
    p.fetch("y")
    return p


def split_pads(paddings, n):
    if len(paddings) == n:
        return list(paddings), list(paddings)
    return list(paddings[0::2]), list(paddings[1::2])


def run_case(ort, op, x, attrs, opsets, rtol=1e-5, atol=1e-6):
    n = x.ndim - 2
    begins, ends = split_pads(attrs["paddings"], n)
    pooling = attrs.get("pooling_type", "max")
    want = pool_ref(x, attrs["ksize"], attrs["strides"], begins, ends, pooling,
                    attrs.get("exclusive", True), attrs.get("ceil_mode", False)).astype(x.dtype)
    p = pool_program(op, x, attrs, list(want.shape))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=opsets, rtol=rtol, atol=atol)
    return p


# (operator, input, attributes, opsets)
ORDINARY_CASES = [
    ("pool2d", rand(2, 3, 7, 8), pool_attrs([3, 3], [2, 2], [1, 2, 0, 1]), [7, 18]),
    ("pool2d", rand(2, 3, 7, 8), pool_attrs([3, 3], [2, 2], [1, 2, 0, 1], "avg"), [7, 18]),
    ("pool2d", rand(2, 3, 7, 8), pool_attrs([3, 2], [2, 1], [1, 1, 0, 1], "avg", exclusive=False), [7, 18]),
    ("pool2d", rand(1, 2, 6, 6), pool_attrs([3, 3], [1, 1], [1, 1], "avg", exclusive=None,
                                            padding_algorithm=None), [7, 13]),
    ("pool2d", rand(1, 2, 8, 8), pool_attrs([3, 3], [2, 2], [0, 0], ceil_mode=True), [10, 18]),
    ("pool2d", rand(1, 2, 8, 9), pool_attrs([3, 3], [2, 2], [1, 1], "avg", ceil_mode=True), [10, 18]),
    ("pool2d", rand(1, 2, 5, 5), pool_attrs([1, 1], [2, 2], [0, 0], "avg"), [7, 18]),
    ("max_pool2d_with_index", rand(2, 2, 7, 6), with_index_attrs([3, 3], [2, 2], [1, 1]), [9, 18]),
    ("pool3d", rand(1, 2, 5, 6, 5), pool_attrs([2, 3, 2], [1, 2, 2], [1, 0, 0, 1, 1, 1]), [7, 18]),
    ("pool3d", rand(1, 2, 5, 5, 6), pool_attrs([3, 3, 3], [2, 2, 2], [1, 1, 1], "avg"), [7, 18]),
    ("pool3d", rand(1, 2, 5, 5, 6), pool_attrs([3, 3, 2], [2, 1, 2], [1, 1, 0], "avg", exclusive=False), [7]),
    ("max_pool3d_with_index", rand(1, 2, 5, 5, 5), with_index_attrs([3, 3, 3], [2, 2, 2], [1, 1, 1]), [9, 18]),
    # float16 pools without casts, float64 between casts to float32 and back
    ("pool2d", rand(1, 2, 6, 6, dtype=np.float16), pool_attrs([3, 3], [2, 2], [1, 1], "avg"), [11]),
    ("pool2d", rand(1, 2, 6, 6, dtype=np.float64), pool_attrs([3, 3], [2, 2], [1, 0, 1, 1]), [11]),
]


@pytest.mark.parametrize("op,x,attrs,opsets", ORDINARY_CASES)
def test_ordinary_pooling(ort, op, x, attrs, opsets):
    tol = 2e-3 if x.dtype == np.float16 else 1e-5
    run_case(ort, op, x, attrs, opsets, rtol=tol, atol=tol)


# Padding as large as the kernel on some axis: ONNX pooling cannot hold it, so it moves into a
# "Pad" node. Inputs are all negative so that a zero-padded max pool would show.
PAD_NODE_CASES = [
    ("pool2d", pool_attrs([3, 3], [1, 1], [3, 3])),
    ("pool2d", pool_attrs([3, 3], [2, 2], [3, 3], "avg")),
    ("pool2d", pool_attrs([3, 3], [2, 2], [3, 3], "avg", exclusive=False)),
    ("pool2d", pool_attrs([3, 5], [2, 2], [3, 0])),           # only the height needs it
    ("pool2d", pool_attrs([2, 4], [1, 2], [0, 2, 1, 1], "avg")),  # only an end padding
    ("max_pool2d_with_index", with_index_attrs([2, 2], [2, 2], [2, 2])),
    ("pool3d", pool_attrs([2, 2, 2], [2, 2, 2], [2, 1, 1], "avg")),
    ("pool3d", pool_attrs([2, 3, 2], [1, 2, 2], [0, 1, 3, 3, 2, 0])),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
@pytest.mark.parametrize("op,attrs", PAD_NODE_CASES)
def test_padding_beyond_the_kernel_goes_through_a_pad_node(ort, op, attrs, dtype):
    shape = [2, 2, 6, 7] if len(attrs["ksize"]) == 2 else [1, 2, 5, 4, 6]
    x = (-np.abs(rand(*shape)) - 0.5).astype(dtype)
    tol = 2e-3 if dtype == np.float16 else 1e-5
    opsets = [9 if "with_index" in op else 7, 11, 18]
    if dtype == np.float16 and attrs.get("pooling_type", "max") == "max":
        # float16 pads with its own lowest value
        n = x.ndim - 2
        begins, ends = split_pads(attrs["paddings"], n)
        want = pool_ref(x, attrs["ksize"], attrs["strides"], begins, ends, "max")
        want[want == np.finfo(np.float32).min] = np.finfo(np.float16).min
        p = pool_program(op, x, attrs, list(want.shape))
        assert_converts(ort, p, {"x": x}, {"y": want.astype(np.float16)}, opsets=opsets,
                        rtol=tol, atol=tol)
    else:
        p = run_case(ort, op, x, attrs, opsets, rtol=tol, atol=tol)
    kinds = [n.op_type for n in export_model(p, 11).graph.node]
    assert "Pad" in kinds


def test_pad_node_structure():
    x = rand(1, 2, 6, 6)
    p = pool_program("pool2d", x, pool_attrs([3, 3], [1, 1], [3, 3]), [1, 2, 10, 10])
    for opset, pad_inputs in [(9, 1), (11, 3)]:
        nodes = export_model(p, opset).graph.node
        pad = next(n for n in nodes if n.op_type == "Pad")
        assert len(pad.input) == pad_inputs
        attrs = {a.name: onnx.helper.get_attribute_value(a) for a in pad.attribute}
        assert attrs["mode"] == b"constant"
        if opset < 11:
            assert attrs["pads"] == [0, 0, 3, 3, 0, 0, 3, 3]
        pool = nodes[-1]
        assert pool.op_type == "MaxPool" and pool.input == [pad.output[0]] and pool.output == ["y"]
        pool_attrs_ = {a.name: onnx.helper.get_attribute_value(a) for a in pool.attribute}
        assert pool_attrs_["pads"] == [0, 0, 0, 0]


def test_no_pad_node_while_the_pads_fit_the_kernel():
    x = rand(1, 2, 9, 9)
    p = pool_program("pool2d", x, pool_attrs([5, 5], [1, 1], [1, 2, 3, 4]), [1, 2, 8, 10])
    nodes = export_model(p, 13).graph.node
    assert [n.op_type for n in nodes] == ["MaxPool"]
    attrs = {a.name: onnx.helper.get_attribute_value(a) for a in nodes[0].attribute}
    assert attrs["pads"] == [1, 3, 2, 4]
    assert [a.name for a in nodes[0].attribute] == ["kernel_shape", "strides", "pads", "ceil_mode"]


# (operator, input shape, kernel, strides, paddings): under SAME and VALID the framework ignores
# "paddings", however large.
PADDING_ALGORITHM_CASES = [
    ("pool2d", [1, 2, 7, 8], [3, 3], [2, 2], [0, 0]),
    ("pool2d", [1, 2, 5, 5], [2, 2], [2, 2], [2, 2]),  # SAME gives 3 x 3, VALID 2 x 2
    ("pool2d", [1, 2, 7, 6], [3, 2], [2, 1], [3, 1, 4, 2]),
    ("pool3d", [1, 2, 5, 6, 5], [2, 3, 2], [2, 2, 1], [2, 3, 2]),
    ("pool3d", [1, 2, 5, 4, 6], [2, 2, 3], [1, 2, 2], [0, 0, 0]),
]


@pytest.mark.parametrize("algorithm", ["SAME", "VALID"])
@pytest.mark.parametrize("pooling", ["max", "avg"])
@pytest.mark.parametrize("op,shape,k,s,paddings", PADDING_ALGORITHM_CASES)
def test_padding_algorithms(ort, op, shape, k, s, paddings, algorithm, pooling):
    x = rand(*shape)
    n = len(k)
    if algorithm == "VALID":
        begins, ends = [0] * n, [0] * n
    else:
        begins, ends = [], []
        for i in range(n):
            e = x.shape[2 + i]
            total = max((-(-e // s[i]) - 1) * s[i] + k[i] - e, 0)
            begins.append(total // 2)
            ends.append(total - total // 2)
    want = pool_ref(x, k, s, begins, ends, pooling).astype(np.float32)
    if algorithm == "SAME":
        assert list(want.shape[2:]) == [-(-e // st) for e, st in zip(shape[2:], s)]
    p = pool_program(op, x, pool_attrs(k, s, paddings, pooling, padding_algorithm=algorithm),
                     list(want.shape))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 11, 18])
    nodes = export_model(p, 13).graph.node
    assert "Pad" not in [node.op_type for node in nodes]
    attrs = {a.name: onnx.helper.get_attribute_value(a) for a in nodes[-1].attribute}
    assert "pads" not in attrs
    assert attrs["auto_pad"] == (b"SAME_UPPER" if algorithm == "SAME" else b"VALID")


@pytest.mark.parametrize("pooling", ["max", "avg"])
@pytest.mark.parametrize("op,shape,k", [("pool2d", [1, 2, 3, 3], [5, 5]),
                                        ("pool2d", [1, 1, 4, 3], [6, 2]),
                                        ("pool3d", [1, 1, 3, 2, 3], [4, 4, 1])])
def test_same_keeps_a_kernel_larger_than_the_input(ort, op, shape, k, pooling):
    # SAME pads as much as the kernel needs, so no window is cut down to the input.
    x = rand(*shape)
    n = len(k)
    totals = [k[i] - 1 for i in range(n)]  # stride 1: output extent = input extent
    want = pool_ref(x, k, [1] * n, [t // 2 for t in totals], [t - t // 2 for t in totals],
                    pooling).astype(np.float32)
    assert want.shape == x.shape
    p = pool_program(op, x, pool_attrs(k, [1] * n, [0] * n, pooling, padding_algorithm="SAME"),
                     list(want.shape))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 11, 18])


@pytest.mark.parametrize("op,shape", [("pool2d", [2, 3, 5, 4]), ("pool3d", [1, 2, 3, 4, 5])])
@pytest.mark.parametrize("pooling", ["max", "avg"])
def test_global_pooling(ort, op, shape, pooling):
    x = rand(*shape)
    axes = tuple(range(2, x.ndim))
    want = (x.max(axis=axes, keepdims=True) if pooling == "max"
            else x.mean(axis=axes, keepdims=True))
    n = len(shape) - 2
    attrs = pool_attrs([2] * n, [1] * n, [0] * n, pooling, global_pooling=True)
    p = pool_program(op, x, attrs, list(want.shape))
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[7, 18], rtol=1e-5, atol=1e-6)
    nodes = export_model(p, 13).graph.node
    assert [(n.op_type, len(n.attribute)) for n in nodes] == [
        ("GlobalMaxPool" if pooling == "max" else "GlobalAveragePool", 0)]


# (operator, input shape, output extents, pooling type)
ADAPTIVE_CASES = [
    ("pool2d", [2, 3, 8, 8], [4, 4], "avg"),
    ("pool2d", [1, 2, 7, 7], [3, 3], "max"),
    ("pool2d", [1, 2, 8, 7], [4, 3], "avg"),
    ("pool2d", [1, 2, 9, 13], [4, 6], "max"),   # one cell more than a multiple
    ("pool2d", [1, 2, 6, 6], [1, 1], "avg"),    # a kernel of ones: the global form
    ("max_pool2d_with_index", [1, 2, 8, 8], [4, 4], "max"),
    ("pool3d", [1, 2, 4, 8, 7], [2, 4, 3], "avg"),
    ("max_pool3d_with_index", [1, 1, 6, 6, 6], [3, 2, 2], "max"),
]


@pytest.mark.parametrize("op,shape,out_sizes,pooling", ADAPTIVE_CASES)
def test_adaptive_pooling(ort, op, shape, out_sizes, pooling):
    x = rand(*shape)
    want = adaptive_pool_ref(x, out_sizes, pooling).astype(np.float32)
    n = len(out_sizes)
    if "with_index" in op:
        attrs = with_index_attrs(out_sizes, [1] * n, [0] * n, adaptive=True)
    else:
        attrs = pool_attrs(out_sizes, [1] * n, [0] * n, pooling, adaptive=True)
    p = pool_program(op, x, attrs, list(want.shape), x_decl=[-1] + shape[1:])
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=[9, 18], rtol=1e-5, atol=1e-6)


def test_ceil_mode_and_its_opsets():
    x = rand(1, 2, 8, 8)
    p = pool_program("pool2d", x, pool_attrs([3, 3], [2, 2], [0, 0], ceil_mode=True), [1, 2, 4, 4])
    model = export_model(p, 9, auto_upgrade=True)
    assert model.opset_import[0].version == 10
    # ceil_mode reaches ordinary pooling from opset 10 and adaptive pooling from opset 11 on
    plain = pool_program("pool2d", x, pool_attrs([3, 3], [2, 2], [0, 0]), [1, 2, 3, 3])
    adaptive = pool_program("pool2d", x, pool_attrs([4, 4], [1, 1], [0, 0], "avg", adaptive=True),
                            [1, 2, 4, 4])
    for program, opset, present in [(plain, 9, False), (plain, 10, True), (adaptive, 10, False),
                                    (adaptive, 11, True)]:
        node = export_model(program, opset).graph.node[-1]
        assert ("ceil_mode" in [a.name for a in node.attribute]) == present, (opset, node)


def test_kernel_larger_than_the_padded_input_is_clipped(ort):
    for op, shape, paddings, ksize, clipped in [
            ("pool2d", [1, 1, 3, 3], [1, 1], [7, 7], [5, 5]),
            ("pool3d", [1, 1, 3, 3, 3], [1, 1, 1], [7, 7, 7], [5, 5, 5])]:
        x = rand(*shape)
        n = len(ksize)
        p = pool_program(op, x, pool_attrs(ksize, [1] * n, paddings, "avg"), [1, 1] + [1] * n)
        node = export_model(p, 13).graph.node[-1]
        attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
        assert attrs["kernel_shape"] == clipped
        got = ort.run(export_model(p, 13), {"x": x})["y"]
        np.testing.assert_allclose(got.reshape(-1), [x.mean()], rtol=1e-5)


def _refusal(op, attrs, line, shape=(1, 2, 6, 6), out_shape=None, x_decl=None, opset=11):
    x = rand(*shape)
    p = pool_program(op, x, attrs, out_shape or [1, 2, 3, 3], x_decl)
    code, out, err, data = export_capturing(p, opset)
    assert data == b"" and code != 0, out
    assert f"[ERROR][Tarvel2ONNX] [{op}: y] {line}\n" in out
    assert f"[ERROR] Due to the unsupported operators, the conversion is aborted: {op}\n" in err


REFUSALS = [
    ("pool2d", pool_attrs([2, 2], [2, 2], [0, 0], data_format="NHWC"), "NHWC format is not supported.",
     {}),
    ("pool3d", pool_attrs([2, 2, 2], [2, 2, 2], [0, 0, 0], data_format="NDHWC"),
     "NDHWC format is not supported.", {"shape": (1, 2, 4, 4, 4), "out_shape": [1, 2, 2, 2, 2]}),
    ("pool2d", pool_attrs(Var("k"), [2, 2], [0, 0]),
     "While Attribute(ksize)'s type is Tensor, it's not supported.", {}),
    ("pool2d", pool_attrs([3, 3], [1, 1], [0, 0], "avg", adaptive=True),
     "Adaptive only support static input shape.", {"x_decl": [-1, 2, -1, 6]}),
    ("pool2d", pool_attrs([3, 3], [1, 1], [0, 0], "avg", adaptive=True),
     "Cannot convert adaptive pool with input_size: 5 5 output_size: 3 3",
     {"shape": (1, 2, 5, 5)}),
    # windows of one length (3 cells) whose starts 0, 2, 5, 7 do not step evenly
    ("pool2d", pool_attrs([4, 2], [1, 1], [0, 0], "avg", adaptive=True),
     "Cannot convert adaptive pool with input_size: 10 6 output_size: 4 2",
     {"shape": (1, 2, 10, 6), "out_shape": [1, 2, 4, 2]}),
    ("pool2d", pool_attrs([0, 3], [1, 1], [0, 0], "avg", adaptive=True),
     "Cannot convert adaptive pool with input_size: 6 6 output_size: 0 3", {"out_shape": [1, 2, 0, 3]}),
    ("pool2d", pool_attrs([8, 3], [1, 1], [0, 0], "max", adaptive=True),
     "Cannot convert adaptive pool with input_size: 6 6 output_size: 8 3", {"out_shape": [1, 2, 8, 3]}),
    ("pool3d", pool_attrs([2, 2, 3], [1, 1, 1], [0, 0, 0], "avg", adaptive=True),
     "Cannot convert adaptive pool with input_size: 4 4 5 output_size: 2 2 3",
     {"shape": (1, 2, 4, 4, 5), "out_shape": [1, 2, 2, 2, 3]}),
    ("pool2d", pool_attrs([2, 2], [2, 2], [0, 0], "sum"), "Cannot find sum in pool op_mapper.", {}),
    ("pool2d", pool_attrs([2, 2], [2, 2], [0, 0], "sum", global_pooling=True),
     "Cannot find sum in pool op_mapper.", {}),
    ("pool2d", pool_attrs([2, 2], [2, 2], [0, 0, 0]), "Size of paddings should be 2 or 4, but now it's 3.", {}),
    ("pool2d", pool_attrs([2], [2, 2], [0, 0]), "Size of ksize should be 2, but now it's 1.", {}),
    ("pool2d", pool_attrs([2, 2], [2], [0, 0]), "Size of strides should be 2, but now it's 1.", {}),
    ("pool3d", pool_attrs([2, 2, 2], [2, 2, 2], [0, 0, 0, 0]),
     "Size of paddings should be 3 or 6, but now it's 4.", {"shape": (1, 2, 4, 4, 4), "out_shape": [1, 2, 2, 2, 2]}),
]


@pytest.mark.parametrize("op,attrs,line,kwargs", REFUSALS)
def test_refusals(op, attrs, line, kwargs):
    _refusal(op, attrs, line, **kwargs)


def test_with_index_needs_opset_9():
    x = rand(1, 2, 6, 6)
    p = pool_program("max_pool2d_with_index", x, with_index_attrs([2, 2], [2, 2], [0, 0]), [1, 2, 3, 3])
    assert export_model(p, 7, auto_upgrade=True).opset_import[0].version == 9
    node = export_model(p, 9).graph.node[-1]
    assert [a.name for a in node.attribute] == ["kernel_shape", "strides", "pads"]


@pytest.mark.parametrize("dtype,kinds", [
    (np.float16, ["AveragePool"]),
    (np.float32, ["AveragePool"]),
    (np.float64, ["Cast", "AveragePool", "Cast"]),
])
def test_only_other_types_than_float16_and_float32_are_cast(dtype, kinds):
    x = rand(1, 2, 6, 6, dtype=dtype)
    p = pool_program("pool2d", x, pool_attrs([2, 2], [2, 2], [0, 0], "avg"), [1, 2, 3, 3])
    nodes = export_model(p, 13).graph.node
    assert [n.op_type for n in nodes] == kinds
    assert nodes[-1].output == ["y"]


def test_ceil_mode_info_line_when_verbose(capfd):
    from convert_util import export
    x = rand(1, 2, 8, 8)
    p = pool_program("pool2d", x, pool_attrs([3, 3], [2, 2], [0, 0], ceil_mode=True), [1, 2, 4, 4])
    assert export(p, 9, auto_upgrade=True, verbose=True)
    out = capfd.readouterr().out
    assert ("[Tarvel2ONNX] [pool2d: y] While ceil_model is True, Requires the minimal opset "
            "version of 10.\n") in out
