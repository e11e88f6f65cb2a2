#!/usr/bin/python3
"""Benchmark: time and peak memory of the Python `export` on large models, on both roads.

    /usr/bin/python3 bench/export_memory.py [--build build] [--dir /work] [--runs 1]
                                            [--small-mb 1074] [--large-mb 2400]

It generates two framework models in a temporary folder under --dir (removed at the end):
- in-memory road: 128 float32 parameters of 8 MiB (a chain of elementwise_add), about 1.07 GB;
- external-data road: three float32 parameters of 800 MB (a chain of elementwise_add), about
  2.4 GB, so the model exceeds 2 GB and its tensors go to an external data file.
Every measurement runs in its own child interpreter (its peak resident memory is its own, from
wait4): the export with the module's defaults (optimisation on, checker on), the same with
optimisation off, and the floors: reading the parameter file into memory (in-memory road) and
copying the parameter file into a data file (external-data road, the least any export must do).
The times are those of the call alone (not the interpreter's start-up); the peaks are of the whole
process, the returned bytes included. The last lines say which goals hold.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Goals.
EXTERNAL_PEAK = 1.5      # peak / parameter bytes, external-data road
EXTERNAL_TIME = 1.5      # export time / floor time, external-data road
IN_MEMORY_PEAK = 2.0     # peak / parameter bytes, in-memory road with the defaults
OPTIMIZE_COST = 1.25     # time with optimisation / time without, in-memory road


def write_model(directory, name, count, floats):
    """feed x[floats] -> x + w0 -> ... + w{count-1} -> fetch, and its parameter file. Written by a
    forked child, so that this process stays small for the children it starts."""
    model_path = os.path.join(directory, name + ".tvmodel")
    params_path = os.path.join(directory, name + ".tvparams")
    pid = os.fork()
    if pid == 0:
        try:
            write_files(model_path, params_path, count, floats)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    return model_path, params_path


def write_files(model_path, params_path, count, floats):
    import numpy as np
    from fixture import FP32, Program, encode_record
    p = Program()
    p.feed("x", FP32, [floats])
    names = ["w%04d" % i for i in range(count)]
    prev = "x"
    for i, n in enumerate(names):
        p.var(n, FP32, [floats], persistable=True)
        out = "v%d" % i
        p.op("elementwise_add", {"X": [prev], "Y": [n]}, {"Out": [out]}, {"axis": -1})
        prev = out
    p.fetch(prev)
    with open(model_path, "wb") as f:
        f.write(p.model_bytes())
    data = (np.arange(floats, dtype=np.float32) % 1000) * np.float32(1e-3)
    with open(params_path, "wb") as f:
        for i, _ in enumerate(sorted(names)):
            f.write(encode_record(dtype=FP32, dims=[floats], data=b""))
            data[0] = i
            f.write(memoryview(data).cast("B"))


CHILD_PRELUDE = r"""
import json, os, sys, time
sys.path.insert(0, {module_dir!r})
"""

EXPORT_CHILD = CHILD_PRELUDE + r"""
import tarvel2onnx_cpp2py_export as t2o
start = time.perf_counter()
data = t2o.export({model!r}, {params!r}, 13, True, False, True, False, {optimize!r}, {{}},
                  "onnxruntime", "", {external!r}, False)
seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "bytes": len(data)}}))
"""

READ_FLOOR_CHILD = CHILD_PRELUDE + r"""
start = time.perf_counter()
with open({params!r}, "rb") as f:
    data = f.read()
seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "bytes": len(data)}}))
"""

COPY_FLOOR_CHILD = CHILD_PRELUDE + r"""
start = time.perf_counter()
buffer = bytearray(16 << 20)
view = memoryview(buffer)
total = 0
with open({params!r}, "rb", buffering=0) as src, open({external!r}, "wb", buffering=0) as dst:
    while True:
        n = src.readinto(buffer)
        if not n:
            break
        dst.write(view[:n])
        total += n
seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "bytes": total}}))
"""

IDLE_CHILD = CHILD_PRELUDE + r"""
import tarvel2onnx_cpp2py_export as t2o
print(json.dumps({{"seconds": 0.0, "bytes": 0}}))
"""


def holds_the_parameters(external, params, count, data_bytes):
    """True when the data file is the parameter records' data, one after another."""
    if os.path.getsize(external) != count * data_bytes:
        return False
    step = 16 << 20
    with open(params, "rb") as p, open(external, "rb") as e:
        for _ in range(count):
            header = p.read(20)
            p.read(int.from_bytes(header[16:20], "little", signed=True))
            left = data_bytes
            while left:
                n = min(step, left)
                if p.read(n) != e.read(n):
                    return False
                left -= n
    return True


def in_child(code, **values):
    """Runs the code in a new interpreter; returns (seconds, bytes, peak bytes)."""
    proc = subprocess.Popen([sys.executable, "-c", code.format(**values)], stdout=subprocess.PIPE)
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    if status != 0:
        raise SystemExit(f"child failed ({status}): {out[-400:]!r}")
    report = json.loads(out.decode().strip().splitlines()[-1])
    return report["seconds"], report["bytes"], usage.ru_maxrss * 1024


