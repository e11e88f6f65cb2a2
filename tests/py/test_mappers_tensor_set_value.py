"""set_value (partial assignment along one axis), run in onnxruntime against numpy, with the node
forms a caller can see and the refusals."""
import numpy as np
import pytest

from fixture import BOOL, FP16, FP32, FP64, INT8, INT32, INT64, UINT8, Float64s, Longs, Program
from convert_util import assert_converts, assert_fatal, assert_refused, attr, convert, node_types, nodes_of, rand

NP = {INT8: np.int8, UINT8: np.uint8, FP16: np.float16, FP32: np.float32, FP64: np.float64, INT32: np.int32, INT64: np.int64}
OPSETS = (12, 17, 18)


def set_value_program(shape, dtype, axis, start, end, step, *, value=None, value_shape=None,
                      value_dtype=None, decrease_axes=(), none_axes=(), extra=None,
                      lists=None):
    """value: numpy array held in the values attribute; value_shape: a fed "ValueTensor"."""
    p = Program()
    p.feed("x", dtype, shape)
    inputs = {"Input": ["x"]}
    attrs = {"axes": Longs(axis if isinstance(axis, list) else [axis]),
             "starts": Longs(start if isinstance(start, list) else [start]),
             "ends": Longs(end if isinstance(end, list) else [end]),
             "steps": Longs(step if isinstance(step, list) else [step]),
             "decrease_axes": Longs(list(decrease_axes)), "none_axes": Longs(list(none_axes))}
    if value_shape is not None:
        p.feed("v", value_dtype if value_dtype is not None else dtype, value_shape)
        inputs["ValueTensor"] = ["v"]
        attrs["shape"] = Longs([])
    else:
        attrs["shape"] = Longs(list(value.shape))
        flat = value.reshape(-1).tolist()
        if dtype == INT32:
            attrs["int32_values"] = Longs([int(v) for v in flat])
        elif dtype == INT64:
            attrs["int64_values"] = Longs([int(v) for v in flat])
        elif dtype == FP32:
            attrs["fp32_values"] = [float(v) for v in flat]
        elif dtype == FP64:
            attrs["fp64_values"] = Float64s([float(v) for v in flat])
    for slot, names in (lists or {}).items():
        for name, ldtype in names:
            p.feed(name, ldtype, [1])
        inputs[slot] = [n for n, _ in names]
    attrs.update(extra or {})
    p.op("set_value", inputs, {"Out": ["y"]}, attrs, shapes={"y": list(shape)},
         dtypes={"y": dtype})
    p.fetch("y")
    return p


def np_set_value(x, axis, start, end, step, value, decrease_axes=()):
    out = x.copy()
    index = [slice(None)] * x.ndim
    index[axis] = slice(start, end, step)
    value = np.asarray(value)
    if decrease_axes and value.ndim != x.ndim:
        for a in decrease_axes:
            value = np.expand_dims(value, a)
    out[tuple(index)] = np.broadcast_to(value, out[tuple(index)].shape)
    return out


ATTR_CASES = [
    # shape, dtype, axis, start, end, step, value
    ([5, 3], FP32, 0, 1, 4, 2, np.array([7.5], np.float32)),
    ([5, 3], FP32, 0, 0, 5, 1, np.array([[1, 2, 3]], np.float32)),   # row broadcast
    ([2, 6, 3], FP32, 1, 1, 6, 2, np.array([-1.0], np.float32)),     # middle axis
    ([2, 3, 6], INT32, 2, 0, 100, 3, np.array([9], np.int32)),       # last axis, end clamped
    ([4, 5], INT64, 1, 2, 4, 1, np.array([[10], [11], [12], [13]], np.int64)),
    ([4, 5], FP64, 1, 0, 5, 2, np.array([0.25, 0.5, 0.75], np.float64)),
    ([3, 4], FP32, 0, 3, 9, 1, np.array([5.0], np.float32)),          # empty range
    ([6], FP32, 0, 1, 6, 2, np.array([3.0, 4.0, 5.0], np.float32)),  # rank 1
    # negative bounds and steps count from the end, as in Python slicing
    ([5, 4], FP32, 0, -3, 10, 1, np.array([2.0], np.float32)),
    ([5, 4], INT64, 1, -1, -5, -1, np.array([1, 2, 3, 4], np.int64)),
    ([2, 7, 2], FP32, 1, 5, -100, -2, np.array([-4.0], np.float32)),
    ([4, 6], FP32, -1, 1, 5, 3, np.array([8.0], np.float32)),         # negative axis
]


