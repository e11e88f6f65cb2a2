#include "postprocess/onnx_file_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include <climits>
#include <exception>
#include <filesystem>
#include <fstream>

#include "optimizer/pass_registry.h"
#include "common/logger.h"
#include "postprocess/safe_shape_inference.h"
#include "postprocess/pass_list.h"

namespace tarvel2onnx {
namespace {

// Runs shape inference with the library's schemas (behind the guards of InferShapesSafely) and
// default options. The library's inference trusts the model, so a model it cannot take safely is
// refused first, like a failed inference.
// Returns false after the two log lines when either throws.
bool ReinferShapes(onnx::ModelProto* model) {
  try {
    InferShapesSafely(model);
  } catch (const std::exception& e) {
    Logger() << "[ERROR] Failed to reinfer shape for this model." << std::endl;
    Logger() << e.what() << std::endl;
    return false;
  }
  return true;
}

// Writes the bytes to a temporary file beside `path` and renames it over `path`; on any failure
// the temporary file is removed and false is returned.
bool WriteFileReplacing(const std::string& path, const std::string& bytes) {
  std::string pattern = path + ".tmpXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(name.data());
  return ok;
}

void SetInputShape(onnx::ValueInfoProto* input, const std::vector<int32_t>& dims) {
  onnx::TypeProto* type = input->mutable_type();
  if (!type->has_tensor_type()) {
    type->Clear();
    type->mutable_tensor_type();
  }
  onnx::TypeProto_Tensor* tensor = type->mutable_tensor_type();
  tensor->clear_shape();
  onnx::TensorShapeProto* shape = tensor->mutable_shape();
  for (size_t i = 0; i < dims.size(); ++i) {
    onnx::TensorShapeProto_Dimension* dim = shape->add_dim();
    if (dims[i] >= 0) {
      dim->set_dim_value(dims[i]);
    } else {
      dim->set_dim_param(input->name() + "_dim" + std::to_string(i));
    }
  }
}

}  // namespace

std::shared_ptr<onnx::ModelProto> LoadOnnxModelFile(const std::string& path, bool* ok) {
  auto model = std::make_shared<onnx::ModelProto>();
  if (ok != nullptr) *ok = false;
  std::error_code ec;
  std::ifstream in;
  if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    Logger() << "Failed to read model file: " << path
             << ", please make sure your model file or file path is valid." << std::endl;
    return model;
  }
  std::string bytes;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes.size() > static_cast<size_t>(INT_MAX)) break;
  }
  if (in.bad()) {
    Logger() << "Failed to read model file: " << path
             << ", please make sure your model file or file path is valid." << std::endl;
    return model;
  }
  // Protobuf reads at most 2 GB from one buffer; an empty file holds no model.
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX) || !model->ParseFromString(bytes)) {
    Logger() << "Failed to load ONNX model from file." << std::endl;
    return model;
  }
  if (ok != nullptr) *ok = true;
  return model;
}

onnx::ModelProto PruneDeadNodes(const onnx::ModelProto& model) {
  onnx::ModelProto result = onnx::optimization::Optimize(model, {"eliminate_identity", "eliminate_deadend"});
  for (auto& output : *result.mutable_graph()->mutable_output()) output.clear_type();
  ReinferShapes(&result);
  return result;
}

bool OptimizeOnnxFile(const std::string& input_path, const std::string& output_path,
                      const std::map<std::string, std::vector<int32_t>>& input_shapes,
                      const std::vector<std::string>& passes) {
  bool loaded = false;
  std::shared_ptr<onnx::ModelProto> model = LoadOnnxModelFile(input_path, &loaded);
  if (!loaded) return false;

  if (!input_shapes.empty()) {
    onnx::GraphProto* graph = model->mutable_graph();
    // Stale types of outputs and intermediate values would contradict the new shapes.
    for (auto& output : *graph->mutable_output()) output.clear_type();
    for (auto& info : *graph->mutable_value_info()) info.clear_type();
    for (auto& input : *graph->mutable_input()) {
      auto found = input_shapes.find(input.name());
      if (found != input_shapes.end()) SetInputShape(&input, found->second);
    }
    if (!ReinferShapes(model.get())) return false;
  }

  RegisterOwnPasses();
  onnx::ModelProto optimized = onnx::optimization::Optimize(*model, passes);

  std::string bytes;
  if (!optimized.SerializeToString(&bytes)) {
    Logger() << "Failed to serialize the optimized model protobuf." << std::endl;
    return false;
  }
  if (!WriteFileReplacing(output_path, bytes)) {
    Logger() << "Failed to write the optimized model to disk at " << output_path << "." << std::endl;
    return false;
  }
  return true;
}

}  // namespace tarvel2onnx
