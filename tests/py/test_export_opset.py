"""Opset choice and IR version of a conversion, from the Python module."""
import numpy as np
import pytest

from fixture import FP32, Program
from export_helpers import (chain_program, export_capturing, export_program, fatal, load,
                            log_lines)

OPSET_FATAL = fatal("Due to opset version, the model exporting is aborted.")


def _program(*types):
    return chain_program([3], *types)


# (requested, auto upgrade, operators, chosen opset, IR version, verbose lines of the choice)
CHOSEN = [
    (9, True, ["relu", "round"], 11, 6,
     ["Due to the operator: round, requires opset_version >= 11.",
      "Opset version will change to 11 from 9", "Use opset_version = 11 for ONNX export."]),
    (5, True, ["relu"], 7, 3,
     ["Opset version will change to 7 from 5", "Use opset_version = 7 for ONNX export."]),
    (8, True, ["erf"], 9, 4,
     ["Due to the operator: erf, requires opset_version >= 9.",
      "Opset version will change to 9 from 8", "Use opset_version = 9 for ONNX export."]),
    (10, False, ["erf"], 10, 5, ["Use opset_version = 10 for ONNX export."]),
    (13, False, ["round", "relu"], 13, 7, ["Use opset_version = 13 for ONNX export."]),
    (15, True, ["abs"], 15, 8, ["Use opset_version = 15 for ONNX export."]),
    (18, False, ["abs"], 18, 8, ["Use opset_version = 18 for ONNX export."]),
    (19, False, ["round"], 19, 9, ["Use opset_version = 19 for ONNX export."]),
]


@pytest.mark.parametrize("requested, auto, ops, opset, ir, lines", CHOSEN)
def test_chosen_opset_ir_version_and_verbose_lines(requested, auto, ops, opset, ir, lines, ort,
                                                   tmp_path, capfd):
    model_bytes = export_program(_program(*ops), tmp_path, opset=requested, auto_upgrade=auto,
                                 verbose=True)
    model = load(model_bytes)
    assert (model.opset_import[0].domain, model.opset_import[0].version) == ("", opset)
    assert model.ir_version == ir
    out = capfd.readouterr().out
    # the mapper's own information line (round/erf) may come first; the choice's lines follow
    choice = [l for l in out.splitlines() if "Requires the minimal" not in l]
    assert choice[4:4 + len(lines)] == log_lines(*lines).splitlines()
    x = np.array([-1.2, 0.3, 2.7], np.float32)
    assert ort.run(model_bytes, {"x": x})[model.graph.output[0].name].shape == (3,)


def test_quiet_run_prints_nothing(tmp_path, capfd):
    load(export_program(_program("round"), tmp_path, opset=9, verbose=False))
    assert capfd.readouterr().out == ""


# (requested, auto upgrade, operators, expected stdout tail, expected stderr)
ENDS = [
    (9, False, ["round"],
     log_lines("Please set the opset_version to 11 or set auto_upgrade_opset=true."), OPSET_FATAL),
    (6, False, ["relu"],
     log_lines("Please set the opset_version to 7 or set auto_upgrade_opset=true."), OPSET_FATAL),
    # both lines of a too high opset name the range the converter writes, 7 to 19
    (22, True, ["relu"], log_lines("Use opset_version = 22 for ONNX export.",
                                   "The Opset Version must be between 7 and 19."), OPSET_FATAL),
    # opsets 20 and 21 pass the choice (IR 9, 10) but no mapper body exists above 19
    (20, True, ["relu"], log_lines("Use opset_version = 20 for ONNX export."),
     fatal("[Tarvel2ONNX] Only support opset_version in range of [7, 19].")),
    (21, True, ["relu"], log_lines("Use opset_version = 21 for ONNX export."),
     fatal("[Tarvel2ONNX] Only support opset_version in range of [7, 19].")),
]


@pytest.mark.parametrize("requested, auto, ops, out_tail, err", ENDS)
def test_impossible_opsets_end_the_process(requested, auto, ops, out_tail, err, tmp_path):
    code, out, stderr = export_capturing(_program(*ops), tmp_path, opset=requested,
                                             auto_upgrade=auto, verbose=True)
    assert code != 0 and "RESULT_BYTES" not in out
    assert out.endswith(out_tail)
    assert stderr == err


def test_program_without_operators_accepts_opset_20(tmp_path):
    p = Program()
    p.feed("x", FP32, [3])
    p.fetch("x")
    model = load(export_program(p, tmp_path, opset=20))
    assert (model.opset_import[0].version, model.ir_version) == (20, 9)
    assert len(model.graph.node) == 0
    assert [i.name for i in model.graph.input] == ["x"]
    assert [o.name for o in model.graph.output] == ["x"]


@pytest.mark.parametrize("opset, lines", [
    (13, ["TarvelTarvel model is exported as ONNX format now."]),
    # this ONNX library's checker knows IR versions up to 8 only; the model is still returned
    (19, ["The exported ONNX model is invalid.",
          "Model checker error log: Your model ir_version is higher than the checker's.",
          "TarvelTarvel model is exported as ONNX format now."]),
])
def test_checker_failure_is_only_logged(opset, lines, tmp_path, capfd):
    model = load(export_program(_program("relu"), tmp_path, opset=opset, checker=True,
                                verbose=True))
    assert model.opset_import[0].version == opset
    out = capfd.readouterr().out
    assert out.endswith(log_lines("Use opset_version = %d for ONNX export." % opset, *lines))
    load(export_program(_program("relu"), tmp_path, opset=opset, checker=True, verbose=False))
    # a rejection is shown without verbose too; the closing line is verbose only
    assert capfd.readouterr().out == log_lines(*lines[:-1])
