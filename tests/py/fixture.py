"""Builds TarvelTarvel framework models for tests: a program description and its parameter file.

Every framework model a test needs comes from here (never hand-written bytes). The builder keeps
live protobuf messages of the generated schema (`kvx_tarvel_pb2`), so a test can still tweak any
field by hand through `Program.desc` / `Block.desc` / the `OpDesc` that `op()` returns.

Example::

    import numpy as np
    from fixture import Program, FP32, INT64, Var

    p = Program()
    p.feed("x", FP32, [2, 3])                      # variable "x" + a "feed" op with "col" 0
    p.param("w", np.ones([2, 3], np.float32))      # persistable variable with data
    p.op("elementwise_add", {"X": ["x"], "Y": ["w"]}, {"Out": ["y"]}, {"axis": -1})
    p.op("scale", {"X": ["y"]}, {"Out": ["z"]}, {"scale": 2.0, "bias": 0.5})
    p.var("z", FP32, [2, 3])                       # (re)declare a variable explicitly
    p.fetch("z")                                   # a "fetch" op with "col" 0

    model_bytes, params_bytes = p.to_bytes()
    model_path, params_path = p.save(tmp_path)     # tmp_path/model.tvmodel, model.tvparams

Variables
    `var(name, dtype, shape, persistable=False, kind=DENSE_TENSOR, lod_level=0)` declares (or
    replaces) a variable of the block; `tensor_array(name, dtype, shape)` a tensor array. Outputs
    of `op()` that are not declared yet (in the block or its parents) are declared automatically
    with the dtype and shape of the op's first input argument (FP32 and no dims without inputs);
    pass `shapes={"y": [4]}` / `dtypes={"y": INT64}` to `op()` to say otherwise.

Operators
    `op(type, inputs, outputs, attrs=None, shapes=None, dtypes=None)`: inputs/outputs map slot
    names to lists of variable names; ops stand in call order. Attribute values map to types:
    bool -> BOOLEAN, int -> INT (LONG beyond 32 bits), float -> FLOAT, str -> STRING, lists of
    those -> BOOLEANS / INTS (LONGS) / FLOATS / STRINGS (an empty list is INTS), a `Block` ->
    BLOCK, a list of `Block` -> BLOCKS, numpy arrays like lists. Explicit wrappers: `Long(v)`,
    `Longs([...])`, `Ints([...])`, `Floats([...])`, `Float64(v)`, `Float64s([...])`,
    `Strings([...])`, `Bools([...])`, `BlockIdx(i)`, `BlocksIdx([...])`, `Var("v")` (VAR,
    variable-valued through `var_name`), `Vars([...])` (VARS, `vars_name`), `Scalar(v)`,
    `Scalars([...])` (bool/int/float/complex -> BOOLEAN/LONG/FLOAT64/COMPLEX128), and
    `Attr(type, **fields)` for any hand-made combination (e.g. `Attr(INT_ATTR, i=3, l=5)`).

Blocks
    `b = p.block(parent=0)` appends a block (idx = its position); a `Block` has `var`,
    `tensor_array`, `param` and `op` like the program (whose methods act on block 0), and can be
    passed as an attribute value (e.g. {"sub_block": b}).

Feed and fetch
    `feed(name, dtype, shape, col=None)` and `fetch(name, col=None)` add the "feed"/"fetch" op of
    block 0 (slot "X" -> "Out") with the INT attribute "col" (default: the next free position; any
    attribute value is accepted, e.g. `Var("c")`), and declare the persistable FEED_MINIBATCH
    "feed" / FETCH_LIST "fetch" variables as the framework does.

Quantised programs
    Quantisation points are "quantize_linear"/"dequantize_linear" operators (inputs "X", "Scale",
    "ZeroPoint", output "Y"; int attributes "quant_axis", "bit_length", "round_type"), whose
    "Scale" holds the range (largest magnitude) of the tensor, one value or one per channel.
    `quantize_weight(w, axis=None)` gives (integer values in [-127, 127] as float32, Scale) of a
    float weight, `dequantize_weight(q, scale, axis=None)` the float weight they stand for.
    On a block (or the program): `quant_weight(name, w, axis=None)` declares the parameter
    `name` holding the integer values of `w` with its Scale and adds its "dequantize_linear";
    `quant_pair(x, scale)` adds a "quantize_linear" -> "dequantize_linear" pair on the
    activation `x`. Both return the name of the dequantised tensor for the next operator.
    `fake_quantize(x, scale)` is the float value such a pair stands for.

Parameter file
    `param(name, array)` declares a persistable variable with the array's dtype and shape and keeps
    its data. `params_bytes()` writes one record per distinct persistable name in ascending byte
    order of the names (FEED_MINIBATCH, FETCH_LIST, READER and RAW left out); `param_records()`
    gives the records as (name, bytes) so a test can drop, reorder, truncate or append records.
    `encode_record(...)` builds one record with any field overridden (lod_level, the description
    size D, the description bytes, the data), for malformed-input tests.
"""
import os
import struct

