#pragma once
// Native conversion entry points: one whole framework-to-ONNX conversion per call.
//
// The public headers: api/export.h (this one), api/fp16_entry.h, api/optimize_entry.h,
// api/nms_removal.h and api/readers.h. A C++ program includes them as "api/export.h" with the
// source tree as include root and links -ltarvel2onnx (libtarvel2onnx.so of the build folder).
// Other headers of the tree, api/entry_call.h among them, are internal.
//
// Both Export forms load a framework model (program description + parameters), convert it and hand
// the serialised ONNX model back in a new char array of exactly *onnx_model_size bytes (no
// terminator), allocated with new[] and released by the caller with delete[]. A non-empty TensorRT
// calibration cache comes back the same way. Output pointers are written only on success.
// A fatal error of the conversion prints its "[ERROR] ..." line and makes the call return false,
// and so does an exception of a library on the way (the optimisation layer's
// std::invalid_argument and the like; not an allocation failure); the next call converts as in a
// fresh process.
//
// Calls are serialised: the conversions share process-wide state, so every entry call (both
// Export forms, ExportToBuffer, ConvertFP32ToFP16, ConvertOnnxFileToFp16, OptimizeOnnxModelFile,
// RemoveMultiClassNMS) holds one process-wide lock. Calls from several threads run one after
// another, each giving what it gives alone; a thread waits while another one converts. The
// readers of api/readers.h touch no shared state and take no lock.
//
// The arguments of Export (the README's "The arguments of export" says more):
// - opset_version: the converter writes opsets 7 to 19. A request below what the program's
//   operators need is raised to it when auto_upgrade_opset is true and refused otherwise; a
//   request above 19 is refused.
// - deploy_backend: "onnxruntime" (also ""), "tensorrt", "rknn" or "other"; a quantised program
//   refuses any other name, a float program converts as for "onnxruntime" after a warning.
// - custom_ops: custom_op_count records of framework operator types exported as custom nodes.
// - external_data_path: the file that takes the large constants of a model over 2 GB; ""
//   means "external_data" in the working directory. *external_data_written tells whether it was
//   written.
// - fp32_op_types: fp32_op_type_count ONNX operator types ("Resize", "Softmax", ...) whose nodes
//   the float16 conversion keeps in float32 behind Casts; they act only with export_as_fp16.
// Pointers that may be null: custom_ops and fp32_op_types (none given; the counts are then not
// read), calibration_cache and calibration_cache_size (only when no cache is produced: a
// quantised "tensorrt" program that produces one then fails), external_data_written, and, in the
// memory form, params_buffer (the program alone). Each of the fp32_op_type_count entries must be
// a NUL-terminated text. All the other pointers must not be null: a null one fails the call with
// a log line.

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

// File form. An empty parameters_file_path loads the program only (neither path may be null).
TARVEL2ONNX_API bool Export(const char* model_file_path, const char* parameters_file_path,
                            char** onnx_model, int* onnx_model_size, int32_t opset_version,
                            bool auto_upgrade_opset, bool verbose_log, bool run_model_checker,
                            bool allow_experimental_ops, bool optimize_graph, CustomOp* custom_ops,
                            int custom_op_count, const char* deploy_backend,
                            char** calibration_cache, int* calibration_cache_size,
                            const char* external_data_path, bool* external_data_written,
                            bool export_as_fp16, char** fp32_op_types, int fp32_op_type_count);

// Memory form: model_size bytes at model_buffer hold the program, params_size bytes at
// params_buffer the parameter file. A null params_buffer or a params_size below 1 loads the
// program only.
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
// result is true. Everything else is as in Export; the allocator runs inside the call, under
// its lock, so it must not wait for another thread's entry call.
using ModelBufferAllocator = std::function<char*(size_t size)>;
TARVEL2ONNX_API bool ExportToBuffer(
    const char* model_file_path, const char* parameters_file_path,
    const ModelBufferAllocator& allocate_model, int32_t opset_version, bool auto_upgrade_opset,
    bool verbose_log, bool run_model_checker, bool allow_experimental_ops, bool optimize_graph,
    CustomOp* custom_ops, int custom_op_count, const char* deploy_backend, char** calibration_cache,
    int* calibration_cache_size, const char* external_data_path, bool* external_data_written,
    bool export_as_fp16, char** fp32_op_types, int fp32_op_type_count);

}  // namespace tarvel2onnx
