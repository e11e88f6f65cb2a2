"""The test harness itself: every test file counts in CTest, and no test hides in a helper."""
import ast
import glob
import json
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("TARVEL2ONNX_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))


def ctest_tests():
    ctest = shutil.which("ctest")
    if ctest is None or not os.path.exists(os.path.join(BUILD_DIR, "CTestTestfile.cmake")):
        pytest.skip("no configured build with ctest")
    listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=BUILD_DIR, capture_output=True,
                             text=True, check=True).stdout
    return json.loads(listing)["tests"]


def test_a_test_file_without_tests_fails_in_ctest():
    tests = {t["name"]: t for t in ctest_tests() if t["name"].startswith("pytest.")}
    files = sorted(os.path.basename(f)[:-3] for f in glob.glob(os.path.join(HERE, "test_*.py")))
    assert sorted(name[len("pytest."):] for name in tests) == files
    for name, test in tests.items():
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        # pytest's exit code 5 (nothing collected) must not count as a skip.
        assert "SKIP_RETURN_CODE" not in properties, name


@pytest.mark.parametrize("path", sorted(set(glob.glob(os.path.join(HERE, "*.py"))) -
                                        set(glob.glob(os.path.join(HERE, "test_*.py")))),
                         ids=os.path.basename)
def test_helpers_hold_no_tests(path):
    """pytest collects only test_*.py: a test function in a helper would never run."""
    with open(path) as f:
        tree = ast.parse(f.read())
    hidden = [n.name for n in tree.body
              if isinstance(n, (ast.FunctionDef, ast.ClassDef)) and n.name.lower().startswith("test")]
    assert hidden == []