import numpy as np

import kvx_tarvel_pb2 as pb

# Framework data-type codes (VarType.Type).
VarType = pb.VarType
BOOL, INT16, INT32, INT64, FP16, FP32, FP64 = 0, 1, 2, 3, 4, 5, 6
UINT8, INT8, BF16, COMPLEX64, COMPLEX128 = 20, 21, 22, 23, 24
DENSE_TENSOR, SELECTED_ROWS, FEED_MINIBATCH, FETCH_LIST = 7, 8, 9, 10
DENSE_TENSOR_ARRAY, READER, RAW = 13, 15, 17

# Attribute types (AttrType), suffixed to keep them apart from the data types.
INT_ATTR, FLOAT_ATTR, STRING_ATTR, INTS_ATTR, FLOATS_ATTR, STRINGS_ATTR = 0, 1, 2, 3, 4, 5
BOOLEAN_ATTR, BOOLEANS_ATTR, BLOCK_ATTR, LONG_ATTR, BLOCKS_ATTR, LONGS_ATTR = 6, 7, 8, 9, 10, 11
FLOAT64S_ATTR, VAR_ATTR, VARS_ATTR, FLOAT64_ATTR, SCALAR_ATTR, SCALARS_ATTR = 12, 13, 14, 15, 16, 17

_NUMPY_TO_DTYPE = {
    np.dtype(np.bool_): BOOL, np.dtype(np.int16): INT16, np.dtype(np.int32): INT32,
    np.dtype(np.int64): INT64, np.dtype(np.float16): FP16, np.dtype(np.float32): FP32,
    np.dtype(np.float64): FP64, np.dtype(np.uint8): UINT8, np.dtype(np.int8): INT8,
}
DTYPE_TO_NUMPY = {v: k for k, v in _NUMPY_TO_DTYPE.items()}
_NOT_IN_PARAMS = (FEED_MINIBATCH, FETCH_LIST, READER, RAW)
_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1


def dtype_of(array):
    """Framework data-type code of a numpy array (or dtype)."""
    dt = np.dtype(array.dtype if hasattr(array, "dtype") else array)
    if dt not in _NUMPY_TO_DTYPE:
        raise ValueError("no framework data type for numpy dtype %s" % dt)
    return _NUMPY_TO_DTYPE[dt]


# ---- Attribute value wrappers -------------------------------------------------------------------

class _Wrapped:
    def __init__(self, value):
        self.value = value


class Long(_Wrapped): """LONG attribute (field l)."""
class Longs(_Wrapped): """LONGS attribute (field longs)."""
class Ints(_Wrapped): """INTS attribute (field ints)."""
class Floats(_Wrapped): """FLOATS attribute (field floats)."""
class Float64(_Wrapped): """FLOAT64 attribute (field float64)."""
class Float64s(_Wrapped): """FLOAT64S attribute (field float64s)."""
class Strings(_Wrapped): """STRINGS attribute (field strings)."""
class Bools(_Wrapped): """BOOLEANS attribute (field bools)."""
class BlockIdx(_Wrapped): """BLOCK attribute (field block_idx)."""
class BlocksIdx(_Wrapped): """BLOCKS attribute (field blocks_idx)."""
class Var(_Wrapped): """VAR attribute: value supplied at run time by variable `value` (var_name)."""
class Vars(_Wrapped): """VARS attribute: values supplied by the variables `value` (vars_name)."""
class Scalar(_Wrapped): """SCALAR attribute (field scalar)."""
class Scalars(_Wrapped): """SCALARS attribute (field scalars)."""


class Attr:
    """A hand-made attribute: `Attr(INT_ATTR, i=3, l=5)` sets exactly the given fields."""

    def __init__(self, type, **fields):
        self.type = type
        self.fields = fields


