#pragma once
// Native conversion entry points: one whole framework-to-ONNX conversion per call.
//
// Both Export forms load a framework model (program description + parameters), convert it and hand
// the serialised ONNX model back in a new char array of exactly *onnx_model_size bytes (no
// terminator), allocated with new[] and released by the caller with delete[]. A non-empty TensorRT
// calibration cache comes back the same way. Output pointers are written only on success.
// A fatal error of the conversion prints its "[ERROR] ..." line and makes the call return false,
// and so does an exception of a library on the way (the optimisation layer's
// std::invalid_argument and the like; not an allocation failure); the next call converts as in a
// fresh process.
// Conversions share process-wide state and must run one at a time.

#include <cstddef>
#include <cstdint>
#include <functional>

#if defined(__GNUC__)
#define TARVEL2ONNX_API __attribute__((visibility("default")))
#else
#define TARVEL2ONNX_API
#endif

namespace tarvel2onnx {

// One framework operator type to be exported as a custom ONNX node of the domain "Tarvel".
// Both fields are NUL-terminated texts of at most 99 characters; a target_op of
// "tarvel2onnx_null" stands for the value of source_op. Export refuses a record whose field holds
// no terminator within its 100 bytes.
struct TARVEL2ONNX_API CustomOp {
  char source_op[100] = "null";
  char target_op[100] = "tarvel2onnx_null";

  CustomOp() = default;
  CustomOp(const CustomOp& other) = default;
  // Both assignments copy the two fields whole; a moved-from record keeps its content.
  CustomOp& operator=(const CustomOp& other);
  CustomOp& operator=(CustomOp&& other);
};

// File form. An empty parameters_file_path loads the program only.
TARVEL2ONNX_API bool Export(const char* model_file_path, const char* parameters_file_path,
                            char** onnx_model, int* onnx_model_size, int32_t opset_version,
                            bool auto_upgrade_opset, bool verbose_log, bool run_model_checker,
                            bool allow_experimental_ops, bool optimize_graph, CustomOp* custom_ops,
                            int custom_op_count, const char* deploy_backend,
                            char** calibration_cache, int* calibration_cache_size,
                            const char* external_data_path, bool* external_data_written,
                            bool export_as_fp16, char** fp32_op_types, int fp32_op_type_count);

// Memory form. A null params_buffer or a params_size below 1 loads the program only.
TARVEL2ONNX_API bool Export(const void* model_buffer, int64_t model_size, const void* params_buffer,
                            int64_t params_size, char** onnx_model, int* onnx_model_size,
                            int32_t opset_version, bool auto_upgrade_opset, bool verbose_log,
                            bool run_model_checker, bool allow_experimental_ops,
                            bool optimize_graph, CustomOp* custom_ops, int custom_op_count,
                            const char* deploy_backend, char** calibration_cache,
                            int* calibration_cache_size, const char* external_data_path,
                            bool* external_data_written, bool export_as_fp16, char** fp32_op_types,
                            int fp32_op_type_count);

// The file form for a caller that provides the model's buffer itself, so that the model is
// serialised straight into it and never held twice (the Python module passes the storage of a
// new bytes object). allocate_model is called at most once, with the model's exact size, and
// returns a buffer of that size (null fails the export); the buffer holds the model when the
// result is true. Everything else is as in Export.
using ModelBufferAllocator = std::function<char*(size_t size)>;
TARVEL2ONNX_API bool ExportToBuffer(
    const char* model_file_path, const char* parameters_file_path,
    const ModelBufferAllocator& allocate_model, int32_t opset_version, bool auto_upgrade_opset,
    bool verbose_log, bool run_model_checker, bool allow_experimental_ops, bool optimize_graph,
    CustomOp* custom_ops, int custom_op_count, const char* deploy_backend, char** calibration_cache,
    int* calibration_cache_size, const char* external_data_path, bool* external_data_written,
    bool export_as_fp16, char** fp32_op_types, int fp32_op_type_count);

}  // namespace tarvel2onnx
