#pragma once
// ProgramParser: one framework model (program description + parameters) held in memory for a whole
// conversion, with the read-only queries every later stage uses.
//
// Loading fills the parser once (LoadFromFiles / LoadFromMemory); afterwards it is only read.
// Queries never return a status: a violated requirement (index out of range, missing slot,
// missing attribute, undeclared variable) prints "[ERROR] <message>" and ends the process.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvx_tarvel.pb.h"

namespace tarvel2onnx {

// One program variable as the parser reports it.
struct TensorMeta {
  std::string tensor_name;
  std::vector<int64_t> dims;  // -1 marks a dynamic extent; empty when declared without dims
  int32_t data_type = 0;      // framework data-type code (VarType.Type)
  bool is_array = false;      // the variable is a tensor array
};

// One parameter (or an extra constant made during conversion). Invariant: raw_bytes holds
// numel(dims) * GetDtypeByteSize(data_type) bytes, little-endian elements in row-major order.
// The bytes are a string so that they can move into an ONNX tensor's raw_data without a copy.
struct Weight {
  std::string raw_bytes;
  std::vector<int32_t> dims;
  int32_t data_type = 0;

  // Converts the raw bytes into values of T (float or int64_t). Supported element types: INT32,
  // INT64, FP32, FP64, INT8; anything else is fatal. Never reads beyond raw_bytes: a weight whose
  // bytes are fewer than its dims need (or whose dims are negative) is fatal as well.
  template <typename T>
  void get(std::vector<T>* out) const;
};

extern template void Weight::get<float>(std::vector<float>* out) const;
extern template void Weight::get<int64_t>(std::vector<int64_t>* out) const;

// Bytes per element of a framework data-type code; fatal "Unexpected data type: <code>" for codes
// without an element size.
int32_t GetDtypeByteSize(int32_t dtype);

class ProgramParser {
 public:
  ProgramParser();
  ~ProgramParser();

  // ---- Loading ---------------------------------------------------------------------------
  // Program from model_path; parameters from params_path unless it is empty.
  bool LoadFromFiles(const std::string& model_path, const std::string& params_path);
  // Program from the first model_size bytes of model_buffer; parameters from params_buffer when
  // it is not null and params_size >= 1.
  bool LoadFromMemory(const void* model_buffer, int64_t model_size,
                      const void* params_buffer = nullptr, int64_t params_size = 0);
  // Replaces _program by the parsed content of the file.
  bool ReadProgramFile(const std::string& model_path);
  // Fills _input_tensors / _output_tensors from the feed / fetch operators of block 0 (and
  // _has_multiclass_nms3). Returns false (after a log line) for an argument-less feed/fetch, an
  // unusable "col" or a program without blocks.
  bool CollectFeedFetchTensors();

  // ---- Tables ----------------------------------------------------------------------------
  void IndexBlockVariables();
  void IndexBlockOperators();

  // ---- Parameter file --------------------------------------------------------------------
  // Sorted (byte-wise) names of the persistable variables the parameter file holds records for;
  // a name persistable in several blocks stands once per block. False for a SELECTED_ROWS variable.
  bool CollectParameterNames(std::vector<std::string>* names) const;
  // Fill _weights: record k goes to the k-th distinct name. Every size in a record is checked
  // against the bytes left before anything is allocated; a bad record fails with a log line.
  // A record whose dims contradict the dims declared for its name (a declared -1 matches any
  // extent, [1] and [] stand for each other) is fatal: the file is another program's, or lacks
  // a record. Names without a dense-tensor declaration are not checked.
  bool ReadParameterFile(const std::string& params_path);
  bool ReadParameterBuffer(const void* buffer, int64_t size);