def make_scalar(value, msg=None):
    """Fills (or returns a new) Scalar message from a Python value."""
    msg = msg if msg is not None else pb.Scalar()
    if isinstance(value, pb.Scalar):
        msg.CopyFrom(value)
    elif isinstance(value, (bool, np.bool_)):
        msg.type, msg.b = pb.Scalar.BOOLEAN, bool(value)
    elif isinstance(value, (int, np.integer)):
        msg.type, msg.i = pb.Scalar.LONG, int(value)
    elif isinstance(value, (float, np.floating)):
        msg.type, msg.r = pb.Scalar.FLOAT64, float(value)
    elif isinstance(value, complex):
        msg.type = pb.Scalar.COMPLEX128
        msg.c.r, msg.c.i = value.real, value.imag
    else:
        raise ValueError("cannot make a Scalar of %r" % (value,))
    return msg


def _fits_int32(v):
    return _INT32_MIN <= int(v) <= _INT32_MAX


def set_attr(attr, name, value):
    """Fills an OpDesc.Attr message `attr` with `name` and the typed `value`."""
    attr.Clear()
    attr.name = name
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, Attr):
        attr.type = value.type
        for field, v in value.fields.items():
            target = getattr(attr, field)
            if field == "scalar":
                make_scalar(v, attr.scalar)
            elif field == "scalars":
                for s in v:
                    make_scalar(s, attr.scalars.add())
            elif hasattr(target, "extend"):
                target.extend(v)
            else:
                setattr(attr, field, v)
    elif isinstance(value, Block):
        attr.type, attr.block_idx = BLOCK_ATTR, value.idx
    elif isinstance(value, (bool, np.bool_)):
        attr.type, attr.b = BOOLEAN_ATTR, bool(value)
    elif isinstance(value, (int, np.integer)):
        if _fits_int32(value):
            attr.type, attr.i = INT_ATTR, int(value)
        else:
            attr.type, attr.l = LONG_ATTR, int(value)
    elif isinstance(value, (float, np.floating)):
        attr.type, attr.f = FLOAT_ATTR, float(value)
    elif isinstance(value, str):
        attr.type, attr.s = STRING_ATTR, value
    elif isinstance(value, Long):
        attr.type, attr.l = LONG_ATTR, int(value.value)
    elif isinstance(value, Longs):
        attr.type = LONGS_ATTR
        attr.longs.extend(int(v) for v in value.value)
    elif isinstance(value, Ints):
        attr.type = INTS_ATTR
        attr.ints.extend(int(v) for v in value.value)
    elif isinstance(value, Floats):
        attr.type = FLOATS_ATTR
        attr.floats.extend(float(v) for v in value.value)
    elif isinstance(value, Float64):
        attr.type, attr.float64 = FLOAT64_ATTR, float(value.value)
    elif isinstance(value, Float64s):
        attr.type = FLOAT64S_ATTR
        attr.float64s.extend(float(v) for v in value.value)
    elif isinstance(value, Strings):
        attr.type = STRINGS_ATTR
        attr.strings.extend(value.value)
    elif isinstance(value, Bools):
        attr.type = BOOLEANS_ATTR
        attr.bools.extend(bool(v) for v in value.value)
    elif isinstance(value, BlockIdx):
        attr.type, attr.block_idx = BLOCK_ATTR, int(value.value)
    elif isinstance(value, BlocksIdx):
        attr.type = BLOCKS_ATTR
        attr.blocks_idx.extend(int(v) for v in value.value)
    elif isinstance(value, Var):
        attr.type, attr.var_name = VAR_ATTR, value.value
    elif isinstance(value, Vars):
        attr.type = VARS_ATTR
        attr.vars_name.extend(value.value)
    elif isinstance(value, Scalar):
        attr.type = SCALAR_ATTR
        make_scalar(value.value, attr.scalar)
    elif isinstance(value, Scalars):
        attr.type = SCALARS_ATTR
        for v in value.value:
            make_scalar(v, attr.scalars.add())
    elif isinstance(value, (list, tuple)):
        items = list(value)
        if items and all(isinstance(v, Block) for v in items):
            attr.type = BLOCKS_ATTR
            attr.blocks_idx.extend(b.idx for b in items)
        elif items and all(isinstance(v, (bool, np.bool_)) for v in items):
            attr.type = BOOLEANS_ATTR
            attr.bools.extend(bool(v) for v in items)
        elif all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in items):
            if all(_fits_int32(v) for v in items):
                attr.type = INTS_ATTR
                attr.ints.extend(int(v) for v in items)
            else:
                attr.type = LONGS_ATTR
                attr.longs.extend(int(v) for v in items)
        elif all(isinstance(v, (int, float, np.integer, np.floating)) for v in items):
            attr.type = FLOATS_ATTR
            attr.floats.extend(float(v) for v in items)
        elif all(isinstance(v, str) for v in items):
            attr.type = STRINGS_ATTR
            attr.strings.extend(items)
        else:
            raise ValueError("cannot infer the attribute type of %s=%r" % (name, value))
    else:
        raise ValueError("cannot infer the attribute type of %s=%r" % (name, value))
    return attr


