""""transpose2", run in onnxruntime against numpy."""
import numpy as np
import pytest

from fixture import FP32, Program
from convert_util import attr, nodes_of, rand, run


@pytest.mark.parametrize("shape, perm, numpy_perm", [
    ([2, 3, 4], [0, 2, 1], [0, 2, 1]),
    ([2, 3, 4], [2, 0, 1], [2, 0, 1]),
    ([2, 3, 4], [-1, 0, -2], [2, 0, 1]),      # negative entries count from the end
    ([2, 3, 4, 5], [3, 1, 2, 0], [3, 1, 2, 0]),
    ([5], [0], [0]),
    ([5], [-1], [0]),
])
def test_transpose2_perms(ort, shape, perm, numpy_perm):
    x = rand(shape)
    p = Program()
    p.feed("x", FP32, shape)
    p.op("transpose2", {"X": ["x"]}, {"Out": ["y"], "XShape": ["xs"]}, {"axis": perm},
         shapes={"y": [shape[i] for i in numpy_perm]})
    p.fetch("y")
    model, out = run(ort, p, {"x": x}, 7)
    np.testing.assert_array_equal(out["y"], np.transpose(x, numpy_perm))
    assert list(attr(nodes_of(model, "Transpose")[0], "perm")) == numpy_perm


def test_transpose2_of_a_0d_tensor_is_identity_without_axis(ort):
    p = Program()
    p.feed("x", FP32, [])
    p.op("transpose2", {"X": ["x"]}, {"Out": ["y"]})
    p.fetch("y")
    model, out = run(ort, p, {"x": np.array(1.5, np.float32)}, 13)
    assert out["y"] == np.float32(1.5)
    assert not nodes_of(model, "Transpose") and nodes_of(model, "Identity")
