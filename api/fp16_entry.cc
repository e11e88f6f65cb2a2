// Float16 conversion of existing ONNX models: ConvertFP32ToFP16 (memory) and
// ConvertOnnxFileToFp16 (files, behind the Python convert_to_fp16).

#include "api/fp16_entry.h"

#include <onnx/onnx_pb.h>

#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include "api/entry_call.h"
#include "common/file_util.h"
#include "converter/model_converter.h"
#include "common/logger.h"
#include "postprocess/float16/converter.h"
#include "postprocess/onnx_model_check.h"

namespace tarvel2onnx {

namespace {
// Converts float32 ONNX models to float16, from memory or from file to file. The file path reads
// the input, calls the public memory function and writes the result, so both share one conversion.
// Because that inner call is itself an entry call, it takes the recursive lock a second time, and
// a fatal error in it passes through to the outer call. This constant is the largest size an
// int32_t can report, and it bounds both what is read and what is handed back.
constexpr uint64_t kMaxHandedBytes = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

bool ConvertToFp16InMemory(const char* model_buffer, int32_t model_size, char** onnx_model,
                           int32_t* onnx_model_size) {
  if (onnx_model == nullptr || onnx_model_size == nullptr) {
    Logger() << "ConvertFP32ToFP16 needs the two output pointers (neither may be null)."
             << std::endl;
    return false;
  }
  if (model_size <= 0 || model_buffer == nullptr) {
    Logger() << "ConvertFP32ToFP16 got no model: the buffer is "
             << (model_buffer == nullptr ? "null" : "empty") << " (size " << model_size << ")."
             << std::endl;
    return false;
  }
  onnx::ModelProto model;
  // An empty text means the bytes were accepted and model is filled. Otherwise the text is the
  // reason that goes into the log line.
  const std::string problem =
      CheckOnnxModelBytes(model_buffer, static_cast<size_t>(model_size), &model);
  if (!problem.empty()) {
    Logger() << "ConvertFP32ToFP16: " << NotAnOnnxModelText(model_size, problem) << std::endl;
    return false;
  }

  Logger() << "Convert FP32 ONNX model to FP16." << std::endl;
  // Turns an exception of the conversion into a log line and false at this point, before either
  // output is written.
  try {
    Fp16Converter converter(1e-7f, 10000.0f, {});
    converter.Convert(&model);
  } catch (const std::exception& e) {
    Logger() << "Failed to convert the ONNX model to FP16: " << e.what() << std::endl;
    return false;
  }

  ModelConverter helper;
  // Only a model above 2147483647 bytes has its weights moved out; one of exactly that size stays
  // whole.
  if (model.ByteSizeLong() > kMaxHandedBytes) {
    helper.MoveWeightsToExternalData(model.mutable_graph(), "external_data", nullptr);
  }
  // The result is not used, so a model the checker rejects is still handed over.
  helper.CheckModel(model, true);

  std::string bytes;
  // The size is measured again because moving weights out may not have brought it under the limit.
  // Testing it first also avoids serialising a model that cannot be returned.
  if (model.ByteSizeLong() > kMaxHandedBytes || !model.SerializeToString(&bytes)) {
    Logger() << "Error happenedd while optimizing the exported ONNX model." << std::endl;
    return false;
  }
  // The nothrow form reports a failed allocation as null, so it ends in a log line and false. A
  // std::bad_alloc would be rethrown by RunEntryCall.
  char* out = new (std::nothrow) char[bytes.size()]();
  if (out == nullptr) {
    Logger() << "ConvertFP32ToFP16: no memory for the " << bytes.size()
             << " bytes of the converted model." << std::endl;
    return false;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  *onnx_model_size = static_cast<int32_t>(bytes.size());
  *onnx_model = out;
  return true;
}

bool ConvertFileToFp16(const std::string& input_path, const std::string& output_path) {
  try {
    std::string bytes;
    if (!ReadWholeFile(input_path, &bytes, kMaxHandedBytes)) {
      Logger() << "Failed to read model file: " << input_path
               << ", please make sure your model file or file path is valid." << std::endl;
      return false;
    }
    if (bytes.empty()) {
      Logger() << "The model file " << input_path << " is empty: there is no model to convert."
               << std::endl;
      return false;
    }
    // Keeps the cast to int32_t below exact: a larger size would turn into a wrong or negative
    // one.
    if (bytes.size() > kMaxHandedBytes) {
      Logger() << "The model file " << input_path
               << " holds more than 2147483647 bytes, more than can be converted." << std::endl;
      return false;
    }

    char* converted = nullptr;
    int32_t converted_size = 0;
    if (!ConvertFP32ToFP16(bytes.data(), static_cast<int32_t>(bytes.size()), &converted,
                           &converted_size)) {
      Logger() << "The ONNX model file " << input_path << " was not converted to FP16."
               << std::endl;
      return false;
    }
    std::string result(converted, static_cast<size_t>(converted_size));
    delete[] converted;
    // Swapping with a temporary really frees the input's memory before the write, where clear()
    // may keep the capacity.
    std::string().swap(bytes);

    if (!WriteFileReplacing(output_path, result)) {
      Logger() << "Failed to write the optimized model to disk at " << output_path << "."
               << std::endl;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    Logger() << "Failed to convert the ONNX model file " << input_path << " to FP16: " << e.what()
             << std::endl;
    return false;
  }
}

}  // namespace

bool ConvertFP32ToFP16(const char* model_buffer, int32_t model_size, char** onnx_model,
                       int32_t* onnx_model_size) {
  return RunEntryCall(false, [&] {
    return ConvertToFp16InMemory(model_buffer, model_size, onnx_model, onnx_model_size);
  });
}

bool ConvertOnnxFileToFp16(const std::string& input_path, const std::string& output_path) {
  return RunEntryCall(false, [&] { return ConvertFileToFp16(input_path, output_path); });
}

}  // namespace tarvel2onnx
