"""slice and strided_slice, run in onnxruntime against numpy."""
import numpy as np
import pytest

from fixture import FP32, INT32, INT64, Longs, Program
from convert_util import attr, constant_value, node_types, nodes_of, opset_of, rand, run

BIG = 2 ** 31 - 1


def numpy_slice(x, axes, starts, ends, strides=None):
    index = [slice(None)] * x.ndim
    for i, axis in enumerate(axes):
        index[axis] = slice(starts[i], ends[i], strides[i] if strides else None)
    return x[tuple(index)]


# ---- slice / strided_slice ------------------------------------------------------------------

SLICE_CASES = [
    # axes, starts, ends
    ([0], [1], [3]),
    ([0, 2], [1, -3], [3, BIG]),            # negative start, sentinel end
    ([1], [-4], [-1]),
    ([0, 1, 2], [0, 0, 2], [-1, 10 ** 10, 4]),
]


@pytest.mark.parametrize("opset", [9, 10, 13])
@pytest.mark.parametrize("axes, starts, ends", SLICE_CASES)
def test_slice_attribute_bounds(ort, opset, axes, starts, ends):
    x = rand([4, 5, 6])
    ref = numpy_slice(x, axes, starts, ends)
    p = Program()
    p.feed("x", FP32, [4, 5, 6])
    p.op("slice", {"Input": ["x"]}, {"Out": ["y"]},
         {"axes": axes, "starts": Longs(starts), "ends": Longs(ends)}, shapes={"y": list(ref.shape)})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == opset
    np.testing.assert_array_equal(out["y"], ref)
    node = nodes_of(model, "Slice")[0]
    if opset < 10:
        assert [list(attr(node, k)) for k in ("axes", "starts", "ends")] == [axes, starts, ends]
    else:
        # data, starts, ends, axes, steps; steps default to one 1 per axis
        assert len(node.input) == 5
        assert constant_value(model, node.input[4]).tolist() == [1] * len(axes)


@pytest.mark.parametrize("axes, starts, ends, strides", [
    ([0], [0], [4], [2]),
    ([1], [-1], [-BIG - 1], [-1]),           # reversed, sentinel end
    ([0, 2], [3, 1], [-BIG - 1, 6], [-2, 2]),
    ([2], [5], [0], [-1]),
])
def test_strided_slice_strides(ort, axes, starts, ends, strides):
    x = rand([4, 5, 6])
    ref = numpy_slice(x, axes, starts, ends, strides)
    p = Program()
    p.feed("x", FP32, [4, 5, 6])
    p.op("strided_slice", {"Input": ["x"]}, {"Out": ["y"]},
         {"axes": axes, "starts": Longs(starts), "ends": Longs(ends), "strides": strides},
         shapes={"y": list(ref.shape)})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, 9)          # strides raise the opset to 10
    assert opset_of(model) == 10
    np.testing.assert_array_equal(out["y"], ref)


def test_slice_runtime_bounds_tensors_and_lists(ort):
    x = rand([4, 5, 6])
    p = Program()
    p.feed("x", FP32, [4, 5, 6])
    p.feed("starts", INT32, [2])
    p.feed("e0", INT32, [])
    p.feed("e1", INT64, [1])
    p.feed("strides", INT32, [2])
    p.op("strided_slice", {"Input": ["x"], "StartsTensor": ["starts"], "EndsTensorList": ["e0", "e1"],
                           "StridesTensor": ["strides"]}, {"Out": ["y"]},
         {"axes": [0, 2], "starts": [0, 0], "ends": [1, 1], "strides": [1, 1]},
         shapes={"y": [-1, 5, -1]})
    p.fetch("y")
    feeds = {"x": x, "starts": np.array([3, 0], np.int32), "e0": np.array(-BIG - 1, np.int32),
             "e1": np.array([6], np.int64), "strides": np.array([-1, 2], np.int32)}
    model, out = run(ort, p, feeds, 7)
    assert opset_of(model) == 10
    np.testing.assert_array_equal(out["y"], x[3::-1, :, 0:6:2])


@pytest.mark.parametrize("opset", [7, 10])
def test_slice_constant_bounds_tensors(ort, opset):
    x = rand([4, 5])
    p = Program()
    p.feed("x", FP32, [4, 5])
    p.param("starts", np.array([1], np.int32))
    p.param("ends", np.array([-1], np.int64))
    p.op("slice", {"Input": ["x"], "StartsTensor": ["starts"], "EndsTensor": ["ends"]},
         {"Out": ["y"]}, {"axes": [1], "starts": [0], "ends": [1]}, shapes={"y": [4, 3]})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == opset
    np.testing.assert_array_equal(out["y"], x[:, 1:-1])
    if opset < 10:
        node = nodes_of(model, "Slice")[0]
        assert list(attr(node, "starts")) == [1] and list(attr(node, "ends")) == [-1]


@pytest.mark.parametrize("opset", [9, 13])
@pytest.mark.parametrize("out_dims, squeezed", [([5], True), ([1, 5], False), ([0], True)])
def test_slice_decrease_axis(ort, opset, out_dims, squeezed):
    x = rand([4, 5])
    p = Program()
    p.feed("x", FP32, [4, 5])
    p.op("slice", {"Input": ["x"]}, {"Out": ["y"]},
         {"axes": [0], "starts": [2], "ends": [3], "decrease_axis": [0]}, shapes={"y": out_dims})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, opset)
    np.testing.assert_array_equal(out["y"], x[2] if squeezed else x[2:3])
    assert ("Squeeze" in node_types(model)) == squeezed
