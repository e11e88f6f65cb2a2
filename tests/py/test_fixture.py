"""The framework-model fixture builder: attribute encodings, variables, blocks, feed/fetch and the
parameter records (checked by decoding them field by field)."""
import os
import struct

import numpy as np
import pytest

import kvx_tarvel_pb2 as pb
import fixture as fx
from fixture import Program, FP32, INT64, INT32, INT8


def _attr(value):
    return fx.set_attr(pb.OpDesc.Attr(), "a", value)


@pytest.mark.parametrize("value, type_, field, expected", [
    (True, fx.BOOLEAN_ATTR, "b", True),
    (3, fx.INT_ATTR, "i", 3),
    (1 << 40, fx.LONG_ATTR, "l", 1 << 40),
    (-(1 << 31), fx.INT_ATTR, "i", -(1 << 31)),
    (1.5, fx.FLOAT_ATTR, "f", 1.5),
    ("NCHW", fx.STRING_ATTR, "s", "NCHW"),
    ([1, 2], fx.INTS_ATTR, "ints", [1, 2]),
    ([1, 1 << 33], fx.LONGS_ATTR, "longs", [1, 1 << 33]),
    ([], fx.INTS_ATTR, "ints", []),
    ([0.5, 1], fx.FLOATS_ATTR, "floats", [0.5, 1.0]),
    ([True, False], fx.BOOLEANS_ATTR, "bools", [True, False]),
    (["a", "b"], fx.STRINGS_ATTR, "strings", ["a", "b"]),
    (np.array([1, 2], np.int64), fx.INTS_ATTR, "ints", [1, 2]),
    (np.float32(0.25), fx.FLOAT_ATTR, "f", 0.25),
    (fx.Long(5), fx.LONG_ATTR, "l", 5),
    (fx.Longs([5]), fx.LONGS_ATTR, "longs", [5]),
    (fx.Ints([7]), fx.INTS_ATTR, "ints", [7]),
    (fx.Floats([2]), fx.FLOATS_ATTR, "floats", [2.0]),
    (fx.Float64(0.1), fx.FLOAT64_ATTR, "float64", 0.1),
    (fx.Float64s([0.1]), fx.FLOAT64S_ATTR, "float64s", [0.1]),
    (fx.Strings(["x"]), fx.STRINGS_ATTR, "strings", ["x"]),
    (fx.Bools([True]), fx.BOOLEANS_ATTR, "bools", [True]),
    (fx.BlockIdx(2), fx.BLOCK_ATTR, "block_idx", 2),
    (fx.BlocksIdx([1, 2]), fx.BLOCKS_ATTR, "blocks_idx", [1, 2]),
    (fx.Var("v"), fx.VAR_ATTR, "var_name", "v"),
    (fx.Vars(["v", "w"]), fx.VARS_ATTR, "vars_name", ["v", "w"]),
])
def test_attribute_encodings(value, type_, field, expected):
    attr = _attr(value)
    assert attr.name == "a" and attr.type == type_
    got = getattr(attr, field)
    assert (list(got) if hasattr(got, "extend") else got) == pytest.approx(expected)
    # Exactly one value field is set.
    set_fields = [f.name for f, _ in attr.ListFields() if f.name not in ("name", "type")]
    assert set_fields == ([field] if expected != [] else [])


def test_scalars_and_hand_made_attributes():
    attr = _attr(fx.Scalars([True, 3, 0.5, 1 + 2j]))
    assert attr.type == fx.SCALARS_ATTR
    assert [s.type for s in attr.scalars] == [pb.Scalar.BOOLEAN, pb.Scalar.LONG, pb.Scalar.FLOAT64,
                                              pb.Scalar.COMPLEX128]
    assert (attr.scalars[0].b, attr.scalars[1].i, attr.scalars[2].r) == (True, 3, 0.5)
    assert (attr.scalars[3].c.r, attr.scalars[3].c.i) == (1.0, 2.0)
    assert _attr(fx.Scalar(7)).scalar.i == 7
    made = _attr(fx.Attr(fx.INT_ATTR, i=3, l=5, var_name="x", scalars=[0.5]))
    assert (made.type, made.i, made.l, made.var_name, made.scalars[0].r) == (fx.INT_ATTR, 3, 5, "x", 0.5)
    with pytest.raises(ValueError):
        _attr({"not": "an attribute"})