@pytest.mark.parametrize("shape, dtype, axis, start, end, step, value", ATTR_CASES)
def test_values_attribute(ort, shape, dtype, axis, start, end, step, value):
    p = set_value_program(shape, dtype, axis, start, end, step, value=value)
    x = rand(shape, NP[dtype], -5, 5)
    want = np_set_value(x, axis, start, end, step, value)
    assert_converts(ort, p, {"x": x}, {"y": want}, opsets=OPSETS, experimental=True)


VALUE_TENSOR_CASES = [
    # shape, dtype, value dtype, axis, start, end, step, value shape, decrease axes
    ([5, 3], FP32, FP32, 0, 1, 4, 1, [3, 3], ()),
    ([5, 3], FP32, FP32, 0, 2, 3, 1, [3], (0,)),              # rank r - 1, unsqueezed at 0
    ([2, 6, 3], FP64, FP64, 1, 4, 5, 1, [2, 3], (1,)),        # middle axis unsqueezed
    ([2, 6, 3], INT32, INT32, 1, 4, 5, 1, [2, 1, 3], (1,)),   # rank r: left as it is
    ([2, 6, 3], INT64, INT64, 2, 0, 3, 2, [1], ()),           # expanded unchanged
    ([4, 5], FP32, FP64, 1, 1, 3, 1, [4, 2], ()),             # value of another type cast
    ([4, 5], INT64, INT32, 0, 0, 4, 3, [5], ()),
    # types without a values attribute still convert with a value tensor
    ([4, 5], FP16, FP16, 1, 0, 5, 2, [4, 1], ()),
    ([3, 4, 2], INT8, INT8, 2, 1, 2, 1, [3, 4], (2,)),
    ([6, 2], UINT8, UINT8, 0, 1, 6, 2, [2], ()),
]


@pytest.mark.parametrize("shape, dtype, vdtype, axis, start, end, step, vshape, decrease",
                         VALUE_TENSOR_CASES)
def test_value_tensor(ort, shape, dtype, vdtype, axis, start, end, step, vshape, decrease):
    p = set_value_program(shape, dtype, axis, start, end, step, value_shape=vshape,
                          value_dtype=vdtype, decrease_axes=decrease)
    x = rand(shape, NP[dtype], -5, 5, seed=1)
    v = rand(vshape, NP[vdtype], -5, 5, seed=2)
    want = np_set_value(x, axis, start, end, step, v.astype(NP[dtype]), decrease)
    assert_converts(ort, p, {"x": x, "v": v}, {"y": want}, opsets=OPSETS, experimental=True)


@pytest.mark.parametrize("start, end, step", [(1, 5, 2), (-4, 100, 1), (4, -7, -2), (0, 3, 5)])
def test_run_time_bounds(ort, start, end, step):
    # One-element INT32 and INT64 tensors give the start, end and step at run time.
    lists = {"StartsTensorList": [("s", INT32)], "EndsTensorList": [("e", INT64)],
             "StepsTensorList": [("t", INT32)]}
    p = set_value_program([3, 6], FP32, 1, 0, 0, 1, value_shape=[1], lists=lists)
    x = rand([3, 6], np.float32, seed=3)
    v = np.array([42.0], np.float32)
    feeds = {"x": x, "v": v, "s": np.array([start], np.int32), "e": np.array([end], np.int64),
             "t": np.array([step], np.int32)}
    want = np_set_value(x, 1, start, end, step, v)
    assert_converts(ort, p, feeds, {"y": want}, opsets=OPSETS, experimental=True)


def test_axis_zero_scatters_rows():
    p = set_value_program([5, 3], FP32, 0, 1, 4, 1, value=np.array([1.0], np.float32))
    model = convert(p, 12, experimental=True)
    types = node_types(model)
    assert types[-1] == "ScatterND" and model.graph.node[-1].output[0] == "y"
    assert "ScatterElements" not in types and "Tile" not in types
    assert types.index("Min") < types.index("Slice") < types.index("Expand")


@pytest.mark.parametrize("shape, axis, slices", [([2, 3, 4], 2, 1), ([2, 3, 4], 1, 2)])
def test_other_axis_scatters_elements(shape, axis, slices):
    p = set_value_program(shape, FP32, axis, 0, 2, 1, value=np.array([1.0], np.float32))
    model = convert(p, 13, experimental=True)
    last = model.graph.node[-1]
    assert last.op_type == "ScatterElements" and attr(last, "axis") == axis
    assert "ScatterND" not in node_types(model)
    # the Slice of the range's shape (besides the one cutting the range out of the input)
    assert len(nodes_of(model, "Slice")) == 1 + slices


