"""The informational minimum-opset lines of the operators of this family (printed when verbose
and the requested opset is below the minimum) and the opset the export then chooses."""
import pytest

import convert_util
from fixture import BOOL, FP32, INT32, INT64, Program

NEED = "Requires the minimal opset version of {}."


def one_op(op, inputs, attrs, out="Out", out_dtype=None, out_shape=None):
    p = Program()
    slots = {}
    for slot, (name, dtype, shape) in inputs.items():
        p.feed(name, dtype, shape)
        slots[slot] = [name]
    p.op(op, slots, {out: ["y"]}, attrs, dtypes={"y": out_dtype} if out_dtype is not None else None,
         shapes={"y": out_shape} if out_shape is not None else None)
    p.fetch("y")
    return p


X = ("x", FP32, [1, 4, 2, 2])
CASES = [
    # program, minimum opset, line
    (one_op("cumsum", {"X": X}, {"axis": 0, "flatten": False}), 11, NEED.format(11)),
    (one_op("pixel_shuffle", {"X": X}, {"upscale_factor": 2}, out_shape=[1, 1, 4, 4]), 11,
     NEED.format(11)),
    (one_op("where_index", {"Condition": ("c", BOOL, [2, 3])}, {}, out_dtype=INT64,
            out_shape=[-1, 2]), 9, NEED.format(9)),
    (one_op("grid_sampler", {"X": X, "Grid": ("g", FP32, [1, 3, 3, 2])},
            {"padding_mode": "zeros", "mode": "bilinear", "align_corners": False}, out="Output",
            out_shape=[1, 4, 3, 3]), 16, NEED.format(16)),
    (one_op("tril_triu", {"X": X}, {}), 14, NEED.format(14)),
    (one_op("atan2", {"X1": X, "X2": ("b", FP32, [1, 4, 2, 2])}, {}), 9, NEED.format(9)),
    (one_op("bitwise_or", {"X": ("x", INT32, [3]), "Y": ("z", INT32, [3])}, {}), 18,
     NEED.format(18)),
    (one_op("gaussian_random", {"ShapeTensorList": ("s", INT64, [1])},
            {"mean": 0.0, "std": 1.0, "shape": [], "seed": 0}, out_dtype=FP32, out_shape=[-1]), 9,
     "While ShapeTensorList as input, " + NEED.format(9)),
]


@pytest.mark.parametrize("program, minimum, line", CASES)
def test_minimum_opset_lines(program, minimum, line):
    convert_util.assert_minimum_line(program, minimum, line)
