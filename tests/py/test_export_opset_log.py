"""The minimum-opset scan of each conversion reads the opset that conversion asks for, whatever
the conversion before it chose."""
import numpy as np

from convert_util import export
from fixture import FP32, Program


def mod_program():
    p = Program()
    p.feed("x", FP32, [4])
    p.feed("d", FP32, [4])
    p.op("elementwise_mod", {"X": ["x"], "Y": ["d"]}, {"Out": ["y"]}, {"axis": -1})
    p.fetch("y")
    return p


def test_raised_minimum_line_follows_the_requested_opset(ort, capfd):
    line = "[Tarvel2ONNX] [elementwise_mod: y] Requires the minimal opset version of 10."
    program = mod_program()
    assert export(program, 17)  # leaves the process at opset 17
    capfd.readouterr()
    data = export(program, 9, auto_upgrade=True, verbose=True)
    assert line in capfd.readouterr().out
    x = np.array([-7, 7, -5.5, 5], np.float32)
    d = np.array([2, -2, 2, 3], np.float32)
    np.testing.assert_allclose(ort.run(data, {"x": x, "d": d})["y"], np.mod(x, d))