  // ---- Program queries -------------------------------------------------------------------
  int32_t BlockCount() const;
  int32_t OpCount(int32_t block_idx) const;
  const framework::proto::OpDesc& GetOperator(int32_t block_idx, int32_t op_idx) const;
  std::vector<TensorMeta> GetOpInputs(int32_t block_idx, int32_t op_idx,
                                      const std::string& name) const;
  std::vector<TensorMeta> GetOpOutputs(int32_t block_idx, int32_t op_idx,
                                       const std::string& name) const;
  TensorMeta FindTensorMeta(const std::string& name,
                            const framework::proto::BlockDesc& block) const;
  bool InputExists(int32_t block_idx, int32_t op_idx, const std::string& name) const;
  bool OutputExists(int32_t block_idx, int32_t op_idx, const std::string& name) const;
  bool AttrExists(const framework::proto::OpDesc& op, const std::string& name) const;
  bool AttrIsVariable(int32_t block_idx, int32_t op_idx, const std::string& name) const;

  // ---- Attribute access ------------------------------------------------------------------
  // Scalar getters leave *res unchanged for a variable-valued attribute; list getters give an
  // empty list for one. A missing attribute or value field is fatal.
  void GetAttrValue(const framework::proto::OpDesc& op, const std::string& name, float* res) const;
  void GetAttrValue(const framework::proto::OpDesc& op, const std::string& name,
                    std::string* res) const;
  void GetAttrValue(const framework::proto::OpDesc& op, const std::string& name, bool* res) const;
  void GetAttrValue(const framework::proto::OpDesc& op, const std::string& name,
                    int64_t* res) const;
  void GetAttrValue(const framework::proto::OpDesc& op, const std::string& name,
                    std::vector<float>* res) const;
  void GetAttrValue(const framework::proto::OpDesc& op, const std::string& name,
                    std::vector<double>* res) const;
  void GetAttrValue(const framework::proto::OpDesc& op, const std::string& name,
                    std::vector<int64_t>* res) const;

  // Reads the attribute's "scalars" list (r for the float kinds, i for int64_t).
  void GetScalarListValue(const framework::proto::OpDesc& op, const std::string& name,
                          std::vector<float>* res) const;
  void GetScalarListValue(const framework::proto::OpDesc& op, const std::string& name,
                          std::vector<double>* res) const;
  void GetScalarListValue(const framework::proto::OpDesc& op, const std::string& name,
                          std::vector<int64_t>* res) const;

  // The variables that supply a variable-valued attribute.
  std::vector<TensorMeta> GetAttrVarTensors(int32_t block_idx, int32_t op_idx,
                                            const std::string& name) const;

  // ---- Constant tensor values ------------------------------------------------------------
  bool IsConstantTensor(const int64_t& block_idx, const std::string& name) const;
  // T is float or int64_t. Parameters first, then "assign_value" outputs of the block.
  template <typename T>
  bool TryGetTensorValue(const int64_t& block_idx, const std::string& name,
                         std::vector<T>* data) const;

  // ---- State (readable by every stage) ---------------------------------------------------
  std::vector<std::map<std::string, int32_t>> _blocks_var_name2id;
  std::vector<std::vector<const framework::proto::OpDesc*>> _block_op_lists;
  std::shared_ptr<framework::proto::ProgramDesc> _program;
  std::map<std::string, Weight> _weights;
  std::vector<TensorMeta> _input_tensors;
  std::vector<TensorMeta> _output_tensors;
  bool _is_quantized = false;
  bool _has_multiclass_nms3 = false;
  std::vector<std::map<std::string, int64_t>> _blocks_assign_value_ops;

 private:
  // Refuses a program whose block idx differs from its position or whose parent index is out
  // of range (logs and returns false).
  bool CheckBlocks() const;
  const framework::proto::OpDesc::Attr* FindAttr(const framework::proto::OpDesc& op,
                                                 const std::string& name) const;
  const framework::proto::OpDesc::Attr& GetAttr(const framework::proto::OpDesc& op,
                                                const std::string& name) const;
  void CheckIndices(int32_t block_idx, int32_t op_idx) const;
};

extern template bool ProgramParser::TryGetTensorValue<float>(const int64_t& block_idx,
                                                             const std::string& name,
                                                             std::vector<float>* data) const;
extern template bool ProgramParser::TryGetTensorValue<int64_t>(const int64_t& block_idx,
                                                               const std::string& name,
                                                               std::vector<int64_t>* data) const;

}  // namespace tarvel2onnx
