""""shape": the shape of a tensor in the output type, run in onnxruntime."""
import numpy as np
import pytest

from convert_util import assert_converts, export_model
from fixture import INT32, INT64
from test_mappers_nn_normalization import rand, single_op


@pytest.mark.parametrize("dtype,np_dtype,last", [(INT32, np.int32, "Cast"), (INT64, np.int64, "Identity")])
def test_shape(ort, dtype, np_dtype, last):
    x = rand(2, 3, 5)
    p = single_op("shape", x, {"Input": ["x"]}, {"Out": ["y"]}, {}, out_shape=[3], out_dtype=dtype,
                  x_decl=[-1, 3, 5])
    assert_converts(ort, p, {"x": x}, {"y": np.array([2, 3, 5], np_dtype)}, opsets=[7, 18])
    nodes = export_model(p, 13).graph.node
    assert [n.op_type for n in nodes] == ["Shape", last] and nodes[-1].output == ["y"]