def test_program_structure():
    p = Program()
    p.feed("x", FP32, [2, 3])
    p.feed("n", INT64, [1])
    p.param("w", np.zeros([3], np.float32))
    sub = p.block(parent=0)
    p.op("while", {"X": ["x"]}, {"Out": ["x"]}, {"sub_block": sub, "blocks": [sub]})
    sub.op("relu", {"X": ["x"]}, {"Out": ["y"]})
    sub.op("cast", {"X": ["n"]}, {"Out": ["z"]}, {"out_dtype": FP32},
           shapes={"z": [4]}, dtypes={"z": FP32})
    p.tensor_array("arr", INT32, [5])
    p.fetch("x")
    desc = pb.ProgramDesc.FromString(p.model_bytes())
    assert [(b.idx, b.parent_idx) for b in desc.blocks] == [(0, -1), (1, 0)]
    vars0 = {v.name: v for v in desc.blocks[0].vars}
    assert vars0["feed"].type.type == fx.FEED_MINIBATCH and vars0["feed"].persistable
    assert vars0["fetch"].type.type == fx.FETCH_LIST and vars0["fetch"].persistable
    assert vars0["w"].persistable and list(vars0["w"].type.lod_tensor.tensor.dims) == [3]
    assert vars0["arr"].type.HasField("tensor_array") and vars0["arr"].type.tensor_array.tensor.data_type == INT32
    ops = desc.blocks[0].ops
    assert [o.type for o in ops] == ["feed", "feed", "while", "fetch"]
    assert [(a.name, a.i) for a in ops[1].attrs] == [("col", 1)]
    assert (ops[0].inputs[0].parameter, list(ops[0].inputs[0].arguments)) == ("X", ["feed"])
    assert (ops[0].outputs[0].parameter, list(ops[0].outputs[0].arguments)) == ("Out", ["x"])
    assert (ops[3].inputs[0].arguments[0], ops[3].outputs[0].arguments[0]) == ("x", "fetch")
    assert [(a.type, a.block_idx, list(a.blocks_idx)) for a in ops[2].attrs] == [
        (fx.BLOCK_ATTR, 1, []), (fx.BLOCKS_ATTR, 0, [1])]
    # Outputs are declared where they are written, like their first input unless told otherwise;
    # "x" written by the while op stays declared once, in block 0.
    vars1 = {v.name: v.type.lod_tensor.tensor for v in desc.blocks[1].vars}
    assert set(vars1) == {"y", "z"}
    assert (vars1["y"].data_type, list(vars1["y"].dims)) == (FP32, [2, 3])
    assert (vars1["z"].data_type, list(vars1["z"].dims)) == (FP32, [4])
    assert [v.name for v in desc.blocks[0].vars].count("x") == 1


def _decode_records(data):
    """Splits a parameter file into (version, lod, tensor version, desc, payload) tuples."""
    out, pos = [], 0
    while pos < len(data):
        version, lod, tversion, d = struct.unpack_from("<IQIi", data, pos)
        desc = pb.VarType.TensorDesc.FromString(data[pos + 20:pos + 20 + d])
        n = int(np.prod(desc.dims, dtype=np.int64)) * fx.DTYPE_TO_NUMPY[desc.data_type].itemsize
        payload = data[pos + 20 + d:pos + 20 + d + n]
        out.append((version, lod, tversion, desc, payload))
        pos += 20 + d + n
    assert pos == len(data)
    return out


def test_parameter_file_records():
    p = Program()
    p.param("b", np.array([[1.5, -2.0]], np.float32))
    p.param("a_1", np.array([1, 2, 3], np.int64))
    p.var("not_saved", FP32, [1])
    p.feed("x", FP32, [1])
    sub = p.block(parent=0)
    sub.param("a", np.array(-3, np.int8))
    sub.param("b", np.array([[1.5, -2.0]], np.float32))  # same name in two blocks: one record
    assert p.parameter_names() == ["a", "a_1", "b"]
    records = _decode_records(p.params_bytes())
    assert [r[:3] for r in records] == [(0, 0, 0)] * 3
    assert [(r[3].data_type, list(r[3].dims)) for r in records] == [(INT8, []), (INT64, [3]), (FP32, [1, 2])]
    assert records[0][4] == b"\xfd"
    assert np.frombuffer(records[1][4], "<i8").tolist() == [1, 2, 3]
    assert np.frombuffer(records[2][4], "<f4").tolist() == [1.5, -2.0]
    assert b"".join(r for _, r in p.param_records()) == p.params_bytes()


def test_record_overrides_and_missing_data():
    arr = np.array([1.0, 2.0], np.float32)
    plain = fx.encode_record(arr)
    assert len(plain) == 20 + len(fx.tensor_desc_bytes(FP32, [2])) + 8
    lod = fx.encode_record(arr, lod_level=1)
    assert struct.unpack_from("<Q", lod, 4) == (1,)
    neg = fx.encode_record(arr, desc_size=-5)
    assert struct.unpack_from("<i", neg, 16) == (-5,) and len(neg) == len(plain)
    raw = fx.encode_record(dtype=INT32, dims=[1 << 32], data=b"")
    assert pb.VarType.TensorDesc.FromString(raw[20:]).dims[0] == 1 << 32
    p = Program()
    p.var("w", FP32, [1], persistable=True)
    with pytest.raises(ValueError):
        p.params_bytes()


def test_save_writes_both_files(tmp_path):
    p = Program()
    p.feed("x", FP32, [1])
    p.param("w", np.ones([1], np.float32))
    p.fetch("x")
    model_path, params_path = p.save(tmp_path / "m")
    assert os.path.basename(model_path) == "model.tvmodel"
    with open(model_path, "rb") as f, open(params_path, "rb") as g:
        assert (f.read(), g.read()) == p.to_bytes()