def test_value_constant_takes_output_type():
    p = set_value_program([3, 4], INT32, 1, 0, 4, 2, value=np.array([[5, 6]], np.int32))
    model = convert(p, 13, experimental=True)
    consts = [n for n in model.graph.node if n.op_type == "Constant"
              and attr(n, "value").data_type == 6]
    assert len(consts) == 1 and list(attr(consts[0], "value").dims) == [1, 2]


REFUSALS = [
    # extra builder arguments, reason
    (dict(none_axes=(0,), axis=[0, 1], step=[1, 1]), "Attribute none_axes is not supported."),
    (dict(axis=[0, 1], start=[0, 0], end=[1, 1], step=[1, 1]),
     "Attribute axes is supported while it only contains 1 element."),
    (dict(step=[1, 1]), "ttribute steps is supported while it only contains 1 element."),
    (dict(dtype=BOOL, value_shape=[1]), "Input X with data type of boolean is not supported."),
    (dict(axis=[]), "Attribute axes must contain 1 element."),
    (dict(axis=2), "The axis 2 is out of the range of the input's 2 axes."),
    (dict(axis=-3), "The axis -3 is out of the range of the input's 2 axes."),
    (dict(start=[]), "Attribute starts must contain 1 element."),
    (dict(end=[0, 1]), "Attribute ends must contain 1 element."),
    (dict(dtype=FP16), "Without ValueTensor, only an input of data type int32/int64/float32/"
                       "float64 is supported."),
]


@pytest.mark.parametrize("kwargs, reason", REFUSALS)
def test_refusals(kwargs, reason):
    args = dict(shape=[4, 3], dtype=FP32, axis=0, start=0, end=2, step=1)
    args.update(kwargs)
    if "value_shape" not in args:
        args["value"] = np.array([1.0], np.float32)
    p = set_value_program(**args)
    _, out, _ = assert_refused(p, 12, reason, experimental=True)
    assert "[ERROR][Tarvel2ONNX] [set_value: y]" in out


def test_int64_input_accepted_where_bool_is_refused(ort):
    p = set_value_program([4, 3], INT64, 0, 0, 2, 1, value_shape=[1])
    x = rand([4, 3], np.int64, seed=4)
    v = np.array([7], np.int64)
    assert_converts(ort, p, {"x": x, "v": v}, {"y": np_set_value(x, 0, 0, 2, 1, v)},
                    opsets=(12,), experimental=True)


def test_run_time_list_of_two_tensors_refused():
    lists = {"StartsTensorList": [("s0", INT64), ("s1", INT64)]}
    p = set_value_program([4, 3], FP32, 0, 0, 2, 1, value_shape=[1], lists=lists)
    assert_refused(p, 12, "Input StartsTensorList is supported while it only contains 1 tensor.",
                   experimental=True)


def test_needs_experimental_operators():
    p = set_value_program([4, 3], FP32, 0, 0, 2, 1, value=np.array([1.0], np.float32))
    assert_refused(p, 12, "set_value")


def test_dynamic_extents(ort):
    # Unknown extents: the range's shape and the repeats are taken at run time.
    p = set_value_program([-1, -1, 3], FP32, 1, 1, 100, 2, value=np.array([6.0], np.float32))
    for shape in ([2, 5, 3], [1, 2, 3]):
        x = rand(shape, np.float32, seed=5)
        assert_converts(ort, p, {"x": x}, {"y": np_set_value(x, 1, 1, 100, 2, [6.0])},
                        opsets=(12, 17), experimental=True)


def test_value_count_must_fill_the_shape():
    p = set_value_program([4, 3], FP32, 0, 0, 2, 1, value=np.array([1.0, 2.0], np.float32),
                          extra={"shape": Longs([3])})
    assert_fatal(p, 12, "Numel of value not satisfy the input shape while creating contant "
                        "tensor.", experimental=True)


def test_negative_decrease_axis_is_fatal():
    p = set_value_program([4, 3], FP32, 0, 1, 2, 1, value_shape=[3], decrease_axes=(-2,))
    assert_fatal(p, 12, "OnnxHelper::Unsqueeze All the elements in axes should >= 0",
                 experimental=True)
