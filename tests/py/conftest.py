"""Makes the built module, the generated schema classes and the test harness importable."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD_DIR = os.environ.get("TARVEL2ONNX_BUILD_DIR", os.path.join(ROOT, "build"))

for path in (HERE, os.path.join(BUILD_DIR, "python")):
    if path not in sys.path:
        sys.path.insert(0, path)


@pytest.fixture(scope="session")
def ort():
    """The shared onnxruntime runner."""
    import ort_runner
    runner = ort_runner.shared_runner()
    yield runner
