""""dot", "mul" and "einsum", run in onnxruntime against numpy."""
import numpy as np
import pytest

from fixture import FP32, Program
from convert_util import attr, constant_value, nodes_of, opset_of, rand, run
from test_mappers_tensor_matmul import matmul_program


@pytest.mark.parametrize("opset", [11, 13])
@pytest.mark.parametrize("shape", [[4, 8], [5], [2, 3, 4]])
def test_dot_reduces_the_last_axis(ort, opset, shape):
    x = rand(shape, seed=1)
    y = rand(shape, seed=2)
    p = matmul_program("dot", x, y, {})
    model, out = run(ort, p, {"x": x, "y": y}, opset)
    np.testing.assert_allclose(out["out"], np.sum(x * y, axis=-1, keepdims=True), rtol=1e-5)
    reduce = nodes_of(model, "ReduceSum")[0]
    if opset < 13:
        assert list(attr(reduce, "axes")) == [len(shape) - 1]
    else:
        assert reduce.input[1].startswith("helper.constant.")
        assert constant_value(model, reduce.input[1]).tolist() == [len(shape) - 1]


# ---- mul ------------------------------------------------------------------------------------

@pytest.mark.parametrize("opset", [9, 14])
@pytest.mark.parametrize("xs, ys, xc, yc, out_shape", [
    ([2, 3, 4], [12, 5], 1, 1, (2, 5)),
    ([2, 3, 4], [4, 6], 2, 1, (2, 3, 6)),
    ([2, 12], [3, 4, 5], 1, 2, (2, 5)),
    ([2, 6], [6, 5], 1, 1, (2, 5)),
])
def test_mul_flattening_product(ort, opset, xs, ys, xc, yc, out_shape):
    x = rand(xs, seed=1)
    y = rand(ys, seed=2)
    p = matmul_program("mul", x, y, {"x_num_col_dims": xc, "y_num_col_dims": yc})
    model, out = run(ort, p, {"x": x, "y": y}, opset)
    x2 = x.reshape(int(np.prod(xs[:xc])), -1)
    y2 = y.reshape(int(np.prod(ys[:yc])), -1)
    ref = (x2 @ y2).reshape(out_shape)
    np.testing.assert_allclose(out["out"], ref, rtol=1e-5, atol=1e-6)
    types = [n.op_type for n in model.graph.node]
    if len(xs) == 2 and len(ys) == 2:
        assert types == ["MatMul", "Identity"]
    else:
        assert types[-1] == "Identity" and "Reshape" in types


# ---- einsum ---------------------------------------------------------------------------------

@pytest.mark.parametrize("equation, shapes", [
    ("ij,jk->ik", [[3, 4], [4, 5]]),
    ("bij,bjk->bik", [[2, 3, 4], [2, 4, 5]]),
    ("ii->", [[4, 4]]),
    ("i,j,k->ijk", [[2], [3], [4]]),
])
def test_einsum(ort, equation, shapes):
    arrays = [rand(s, seed=i) for i, s in enumerate(shapes)]
    names = ["op%d" % i for i in range(len(arrays))]
    p = Program()
    for name, a in zip(names, arrays):
        p.feed(name, FP32, list(a.shape))
    ref = np.einsum(equation, *arrays)
    p.op("einsum", {"Operands": names}, {"Out": ["out"]}, {"equation": equation},
         shapes={"out": list(ref.shape)})
    p.fetch("out")
    model, out = run(ort, p, dict(zip(names, arrays)), 11)
    assert opset_of(model) == 12
    np.testing.assert_allclose(out["out"], ref, rtol=1e-5, atol=1e-6)
    node = nodes_of(model, "Einsum")[0]
    assert list(node.input) == names and attr(node, "equation") == equation.encode()
