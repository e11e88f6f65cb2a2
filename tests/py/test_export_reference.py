"""The Python export hands over exactly the bytes pinned by the reference files of
tests/cpp/export_reference/ (programs of export_reference_cases.py), with and without
optimisation and in float16, and the exported models still run."""
import os

import numpy as np
import pytest

from convert_util import export
from export_reference_cases import CASES, MODES, OPSET

REFERENCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cpp",
                             "export_reference")


def reference(case, mode):
    with open(os.path.join(REFERENCE_DIR, f"{case}.{mode}.onnx"), "rb") as f:
        return f.read()


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("mode", ["plain", "optimized", "fp16"])
def test_export_bytes_equal_the_reference(case, mode):
    optimize, fp16, _ = MODES[mode]
    data = export(CASES[case](), OPSET, checker=True, optimize=optimize, fp16=fp16)
    assert data == reference(case, mode)


def test_the_references_run(ort):
    x = ((np.arange(8 * 4) % 5) * 0.25).astype(np.float32).reshape(4, 8)
    plain = ort.run(reference("mixed", "plain"), {"x": x})
    optimized = ort.run(reference("mixed", "optimized"), {"x": x})
    for name in plain:
        np.testing.assert_allclose(optimized[name], plain[name], rtol=1e-6)
