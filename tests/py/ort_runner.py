"""Runs ONNX model bytes in onnxruntime (the Node.js package) and returns numpy outputs.

One Node process serves every model of a test session, so hundreds of models stay fast.
"""
import base64
import json
import os
import subprocess
import threading

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))
_RUNNER = os.path.join(_HERE, "..", "ort", "runner.js")

_NUMPY_TO_ORT = {
    np.dtype(np.float32): "float32", np.dtype(np.float64): "float64",
    np.dtype(np.float16): "float16", np.dtype(np.int8): "int8", np.dtype(np.uint8): "uint8",
    np.dtype(np.int16): "int16", np.dtype(np.uint16): "uint16", np.dtype(np.int32): "int32",
    np.dtype(np.uint32): "uint32", np.dtype(np.int64): "int64", np.dtype(np.uint64): "uint64",
    np.dtype(np.bool_): "bool",
}
_ORT_TO_NUMPY = {v: k for k, v in _NUMPY_TO_ORT.items()}


class OrtError(RuntimeError):
    """onnxruntime refused the model or failed to run it."""


class OrtRunner:
    def __init__(self):
        self._proc = None
        self._lock = threading.Lock()

    def _start(self):
        if self._proc is None or self._proc.poll() is not None:
            self._proc = subprocess.Popen(
                ["node", _RUNNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                cwd=os.path.dirname(_RUNNER), text=True, bufsize=1)

    def run(self, model, inputs=None, optimize=False):
        """model: ONNX bytes or a ModelProto; inputs: {name: numpy array}. Returns
        {output name: numpy array} in the model's output order."""
        if not isinstance(model, (bytes, bytearray)):
            model = model.SerializeToString()
        feeds = {}
        for name, value in (inputs or {}).items():
            # ascontiguousarray alone would turn a 0-d array into shape (1,).
            arr = np.ascontiguousarray(value).reshape(np.shape(value))
            if arr.dtype not in _NUMPY_TO_ORT:
                raise TypeError(f"input {name}: unsupported dtype {arr.dtype}")
            data = arr.astype(np.uint8) if arr.dtype == np.bool_ else arr
            feeds[name] = {"type": _NUMPY_TO_ORT[arr.dtype], "dims": list(arr.shape),
                           "data": base64.b64encode(data.tobytes()).decode()}
        request = json.dumps({"model": base64.b64encode(bytes(model)).decode(),
                              "inputs": feeds, "optimize": optimize})
        with self._lock:
            self._start()
            self._proc.stdin.write(request + "\n")
            self._proc.stdin.flush()
            line = self._proc.stdout.readline()
        if not line:
            raise OrtError("onnxruntime runner ended unexpectedly")
        reply = json.loads(line)
        if "error" in reply:
            raise OrtError(reply["error"])
        outputs = {}
        for name, t in reply["outputs"].items():
            dtype = _ORT_TO_NUMPY[t["type"]]
            raw = base64.b64decode(t["data"])
            arr = np.frombuffer(raw, dtype=np.uint8 if dtype == np.bool_ else dtype)
            if dtype == np.bool_:
                arr = arr.astype(np.bool_)
            outputs[name] = arr.reshape(t["dims"]).copy()
        return outputs

    def close(self):
        if self._proc is not None:
            self._proc.stdin.close()
            self._proc.wait(timeout=10)
            self._proc = None


_shared = None


def shared_runner():
    global _shared
    if _shared is None:
        _shared = OrtRunner()
    return _shared


def run_model(model, inputs=None, optimize=False):
    return shared_runner().run(model, inputs, optimize)
