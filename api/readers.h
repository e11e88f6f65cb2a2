#pragma once
// Model readers: look into an ONNX model or a framework program without converting it.
//
//   tarvel2onnx::OnnxReader reader(bytes.data(), static_cast<int>(bytes.size()));
//   for (int i = 0; i < reader.input_count; ++i) use(reader.input_infos[i].tensor_name, ...);
//
// All work happens in the constructors; afterwards a reader is plain data. Every failure of a
// reader, and of the helpers below (ModelTensorInfo::Assign and the two element-type mappings)
// wherever they are called, prints "[ERROR] <message>" on standard error and throws a
// std::runtime_error whose what() is the message (the process goes on). The failures: an element
// type outside ApiDataType, more than kMaxModelTensors inputs or outputs, a tensor name longer
// than kMaxTensorNameChars characters, a negative buffer size, a null or empty buffer, bytes that
// are not an ONNX model (OnnxReader: they do not parse, or the model has no IR version, no graph
// or no operator-set import; a framework program, say), and (TarvelReader) a program that does
// not load or an NMS attribute that is missing.
//
// Pointers: model_buffer must point to model_size bytes (a null buffer is refused like an empty
// one). Threads: the readers and records touch no process-wide state, so they may run on any
// thread, also while another thread converts; they do not wait for the lock that serialises the
// other entry calls (api/export.h).

#include <cstddef>
#include <cstdint>

#include "api/export.h"

namespace tarvel2onnx {

// Element-type codes of the records below.
enum ApiDataType : int32_t {
  FP32 = 0,
  FP64 = 1,
  UINT8 = 2,
  INT8 = 3,
  INT32 = 4,
  INT64 = 5,
  FP16 = 6,
};

constexpr int kMaxTensorNameChars = 99;
constexpr int kMaxModelTensors = 100;

// One input or output tensor. The record owns its dims array (new[]); copies get arrays of
// their own.
struct TARVEL2ONNX_API ModelTensorInfo {
  char tensor_name[kMaxTensorNameChars + 1];  // NUL-terminated
  int64_t* dims = nullptr;                    // -1 for an unknown extent
  int32_t num_dims = 0;
  int32_t data_type = 0;  // ApiDataType

  ModelTensorInfo();
  ModelTensorInfo(const ModelTensorInfo& other);
  ~ModelTensorInfo();
  ModelTensorInfo& operator=(const ModelTensorInfo& other);

  // Sets the name (name_size characters at name, at most kMaxTensorNameChars; name may be null
  // only when name_size is 0) and a copy of the count dims at new_dims (null only when count is
  // 0). A refused call throws std::runtime_error as above and leaves the record as it was.
  void Assign(const char* name, size_t name_size, const int64_t* new_dims, int32_t count,
              int32_t type);
};

// Settings of a multiclass NMS operator; the defaults are the framework's.
struct TARVEL2ONNX_API NMSParameters {
  int64_t background_label = -1;
  int64_t keep_top_k = 300;
  float nms_eta = 1.0f;
  float nms_threshold = 0.7f;
  float score_threshold = 0.01f;
  int64_t nms_top_k = 10000;
  bool normalized = true;

  NMSParameters();
  NMSParameters(const NMSParameters& other) = default;
  NMSParameters& operator=(const NMSParameters& other);
  NMSParameters& operator=(NMSParameters&& other);
};

// The real inputs (graph inputs that are not initializers) and the outputs of a serialised ONNX
// model, in graph order. Bytes that are not an ONNX model are refused (see above).
class TARVEL2ONNX_API OnnxReader {
 public:
  OnnxReader(const char* model_buffer, int32_t model_size);
  OnnxReader(const OnnxReader& other) = default;
  ~OnnxReader();
  OnnxReader& operator=(const OnnxReader& other);
  OnnxReader& operator=(OnnxReader&& other);

  ModelTensorInfo input_infos[kMaxModelTensors];
  ModelTensorInfo output_infos[kMaxModelTensors];
  int32_t input_count = 0;
  int32_t output_count = 0;
};

// The feed and fetch variables of a serialised framework program (no parameters), whether block
// 0 is quantised and the settings of its first multiclass NMS operator.
class TARVEL2ONNX_API TarvelReader {
 public:
  TarvelReader(const char* model_buffer, int32_t model_size);
  TarvelReader(const TarvelReader& other) = default;
  ~TarvelReader();
  TarvelReader& operator=(const TarvelReader& other);
  TarvelReader& operator=(TarvelReader&& other);

  ModelTensorInfo input_infos[kMaxModelTensors];
  ModelTensorInfo output_infos[kMaxModelTensors];
  int32_t input_count = 0;
  int32_t output_count = 0;
  bool has_multiclass_nms = false;
  bool is_quantized = false;
  NMSParameters nms_parameters;
};

// Element-type mappings of the two readers; a type outside their tables throws
// std::runtime_error as above.
TARVEL2ONNX_API int32_t OnnxElemTypeToApiDataType(int32_t elem_type);
TARVEL2ONNX_API int32_t FrameworkDtypeToApiDataType(int32_t dtype);

}  // namespace tarvel2onnx
