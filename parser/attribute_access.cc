// ProgramParser: typed attribute getters, attribute variables and constant tensor values.

#include <cmath>
#include <limits>

#include "common/logger.h"
#include "common/numeric_cast.h"
#include "parser/program_parser.h"

namespace tarvel2onnx {

namespace proto = framework::proto;

namespace {

// Reads operator attributes and the values of constant tensors from a loaded program. The typed
// getters go through GetAttr, which is fatal on a missing name, and stop early when the attribute
// refers to variables instead of holding a literal: a scalar result then keeps the caller's value
// and a vector result is empty. GetAttrVarTensors serves that variable case by resolving the names
// to tensor descriptions. The constant queries draw on two sources, the weights and the
// assign_value operators recorded per block, so they rely on the tables built by
// IndexBlockOperators.
bool IsVariableValued(const proto::OpDesc::Attr& attr) {
  return attr.has_var_name() || attr.vars_name_size() > 0;
}

// Float to signed 64-bit, truncating toward zero; values beyond the range saturate, NaN is 0.
int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a double holds exactly while the int64 maximum is not representable,
  // so the test is >= to keep 2^63 itself away from an undefined cast. The lower bound -2^63 is a
  // valid int64, hence the strict < on the next line.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Widening a float to the double parameter is exact, so the conversion happens once, here. For
// int64_t, 2.75 gives 2 and -2.75 gives -2.
template <typename T>
T FromFloat(double v) {
  if constexpr (std::is_same_v<T, float>) {
    return NearestFloat(v);
  } else {
    return TruncToInt64(v);
  }
}

}  // namespace

// Linear scan in which the first attribute of that name wins. The pointer aims into op and is
// valid only as long as op is neither changed nor destroyed.
const proto::OpDesc::Attr* ProgramParser::FindAttr(const proto::OpDesc& op,
                                                   const std::string& name) const {
  for (const auto& attr : op.attrs()) {
    if (attr.name() == name) return &attr;
  }
  return nullptr;
}

const proto::OpDesc::Attr& ProgramParser::GetAttr(const proto::OpDesc& op,
                                                  const std::string& name) const {
  const auto* attr = FindAttr(op, name);
  if (attr == nullptr) Fatal("Cannot found attribute " + name + " in op: " + op.type());
  return *attr;
}

// *res is not written when the attribute names a variable, so callers should initialise it first.
// Only the f field is accepted: an integer attribute is fatal, not converted.
void ProgramParser::GetAttrValue(const proto::OpDesc& op, const std::string& name,
                                 float* res) const {
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  if (!attr.has_f()) Fatal("Cannot find float data from attr: " + name + " in op: " + op.type());
  *res = attr.f();
}

void ProgramParser::GetAttrValue(const proto::OpDesc& op, const std::string& name,
                                 std::string* res) const {
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  if (!attr.has_s()) Fatal("Cannot find string data from attr: " + name + " in op: " + op.type());
  *res = attr.s();
}

void ProgramParser::GetAttrValue(const proto::OpDesc& op, const std::string& name,
                                 bool* res) const {
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  if (!attr.has_b()) Fatal("Cannot find bool data from attr: " + name + " in op: " + op.type());
  *res = attr.b();
}

void ProgramParser::GetAttrValue(const proto::OpDesc& op, const std::string& name,
                                 int64_t* res) const {
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  // A 32-bit i is widened and a 64-bit l is taken as it is, so callers need not know which width
  // the model stored.
  if (attr.has_i()) {
    *res = attr.i();
  } else if (attr.has_l()) {
    *res = attr.l();
  } else {
    Fatal("Cannot find int32/int64 data from attr: " + name + " in op:" + op.type());
  }
}

void ProgramParser::GetAttrValue(const proto::OpDesc& op, const std::string& name,
                                 std::vector<float>* res) const {
  // Clearing first guarantees that a variable-valued attribute yields an empty vector rather than
  // the caller's old contents.
  res->clear();
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  // Unlike the scalar getters, no field check is made: an attribute without floats gives an empty
  // result.
  res->assign(attr.floats().begin(), attr.floats().end());
}

void ProgramParser::GetAttrValue(const proto::OpDesc& op, const std::string& name,
                                 std::vector<double>* res) const {
  res->clear();
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  res->assign(attr.float64s().begin(), attr.float64s().end());
}

void ProgramParser::GetAttrValue(const proto::OpDesc& op, const std::string& name,
                                 std::vector<int64_t>* res) const {
  res->clear();
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  // The 32-bit list is preferred when it has elements, otherwise the 64-bit list is copied. If
  // both are empty, so is the result, which is how an empty list attribute reads.
  if (attr.ints_size() > 0) {
    res->assign(attr.ints().begin(), attr.ints().end());
  } else {
    res->assign(attr.longs().begin(), attr.longs().end());
  }
}

void ProgramParser::GetScalarListValue(const proto::OpDesc& op, const std::string& name,
                                       std::vector<float>* res) const {
  res->clear();
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  for (const auto& s : attr.scalars()) {
    // Each scalar carries its own type, so the check is made per element. An integer scalar in a
    // floating list is fatal rather than converted.
    if (!s.has_r()) Fatal("Scalar type does not match with r");
    res->push_back(NearestFloat(s.r()));
  }
}

void ProgramParser::GetScalarListValue(const proto::OpDesc& op, const std::string& name,
                                       std::vector<double>* res) const {
  res->clear();
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  for (const auto& s : attr.scalars()) {
    if (!s.has_r()) Fatal("Scalar type does not match with r");
    res->push_back(s.r());
  }
}

void ProgramParser::GetScalarListValue(const proto::OpDesc& op, const std::string& name,
                                       std::vector<int64_t>* res) const {
  res->clear();
  const auto& attr = GetAttr(op, name);
  if (IsVariableValued(attr)) return;
  for (const auto& s : attr.scalars()) {
    // The int64 variant reads only i, so a scalar stored as r is fatal and never truncated.
    if (!s.has_i()) Fatal("Scalar type does not match with i");
    res->push_back(s.i());
  }
}

std::vector<TensorMeta> ProgramParser::GetAttrVarTensors(int32_t block_idx, int32_t op_idx,
                                                         const std::string& name) const {
  // GetOperator checks both indices, which makes the direct access to the block on the next line
  // valid.
  const auto& op = GetOperator(block_idx, op_idx);
  const auto& block = _program->blocks(block_idx);
  const auto* attr = FindAttr(op, name);
  if (attr == nullptr) Fatal("Cannot find AttrVar: " + name + " in operator: " + op.type());
  if (!IsVariableValued(*attr))
    Fatal("Required AttrVar: " + name + " type is Variable in operator: " + op.type());
  std::vector<TensorMeta> metas;
  // A single var_name takes precedence and gives one entry; otherwise the result has one entry per
  // name in vars_name, in that order. The lookup starts in the operator's own block.
  if (attr->has_var_name()) {
    metas.push_back(FindTensorMeta(attr->var_name(), block));
  } else {
    for (const auto& var : attr->vars_name()) metas.push_back(FindTensorMeta(var, block));
  }
  return metas;
}

// ---- Constant tensor values -------------------------------------------------------------------

bool ProgramParser::IsConstantTensor(const int64_t& block_idx, const std::string& name) const {
  // The cast folds both bounds into one comparison: -1 becomes 2^64 - 1, which is beyond any table
  // size.
  if (static_cast<uint64_t>(block_idx) >= _blocks_assign_value_ops.size())
    Fatal("block_id is out of range while calling IsConstantTensor.");
  // assign_value outputs count only for the given block, whereas weights are shared by the whole
  // program.
  if (_blocks_assign_value_ops[block_idx].count(name) > 0) return true;
  return _weights.count(name) > 0;
}

template <typename T>
bool ProgramParser::TryGetTensorValue(const int64_t& block_idx, const std::string& name,
                                      std::vector<T>* data) const {
  // Weights come first, so a name present in both sources yields the weight's value, and block_idx
  // is not examined in that case.
  auto weight = _weights.find(name);
  if (weight != _weights.end()) {
    weight->second.get(data);
    return true;
  }
  if (static_cast<uint64_t>(block_idx) >= _blocks_assign_value_ops.size())
    Fatal("block_id is out of range while calling TryGetTensorValue.");
  const auto& table = _blocks_assign_value_ops[block_idx];
  auto it = table.find(name);
  if (it == table.end()) return false;
  // The table holds the operator's position in the block, which indexes _block_op_lists;
  // IndexBlockOperators fills both in the same pass.
  const int64_t j = it->second;
  if (j < 0 || static_cast<uint64_t>(j) >= _block_op_lists[block_idx].size())
    Fatal("op_idx is out of range while calling TryGetTensorValue.");
  const auto& op = *_block_op_lists[block_idx][j];
  // The getter writes nothing if dtype names a variable, in which case -1 remains.
  int64_t dtype = -1;
  GetAttrValue(op, "dtype", &dtype);
  // Values are gathered aside and moved into *data at the end, so a false return leaves *data
  // untouched.
  std::vector<T> values;
  if (dtype == proto::VarType::INT64 || dtype == proto::VarType::INT32) {
    std::vector<int64_t> ints;
    GetAttrValue(op, dtype == proto::VarType::INT64 ? "int64_values" : "int32_values", &ints);
    // With T = float, integers beyond 2^24 may round: 16777217 becomes 16777216.
    for (int64_t v : ints) values.push_back(static_cast<T>(v));
  } else if (dtype == proto::VarType::FP32) {
    std::vector<float> floats;
    GetAttrValue(op, "fp32_values", &floats);
    for (float v : floats) values.push_back(FromFloat<T>(v));
  } else {
    Fatal("Only support int32/int64/float32 data type in assign_value operator.");
  }
  *data = std::move(values);
  return true;
}

// The template body lives in this source file, so another element type needs its own instantiation
// here or its callers will not link.
template bool ProgramParser::TryGetTensorValue<float>(const int64_t& block_idx,
                                                      const std::string& name,
                                                      std::vector<float>* data) const;
template bool ProgramParser::TryGetTensorValue<int64_t>(const int64_t& block_idx,
                                                        const std::string& name,
                                                        std::vector<int64_t>* data) const;

}  // namespace tarvel2onnx
