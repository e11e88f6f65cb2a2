#include "mappers/elementwise/compare.h"

#include "core/dtype_codes.h"

namespace tarvel2onnx {

namespace {

struct Compared {
  TensorMeta x;
  TensorMeta y;
  TensorMeta out;
};

Compared ReadOperands(const Mapper& m) {
  const ProgramParser* p = m._program_parser;
  return {p->GetOpInputs(m._block_index, m._op_index, "X")[0],
          p->GetOpInputs(m._block_index, m._op_index, "Y")[0],
          p->GetOpOutputs(m._block_index, m._op_index, "Out")[0]};
}

// The type DtypeAlignment casts both operands to.
int32_t AlignedType(const Compared& c) { return std::max(c.x.data_type, c.y.data_type); }

// Equal accepts only BOOL, INT32 and INT64 before opset 11. Empty for those types, otherwise
// the text that opens the raised-minimum line.
std::string NeedsEqual11(int32_t t) {
  if (t == kBool || t == kInt32 || t == kInt64) return "";
  if (t == kFp32 || t == kFp64) return "While input is dtype of float32/float64, ";
  if (t == kFp16) return "While input is dtype of float16, ";
  if (t == kInt16) return "While input is dtype of int16, ";
  if (t == kUint8) return "While input is dtype of uint8, ";
  if (t == kInt8) return "While input is dtype of int8, ";
  return "While input is dtype " + std::to_string(t) + ", ";
}

// Less and Greater take only floating types below opset 9. INT32 and INT64 operands, which FP32
// would round, are compared in their own type from opset 9 on; other non-floating types (exact in
// FP32) go through FP32 below opset 11.
bool ComparedInFp32(int32_t type) {
  if (type == kFp32 || type == kFp64) return false;
  if (type == kInt32 || type == kInt64) return _export_opset < 9;
  return _export_opset < 11;
}

// Both operands aligned to one type (*type), ready for Less, Greater, LessOrEqual or
// GreaterOrEqual: those take no BOOL, and before opset 9 only floating types.
std::vector<std::string> OrderedOperands(OnnxHelper* h, const Compared& c, int32_t* type) {
  std::vector<std::string> ab = h->DtypeAlignment({c.x, c.y}, type);
  if (ComparedInFp32(*type)) {
    ab[0] = h->AutoCast(ab[0], *type, kFp32);
    ab[1] = h->AutoCast(ab[1], *type, kFp32);
    *type = kFp32;
  } else if (*type == kBool) {
    ab[0] = h->AutoCast(ab[0], kBool, kInt32);
    ab[1] = h->AutoCast(ab[1], kBool, kInt32);
    *type = kInt32;
  }
  return ab;
}

// One comparison node into Out, or the comparison followed by Not into Out.
void Emit(OnnxHelper* h, const std::string& op_type, const std::vector<std::string>& ab,
          const Compared& c, bool negate) {
  if (!negate) {
    h->NewNode(op_type, ab, {c.out.tensor_name});
    return;
  }
  const std::string result = h->NewNode(op_type, ab, 1)->output(0);
  h->NewNode("Not", {result}, {c.out.tensor_name});
}

}  // namespace

// ---- equal ------------------------------------------------------------------------------

EqualMapper::EqualMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id,
                         int32_t op_id)
    : Mapper(p, helper, block_id, op_id) {
  GetAttr("axis", &axis_);
}

int32_t EqualMapper::MinimumOpset(bool verbose) {
  if (axis_ != -1) {
    ErrorStream() << "axis attribute must be -1 in operator equal." << std::endl;
    return -1;
  }
  // Floating operands are compared as they are, which Equal allows from opset 11.
  const Compared c = ReadOperands(*this);
  if (IsFloating(c.x.data_type) || IsFloating(c.y.data_type)) {
    const int32_t t = IsFloating(c.x.data_type) ? c.x.data_type : c.y.data_type;
    InfoStream(verbose, 11) << NeedsEqual11(t) << MinimalOpsetText(11) << std::endl;
    return 11;
  }
  return 7;
}

