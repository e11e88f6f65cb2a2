"""flatten_contiguous_range, flatten2 and flip, run in onnxruntime against numpy, and the refusals
of flip."""
import numpy as np
import pytest

from fixture import FP32, INT64, Program, dtype_of
from convert_util import (assert_minimum_line, assert_refused, node_types, nodes_of, opset_of, rand,
                          run, single_op_program)


def flattened(shape, start, stop):
    rank = len(shape)
    start, stop = start % rank if rank else start, stop % rank if rank else stop
    merged = int(np.prod(shape[start:stop + 1]))
    return list(shape[:start]) + [merged] + list(shape[stop + 1:])


@pytest.mark.parametrize("opset", [7, 13, 14])
@pytest.mark.parametrize("shape, start, stop, nodes", [
    ([2, 3, 4, 5], 1, 2, ["Constant", "Shape", "Slice", "Slice", "Concat", "Reshape"]),
    ([2, 3, 4, 5], 0, -1, ["Constant", "Reshape"]),
    ([2, 3, 4, 5], -3, -1, ["Constant", "Shape", "Slice", "Concat", "Reshape"]),
    ([2, 3, 4], 0, 1, ["Constant", "Shape", "Slice", "Concat", "Reshape"]),
    ([2, 3, 4], 1, 1, None),
    ([6], 0, 0, ["Constant", "Reshape"]),
])
def test_flatten_contiguous_range(ort, opset, shape, start, stop, nodes):
    x = rand(shape)
    want = x.reshape(flattened(shape, start, stop))
    p = Program()
    p.feed("x", FP32, shape)
    p.op("flatten_contiguous_range", {"X": ["x"]}, {"Out": ["y"]},
         {"start_axis": start, "stop_axis": stop}, shapes={"y": list(want.shape)})
    p.fetch("y")
    model, got = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == opset
    np.testing.assert_array_equal(got["y"], want)
    if nodes is not None:
        # Slice bounds are constants from opset 10; leave them out of the comparison.
        types = [t for i, t in enumerate(node_types(model)) if i == 0 or t != "Constant"]
        assert types == nodes


def test_flatten_of_a_0d_input_is_one_element(ort):
    p = Program()
    p.feed("x", FP32, [])
    p.op("flatten_contiguous_range", {"X": ["x"]}, {"Out": ["y"]},
         {"start_axis": 0, "stop_axis": -1}, shapes={"y": [1]})
    p.fetch("y")
    _, got = run(ort, p, {"x": np.array(3.0, np.float32)}, 13)
    np.testing.assert_array_equal(got["y"], [3.0])


def test_flatten_with_a_dynamic_batch_fed_twice(ort):
    # The sizes outside the merged range come from the run-time shape.
    p = Program()
    p.feed("x", FP32, [-1, 3, 4, 2])
    p.op("flatten_contiguous_range", {"X": ["x"]}, {"Out": ["y"]},
         {"start_axis": 1, "stop_axis": 2}, shapes={"y": [-1, 12, 2]})
    p.fetch("y")
    model, _ = run(ort, p, {"x": rand([1, 3, 4, 2])}, 13)
    for batch in (1, 5):
        x = rand([batch, 3, 4, 2], seed=batch)
        np.testing.assert_array_equal(ort.run(model, {"x": x})["y"], x.reshape(batch, 12, 2))


@pytest.mark.parametrize("dtype, axis, opset", [
    (np.float32, 1, 7), (np.float64, 2, 7), (np.float32, 0, 7), (np.int64, 1, 9), (np.int32, 2, 9),
])
def test_flatten2(ort, dtype, axis, opset):
    x = rand([2, 3, 4], dtype)
    want = x.reshape(int(np.prod(x.shape[:axis])), -1)
    p = Program()
    p.feed("x", dtype_of(x), [2, 3, 4])
    p.op("flatten2", {"X": ["x"]}, {"Out": ["y"]}, {"axis": axis}, shapes={"y": list(want.shape)})
    p.fetch("y")
    model, got = run(ort, p, {"x": x}, 7)
    assert opset_of(model) == opset
    assert node_types(model) == ["Flatten"]
    np.testing.assert_array_equal(got["y"], want)


