"""The raised-minimum lines of the creation, sorting and top-k mappers: printed with verbose on
below the minimum, silent at or above it."""
import pytest

from fixture import FP32, INT32, INT64
from convert_util import export_capturing, opset_of
import onnx

from test_mappers_tensor_arg_sort import argsort_program
from test_mappers_tensor_fill_like import like_program
from test_mappers_tensor_range_grid import build_eye, linspace_program, range_program
from test_mappers_tensor_topk_unique import topk_program

CASES = [
    ("argsort ascending", lambda: argsort_program(FP32, (4, 5), 1, False), 11,
     "[argsort: out] While descending=False, Requires the minimal opset version of 11."),
    ("argsort dynamic", lambda: argsort_program(FP32, (-1, -1), 1, True), 10,
     "[argsort: out] While input shape is dynamic, Requires the minimal opset version of 10."),
    ("fill_any_like", lambda: like_program("fill_any_like", FP32, (-1, 3), FP32, 1.0), 9,
     "[fill_any_like: y] Requires the minimal opset version of 9."),
    ("range", lambda: range_program((INT64,) * 3, [1], INT64), 11,
     "[range: y] Requires the minimal opset version of 11."),
    ("linspace", lambda: linspace_program(FP32, INT32, FP32), 9,
     "[linspace: y] Requires the minimal opset version of 9."),
    ("eye", lambda: build_eye(2, 3), 9, "[eye: y] Requires the minimal opset version of 9."),
    ("top_k", lambda: topk_program("top_k", FP32, (2, 5), 3), 11,
     "[top_k: out] Requires the minimal opset version of 11."),
]


@pytest.mark.parametrize("name, build, minimum, line", CASES, ids=[c[0] for c in CASES])
def test_raised_minimum_line(name, build, minimum, line):
    program = build()
    code, out, err, data = export_capturing(program, 7, verbose=True)
    assert data and opset_of(onnx.load_from_string(data)) == minimum
    assert "[Tarvel2ONNX] " + line in out.splitlines(), out
    code, out, err, data = export_capturing(program, minimum, verbose=True)
    assert data and line not in out
    code, out, err, data = export_capturing(program, 7, verbose=False)
    assert data and line not in out
