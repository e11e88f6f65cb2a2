"""The README's main job: converts the bundled example TarvelTarvel model to ONNX with the Python
module and runs the result in onnxruntime.

    /usr/bin/python3 examples/run_example.py

Writes examples/out/example.tvmodel, example.tvparams (the framework model, from
make_example_model.py) and example.onnx (the converted model), then prints the output's shape and
a few values next to the numpy reference.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, ".."))
BUILD_DIR = os.environ.get("TARVEL2ONNX_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path[:0] = [HERE, os.path.join(BUILD_DIR, "python"), os.path.join(ROOT, "tests", "py")]

import make_example_model  # noqa: E402
import ort_runner  # noqa: E402
import tarvel2onnx_cpp2py_export as t2o  # noqa: E402


def main():
    out_dir = os.path.join(HERE, "out")
    model_path, params_path = make_example_model.write(out_dir)
    print("Example TarvelTarvel model: " + model_path)

    onnx_bytes = t2o.export(
        model_path, params_path,
        13,             # opset_version
        True,           # auto_upgrade_opset
        False,          # verbose_log
        True,           # run_model_checker
        False,          # allow_experimental_ops
        False,          # optimize_graph
        {},             # custom_op_map
        "onnxruntime",  # deploy_backend
        "",             # calibration_cache_path
        "",             # external_data_path
        False)          # export_as_fp16
    if not onnx_bytes:
        print("The conversion failed.")
        return 1
    onnx_path = os.path.join(out_dir, "example.onnx")
    with open(onnx_path, "wb") as f:
        f.write(onnx_bytes)
    print("ONNX model (%d bytes): %s" % (len(onnx_bytes), onnx_path))

    x = np.load(os.path.join(out_dir, "example_input.npy"))
    expected = np.load(os.path.join(out_dir, "example_output.npy"))
    runner = ort_runner.shared_runner()
    try:
        outputs = runner.run(onnx_bytes, {"x": x})
    finally:
        runner.close()
    name, got = next(iter(outputs.items()))
    print("onnxruntime output %r: shape %s" % (name, list(got.shape)))
    print("  values:    %s" % np.array2string(got.ravel()[:6], precision=4))
    print("  reference: %s" % np.array2string(expected.ravel()[:6], precision=4))
    if not np.allclose(got, expected, rtol=1e-5, atol=1e-6):
        print("The converted model does not match the reference.")
        return 1
    print("The converted model matches the reference.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
