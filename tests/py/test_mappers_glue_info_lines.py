"""The informational minimum-opset lines of the glue operators (printed when verbose and the
requested opset is below the minimum), and the opset that the export then chooses."""
import pytest

import convert_util
from fixture import FP32, FP64, INT64, Program

NEED = "Requires the minimal opset version of {}."


def one_op(op, x_dtype, attrs, with_input=True):
    p = Program()
    p.feed("x", x_dtype, [2, 3])
    p.op(op, {"X": ["x"]} if with_input else {}, {"Out": ["y"]}, attrs)
    p.fetch("y")
    return p


REDUCE = {"dim": [1], "keep_dim": False, "reduce_all": False, "in_dtype": -1, "out_dtype": -1}

CASES = [
    # program, minimum opset, line
    (one_op("flatten2", INT64, {"axis": 1}), 9,
     "While data type of input is not float32/float64, " + NEED.format(9)),
    (one_op("reduce_sum", FP32, REDUCE), 13, NEED.format(13)),
    (one_op("reduce_max", FP64, REDUCE), 12, NEED.format(12)),
    (one_op("reduce_min", FP32, REDUCE), 11, NEED.format(11)),
    (one_op("logsumexp", FP32, {"axis": [1], "keepdim": False, "reduce_all": False}), 11,
     NEED.format(11)),
    (one_op("empty", FP32, {"dtype": 5, "shape": [2]}, with_input=False), 11, NEED.format(11)),
]


@pytest.mark.parametrize("program, minimum, line", CASES)
def test_minimum_opset_lines(program, minimum, line):
    convert_util.assert_minimum_line(program, minimum, line)