# ---- Parameter records --------------------------------------------------------------------------

def tensor_desc_bytes(dtype, dims):
    """Serialised VarType.TensorDesc of a parameter record."""
    desc = pb.VarType.TensorDesc()
    desc.data_type = dtype
    desc.dims.extend(int(d) for d in dims)
    return desc.SerializeToString()


def encode_record(array=None, *, dtype=None, dims=None, data=None, lod_level=0, desc=None,
                  desc_size=None, version=0, tensor_version=0):
    """One parameter record. By default everything comes from `array`; each keyword overrides one
    part: `dtype`/`dims` (of the description), `data` (element bytes), `lod_level` (u64 count),
    `desc` (description bytes), `desc_size` (the signed 32-bit D field, also negative or beyond the
    record), `version`/`tensor_version` (u32)."""
    if array is not None:
        array = np.asarray(array, order="C")  # keeps 0-d arrays 0-d (a scalar record)
        dtype = dtype_of(array) if dtype is None else dtype
        dims = list(array.shape) if dims is None else dims
        data = array.astype(array.dtype.newbyteorder("<"), copy=False).tobytes() if data is None else data
    if desc is None:
        desc = tensor_desc_bytes(dtype, dims if dims is not None else [])
    data = b"" if data is None else bytes(data)
    d = len(desc) if desc_size is None else desc_size
    return (struct.pack("<IQIi", version, lod_level, tensor_version, d) + bytes(desc) + data)


# ---- Quantised programs ------------------------------------------------------------------------

def quantize_weight(weight, axis=None):
    """(q, scale): q holds the weight's integer values in [-127, 127] (float32) and scale its
    range, the largest magnitude of the whole weight (axis None, one value) or of each slice along
    `axis`."""
    w = np.asarray(weight, np.float32)
    if axis is None:
        scale = np.array([np.abs(w).max()], np.float32)
        step = scale[0] / 127.0
    else:
        others = tuple(i for i in range(w.ndim) if i != axis)
        scale = np.abs(w).max(axis=others).astype(np.float32)
        shape = [1] * w.ndim
        shape[axis] = -1
        step = (scale / 127.0).reshape(shape)
    q = np.clip(np.round(w / np.where(step == 0, 1, step)), -127, 127).astype(np.float32)
    return q, scale


def dequantize_weight(q, scale, axis=None):
    """The float weight that integer values q with the range(s) `scale` stand for."""
    q = np.asarray(q, np.float32)
    step = np.asarray(scale, np.float32) / np.float32(127)
    if axis is None:
        return (q * step.reshape(-1)[0]).astype(np.float32)
    shape = [1] * q.ndim
    shape[axis] = -1
    return (q * step.reshape(shape)).astype(np.float32)


def fake_quantize(x, scale):
    """x quantised to int8 with the range `scale` (step scale / 127, halves to even, saturating
    at [-128, 127]) and back to float."""
    step = np.float32(scale) / np.float32(127)
    return (np.clip(np.round(np.asarray(x, np.float32) / step), -128, 127) * step).astype(np.float32)


def _quant_attrs(quant_axis, bit_length, round_type):
    attrs = {"quant_axis": quant_axis, "bit_length": bit_length}
    if round_type is not None:
        attrs["round_type"] = round_type
    return attrs


# ---- Program builder ------------------------------------------------------------------------------

