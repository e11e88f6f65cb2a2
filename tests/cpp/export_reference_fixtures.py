"""Writes the framework models whose exported bytes tests/cpp/converter_export_reference_test.cc pins.

Usage: export_reference_fixtures.py OUT_DIR SCHEMA_PY_DIR

Every case of tests/py/export_reference_cases.py becomes OUT_DIR/<case>.tvmodel and
OUT_DIR/<case>.tvparams.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "py"))
sys.path.insert(0, sys.argv[2])

from export_reference_cases import CASES  # noqa: E402


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, build in CASES.items():
        build().save(out_dir, name)


if __name__ == "__main__":
    main()