# ---- flip ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("opset", [7, 13])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.bool_, np.int64])
@pytest.mark.parametrize("shape, axes", [
    ([2, 3], [0]),
    ([2, 3], [0, 1]),
    ([2, 3, 4], [-1, 0]),
    ([4, 1], [-1]),          # an extent of 1: nothing to reverse
    ([4, 1, 3], [1, 2]),
    ([2, 3], [1, 1]),        # flipped twice: unchanged
    ([2, 3], []),
])
def test_flip(ort, opset, dtype, shape, axes):
    x = rand(shape, dtype)
    want = x
    for a in axes:
        want = np.flip(want, axis=a)
    p = Program()
    p.feed("x", dtype_of(x), shape)
    p.op("flip", {"X": ["x"]}, {"Out": ["y"]}, {"axis": axes})
    p.fetch("y")
    model, got = run(ort, p, {"x": x}, opset)
    assert opset_of(model) == opset
    assert got["y"].dtype == x.dtype
    np.testing.assert_array_equal(got["y"], want)


def test_flip_of_a_0d_input_is_unchanged(ort):
    p = Program()
    p.feed("x", FP32, [])
    p.op("flip", {"X": ["x"]}, {"Out": ["y"]}, {"axis": [0]})
    p.fetch("y")
    model, got = run(ort, p, {"x": np.array(1.5, np.float32)}, 13)
    assert node_types(model) == ["Identity"]
    np.testing.assert_array_equal(got["y"], np.array(1.5, np.float32))


def test_flip_structure_of_two_axes(ort):
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("flip", {"X": ["x"]}, {"Out": ["y"]}, {"axis": [0, 1]})
    p.fetch("y")
    model, _ = run(ort, p, {"x": rand([2, 3])}, 11)
    splits = nodes_of(model, "Split")
    assert [len(s.output) for s in splits] == [2, 3]
    concat = nodes_of(model, "Concat")
    assert concat[-1].output[0] == "y" and list(concat[0].input) == list(splits[0].output)[::-1]


@pytest.mark.parametrize("shape, axes, reason", [
    ([-1, 3], [0], "The dimension in axis of input must be fixed for flip operator"),
    ([2, 0], [1], "The dimension in axis of input must be fixed for flip operator"),
    ([2, 3], [2], "The axis 2 of flip is out of the range of the input's rank 2."),
    ([2, 3], [-3], "The axis -1 of flip is out of the range of the input's rank 2."),
    ([2, 1 << 40], [1], "is too large for flip operator"),
])
def test_flip_refusals(shape, axes, reason):
    p = Program()
    p.feed("x", FP32, shape)
    p.op("flip", {"X": ["x"]}, {"Out": ["y"]}, {"axis": axes})
    p.fetch("y")
    assert_refused(p, 13, reason)


@pytest.mark.parametrize("start, stop", [(2, 1), (0, 4), (-5, 1), (1, (1 << 63) - 1)])
def test_flatten_range_outside_the_input_is_refused(start, stop):
    p = Program()
    p.feed("x", FP32, [2, 3, 4, 5])
    p.op("flatten_contiguous_range", {"X": ["x"]}, {"Out": ["y"]},
         {"start_axis": start, "stop_axis": stop})
    p.fetch("y")
    assert_refused(p, 13, f"The start_axis {start} and stop_axis {stop} do not name a range of "
                          "the input's 4 axes.")


@pytest.mark.parametrize("program, minimum, line", [
    (single_op_program("flatten2", {"X": ("x", INT64, [2, 3])}, {"axis": 1}), 9,
     "While data type of input is not float32/float64, Requires the minimal opset version of 9."),
])
def test_minimum_opset_lines(program, minimum, line):
    assert_minimum_line(program, minimum, line)