class Block:
    """One block of a program; wraps the live BlockDesc message `desc`."""

    def __init__(self, program, desc):
        self.program = program
        self.desc = desc

    @property
    def idx(self):
        return self.desc.idx

    @property
    def parent(self):
        p = self.desc.parent_idx
        return self.program.blocks[p] if 0 <= p < len(self.program.blocks) else None

    def find_var(self, name):
        """The VarDesc of `name` in this block or its parents, or None."""
        block, seen = self, set()
        while block is not None and block.idx not in seen:
            seen.add(block.idx)
            for v in block.desc.vars:
                if v.name == name:
                    return v
            block = block.parent
        return None

    def var(self, name, dtype=FP32, shape=None, *, persistable=False, kind=DENSE_TENSOR,
            lod_level=0):
        """Declares (or replaces in this block) a variable; returns its name."""
        var = next((v for v in self.desc.vars if v.name == name), None)
        if var is None:
            var = self.desc.vars.add()
        var.Clear()
        var.name = name
        var.persistable = persistable
        var.type.type = kind
        dims = [] if shape is None else [int(d) for d in shape]
        if kind == DENSE_TENSOR:
            var.type.lod_tensor.tensor.data_type = dtype
            var.type.lod_tensor.tensor.dims.extend(dims)
            if lod_level:
                var.type.lod_tensor.lod_level = lod_level
        elif kind == DENSE_TENSOR_ARRAY:
            var.type.tensor_array.tensor.data_type = dtype
            var.type.tensor_array.tensor.dims.extend(dims)
            if lod_level:
                var.type.tensor_array.lod_level = lod_level
        elif kind == SELECTED_ROWS:
            var.type.selected_rows.data_type = dtype
            var.type.selected_rows.dims.extend(dims)
        return name

    def tensor_array(self, name, dtype=FP32, shape=None):
        """Declares a tensor-array variable."""
        return self.var(name, dtype, shape, kind=DENSE_TENSOR_ARRAY)

    def param(self, name, array):
        """Declares a persistable variable in this block and keeps `array` as its data."""
        array = np.asarray(array)
        self.var(name, dtype_of(array), list(array.shape), persistable=True)
        self.program.params[name] = array
        return name

    def op(self, type, inputs=None, outputs=None, attrs=None, *, shapes=None, dtypes=None):
        """Appends an operator; undeclared outputs are declared (see the module docstring).
        Returns the live OpDesc message."""
        inputs, outputs, attrs = inputs or {}, outputs or {}, attrs or {}
        op = self.desc.ops.add()
        op.type = type
        for slot, args in inputs.items():
            var = op.inputs.add()
            var.parameter = slot
            var.arguments.extend(args)
        for slot, args in outputs.items():
            var = op.outputs.add()
            var.parameter = slot
            var.arguments.extend(args)
        for name, value in attrs.items():
            set_attr(op.attrs.add(), name, value)
        first = next((a for args in inputs.values() for a in args), None)
        ref = self.find_var(first) if first is not None else None
        ref_tensor = None
        if ref is not None:
            ref_tensor = (ref.type.tensor_array.tensor if ref.type.HasField("tensor_array")
                          else ref.type.lod_tensor.tensor)
        shapes, dtypes = shapes or {}, dtypes or {}
        for args in outputs.values():
            for name in args:
                if name in shapes or name in dtypes or self.find_var(name) is None:
                    dtype = dtypes.get(name, ref_tensor.data_type if ref_tensor is not None else FP32)
                    shape = shapes.get(name, list(ref_tensor.dims) if ref_tensor is not None else None)
                    self.var(name, dtype, shape)
        return op


    def quant_weight(self, name, weight, axis=None, *, quant_axis=None, bit_length=8):
        """Declares the quantised weight `name` (its integer values; Scale "<name>@scale" and
        ZeroPoint "<name>@zero_point" as parameters) and its "dequantize_linear"; returns the
        dequantised name "<name>@dequantized". quant_axis defaults to axis (-1 per tensor)."""
        q, scale = quantize_weight(weight, axis)
        self.param(name, q)
        self.param(name + "@scale", scale)
        self.param(name + "@zero_point", np.zeros_like(scale))
        out = name + "@dequantized"
        qa = quant_axis if quant_axis is not None else (-1 if axis is None else axis)
        self.op("dequantize_linear",
                {"X": [name], "Scale": [name + "@scale"], "ZeroPoint": [name + "@zero_point"]},
                {"Y": [out]}, _quant_attrs(qa, bit_length, None))
        return out

    def quant_pair(self, x, scale, *, quant_axis=-1, bit_length=8, round_type=0, prefix=None):
        """A "quantize_linear" -> "dequantize_linear" pair on the activation x with the range
        `scale` (a number or a list); returns the dequantised name "<x>@dequantized"."""
        prefix = prefix or x
        scale = np.atleast_1d(np.asarray(scale, np.float32))
        self.param(prefix + "@act_scale", scale)
        self.param(prefix + "@act_zero_point", np.zeros_like(scale))
        slots = {"Scale": [prefix + "@act_scale"], "ZeroPoint": [prefix + "@act_zero_point"]}
        self.op("quantize_linear", dict(X=[x], **slots), {"Y": [prefix + "@quantized"]},
                _quant_attrs(quant_axis, bit_length, round_type))
        self.op("dequantize_linear", dict(X=[prefix + "@quantized"], **slots),
                {"Y": [prefix + "@dequantized"]}, _quant_attrs(quant_axis, bit_length, None))
        return prefix + "@dequantized"


