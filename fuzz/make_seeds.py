"""Writes the seed corpus of fuzz_program (see the input layout in fuzz_program.cc).

Usage: make_seeds.py OUT_DIR SCHEMA_PY_DIR

Seeds are the parser test fixtures (well-formed and malformed) and parameter buffers for the
target's fixed four-parameter program, all built with the test fixture builder.
"""
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "cpp"))
sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
sys.path.insert(0, sys.argv[2])

import parser_fixtures  # noqa: E402
from fixture import encode_record, FP32, INT64, INT8, FP64  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {}
    for name, make in parser_fixtures.CASES.items():
        model, params = make()
        seeds["program_" + name] = b"\0" + struct.pack("<I", len(model)) + model + params
    arrays = [np.arange(6, dtype=np.float32).reshape(2, 3), np.array([1, -2], np.int64),
              np.array(7, np.int8), np.array([0.5], np.float64)]
    seeds["params_four"] = b"\1" + b"".join(encode_record(a) for a in arrays)
    seeds["params_two"] = b"\1" + b"".join(encode_record(a) for a in arrays[:2])
    seeds["params_lod"] = b"\1" + encode_record(arrays[0], lod_level=1)
    seeds["params_negative_d"] = b"\1" + encode_record(arrays[1], desc_size=-1)
    seeds["file_params_four"] = b"\3" + seeds["params_four"][1:]
    seeds["file_params_truncated"] = b"\3" + seeds["params_four"][1:-3]
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
