// Model readers and their records.

#include "api/readers.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logger.h"
#include "parser/program_parser.h"
#include "postprocess/onnx_model_check.h"

namespace tarvel2onnx {

namespace {

// Runs one of the public helpers below. Inside a reader's constructor a failure goes on as the
// constructor's (its FatalScope is open); called on its own, the helper prints the same
// "[ERROR] ..." line and throws std::runtime_error with the message, instead of ending the
// process.
template <typename Work>
auto RunReaderHelper(Work&& work) -> decltype(work()) {
  // Declared outside the try block so that the handler can still ask it whether another scope
  // encloses this one. If one does, the FatalError travels on unchanged and the outer constructor
  // turns it into the std::runtime_error.
  FatalScope scope;
  try {
    return work();
  } catch (const FatalError& error) {
    if (scope.nested()) throw;
    throw std::runtime_error(error.message());
  }
}

}  // namespace

// ---- ModelTensorInfo ------------------------------------------------------------------------

ModelTensorInfo::ModelTensorInfo() { std::memset(tensor_name, 0, sizeof(tensor_name)); }

// Delegating to the default constructor first gives dims a null value, which the assignment needs
// because Assign deletes the old array. It also means the destructor runs if the assignment
// throws.
ModelTensorInfo::ModelTensorInfo(const ModelTensorInfo& other) : ModelTensorInfo() {
  *this = other;
}

ModelTensorInfo::~ModelTensorInfo() {
  delete[] dims;
  dims = nullptr;
  num_dims = 0;
}

ModelTensorInfo& ModelTensorInfo::operator=(const ModelTensorInfo& other) {
  // Self-assignment has to stop here: Assign zeroes tensor_name before copying the name in, so a
  // source name in the same record would be wiped before it was read.
  if (this == &other) return *this;
  // The source is one of our own records: its name is terminated within the field.
  Assign(other.tensor_name, strnlen(other.tensor_name, sizeof(other.tensor_name)), other.dims,
         other.dims == nullptr ? 0 : other.num_dims, other.data_type);
  return *this;
}

// Checks every argument before changing a field, so a refused call leaves the record intact. The
// previous dims array is replaced, not reused, even when the new count is equal.
void ModelTensorInfo::Assign(const char* name, size_t name_size, const int64_t* new_dims,
                             int32_t count, int32_t type) {
  RunReaderHelper([&] {
    if (name == nullptr && name_size > 0) {
      Fatal("ModelTensorInfo got a null name of " + std::to_string(name_size) + " characters.");
    }
    if (name_size > static_cast<size_t>(kMaxTensorNameChars)) {
      // Only the first 60 characters are quoted. The read stays inside the name because this
      // branch is reached only with 100 or more.
      Fatal("The tensor name '" + std::string(name, 60) + "...' has " + std::to_string(name_size) +
            " characters; ModelTensorInfo holds names of at most " +
            std::to_string(kMaxTensorNameChars) + " characters.");
    }
    if (count < 0) Fatal("ModelTensorInfo cannot hold a negative number of dimensions.");
    if (count > 0 && new_dims == nullptr) {
      Fatal("ModelTensorInfo got null dims for " + std::to_string(count) + " dimensions.");
    }
    // Allocate before releasing, so that a failed allocation leaves the record as it was.
    int64_t* copy = count > 0 ? new int64_t[static_cast<size_t>(count)] : nullptr;
    if (count > 0) std::copy(new_dims, new_dims + count, copy);
    delete[] dims;
    dims = copy;
    num_dims = count;
    // Zeroing the whole field supplies the terminator: at most 99 characters are copied into 100
    // bytes, so the last byte stays 0, and nothing remains of a longer earlier name.
    std::memset(tensor_name, 0, sizeof(tensor_name));
    if (name_size > 0) std::memcpy(tensor_name, name, name_size);
    data_type = type;
  });
}

// ---- NMSParameters --------------------------------------------------------------------------

NMSParameters::NMSParameters() = default;

NMSParameters& NMSParameters::operator=(const NMSParameters& other) {
  background_label = other.background_label;
  keep_top_k = other.keep_top_k;
  nms_eta = other.nms_eta;
  nms_threshold = other.nms_threshold;
  score_threshold = other.score_threshold;
  nms_top_k = other.nms_top_k;
  normalized = other.normalized;
  return *this;
}

// All fields are plain values, so a move is a copy and the source keeps its settings.
NMSParameters& NMSParameters::operator=(NMSParameters&& other) {
  return *this = static_cast<const NMSParameters&>(other);
}

// ---- Element types --------------------------------------------------------------------------

int32_t OnnxElemTypeToApiDataType(int32_t elem_type) {
  // ONNX and ApiDataType number their types differently, so a code must never be passed through
  // unmapped: ONNX FLOAT is 1 and becomes FP32, which is 0, while INT64 is 7 and becomes 5.
  return RunReaderHelper([&]() -> int32_t {
    switch (elem_type) {
      case onnx::TensorProto::FLOAT: return FP32;
      case onnx::TensorProto::DOUBLE: return FP64;
      case onnx::TensorProto::UINT8: return UINT8;
      case onnx::TensorProto::INT8: return INT8;
      case onnx::TensorProto::INT32: return INT32;
      case onnx::TensorProto::INT64: return INT64;
      case onnx::TensorProto::FLOAT16: return FP16;
      default: Fatal("Only support float/double/uint8/int32/int64/float16 in OnnxReader.");
    }
  });
}

// Takes the framework's own type codes, which are neither ONNX's nor ApiDataType's: 5 becomes 0
// (FP32) and 3 becomes 5 (INT64). Unlike the ONNX mapping, no case here yields FP16.
int32_t FrameworkDtypeToApiDataType(int32_t dtype) {
  return RunReaderHelper([&]() -> int32_t {
    switch (dtype) {
      case 5: return FP32;    // FP32
      case 6: return FP64;    // FP64
      case 20: return UINT8;  // UINT8
      case 21: return INT8;   // INT8
      case 2: return INT32;   // INT32
      case 3: return INT64;   // INT64
      default: Fatal("Only support float/double/uint8/int32/int64 in TarvelReader.");
    }
  });
}

namespace {

// A null buffer with size 0 passes this check. OnnxReader refuses the empty model itself right
// afterwards, whereas TarvelReader hands it to the parser and reports a failed load.
void CheckBuffer(const char* buffer, int32_t size, const char* reader) {
  if (size < 0 || (buffer == nullptr && size > 0)) {
    Fatal(std::string(reader) + " needs a model buffer and its size (" + std::to_string(size) +
          " bytes given" + (buffer == nullptr ? " with a null buffer" : "") + ").");
  }
}

void FillFromValueInfo(const onnx::ValueInfoProto& info, ModelTensorInfo* entry) {
  const onnx::TypeProto_Tensor& tensor = info.type().tensor_type();
  const int32_t type = OnnxElemTypeToApiDataType(tensor.elem_type());
  std::vector<int64_t> dims;
  dims.reserve(static_cast<size_t>(tensor.shape().dim_size()));
  for (const auto& dim : tensor.shape().dim()) {
    // Symbolic and unset extents read as 0 here, and the next line turns everything below 1 into
    // -1. A shape of ["N", 3, 0] is therefore recorded as [-1, 3, -1], so a fixed extent of zero
    // cannot be told from an unknown one.
    const int64_t value = dim.has_dim_value() ? dim.dim_value() : 0;
    dims.push_back(value < 1 ? -1 : value);
  }
  entry->Assign(info.name().data(), info.name().size(), dims.data(),
                static_cast<int32_t>(dims.size()), type);
}

void FillFromTensorMeta(const TensorMeta& meta, ModelTensorInfo* entry) {
  const int32_t type = FrameworkDtypeToApiDataType(meta.data_type);
  // Guards the narrowing cast below, since the record counts its dimensions in an int32_t. The
  // dims themselves are passed on as the parser gives them, without the mapping to -1 used for
  // ONNX shapes.
  if (meta.dims.size() > static_cast<size_t>(INT32_MAX)) Fatal("Too many dimensions.");
  entry->Assign(meta.tensor_name.data(), meta.tensor_name.size(), meta.dims.data(),
                static_cast<int32_t>(meta.dims.size()), type);
}

template <typename Reader>
void AssignReaderTensors(const Reader& from, Reader* to) {
  // Copies all the slots, not just the first input_count and output_count, so entries left from
  // the target's earlier model disappear. Assigning a reader with 2 inputs over one with 5 empties
  // slots 2 to 4.
  for (int i = 0; i < kMaxModelTensors; ++i) {
    to->input_infos[i] = from.input_infos[i];
    to->output_infos[i] = from.output_infos[i];
  }
  to->input_count = from.input_count;
  to->output_count = from.output_count;
}

}  // namespace

// ---- OnnxReader -----------------------------------------------------------------------------

// A reader's failures end its constructor, not the process: inside the body Fatal prints its
// line and throws FatalError, which leaves as a std::runtime_error carrying the message (the
// entries filled so far are released on the way out).
OnnxReader::OnnxReader(const char* model_buffer, int32_t model_size) try {
  FatalScope fatal_ends_the_call;
  CheckBuffer(model_buffer, model_size, "OnnxReader");
  if (model_size == 0) Fatal("OnnxReader got no model: the buffer is empty.");
  onnx::ModelProto model;
  const std::string problem =
      CheckOnnxModelBytes(model_buffer, static_cast<size_t>(model_size), &model);
  if (!problem.empty()) Fatal("OnnxReader: " + NotAnOnnxModelText(model_size, problem));
  const onnx::GraphProto& graph = model.graph();

  // An ONNX graph may list its weights among the graph inputs as well. Their names are collected
  // so that the input loop can skip them and report only what a caller has to feed.
  std::set<std::string> initializers;
  for (const auto& init : graph.initializer()) initializers.insert(init.name());

  // Has to come before the filling loop, because output_infos is a fixed array indexed straight by
  // the output number.
  if (graph.output_size() > kMaxModelTensors) {
    Fatal("The number of outputs is exceed 100, unexpected situation.");
  }
  output_count = graph.output_size();
  input_count = 0;
  for (const auto& input : graph.input()) {
    if (initializers.count(input.name())) continue;
    // Counts first, checks, then writes to slot input_count - 1. The 101st real input raises the
    // count to 101 and fails before index 100 is touched; skipped initializers use up no slot.
    ++input_count;
    if (input_count > kMaxModelTensors) {
      Fatal("The number of inputs is exceed 100, unexpected situation.");
    }
    FillFromValueInfo(input, &input_infos[input_count - 1]);
  }
  for (int i = 0; i < output_count; ++i) FillFromValueInfo(graph.output(i), &output_infos[i]);
} catch (const FatalError& error) {
  // In a constructor's function-level handler the members are already destroyed, so only the error
  // may be used here. Exceptions other than FatalError leave the constructor unchanged.
  throw std::runtime_error(error.message());
}

OnnxReader::~OnnxReader() = default;

OnnxReader& OnnxReader::operator=(const OnnxReader& other) {
  if (this != &other) AssignReaderTensors(other, this);
  return *this;
}

// Copies deeply instead of taking over the dims arrays, so the source remains a complete reader.
OnnxReader& OnnxReader::operator=(OnnxReader&& other) {
  return *this = static_cast<const OnnxReader&>(other);
}

// ---- TarvelReader ---------------------------------------------------------------------------

TarvelReader::TarvelReader(const char* model_buffer, int32_t model_size) try {
  FatalScope fatal_ends_the_call;
  CheckBuffer(model_buffer, model_size, "TarvelReader");
  ProgramParser parser;
  // The null pointer and zero size stand for the parameters: the program alone is enough to
  // describe its tensors and operators.
  if (!parser.LoadFromMemory(model_buffer, model_size, nullptr, 0)) {
    Fatal("Failed to parse TarvelTarvel model.");
  }
  // Both limits are checked before the sizes are narrowed to int32_t and before the loops index
  // the fixed arrays.
  if (parser._input_tensors.size() > static_cast<size_t>(kMaxModelTensors)) {
    Fatal("The number of inputs is exceed 100, unexpected situation.");
  }
  if (parser._output_tensors.size() > static_cast<size_t>(kMaxModelTensors)) {
    Fatal("The number of outputs is exceed 100, unexpected situation.");
  }
  input_count = static_cast<int32_t>(parser._input_tensors.size());
  output_count = static_cast<int32_t>(parser._output_tensors.size());
  for (int i = 0; i < input_count; ++i)
    FillFromTensorMeta(parser._input_tensors[i], &input_infos[i]);
  for (int i = 0; i < output_count; ++i) {
    FillFromTensorMeta(parser._output_tensors[i], &output_infos[i]);
  }

  const int32_t op_count = parser.OpCount(0);
  for (int32_t i = 0; i < op_count; ++i) {
    // Matches any type containing the word, so "quantize_linear" and "dequantize_linear" both
    // count. One hit in block 0 settles the flag; other blocks are not searched.
    if (parser.GetOperator(0, i).type().find("quantize") != std::string::npos) {
      is_quantized = true;
      break;
    }
  }
  // A separate pass, because the quantisation scan stops at its first hit, which may come before
  // the NMS operator.
  for (int32_t i = 0; i < op_count; ++i) {
    const auto& op = parser.GetOperator(0, i);
    if (op.type().find("multiclass_nms3") == std::string::npos) continue;
    has_multiclass_nms = true;
    // Each value overwrites the framework default in nms_parameters. Without a matching operator
    // the defaults stay, so has_multiclass_nms must be read to tell them from settings found in
    // the model.
    parser.GetAttrValue(op, "background_label", &nms_parameters.background_label);
    parser.GetAttrValue(op, "keep_top_k", &nms_parameters.keep_top_k);
    parser.GetAttrValue(op, "nms_eta", &nms_parameters.nms_eta);
    parser.GetAttrValue(op, "nms_threshold", &nms_parameters.nms_threshold);
    parser.GetAttrValue(op, "score_threshold", &nms_parameters.score_threshold);
    parser.GetAttrValue(op, "nms_top_k", &nms_parameters.nms_top_k);
    parser.GetAttrValue(op, "normalized", &nms_parameters.normalized);
    // Stops at the first match, so later NMS operators do not replace its settings.
    break;
  }
} catch (const FatalError& error) {
  throw std::runtime_error(error.message());
}

TarvelReader::~TarvelReader() = default;

// Besides the tensors, the flags and NMS settings must be copied here by hand; a field added to
// the class needs its own line.
TarvelReader& TarvelReader::operator=(const TarvelReader& other) {
  if (this == &other) return *this;
  AssignReaderTensors(other, this);
  has_multiclass_nms = other.has_multiclass_nms;
  is_quantized = other.is_quantized;
  nms_parameters = other.nms_parameters;
  return *this;
}

TarvelReader& TarvelReader::operator=(TarvelReader&& other) {
  return *this = static_cast<const TarvelReader&>(other);
}

}  // namespace tarvel2onnx