def best(runs, code, **values):
    results = [in_child(code, **values) for _ in range(runs)]
    return min(results, key=lambda r: r[0])


def show(label, result, param_bytes, floor=None):
    seconds, _, peak = result
    line = f"  {label:<34} {seconds:7.2f} s   peak {peak / 2**30:6.2f} GiB = {peak / param_bytes:5.2f}x"
    if floor is not None:
        line += f"   time {seconds / floor[0]:5.2f}x the floor"
    print(line, flush=True)


def verdict(ok, text):
    print(f"  [{'met' if ok else 'NOT MET'}] {text}")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--dir", default="/work")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--small-mb", type=float, default=128 * 8 * 1.048576)
    parser.add_argument("--large-mb", type=float, default=2400)
    parser.add_argument("--only", choices=["memory", "external"], default=None)
    args = parser.parse_args()

    module_dir = os.path.join(os.path.abspath(args.build), "python")
    sys.path.insert(0, module_dir)
    sys.path.insert(0, os.path.join(ROOT, "tests", "py"))
    work = tempfile.mkdtemp(prefix="bench_export_memory_", dir=args.dir)
    try:
        idle = in_child(IDLE_CHILD, module_dir=module_dir)
        print(f"interpreter with the module loaded: peak {idle[2] / 2**20:.0f} MiB")
        ok = True
        if args.only in (None, "memory"):
            floats = int(args.small_mb * 1e6 / 4 / 128)
            model, params = write_model(work, "in_memory", 128, floats)
            param_bytes = 128 * floats * 4
            print(f"in-memory road: 128 parameters of {floats * 4 / 2**20:.1f} MiB, "
                  f"{param_bytes / 1e9:.2f} GB")
            floor = best(args.runs, READ_FLOOR_CHILD, module_dir=module_dir, params=params)
            show("floor (read the parameter file)", floor, param_bytes)
            off = best(args.runs, EXPORT_CHILD, module_dir=module_dir, model=model, params=params,
                       optimize=False, external="")
            show("export, optimisation off", off, param_bytes, floor)
            on = best(args.runs, EXPORT_CHILD, module_dir=module_dir, model=model, params=params,
                      optimize=True, external="")
            show("export, defaults (optimisation on)", on, param_bytes, floor)
            ok &= verdict(on[2] <= IN_MEMORY_PEAK * param_bytes,
                          f"in-memory peak {on[2] / param_bytes:.2f}x <= {IN_MEMORY_PEAK}x")
            ok &= verdict(on[0] <= OPTIMIZE_COST * off[0],
                          f"optimisation adds {100 * (on[0] / off[0] - 1):.0f}% <= "
                          f"{100 * (OPTIMIZE_COST - 1):.0f}%")
            os.remove(model)
            os.remove(params)
        if args.only in (None, "external"):
            floats = int(args.large_mb * 1e6 / 4 / 3)
            model, params = write_model(work, "external", 3, floats)
            param_bytes = 3 * floats * 4
            external = os.path.join(work, "external.data")
            print(f"external-data road: 3 parameters of {floats * 4 / 1e6:.0f} MB, "
                  f"{param_bytes / 1e9:.2f} GB")
            # Floor and export in turns, so that both meet the machine in the same state (writing
            # gigabytes into the page cache depends on what else runs).
            floors, exports = [], []
            for _ in range(args.runs):
                floors.append(in_child(COPY_FLOOR_CHILD, module_dir=module_dir, params=params,
                                       external=external))
                os.remove(external)
                exports.append(in_child(EXPORT_CHILD, module_dir=module_dir, model=model,
                                        params=params, optimize=True, external=external))
                if len(exports) < args.runs:
                    os.remove(external)
                print(f"  run {len(exports)}: floor {floors[-1][0]:.2f} s, export "
                      f"{exports[-1][0]:.2f} s", flush=True)
            floor = min(floors, key=lambda r: r[0])
            on = min(exports, key=lambda r: r[0])
            show("floor (copy parameters to a file)", floor, param_bytes)
            if not holds_the_parameters(external, params, 3, floats * 4):
                raise SystemExit("the external data file does not hold the parameters")
            show("export, defaults (optimisation on)", on, param_bytes, floor)
            print(f"  model {on[1]} bytes, external data {os.path.getsize(external)} bytes")
            ok &= verdict(on[2] <= EXTERNAL_PEAK * param_bytes,
                          f"external-data peak {on[2] / param_bytes:.2f}x <= {EXTERNAL_PEAK}x")
            ok &= verdict(on[0] <= EXTERNAL_TIME * floor[0],
                          f"external-data time {on[0] / floor[0]:.2f}x the floor <= "
                          f"{EXTERNAL_TIME}x")
        print("all goals met" if ok else "some goals not met")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
