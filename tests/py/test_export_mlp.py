"""A small MLP program: feed -> mul -> elementwise_add -> relu -> matmul_v2 -> softmax -> fetch."""
import numpy as np
import pytest

from fixture import FP32, Program
from convert_util import rand, run


def mlp_program(first_product):
    rng = np.random.default_rng(7)
    w1 = rng.uniform(-1, 1, [4, 8]).astype(np.float32)
    b1 = rng.uniform(-1, 1, [8]).astype(np.float32)
    w2 = rng.uniform(-1, 1, [8, 3]).astype(np.float32)
    p = Program()
    p.feed("x", FP32, [-1, 4])
    p.param("w1", w1)
    p.param("b1", b1)
    p.param("w2", w2)
    if first_product == "mul":
        p.op("mul", {"X": ["x"], "Y": ["w1"]}, {"Out": ["h0"]},
             {"x_num_col_dims": 1, "y_num_col_dims": 1}, shapes={"h0": [-1, 8]})
    else:
        p.op("matmul", {"X": ["x"], "Y": ["w1"]}, {"Out": ["h0"]},
             {"transpose_X": False, "transpose_Y": False, "alpha": 1.0}, shapes={"h0": [-1, 8]})
    p.op("elementwise_add", {"X": ["h0"], "Y": ["b1"]}, {"Out": ["h1"]}, {"axis": 1})
    p.op("relu", {"X": ["h1"]}, {"Out": ["h2"]})
    p.op("matmul_v2", {"X": ["h2"], "Y": ["w2"]}, {"Out": ["logits"]},
         {"trans_x": False, "trans_y": False}, shapes={"logits": [-1, 3]})
    p.op("softmax", {"X": ["logits"]}, {"Out": ["prob"]}, {"axis": -1})
    p.fetch("prob")
    return p, (w1, b1, w2)


@pytest.mark.parametrize("first_product", ["mul", "matmul"])
@pytest.mark.parametrize("opset", [9, 13, 17])
def test_mlp_matches_numpy(ort, first_product, opset):
    p, (w1, b1, w2) = mlp_program(first_product)
    x = rand([5, 4], seed=3)
    _, out = run(ort, p, {"x": x}, opset)
    logits = np.maximum(x @ w1 + b1, 0) @ w2
    e = np.exp(logits - logits.max(axis=-1, keepdims=True))
    np.testing.assert_allclose(out["prob"], e / e.sum(axis=-1, keepdims=True), rtol=1e-5,
                               atol=1e-6)
