"""Writes the framework-model fixture files of the C++ parser tests.

Usage: parser_fixtures.py OUT_DIR SCHEMA_PY_DIR

Every case becomes OUT_DIR/<case>.tvmodel and OUT_DIR/<case>.tvparams, built with the test tree's
fixture builder (tests/py/fixture.py). The C++ tests (tests/cpp/parser_*_test.cc) name the cases
and hold the expectations; keep the two in step.
"""
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "py"))
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "..", "build", "python"))

import kvx_tarvel_pb2 as pb  # noqa: E402
from fixture import (  # noqa: E402
    Attr, Float64s, Floats, Ints, Long, Longs, Program, Scalars, Var, Vars, encode_record,
    BOOL, FP16, FP32, FP64, INT8, INT16, INT32, INT64, SELECTED_ROWS, BF16,
    FLOAT_ATTR, STRING_ATTR, BOOLEAN_ATTR, INT_ATTR, INTS_ATTR, LONGS_ATTR, VARS_ATTR)

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


# ---- Well-formed programs ---------------------------------------------------------------------------

@case
def queries():
    p = Program()
    p.var("shared", FP32, [7])
    p.tensor_array("arr", INT32, [5])
    p.var("dup", FP32, [1])
    first_dup = p.main.desc.vars[-1]
    dup_again = p.main.desc.vars.add()
    dup_again.CopyFrom(first_dup)
    dup_again.type.lod_tensor.tensor.data_type = INT16
    dup_again.type.lod_tensor.tensor.ClearField("dims")
    dup_again.type.lod_tensor.tensor.dims.extend([2])
    p.feed("y", INT64, [-1, 4], col=1)                                   # op 0
    p.feed("x", FP32, [2, 3], col=0)                                     # op 1
    b1 = p.block(parent=0)
    b2 = p.block(parent=0)
    p.op("concat", {"X": ["x", "y"], "Bias": []}, {"Out": ["c"]}, {"axis": 0})  # op 2
    p.op("while", {"X": ["c"]}, {"Out": ["c"]}, {"sub_block": b1})          # op 3
    p.fetch("c")                                                         # op 4
    p.fetch("arr")                                                       # op 5
    b1.var("shared", INT32, [9])
    b1.op("relu", {"X": ["shared"]}, {"Out": ["inner"]})
    b2.op("scale", {"X": ["shared", "x"]}, {"Out": ["own"]}, shapes={"own": []})
    b2.op("print", {"In": ["fetch"]}, {})
    b2.op("relu", {"X": ["nope"]}, {"Out": ["nope_out"]})
    return p.to_bytes()


@case
def attrs():
    p = Program()
    p.feed("x", FP32, [2])
    p.var("y", INT64, [3])
    op = p.op("scale", {"X": ["x"]}, {"Out": ["z"]}, {
        "f": 1.5,
        "s": "hello",
        "b": True,
        "i3l5": Attr(INT_ATTR, i=3, l=5),
        "lbig": Long(1 << 40),
        "ineg": -2,
        "ints12_longs7": Attr(INTS_ATTR, ints=[1, 2], longs=[7]),
        "longs7": Longs([7]),
        "empty_ints": Ints([]),
        "floats": Floats([0.5, -1.25]),
        "f64s": Float64s([0.1, 2.5]),
        "varf": Attr(FLOAT_ATTR, var_name="x", f=9.0),
        "varlist": Attr(INTS_ATTR, vars_name=["x", "y"], ints=[4]),
        "both": Attr(VARS_ATTR, var_name="x", vars_name=["y", "x"]),
        "vars2": Vars(["y", "x"]),
        "dupname": 1,
        "scal_r": Scalars([0.5]),
        "scal_i": Scalars([3, -4]),
        "scal_empty": Scalars([]),
        "noval": Attr(FLOAT_ATTR),
        "plain": 4,
        "var1": Var("y"),
    })
    second = op.attrs.add()
    second.CopyFrom(op.attrs[[a.name for a in op.attrs].index("dupname")])
    second.i = 2
    p.fetch("z")
    return p.to_bytes()


