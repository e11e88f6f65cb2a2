// Native Export: load a framework model, convert it, hand the ONNX model to the caller.

#include "api/export.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/entry_call.h"
#include "common/large_buffer.h"
#include "converter/model_converter.h"
#include "common/logger.h"
#include "parser/program_parser.h"

namespace tarvel2onnx {

// Turns a framework model into an ONNX model handed to the caller, by one path shared by three
// entry points. Each entry point packs its arguments into one options record and runs the shared
// implementation as an entry call, under the process-wide lock. That implementation checks the
// pointers, registers the custom operators, loads the program from files or memory, and passes
// parser and converter on to the conversion step. That step serialises into a buffer it allocates
// or the caller provides, frees both objects, and makes its last checks before it writes the model
// or calibration pointers.
CustomOp& CustomOp::operator=(const CustomOp& other) {
  if (this != &other) {
    // sizeof gives the full 100 bytes of the array, so whatever follows the terminator is copied
    // too. A field without a terminator stays without one and is still caught by FillCustomOps.
    std::memcpy(source_op, other.source_op, sizeof(source_op));
    std::memcpy(target_op, other.target_op, sizeof(target_op));
  }
  return *this;
}

CustomOp& CustomOp::operator=(CustomOp&& other) {
  // The record holds only fixed arrays, so there is nothing to steal. The cast names the copy
  // assignment explicitly, and the move runs the same two copies with the same self-assignment
  // check.
  return *this = static_cast<const CustomOp&>(other);
}

namespace {

// The arguments both Export forms and ExportToBuffer have in common. It borrows every pointer and
// owns nothing, so it is valid only while the entry call runs. The entry points fill it by
// position: a field added or moved here must be added or moved in all three lists, and two swapped
// neighbours of the same type, such as the bools, would still compile.
struct CommonOptions {
  char** onnx_model;
  int* onnx_model_size;
  const ModelBufferAllocator* allocate_model;  // when set, replaces onnx_model/onnx_model_size
  int32_t opset_version;
  bool auto_upgrade_opset;
  bool verbose_log;
  bool run_model_checker;
  bool allow_experimental_ops;
  bool optimize_graph;
  CustomOp* custom_ops;
  int custom_op_count;
  const char* deploy_backend;
  char** calibration_cache;
  int* calibration_cache_size;
  const char* external_data_path;
  bool* external_data_written;
  bool export_as_fp16;
  char** fp32_op_types;
  int fp32_op_type_count;
};

// Fills the converter's custom-operator map. A field without a terminator within its 100 bytes
// is refused (false) instead of being read past its end.
bool FillCustomOps(const CommonOptions& o, ModelConverter* converter) {
  // No records is a success, not an error. A null array is accepted whatever the count says, and
  // so is a count of zero or below.
  if (o.custom_ops == nullptr || o.custom_op_count < 1) return true;
  for (int i = 0; i < o.custom_op_count; ++i) {
    const CustomOp& record = o.custom_ops[i];
    // strnlen stops at the array size, so a result of 100 means that no terminator was found. A
    // 99-character name returns 99 and passes.
    const size_t source_len = strnlen(record.source_op, sizeof(record.source_op));
    const size_t target_len = strnlen(record.target_op, sizeof(record.target_op));
    if (source_len == sizeof(record.source_op) || target_len == sizeof(record.target_op)) {
      Logger() << "Custom operator record " << i
               << " is refused: source_op and target_op must be texts of at most 99 characters."
               << std::endl;
      return false;
    }
    std::string source(record.source_op, source_len);
    std::string target(record.target_op, target_len);
    // The marker means "keep the name": a record with source "foo" and target "tarvel2onnx_null"
    // is stored as foo -> foo.
    if (target == "tarvel2onnx_null") target = source;
    // Records are applied in order, so when two have the same source_op the later one replaces the
    // earlier.
    converter->_custom_op_types[source] = target;
  }
  return true;
}

// Copies text into a new caller-owned array of exactly its size.
void HandOver(const std::string& text, char** buffer, int* size) {
  // No terminator is added, so the caller can find the end only through *size. ConvertLoaded has
  // already refused texts longer than an int can count, which keeps the cast below exact.
  char* out = new char[text.size()]();
  std::memcpy(out, text.data(), text.size());
  *size = static_cast<int>(text.size());
  *buffer = out;
}

// Steps after loading, common to both forms. Takes the parser so that it can be released as
// soon as the conversion is done.
bool ConvertLoaded(std::unique_ptr<ProgramParser> parser, std::unique_ptr<ModelConverter> converter,
                   const CommonOptions& o, Logger* logger) {
  // The caller's C strings are copied into a vector for the converter. A null array means no types
  // are kept in float32, and its count is then not read.
  std::vector<std::string> fp32_list;
  if (o.fp32_op_types != nullptr) {
    for (int i = 0; i < o.fp32_op_type_count; ++i) fp32_list.emplace_back(o.fp32_op_types[i]);
  }

  // The model is serialised straight into the buffer it is handed over in: the caller's own, or
  // a new[] array (left uninitialised, since every byte is written).
  std::string calibration;
  std::unique_ptr<char[]> model;
  size_t model_size = 0;
  // Called with the size of the serialised model. Recording that size here gives the checks below
  // the same number whichever side owns the buffer. In the new[] case the lambda returns a plain
  // pointer while the unique_ptr keeps ownership, so every early return below frees the array.
  const BufferAllocator allocate = [&](size_t size) -> char* {
    model_size = size;
    if (o.allocate_model != nullptr) return (*o.allocate_model)(size);
    model.reset(new char[size]);
    AdviseHugePages(model.get(), size);
    return model.get();
  };
  // The converter gets a plain pointer to the parser, so the parser has to stay alive until
  // ConvertInto is done.
  converter->_parameter_donor = parser.get();
  const bool converted = converter->ConvertInto(
      allocate, *parser, o.opset_version, o.auto_upgrade_opset, o.verbose_log, o.run_model_checker,
      o.allow_experimental_ops, o.optimize_graph, o.deploy_backend, &calibration,
      o.external_data_path, o.external_data_written, o.export_as_fp16, fp32_list);
  // Read now because the parser is gone two lines further down, while the calibration check still
  // needs the flag.
  const bool quantized = parser->_is_quantized;
  // The converter goes first because it still holds the plain pointer to the parser. From here on
  // only the model buffer, the calibration text and the options are used.
  converter.reset();
  parser.reset();

  if (!converted) {
    *logger << "The exported ONNX model is invalid!" << std::endl;
    return false;
  }
  // Only a quantised program for "tensorrt" must yield a calibration cache. A float program, or
  // another backend, passes with an empty one. strcmp relies on ExportImpl having refused a null
  // deploy_backend.
  if (quantized && std::strcmp(o.deploy_backend, "tensorrt") == 0 && calibration.empty()) {
    *logger << "Can not generate calibration cache for TensorRT deploy backend when export "
               "quantize model."
            << std::endl;
    return false;
  }
  // Sizes are handed over as int, so 2147483647 bytes is the largest result. The limit holds for
  // ExportToBuffer too, although that form returns no size.
  constexpr size_t kMaxSize = static_cast<size_t>(std::numeric_limits<int>::max());
  if (model_size > kMaxSize || calibration.size() > kMaxSize) {
    Logger() << "The exported ONNX model (" << static_cast<uint64_t>(model_size)
             << " bytes) is too large to be handed over." << std::endl;
    return false;
  }
  // This has to be tested before the model is released to the caller: at this point returning
  // false still frees the array, and the output pointers have not been touched.
  if (!calibration.empty() &&
      (o.calibration_cache == nullptr || o.calibration_cache_size == nullptr)) {
    Logger() << "A calibration cache was produced but no output buffer was given for it."
             << std::endl;
    return false;
  }
  // With the caller's allocator the bytes are already in place. Otherwise release() passes
  // ownership of the new[] array to the caller, who frees it with delete[].
  if (o.allocate_model == nullptr) {
    *o.onnx_model_size = static_cast<int>(model_size);
    *o.onnx_model = model.release();
  }
  // Without a calibration cache the two calibration outputs are left as the caller set them, so
  // they may be null.
  if (!calibration.empty()) HandOver(calibration, o.calibration_cache, o.calibration_cache_size);
  return true;
}

// from_files selects the source: the two paths, or the two buffers with their sizes. The entry
// points pass null and 0 for the pair that is not used.
bool ExportImpl(const CommonOptions& o, bool from_files, const char* model_file_path,
                const char* parameters_file_path, const void* model_buffer, int64_t model_size,
                const void* params_buffer, int64_t params_size) {
  Logger logger(o.verbose_log);
  logger << "Start to parsing Tarvel model..." << std::endl;
  // What is required depends on the form: the model output pointers only when no allocator is
  // given, the two paths only when loading from files. The backend and the external data path are
  // needed in every form, since later steps use them unchecked.
  if ((o.allocate_model == nullptr && (o.onnx_model == nullptr || o.onnx_model_size == nullptr)) ||
      o.deploy_backend == nullptr || o.external_data_path == nullptr ||
      (from_files && (model_file_path == nullptr || parameters_file_path == nullptr))) {
    Logger() << "Export needs the model output pointers, the model source, the deploy backend "
                "and the external data path (none of them may be null)."
             << std::endl;
    return false;
  }

  // The custom operators are registered before anything is loaded, so a malformed record fails the
  // call without reading the model.
  auto converter = std::make_unique<ModelConverter>();
  if (!FillCustomOps(o, converter.get())) return false;

  auto parser = std::make_unique<ProgramParser>();
  const bool loaded =
      from_files ? parser->LoadFromFiles(model_file_path, parameters_file_path)
                 : parser->LoadFromMemory(model_buffer, model_size, params_buffer, params_size);
  if (!loaded) {
    logger << "Tarvel model parsing failed." << std::endl;
    return false;
  }
  // Both objects are moved, which lets ConvertLoaded destroy them as soon as the conversion ends
  // instead of when this function returns.
  return ConvertLoaded(std::move(parser), std::move(converter), o, &logger);
}

}  // namespace

bool Export(const char* model_file_path, const char* parameters_file_path, char** onnx_model,
            int* onnx_model_size, int32_t opset_version, bool auto_upgrade_opset, bool verbose_log,
            bool run_model_checker, bool allow_experimental_ops, bool optimize_graph,
            CustomOp* custom_ops, int custom_op_count, const char* deploy_backend,
            char** calibration_cache, int* calibration_cache_size, const char* external_data_path,
            bool* external_data_written, bool export_as_fp16, char** fp32_op_types,
            int fp32_op_type_count) {
  // The null in third place is allocate_model. It makes ConvertLoaded allocate the model itself
  // and write onnx_model and onnx_model_size.
  const CommonOptions o{onnx_model,
                        onnx_model_size,
                        nullptr,
                        opset_version,
                        auto_upgrade_opset,
                        verbose_log,
                        run_model_checker,
                        allow_experimental_ops,
                        optimize_graph,
                        custom_ops,
                        custom_op_count,
                        deploy_backend,
                        calibration_cache,
                        calibration_cache_size,
                        external_data_path,
                        external_data_written,
                        export_as_fp16,
                        fp32_op_types,
                        fp32_op_type_count};
  // The first argument is what the call returns after a fatal error. Capturing by reference is
  // sound because RunEntryCall runs the lambda before it returns.
  return RunEntryCall(false, [&] {
    return ExportImpl(o, true, model_file_path, parameters_file_path, nullptr, 0, nullptr, 0);
  });
}

bool Export(const void* model_buffer, int64_t model_size, const void* params_buffer,
            int64_t params_size, char** onnx_model, int* onnx_model_size, int32_t opset_version,
            bool auto_upgrade_opset, bool verbose_log, bool run_model_checker,
            bool allow_experimental_ops, bool optimize_graph, CustomOp* custom_ops,
            int custom_op_count, const char* deploy_backend, char** calibration_cache,
            int* calibration_cache_size, const char* external_data_path,
            bool* external_data_written, bool export_as_fp16, char** fp32_op_types,
            int fp32_op_type_count) {
  const CommonOptions o{onnx_model,
                        onnx_model_size,
                        nullptr,
                        opset_version,
                        auto_upgrade_opset,
                        verbose_log,
                        run_model_checker,
                        allow_experimental_ops,
                        optimize_graph,
                        custom_ops,
                        custom_op_count,
                        deploy_backend,
                        calibration_cache,
                        calibration_cache_size,
                        external_data_path,
                        external_data_written,
                        export_as_fp16,
                        fp32_op_types,
                        fp32_op_type_count};
  // The same path as the file form, with from_files false: the paths are null and the buffers are
  // read instead.
  return RunEntryCall(false, [&] {
    return ExportImpl(o, false, nullptr, nullptr, model_buffer, model_size, params_buffer,
                      params_size);
  });
}

bool ExportToBuffer(const char* model_file_path, const char* parameters_file_path,
                    const ModelBufferAllocator& allocate_model, int32_t opset_version,
                    bool auto_upgrade_opset, bool verbose_log, bool run_model_checker,
                    bool allow_experimental_ops, bool optimize_graph, CustomOp* custom_ops,
                    int custom_op_count, const char* deploy_backend, char** calibration_cache,
                    int* calibration_cache_size, const char* external_data_path,
                    bool* external_data_written, bool export_as_fp16, char** fp32_op_types,
                    int fp32_op_type_count) {
  // Here the two output pointers are null and the allocator is set, the reverse of both Export
  // forms. Only the allocator's address is stored, which is enough because the conversion ends
  // before this function returns.
  const CommonOptions o{nullptr,
                        nullptr,
                        &allocate_model,
                        opset_version,
                        auto_upgrade_opset,
                        verbose_log,
                        run_model_checker,
                        allow_experimental_ops,
                        optimize_graph,
                        custom_ops,
                        custom_op_count,
                        deploy_backend,
                        calibration_cache,
                        calibration_cache_size,
                        external_data_path,
                        external_data_written,
                        export_as_fp16,
                        fp32_op_types,
                        fp32_op_type_count};
  return RunEntryCall(false, [&] {
    return ExportImpl(o, true, model_file_path, parameters_file_path, nullptr, 0, nullptr, 0);
  });
}

}  // namespace tarvel2onnx
