"""The example model script writes a program and parameter file that decode as described."""
import os
import struct
import sys

import numpy as np

import kvx_tarvel_pb2 as pb

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import make_example_model  # noqa: E402


def test_example_model_files(tmp_path):
    model_path, params_path = make_example_model.write(str(tmp_path))
    with open(model_path, "rb") as f:
        program = pb.ProgramDesc.FromString(f.read())
    assert [op.type for op in program.blocks[0].ops] == [
        "feed", "relu", "elementwise_add", "scale", "fetch"]
    with open(params_path, "rb") as f:
        data = f.read()
    _, lod, _, d = struct.unpack_from("<IQIi", data)
    desc = pb.VarType.TensorDesc.FromString(data[20:20 + d])
    assert (lod, desc.data_type, list(desc.dims)) == (0, 5, [3])
    assert np.frombuffer(data[20 + d:], "<f4").tolist() == make_example_model.BIAS.tolist()
    x = np.load(os.path.join(tmp_path, "example_input.npy"))
    expected = np.load(os.path.join(tmp_path, "example_output.npy"))
    np.testing.assert_allclose(expected, (np.maximum(x, 0) + [0.5, -1.0, 2.0]) * 2 + 0.5)