@case
def constants():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.param("wf", np.array([[-1.7, 0.5, 2.2], [3.0, 4.0, -0.2]], np.float32))
    p.param("wi8", np.array([-1, 5], np.int8))
    p.param("wi64", np.array([(1 << 24) + 1], np.int64))
    p.param("wscalar", np.array(3.5, np.float32))
    p.param("wi32", np.array([7, -8], np.int32))
    p.param("wf64", np.array([1.25, -2.75], np.float64))
    p.param("wf16", np.array([1.0], np.float16))
    p.param("wbool", np.array([True], np.bool_))
    av = [
        ("av_i32", {"dtype": INT32, "int32_values": [1, -1]}),
        ("av_f32", {"dtype": FP32, "fp32_values": [2.5, -3.75]}),
        ("av_i64", {"dtype": INT64, "int64_values": Longs([1 << 40, -3])}),
        ("twice", {"dtype": INT32, "int32_values": [1]}),
        ("twice", {"dtype": INT32, "int32_values": [2]}),
        ("wf", {"dtype": INT32, "int32_values": [9]}),
        ("av_bad", {"dtype": FP64, "fp32_values": [1.0]}),
        ("av_nodtype", {"int32_values": [1]}),
        ("av_novalues", {"dtype": INT64}),
    ]
    for out, attrs in av:
        declare = {} if p.find_var(out) is not None else {out: attrs.get("dtype", FP32)}
        p.op("assign_value", {}, {"Out": [out]}, attrs, dtypes=declare)
    p.op("assign_value", {}, {"Out": []}, {"dtype": INT32, "int32_values": [1]})
    b1 = p.block(parent=0)
    b1.op("assign_value", {}, {"Out": ["av_b1"]}, {"dtype": INT32, "int32_values": [4]})
    p.fetch("x")
    return p.to_bytes()


@case
def params_order():
    p = Program()
    p.feed("x", FP32, [2])
    p.param("b", np.array([1.5, -2.5], np.float32))
    p.param("a_1", np.array([1, 2, 3], np.int32))
    p.var("not_persistable", FP32, [4])
    b1 = p.block(parent=0)
    b1.param("a", np.array(-9, np.int64))
    p.fetch("x")
    return p.to_bytes()


@case
def params_fewer():
    p = Program()
    p.param("a", np.array([1.0], np.float32))
    p.param("b", np.array([2.0], np.float32))
    p.param("c", np.array([3.0], np.float32))
    records = p.param_records()
    return p.model_bytes(), b"".join(r for _, r in records[:2])


@case
def params_empty():
    p = Program()
    p.feed("x", FP32, [1])
    p.param("w", np.array([1.0], np.float32))
    p.fetch("x")
    return p.model_bytes(), b""


@case
def params_dup_names():
    # "a" is persistable in two blocks: record 0 is a's, record 1 is b's.
    p = Program()
    p.param("a", np.array([1, 2], np.int32))
    p.param("b", np.array([3.0, 4.0, 5.0], np.float32))
    b1 = p.block(parent=0)
    b1.param("a", np.array([1, 2], np.int32))
    return p.to_bytes()


@case
def quantized():
    p = Program()
    p.feed("x", FP32, [4])
    p.op("quantize_linear", {"X": ["x"]}, {"Y": ["q"]})
    p.op("dequantize_linear", {"X": ["q"]}, {"Y": ["dq"]})
    p.fetch("dq")
    return p.to_bytes()


def _nms_program(with_nms):
    p = Program()
    p.feed("x", FP32, [1, 6])
    for name, shape in (("o1", [1, 6]), ("o2", [6, 6]), ("o3", [1, 6, 1]), ("o4", [6])):
        p.op("relu", {"X": ["x"]}, {"Out": [name]}, shapes={name: shape})
    if with_nms:
        p.op("multiclass_nms3", {"BBoxes": ["x"]}, {"Out": ["nms"]})
    for name in ("o1", "o2", "o3", "o4"):
        p.fetch(name)
    return p.to_bytes()


@case
def nms():
    return _nms_program(True)


@case
def no_nms():
    return _nms_program(False)


# ---- Malformed models -------------------------------------------------------------------------------

