// ProgramParser: tables built from a parsed program, the structural queries, element sizes and
// the typed reading of weights.

#include "parser/program_parser.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/logger.h"

namespace tarvel2onnx {

namespace proto = framework::proto;

// Builds lookup tables over a parsed program, answers structural queries on it and decodes
// weights. The two Index methods must run again after a program is replaced, since the tables
// store positions in it and pointers into it. CheckBlocks establishes that block i declares idx i,
// which FindTensorMeta relies on when it uses a block's idx as a table index. Operator queries
// pass through GetOperator, where a bad index is fatal, and tensor descriptions come from
// FindTensorMeta. Weight::get turns raw bytes into float or int64 values, guided by the type and
// dims stored beside them.
ProgramParser::ProgramParser() = default;
ProgramParser::~ProgramParser() = default;

// The parameter reader multiplies this by the element count to find where a record's data ends.
// The set is wider than what Weight::get decodes: a BOOL, UINT8, INT16 or FP16 weight can be
// loaded, but asking for its values is fatal.
int32_t GetDtypeByteSize(int32_t dtype) {
  switch (dtype) {
    case proto::VarType::BOOL:
    case proto::VarType::UINT8:
    case proto::VarType::INT8: return 1;
    case proto::VarType::INT16:
    case proto::VarType::FP16: return 2;
    case proto::VarType::INT32:
    case proto::VarType::FP32: return 4;
    case proto::VarType::INT64:
    case proto::VarType::FP64: return 8;
    default: Fatal("Unexpected data type: " + std::to_string(dtype));
  }
}

namespace {

// Little-endian element decoding, independent of the host's alignment rules.
template <typename U>
U LoadLE(const char* p) {
  uint64_t v = 0;
  // The cast through unsigned char prevents sign extension, as a byte 0xFF held in a signed char
  // would otherwise set all the higher bits. The bytes 01 02 00 00 give 0x0201, that is 513.
  for (size_t i = 0; i < sizeof(U); ++i) v |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
  U out;
  if constexpr (sizeof(U) == 8) {
    std::memcpy(&out, &v, 8);
  } else {
    // Narrowing to an unsigned integer of U's width before the copy keeps the low bytes on hosts
    // of either byte order. The memcpy then reinterprets the bits, which works for float as well
    // as for integers.
    auto narrow =
        static_cast<std::conditional_t<sizeof(U) == 4, uint32_t,
                                       std::conditional_t<sizeof(U) == 2, uint16_t, uint8_t>>>(v);
    std::memcpy(&out, &narrow, sizeof(U));
  }
  return out;
}

// Value conversions of the constant queries. Floating values outside the target range saturate
// (NaN becomes 0) so that no conversion is undefined.
template <typename T, typename S>
T ConvertValue(S v) {
  if constexpr (std::is_integral_v<T> && std::is_floating_point_v<S>) {
    if (std::isnan(v)) return 0;
    // The bounds are those of int64_t, the only integral T instantiated in this file. Both are
    // powers of two and thus exact in float and double, so >= excludes 2^63 and < still admits
    // -2^63.
    if (v >= static_cast<S>(9223372036854775808.0)) return std::numeric_limits<T>::max();
    if (v < static_cast<S>(-9223372036854775808.0)) return std::numeric_limits<T>::min();
    return static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, float> && std::is_same_v<S, double>) {
    // A double such as 1e39 becomes infinity explicitly. NaN fails both comparisons and passes
    // through the cast as NaN.
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
  } else {
    return static_cast<T>(v);
  }
}

// Expects *out to be sized to numel already and raw to hold at least numel * sizeof(U) bytes;
// Weight::get ensures both.
template <typename T, typename U>
void DecodeAll(const std::string& raw, size_t numel, std::vector<T>* out) {
  for (size_t i = 0; i < numel; ++i)
    (*out)[i] = ConvertValue<T>(LoadLE<U>(raw.data() + i * sizeof(U)));
}

}  // namespace

template <typename T>
void Weight::get(std::vector<T>* out) const {
  int32_t esize = 0;
  // This switch also acts as the type filter: whatever passes here must have a matching case in
  // the decoding switch below, whose default stands for INT8.
  switch (data_type) {
    case proto::VarType::INT32:
    case proto::VarType::FP32: esize = 4; break;
    case proto::VarType::INT64:
    case proto::VarType::FP64: esize = 8; break;
    case proto::VarType::INT8: esize = 1; break;
    default: Fatal("Weight::get() only support int64/int32/int8/float32/float64.");
  }
  // numel in 64-bit; a negative dim or more elements than raw_bytes holds is refused, so the
  // decoding below never reads past the end.
  uint64_t numel = 1;
  // Excess is recorded rather than reported at once, because a later 0 dim makes the tensor empty.
  // Dims {1000, 0} with no bytes set the flag at 1000, then numel becomes 0 and the result is a
  // valid empty vector.
  bool too_many = false;
  const uint64_t limit = raw_bytes.size() / static_cast<uint64_t>(esize);
  for (int32_t d : dims) {
    if (d < 0) Fatal("Weight::get() found a negative dimension.");
    if (d == 0) {
      // Dividing the limit avoids overflow in the product. With 24 bytes of FP32 the limit is 6:
      // dims {2, 3} pass and give 6, while {2, 4} fail at 4 because 2 > 6 / 4 = 1.
      numel = 0;
    } else if (numel > limit / static_cast<uint64_t>(d)) {
      too_many = true;
    } else {
      numel *= static_cast<uint64_t>(d);
    }
  }
  // The second test catches a 0-d weight without data: the loop does not run, numel stays 1 and
  // the limit is 0. Surplus bytes are not refused, they are just not decoded.
  if ((too_many && numel != 0) || numel > limit)
    Fatal("Weight::get() found fewer raw bytes than the dimensions need.");
  out->resize(numel);
  switch (data_type) {
    case proto::VarType::INT32: DecodeAll<T, int32_t>(raw_bytes, numel, out); break;
    case proto::VarType::INT64: DecodeAll<T, int64_t>(raw_bytes, numel, out); break;
    case proto::VarType::FP32: DecodeAll<T, float>(raw_bytes, numel, out); break;
    case proto::VarType::FP64: DecodeAll<T, double>(raw_bytes, numel, out); break;
    default: DecodeAll<T, int8_t>(raw_bytes, numel, out); break;
  }
}

// The template is defined in this source file, so only these two element types are available to
// other files.
template void Weight::get<float>(std::vector<float>* out) const;
template void Weight::get<int64_t>(std::vector<int64_t>* out) const;

// ---- Tables ----------------------------------------------------------------------------------

void ProgramParser::IndexBlockVariables() {
  // Cleared before the null test, so that without a program the table is empty rather than left
  // over from an earlier one.
  _blocks_var_name2id.clear();
  if (!_program) return;
  _blocks_var_name2id.resize(_program->blocks_size());
  for (int i = 0; i < _program->blocks_size(); ++i) {
    const auto& block = _program->blocks(i);
    auto& table = _blocks_var_name2id[i];
    // If a block declares a name twice, the later position wins. FindTensorMeta uses the position
    // to reach the declaration.
    for (int j = 0; j < block.vars_size(); ++j) table[block.vars(j).name()] = j;
  }
}

void ProgramParser::IndexBlockOperators() {
  _is_quantized = false;
  _block_op_lists.clear();
  _blocks_assign_value_ops.clear();
  if (!_program) return;
  _block_op_lists.resize(_program->blocks_size());
  _blocks_assign_value_ops.resize(_program->blocks_size());
  for (int c = 0; c < _program->blocks_size(); ++c) {
    const auto& block = _program->blocks(c);
    for (int j = 0; j < block.ops_size(); ++j) {
      const auto& op = block.ops(j);
      // The address of the operator inside _program is stored, not a copy, so the lists are valid
      // only while that program lives unchanged.
      _block_op_lists[c].push_back(&op);
      // An "assign_value" without an output argument cannot be looked up by name: not recorded.
      if (op.type() == "assign_value" && op.outputs_size() > 0 &&
          op.outputs(0).arguments_size() > 0) {
        // When several assign_value operators in a block write the same name, the last one is
        // kept.
        _blocks_assign_value_ops[c][op.outputs(0).arguments(0)] = j;
      }
      // A substring match, so both quantize_linear and dequantize_linear set the flag. Testing the
      // flag first limits the message to one per call.
      if (!_is_quantized && op.type().find("quantize") != std::string::npos) {
        _is_quantized = true;
        Logger() << "[Info] The Tarvel model is a quantized model. " << std::endl;
      }
    }
  }
}

bool ProgramParser::CheckBlocks() const {
  const int n = BlockCount();
  if (n == 0) {
    Logger() << "The TarvelTarvel model holds no block." << std::endl;
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const auto& block = _program->blocks(i);
    // Idx must equal the position, because FindTensorMeta indexes both the variable table and the
    // program's blocks with it.
    if (block.idx() != i) {
      Logger() << "Block " << i << " of the TarvelTarvel model declares idx " << block.idx() << "."
               << std::endl;
      return false;
    }
    // -1 is accepted as having no parent; any other value must be the index of an existing block.
    if (block.parent_idx() < -1 || block.parent_idx() >= n) {
      Logger() << "Block " << i << " of the TarvelTarvel model declares parent_idx "
               << block.parent_idx() << ", which is not a block." << std::endl;
      return false;
    }
  }
  return true;
}

// ---- Queries ---------------------------------------------------------------------------------

int32_t ProgramParser::BlockCount() const { return _program ? _program->blocks_size() : 0; }

// The block is checked first, as the operator count is read from it. BlockCount is 0 without a
// program, so a null _program also stops at the first test.
void ProgramParser::CheckIndices(int32_t block_idx, int32_t op_idx) const {
  if (block_idx < 0 || block_idx >= BlockCount())
    Fatal("block_idx is greater than number of blocks.");
  if (op_idx < 0 || op_idx >= _program->blocks(block_idx).ops_size())
    Fatal("op_idx is greater than number of operators.");
}

int32_t ProgramParser::OpCount(int32_t block_idx) const {
  if (block_idx < 0 || block_idx >= BlockCount())
    Fatal("block_idx is greater than number of blocks.");
  return _program->blocks(block_idx).ops_size();
}

// Returns a reference into _program, so it must not outlive the loaded program.
const proto::OpDesc& ProgramParser::GetOperator(int32_t block_idx, int32_t op_idx) const {
  CheckIndices(block_idx, op_idx);
  return _program->blocks(block_idx).ops(op_idx);
}

namespace {

const proto::OpDesc::Var* FindSlot(
    const google::protobuf::RepeatedPtrField<proto::OpDesc::Var>& slots, const std::string& name) {
  for (const auto& slot : slots) {
    if (slot.parameter() == name) return &slot;
  }
  return nullptr;
}

// A slot without arguments counts as absent, so an optional input or output can be tested before
// GetOpInputs or GetOpOutputs, which are fatal on such a slot.
bool SlotHasArguments(const google::protobuf::RepeatedPtrField<proto::OpDesc::Var>& slots,
                      const std::string& name) {
  for (const auto& slot : slots) {
    if (slot.parameter() == name && slot.arguments_size() > 0) return true;
  }
  return false;
}

}  // namespace

std::vector<TensorMeta> ProgramParser::GetOpInputs(int32_t block_idx, int32_t op_idx,
                                                   const std::string& name) const {
  const auto& op = GetOperator(block_idx, op_idx);
  const auto& block = _program->blocks(block_idx);
  const auto* slot = FindSlot(op.inputs(), name);
  if (slot == nullptr || slot->arguments_size() == 0)
    Fatal("Cannot find input: " + name + " in operator: " + op.type());
  std::vector<TensorMeta> metas;
  // One entry per argument, in argument order, each resolved from the operator's own block
  // downwards.
  for (const auto& arg : slot->arguments()) metas.push_back(FindTensorMeta(arg, block));
  return metas;
}

std::vector<TensorMeta> ProgramParser::GetOpOutputs(int32_t block_idx, int32_t op_idx,
                                                    const std::string& name) const {
  const auto& op = GetOperator(block_idx, op_idx);
  const auto& block = _program->blocks(block_idx);
  const auto* slot = FindSlot(op.outputs(), name);
  if (slot == nullptr || slot->arguments_size() == 0)
    Fatal("Cannot find output: " + name + " in operator: " + op.type());
  std::vector<TensorMeta> metas;
  for (const auto& arg : slot->arguments()) metas.push_back(FindTensorMeta(arg, block));
  return metas;
}

// A missing or empty slot gives false, but an invalid block or operator index is still fatal.
bool ProgramParser::InputExists(int32_t block_idx, int32_t op_idx, const std::string& name) const {
  return SlotHasArguments(GetOperator(block_idx, op_idx).inputs(), name);
}

bool ProgramParser::OutputExists(int32_t block_idx, int32_t op_idx, const std::string& name) const {
  return SlotHasArguments(GetOperator(block_idx, op_idx).outputs(), name);
}

TensorMeta ProgramParser::FindTensorMeta(const std::string& name,
                                         const proto::BlockDesc& block) const {
  // The search starts at the block's own idx and goes down by block index. A block handed in
  // from elsewhere whose idx names no block of this program is refused rather than read past.
  int64_t k = block.idx();
  if (k < 0 || k >= static_cast<int64_t>(_blocks_var_name2id.size()))
    Fatal("block_idx is greater than number of blocks.");
  // From block 2 the order is 2, 1, 0, so a declaration in the nearest lower block hides those
  // further down. The walk follows block indices and does not consult parent_idx. The signed k
  // lets the loop end below 0.
  for (; k >= 0; --k) {
    const auto& table = _blocks_var_name2id[k];
    auto it = table.find(name);
    if (it == table.end()) continue;
    // The table and the program must describe the same load, since k and the stored position are
    // used directly as indices.
    const auto& type = _program->blocks(static_cast<int>(k)).vars(it->second).type();
    TensorMeta meta;
    meta.tensor_name = name;
    const proto::VarType::TensorDesc* desc;
    // For a tensor array, the dims and type are those of the tensor description inside it, and
    // is_array tells callers the difference.
    if (type.has_tensor_array()) {
      desc = &type.tensor_array().tensor();
      meta.is_array = true;
    } else {
      // For a variable that has no lod_tensor set, protobuf returns the default message here, so
      // the dims come out empty.
      desc = &type.lod_tensor().tensor();
      meta.is_array = false;
    }
    meta.dims.assign(desc->dims().begin(), desc->dims().end());
    meta.data_type = desc->data_type();
    return meta;
  }
  Fatal("Cannot find " + name + " in _blocks_var_name2id(global block).");
}

// True for literal and variable-valued attributes alike; AttrIsVariable tells them apart.
bool ProgramParser::AttrExists(const proto::OpDesc& op, const std::string& name) const {
  return FindAttr(op, name) != nullptr;
}

// Lets a caller choose between GetAttrVarTensors, which is fatal on a literal, and GetAttrValue,
// which yields no value for a variable. A missing attribute gives false.
bool ProgramParser::AttrIsVariable(int32_t block_idx, int32_t op_idx,
                                   const std::string& name) const {
  const auto& op = GetOperator(block_idx, op_idx);
  for (const auto& attr : op.attrs()) {
    if (attr.name() == name && (attr.has_var_name() || attr.vars_name_size() > 0)) return true;
  }
  return false;
}

}  // namespace tarvel2onnx
