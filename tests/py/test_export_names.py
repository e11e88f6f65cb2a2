"""Variables written more than once get fresh tensor names; readers and outputs follow them."""
import numpy as np

from fixture import FP32, Program
from export_helpers import export_program, load


def test_a_variable_written_three_times(ort, tmp_path):
    p = Program()
    p.feed("x", FP32, [2, 3])
    w = np.full((2, 3), 0.25, np.float32)
    p.param("w", w)
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    p.op("exp", {"X": ["y"]}, {"Out": ["y"]})                        # reads and writes y
    p.op("elementwise_add", {"X": ["y"], "Y": ["w"]}, {"Out": ["y"]}, {"axis": -1})
    p.op("abs", {"X": ["y"]}, {"Out": ["z"]})
    p.fetch("y")
    p.fetch("z")
    model_bytes = export_program(p, tmp_path, opset=13)
    model = load(model_bytes)
    producers = {o: n.op_type for n in model.graph.node for o in n.output}
    assert producers["y"] == "Relu" and producers["y.0"] == "Exp"
    assert [o.name for o in model.graph.output] == ["y.0.0", "z"]
    abs_node = next(n for n in model.graph.node if n.op_type == "Abs")
    assert list(abs_node.input) == ["y.0.0"]
    # every tensor has one producer
    outputs = [o for n in model.graph.node for o in n.output]
    assert len(outputs) == len(set(outputs))

    x = np.random.default_rng(2).normal(size=(2, 3)).astype(np.float32)
    ref = np.exp(np.maximum(x, 0)) + w
    out = ort.run(model_bytes, {"x": x})
    np.testing.assert_allclose(out["y.0.0"], ref, rtol=1e-6)
    np.testing.assert_allclose(out["z"], np.abs(ref), rtol=1e-6)


def test_a_fresh_name_avoids_a_variable_of_that_name(ort, tmp_path):
    # The program has its own variable "y.0"; the second writer of y must not take that name.
    p = Program()
    p.feed("x", FP32, [4])
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    p.op("exp", {"X": ["y"]}, {"Out": ["y"]})
    p.op("abs", {"X": ["x"]}, {"Out": ["y.0"]})
    p.op("sqrt", {"X": ["y"]}, {"Out": ["y"]})
    p.fetch("y")
    p.fetch("y.0")
    model_bytes = export_program(p, tmp_path, opset=11)
    model = load(model_bytes)
    outputs = [o for n in model.graph.node for o in n.output]
    assert len(outputs) == len(set(outputs))
    assert [o.name for o in model.graph.output][1] == "y.0"

    x = np.array([-2.0, -0.5, 0.5, 3.0], np.float32)
    out = ort.run(model_bytes, {"x": x})
    names = [o.name for o in model.graph.output]
    np.testing.assert_allclose(out[names[0]], np.sqrt(np.exp(np.maximum(x, 0))), rtol=1e-6)
    np.testing.assert_allclose(out["y.0"], np.abs(x), rtol=1e-6)