def _two_params():
    """Parameters v (FP32 [3]) and w (FP32 [2]), in that file order."""
    p = Program()
    p.feed("x", FP32, [2])
    p.param("w", np.array([1.0, 2.0], np.float32))
    p.param("v", np.array([3.0, 4.0, 5.0], np.float32))
    p.fetch("x")
    return p


def _with_records(*records):
    return _two_params().model_bytes(), b"".join(records)


V = np.array([3.0, 4.0, 5.0], np.float32)
W = np.array([1.0, 2.0], np.float32)


@case
def bad_truncated_header():
    return _with_records(encode_record(V), encode_record(W)[:10])


@case
def bad_negative_d():
    return _with_records(encode_record(V, desc_size=-5))


@case
def bad_d_past_end():
    return _with_records(encode_record(V, desc_size=1000))


@case
def bad_data_past_end():
    return _with_records(encode_record(V)[:-4])


@case
def bad_negative_dim():
    return _with_records(encode_record(dtype=FP32, dims=[-1, 3], data=b""))


@case
def bad_overflowing_numel():
    big = (1 << 31) - 1
    return _with_records(encode_record(dtype=FP32, dims=[big, big, big], data=b""))


@case
def bad_overflowing_bytes():
    return _with_records(encode_record(dtype=FP64, dims=[(1 << 31) - 1, 1 << 30], data=b""))


@case
def bad_dim_beyond_32bit():
    return _with_records(encode_record(dtype=INT8, dims=[1 << 32], data=b""))


@case
def bad_tensordesc():
    desc = pb.VarType.TensorDesc()
    desc.dims.extend([3])                       # data_type (required) missing
    return _with_records(encode_record(V, desc=desc.SerializePartialToString()))


@case
def bad_extra_record():
    return _with_records(encode_record(V), encode_record(W), encode_record(W))


@case
def bad_lod_level():
    return _with_records(encode_record(V, lod_level=1))


@case
def bad_dtype_bf16():
    return _with_records(encode_record(dtype=BF16, dims=[1], data=b"\0\0"))


@case
def bad_block_idx():
    p = Program()
    p.feed("x", FP32, [1])
    p.block(parent=0).desc.idx = 5
    p.fetch("x")
    return p.to_bytes()


@case
def bad_parent_idx():
    p = Program()
    p.feed("x", FP32, [1])
    p.block(parent=7)
    p.fetch("x")
    return p.to_bytes()


@case
def bad_col_range():
    p = Program()
    p.feed("x", FP32, [1], col=3)
    p.fetch("x")
    return p.to_bytes()


@case
def bad_col_twice():
    p = Program()
    p.feed("x", FP32, [1], col=0)
    p.feed("y", FP32, [1], col=0)
    p.fetch("x")
    return p.to_bytes()


@case
def bad_col_variable():
    p = Program()
    p.feed("x", FP32, [1])
    p.var("c", INT32, [1])
    p.fetch("x", col=Var("c"))
    return p.to_bytes()


@case
def bad_feed_no_arg():
    p = Program()
    p.var("feed_src", FP32, [1])
    p.op("feed", {"X": ["feed_src"]}, {"Out": []}, {"col": 0})
    return p.to_bytes()


@case
def bad_fetch_no_slot():
    p = Program()
    p.feed("x", FP32, [1])
    p.op("fetch", {}, {"Out": ["x"]}, {"col": 0})
    return p.to_bytes()


@case
def bad_no_block():
    desc = pb.ProgramDesc()
    desc.version.version = 1
    return desc.SerializeToString(), b""


@case
def bad_empty_file():
    return b"", b""


@case
def bad_garbage():
    # A well-formed program cut inside its first block.
    model = queries()[0]
    return model[:len(model) // 2], b""


@case
def bad_random_bytes():
    return np.random.default_rng(0).bytes(256), b""


@case
def bad_missing_required():
    p = Program()
    p.feed("x", FP32, [1])
    p.main.desc.ClearField("parent_idx")
    return p.desc.SerializePartialToString(), b""


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, fn in CASES.items():
        model, params = fn()
        with open(os.path.join(out, name + ".tvmodel"), "wb") as f:
            f.write(model)
        with open(os.path.join(out, name + ".tvparams"), "wb") as f:
            f.write(params)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("\n".join(CASES) + "\n")


if __name__ == "__main__":
    main()