class Program:
    """A framework program (`desc` is the live ProgramDesc). `var`, `tensor_array`, `param`, `op`
    and `find_var` act on block 0 (`main`)."""

    def __init__(self):
        self.desc = pb.ProgramDesc()
        self.blocks = []
        self.params = {}
        self._feeds = 0
        self._fetches = 0
        self.main = self.block(parent=-1)

    def var(self, *args, **kwargs):
        return self.main.var(*args, **kwargs)

    def tensor_array(self, *args, **kwargs):
        return self.main.tensor_array(*args, **kwargs)

    def param(self, *args, **kwargs):
        return self.main.param(*args, **kwargs)

    def op(self, *args, **kwargs):
        return self.main.op(*args, **kwargs)

    def quant_weight(self, *args, **kwargs):
        return self.main.quant_weight(*args, **kwargs)

    def quant_pair(self, *args, **kwargs):
        return self.main.quant_pair(*args, **kwargs)

    def find_var(self, name):
        return self.main.find_var(name)

    def block(self, parent=0):
        """Appends a block with the given parent index; returns its `Block`."""
        desc = self.desc.blocks.add()
        desc.idx = len(self.blocks)
        desc.parent_idx = parent
        block = Block(self, desc)
        self.blocks.append(block)
        return block

    def feed(self, name, dtype=FP32, shape=None, col=None):
        """Model input: declares `name` and adds a "feed" op in block 0."""
        main = self.main
        if main.find_var("feed") is None:
            main.var("feed", kind=FEED_MINIBATCH, persistable=True)
        main.var(name, dtype, shape)
        main.op("feed", {"X": ["feed"]}, {"Out": [name]},
                {"col": self._feeds if col is None else col})
        self._feeds += 1
        return name

    def fetch(self, name, col=None):
        """Model output: adds a "fetch" op of `name` in block 0."""
        main = self.main
        if main.find_var("fetch") is None:
            main.var("fetch", kind=FETCH_LIST, persistable=True)
        main.op("fetch", {"X": [name]}, {"Out": ["fetch"]},
                {"col": self._fetches if col is None else col})
        self._fetches += 1
        return name

    # ---- Serialisation ----

    def parameter_names(self):
        """Distinct names of the persistable variables in parameter-file order."""
        names = set()
        for block in self.desc.blocks:
            for v in block.vars:
                if v.persistable and v.type.type not in _NOT_IN_PARAMS:
                    names.add(v.name)
        return sorted(names, key=lambda n: n.encode("utf-8"))

    def param_records(self):
        """[(name, record bytes)] in file order; every name needs data from `param()`."""
        records = []
        for name in self.parameter_names():
            if name not in self.params:
                raise ValueError("persistable variable %r has no data; use param()" % name)
            records.append((name, encode_record(self.params[name])))
        return records

    def model_bytes(self):
        return self.desc.SerializeToString()

    def params_bytes(self):
        return b"".join(r for _, r in self.param_records())

    def to_bytes(self):
        """(program description bytes, parameter file bytes)."""
        return self.model_bytes(), self.params_bytes()

    def save(self, directory, name="model", params=None):
        """Writes <name>.tvmodel and <name>.tvparams into `directory` (created if needed);
        `params` replaces the parameter bytes. Returns (model path, params path)."""
        directory = os.fspath(directory)
        os.makedirs(directory, exist_ok=True)
        model_path = os.path.join(directory, name + ".tvmodel")
        params_path = os.path.join(directory, name + ".tvparams")
        with open(model_path, "wb") as f:
            f.write(self.model_bytes())
        with open(params_path, "wb") as f:
            f.write(self.params_bytes() if params is None else params)
        return model_path, params_path
