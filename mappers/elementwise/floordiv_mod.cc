#include "mappers/elementwise/floordiv_mod.h"

#include "core/dtype_codes.h"
#include "mappers/elementwise/axis_broadcast.h"

namespace tarvel2onnx {

namespace {

int64_t Rank(const TensorMeta& t) { return static_cast<int64_t>(t.dims.size()); }

// Refuses an axis that the reshaped form cannot place (after a reason line).
bool AxisFits(Mapper* m, int64_t axis, const TensorMeta& x, const TensorMeta& y) {
  if (!NeedsAxisBroadcast(axis, Rank(x), Rank(y))) return true;
  const std::string problem = AxisBroadcastProblem(axis, Rank(x), Rank(y));
  if (problem.empty()) return true;
  m->ErrorStream() << problem << std::endl;
  return false;
}

std::string AlignY(OnnxHelper* h, const std::string& y, const TensorMeta& x_meta,
                   const TensorMeta& y_meta, int64_t axis) {
  if (!NeedsAxisBroadcast(axis, Rank(x_meta), Rank(y_meta))) return y;
  return AlignToAxis(h, y, y_meta.dims, Rank(x_meta), axis);
}

bool IsWideInteger(int32_t t) { return t == kInt32 || t == kInt64; }

// Integer division of x by y (both of `type`) split into the truncating quotient q = x / y, the
// remainder r = x - y * q (the sign of x) and `opposite`, 1 in `type` where r is non-zero and of
// the other sign than y, else 0: q - opposite is the floored quotient, r + y * opposite the
// remainder with the sign of y. Only Div, Mul, Sub, Cast and Less are used, so the form serves
// every opset from 7 on and the "tensorrt" backend. The signs are compared on the FLOAT product
// of r and y: a non-zero integer never becomes 0.0 in float, and |r * y| < 2^126 stays finite, so
// the sign of that product is exact where the product itself is not. Should Div floor instead of
// truncating, r already has y's sign and `opposite` is 0 everywhere.
struct IntegerDivision {
  std::string quotient;
  std::string remainder;
  std::string opposite;
};

IntegerDivision DivideIntegers(OnnxHelper* h, const std::string& x, const std::string& y,
                               int32_t type) {
  IntegerDivision d;
  d.quotient = h->NewNode("Div", {x, y}, 1)->output(0);
  const std::string p = h->NewNode("Mul", {y, d.quotient}, 1)->output(0);
  d.remainder = h->NewNode("Sub", {x, p}, 1)->output(0);
  const std::string rf = h->AutoCast(d.remainder, type, kFp32);
  const std::string yf = h->AutoCast(y, type, kFp32);
  const std::string product = h->NewNode("Mul", {rf, yf}, 1)->output(0);
  const std::string zero = h->Constant({}, GetOnnxDtype(kFp32), 0.0);
  const std::string negative = h->NewNode("Less", {product, zero}, 1)->output(0);
  d.opposite = h->AutoCast(negative, kBool, type);
  return d;
}

}  // namespace

// ---- elementwise_floordiv -------------------------------------------------------------

ElementWiseFloordivMapper::ElementWiseFloordivMapper(const ProgramParser* p, OnnxHelper* helper,
                                                     int32_t block_id, int32_t op_id)
    : Mapper(p, helper, block_id, op_id) {
  GetAttr("axis", &axis_);
}

int32_t ElementWiseFloordivMapper::MinimumOpset(bool /*verbose*/) {
  if (!AxisFits(this, axis_, GetInput("X")[0], GetInput("Y")[0])) return -1;
  return 7;
}

void ElementWiseFloordivMapper::Opset7() {
  const TensorMeta x_meta = GetInput("X")[0];
  const TensorMeta y_meta = GetInput("Y")[0];
  const TensorMeta out = GetOutput("Out")[0];
  // INT32/INT64 operands divide as integers (a float quotient loses them beyond 2^24), FP64 in
  // double; everything else in FP32.
  const bool integers = IsWideInteger(x_meta.data_type) && IsWideInteger(y_meta.data_type);
  int32_t type = kFp32;
  if (integers) {
    type = x_meta.data_type == kInt64 || y_meta.data_type == kInt64 ? kInt64 : kInt32;
  } else if (x_meta.data_type == kFp64 || y_meta.data_type == kFp64) {
    type = kFp64;
  }
  const std::string x = _onnx_helper->AutoCast(x_meta.tensor_name, x_meta.data_type, type);
  std::string y = _onnx_helper->AutoCast(y_meta.tensor_name, y_meta.data_type, type);
  y = AlignY(_onnx_helper, y, x_meta, y_meta, axis_);
  std::string floored;
  if (integers) {
    const IntegerDivision d = DivideIntegers(_onnx_helper, x, y, type);
    floored = _onnx_helper->NewNode("Sub", {d.quotient, d.opposite}, 1)->output(0);
  } else {
    const std::string quotient = _onnx_helper->NewNode("Div", {x, y}, 1)->output(0);
    floored = _onnx_helper->NewNode("Floor", {quotient}, 1)->output(0);
  }
  _onnx_helper->AutoCast(floored, out.tensor_name, type, out.data_type);
}

// ---- elementwise_mod ------------------------------------------------------------------

ElementWiseModMapper::ElementWiseModMapper(const ProgramParser* p, OnnxHelper* helper,
                                           int32_t block_id, int32_t op_id)
    : Mapper(p, helper, block_id, op_id) {
  if (HasAttr("axis")) GetAttr("axis", &axis_);
}

int32_t ElementWiseModMapper::MinimumOpset(bool verbose) {
  if (!AxisFits(this, axis_, GetInput("X")[0], GetInput("Y")[0])) return -1;
  return RequireOpset(verbose, 10);
}

void ElementWiseModMapper::Opset10() {
  const TensorMeta x_meta = GetInput("X")[0];
  const TensorMeta y_meta = GetInput("Y")[0];
  const TensorMeta out = GetOutput("Out")[0];
  const int32_t y_type = y_meta.data_type;
  const bool integer_divisor = y_type == kInt32 || y_type == kInt64;

  if (integer_divisor && _target_backend == "tensorrt") {
    // Integer Mod is not available there: r = x - y * (x / y) has the sign of x, and r + y
    // where r and y have opposite signs has the sign of y.
    const std::string x = _onnx_helper->AutoCast(x_meta.tensor_name, x_meta.data_type, y_type);
    const std::string y = AlignY(_onnx_helper, y_meta.tensor_name, x_meta, y_meta, axis_);
    const IntegerDivision d = DivideIntegers(_onnx_helper, x, y, y_type);
    const std::string shift = _onnx_helper->NewNode("Mul", {y, d.opposite}, 1)->output(0);
    _onnx_helper->NewNode("Add", {d.remainder, shift}, {out.tensor_name});
    return;
  }

  // Both operands of every node below share Y's type.
  std::string x = x_meta.tensor_name;
  if (x_meta.data_type != y_type) x = _onnx_helper->AutoCast(x, x_meta.data_type, y_type);
  const std::string y = AlignY(_onnx_helper, y_meta.tensor_name, x_meta, y_meta, axis_);

  if (integer_divisor) {
    auto node = _onnx_helper->NewNode("Mod", {x, y}, {out.tensor_name});
    SetNodeAttribute(node, "fmod", int64_t{0});
    return;
  }

  // fmod gives the sign of x; where the remainder and y have opposite signs, adding y moves it
  // to y's sign.
  const std::string ax = _onnx_helper->NewNode("Abs", {x}, 1)->output(0);
  const std::string ay = _onnx_helper->NewNode("Abs", {y}, 1)->output(0);
  const std::string zero = _onnx_helper->Constant({}, GetOnnxDtype(y_type), 0.0);
  auto mod = _onnx_helper->NewNode("Mod", {ax, ay}, 1);
  SetNodeAttribute(mod, "fmod", int64_t{1});
  const std::string m = mod->output(0);
  const std::string n = _onnx_helper->NewNode("Neg", {m}, 1)->output(0);
  std::string c1 = _onnx_helper->NewNode("Less", {x, zero}, 1)->output(0);
  c1 = _onnx_helper->AutoCast(c1, y_type, kBool);
  const std::string r = _onnx_helper->NewNode("Where", {c1, n, m}, 1)->output(0);
  const std::string s = _onnx_helper->NewNode("Add", {r, y}, 1)->output(0);
  const std::string p = _onnx_helper->NewNode("Mul", {r, y}, 1)->output(0);
  std::string c2 = _onnx_helper->NewNode("Less", {p, zero}, 1)->output(0);
  c2 = _onnx_helper->AutoCast(c2, y_type, kBool);
  _onnx_helper->NewNode("Where", {c2, s, r}, {out.tensor_name});
}

REGISTER_MAPPER(elementwise_floordiv, ElementWiseFloordivMapper)
REGISTER_MAPPER(elementwise_mod, ElementWiseModMapper)

}  // namespace tarvel2onnx
