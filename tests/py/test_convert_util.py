"""The conversion test helpers on a small program (a relu after a parameter add)."""
import struct

import numpy as np
import pytest

from convert_util import assert_converts, export, export_capturing
from fixture import FP32, Program


def _program():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    p.fetch("y")
    return p


def test_assert_converts_compares_outputs(ort):
    x = np.array([[-1, 2, -3], [4, -5, 6]], np.float32)
    assert_converts(ort, _program(), {"x": x}, {"y": np.maximum(x, 0)}, opsets=[7, 13])
    with pytest.raises(AssertionError):
        assert_converts(ort, _program(), {"x": x}, {"y": x})


def test_subprocess_export_reports_the_abort_of_unsupported_operators():
    p = _program()
    p.op("no_such_operator", {"X": ["y"]}, {"Out": ["z"]})
    code, out, err, data = export_capturing(p)
    assert code != 0 and data == b""
    assert "no_such_operator" in out + err
    assert "[ERROR] Due to the unsupported operators, the conversion is aborted: no_such_operator\n" in err


def test_export_of_a_valid_program_returns_bytes():
    assert export(_program())


def test_conversions_dump_their_programs_as_fuzz_seeds(tmp_path, monkeypatch):
    p = _program()
    p.param("w", np.ones([2, 3], np.float32))
    p.op("elementwise_add", {"X": ["y"], "Y": ["w"]}, {"Out": ["z"]}, {"axis": -1})
    p.fetch("z")
    model, params = p.to_bytes()
    seeds = tmp_path / "seeds"
    monkeypatch.setenv("TARVEL2ONNX_CONVERT_SEEDS", str(seeds))
    assert export(p)
    export(p, 11)                      # the same bytes: the same file
    with pytest.raises(RuntimeError):  # no parameter bytes: another file (and a refusal)
        export(p, with_params=False)
    export_capturing(p)
    dumped = sorted(f.read_bytes() for f in seeds.iterdir())
    want = [struct.pack("<I", len(model)) + model, struct.pack("<I", len(model)) + model + params]
    assert dumped == sorted(want)
    monkeypatch.delenv("TARVEL2ONNX_CONVERT_SEEDS")
    export(_program())
    assert len(list(seeds.iterdir())) == 2
