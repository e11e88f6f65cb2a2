/*
 * Parses the bytes, then tests the required fields in turn and returns the first failure as text,
 * which the second function can build into a full line.
 */
#include "postprocess/onnx_model_check.h"

#include <limits>

namespace tarvel2onnx {

const char kOnnxModelUnparsable[] = "the bytes do not parse as an ONNX model";

std::string CheckOnnxModelBytes(const void* data, size_t size, onnx::ModelProto* model) {
  model->Clear();
  // The size test comes first because the parser takes an int: 2147483648 would not survive the
  // cast. The model then stays empty.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !model->ParseFromArray(data, static_cast<int>(size))) {
    return kOnnxModelUnparsable;
  }
  // The same bound as the optimisation layer's import.
  if (!model->has_ir_version() || model->ir_version() <= 1) {
    return "the model has no usable IR version (ir_version must be 2 or higher)";
  }
  if (!model->has_graph()) return "the model has no graph";
  if (model->opset_import_size() == 0) {
    return "the model imports no operator set (opset_import is empty)";
  }
  return "";
}

std::string NotAnOnnxModelText(int64_t size, const std::string& problem) {
  // Compares text, not addresses, so a copied reason still matches. Size 12 with "the model has no
  // graph" ends in "an ONNX model: the model has no graph."
  return "the buffer of " + std::to_string(size) + " bytes does not hold an ONNX model" +
         (problem == kOnnxModelUnparsable ? "" : ": " + problem) + ".";
}

}  // namespace tarvel2onnx