void EqualMapper::Opset7() {
  const Compared c = ReadOperands(*this);
  std::vector<std::string> xy{c.x.tensor_name, c.y.tensor_name};
  if (_export_opset < 11) {
    // Integers only here (floating operands need opset 11); INT64 keeps its full width.
    const int32_t target = (c.x.data_type == kInt64 || c.y.data_type == kInt64) ? kInt64 : kInt32;
    xy[0] = _onnx_helper->AutoCast(c.x.tensor_name, c.x.data_type, target);
    xy[1] = _onnx_helper->AutoCast(c.y.tensor_name, c.y.data_type, target);
  } else if (c.x.data_type != c.y.data_type) {
    int32_t t = 0;
    xy = _onnx_helper->DtypeAlignment({c.x, c.y}, &t);
  }
  _onnx_helper->NewNode("Equal", xy, {c.out.tensor_name});
}

// ---- not_equal --------------------------------------------------------------------------

int32_t NotEqualMapper::MinimumOpset(bool verbose) {
  const std::string reason = NeedsEqual11(AlignedType(ReadOperands(*this)));
  if (reason.empty()) return 7;
  InfoStream(verbose, 11) << reason << MinimalOpsetText(11) << std::endl;
  return 11;
}

void NotEqualMapper::Opset7() {
  const Compared c = ReadOperands(*this);
  int32_t t = 0;
  const std::vector<std::string> ab = _onnx_helper->DtypeAlignment({c.x, c.y}, &t);
  Emit(_onnx_helper, "Equal", ab, c, true);
}

// ---- greater_equal / less_equal ---------------------------------------------------------

void GreaterEqualMapper::Opset7() {
  const Compared c = ReadOperands(*this);
  int32_t t = 0;
  Emit(_onnx_helper, "Less", OrderedOperands(_onnx_helper, c, &t), c, true);
}

void GreaterEqualMapper::Opset12() {
  const Compared c = ReadOperands(*this);
  int32_t t = 0;
  Emit(_onnx_helper, "GreaterOrEqual", OrderedOperands(_onnx_helper, c, &t), c, false);
}

void LessEqualMapper::Opset7() {
  const Compared c = ReadOperands(*this);
  int32_t t = 0;
  Emit(_onnx_helper, "Greater", OrderedOperands(_onnx_helper, c, &t), c, true);
}

void LessEqualMapper::Opset12() {
  const Compared c = ReadOperands(*this);
  int32_t t = 0;
  Emit(_onnx_helper, "LessOrEqual", OrderedOperands(_onnx_helper, c, &t), c, false);
}

// ---- greater_than / less_than -----------------------------------------------------------

int32_t GreaterThanMapper::MinimumOpset(bool verbose) {
  const Compared c = ReadOperands(*this);
  if (c.x.data_type == kBool || c.y.data_type == kBool) {
    return RequireOpset(verbose, 9);
  }
  return 7;
}

void GreaterThanMapper::Opset7() {
  const Compared c = ReadOperands(*this);
  int32_t t = 0;
  std::vector<std::string> ab = _onnx_helper->DtypeAlignment({c.x, c.y}, &t);
  if (t == kBool) {
    // Two BOOL operands: compared as INT32, which Greater accepts from opset 9.
    ab[0] = _onnx_helper->AutoCast(c.x.tensor_name, c.x.data_type, kInt32);
    ab[1] = _onnx_helper->AutoCast(c.y.tensor_name, c.y.data_type, kInt32);
  } else if (ComparedInFp32(t)) {
    ab[0] = _onnx_helper->AutoCast(ab[0], t, kFp32);
    ab[1] = _onnx_helper->AutoCast(ab[1], t, kFp32);
  }
  Emit(_onnx_helper, "Greater", ab, c, false);
}

void LessThanMapper::Opset7() {
  const Compared c = ReadOperands(*this);
  int32_t t = 0;
  Emit(_onnx_helper, "Less", OrderedOperands(_onnx_helper, c, &t), c, false);
}

REGISTER_MAPPER(equal, EqualMapper)
REGISTER_MAPPER(not_equal, NotEqualMapper)
REGISTER_MAPPER(greater_equal, GreaterEqualMapper)
REGISTER_MAPPER(greater_than, GreaterThanMapper)
REGISTER_MAPPER(less_equal, LessEqualMapper)
REGISTER_MAPPER(less_than, LessThanMapper)

}  // namespace tarvel2onnx
