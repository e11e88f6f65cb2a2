#include "postprocess/graph/onnx_file_driver.h"

#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include <climits>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/file_util.h"
#include "common/logger.h"
#include "optimizer/pass_registry.h"
#include "postprocess/onnx_model_check.h"
#include "postprocess/safe_shape_inference.h"
#include "postprocess/graph/pass_list.h"
#include "postprocess/graph/shape_conflicts.h"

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

const char kShapesDoNotFit[] = "The new input shapes do not fit the model: ";

// Shape inference with the new input shapes (the guards and options of InferShapesSafely). A
// model that shape inference cannot take (CheckModelForShapeInference) gives the two lines of
// ReinferShapes and false, as does an exception of the inference that the declared shapes raise
// too. One that only the new shapes raise (a new shape against the input's initializer, for
// example) is fatal: the new shapes contradict the model.
bool InferWithNewShapes(onnx::ModelProto* model, const onnx::ModelProto& declared) {
  try {
    CheckModelForShapeInference(*model);
  } catch (const std::exception& e) {
    Logger() << "[ERROR] Failed to reinfer shape for this model." << std::endl;
    Logger() << e.what() << std::endl;
    return false;
  }
  std::string failure;
  try {
    onnx::shape_inference::InferShapes(*model, GuardedShapeInferenceSchemas(),
                                       onnx::ShapeInferenceOptions());
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  onnx::ModelProto own = declared;
  try {
    onnx::shape_inference::InferShapes(own, GuardedShapeInferenceSchemas(),
                                       onnx::ShapeInferenceOptions());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    Logger() << "[ERROR] Failed to reinfer shape for this model." << std::endl;
    Logger() << failure << std::endl;
    return false;
  }
  Fatal(kShapesDoNotFit + std::string("shape inference fails: ") + failure);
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

// New shapes only for inputs the model has, of the rank they have (an input without a shape
// takes any rank): a shape of another rank would give nodes such as Conv inputs of a rank their
// attributes do not fit. False after a line naming the first refused entry.
bool CheckInputShapes(const onnx::GraphProto& graph,
                      const std::map<std::string, std::vector<int32_t>>& input_shapes) {
  for (const auto& entry : input_shapes) {
    const onnx::ValueInfoProto* input = nullptr;
    for (const auto& candidate : graph.input()) {
      if (candidate.name() == entry.first) {
        input = &candidate;
        break;
      }
    }
    if (input == nullptr) {
      Logger() << "[ERROR] The model has no input named " << entry.first
               << ", so no new shape can be given to it." << std::endl;
      return false;
    }
    const onnx::TypeProto& type = input->type();
    if (!type.has_tensor_type() || !type.tensor_type().has_shape()) continue;
    const int rank = type.tensor_type().shape().dim_size();
    if (static_cast<size_t>(rank) != entry.second.size()) {
      Logger() << "[ERROR] The new shape of the input " << entry.first << " has "
               << entry.second.size() << " dimensions, but the input has " << rank << "."
               << std::endl;
      return false;
    }
  }
  return true;
}

// The types inside sub-graphs (Loop bodies, If branches) came from the old shapes too: their
// value infos lose them, and their inputs and outputs keep only the element type, for shape
// inference to fill in again. A Loop body's iteration number and condition keep their shapes,
// which no input shape changes (onnxruntime needs them).
void ClearSubgraphShapes(onnx::GraphProto* graph) {
  auto clear_shapes = [](google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>* values,
                         int from) {
    for (int i = from; i < values->size(); ++i) {
      onnx::TypeProto* type = values->Mutable(i)->mutable_type();
      if (type->has_tensor_type()) type->mutable_tensor_type()->clear_shape();
    }
  };
  for (auto& node : *graph->mutable_node()) {
    const bool loop = node.op_type() == "Loop";
    for (auto& attribute : *node.mutable_attribute()) {
      std::vector<onnx::GraphProto*> bodies;
      if (attribute.has_g()) bodies.push_back(attribute.mutable_g());
      for (auto& body : *attribute.mutable_graphs()) bodies.push_back(&body);
      for (onnx::GraphProto* body : bodies) {
        for (auto& info : *body->mutable_value_info()) info.clear_type();
        clear_shapes(body->mutable_input(), loop ? 2 : 0);
        clear_shapes(body->mutable_output(), loop ? 1 : 0);
        ClearSubgraphShapes(body);
      }
    }
  }
}

// A graph output needs a complete type (a tensor type: element type and shape).
bool HasCompleteType(const onnx::ValueInfoProto& value) {
  const onnx::TypeProto& type = value.type();
  if (type.has_tensor_type()) {
    return type.tensor_type().has_elem_type() && type.tensor_type().has_shape();
  }
  return type.value_case() != onnx::TypeProto::VALUE_NOT_SET;
}

}  // namespace

std::shared_ptr<onnx::ModelProto> LoadOnnxModelFile(const std::string& path, bool* ok) {
  auto model = std::make_shared<onnx::ModelProto>();
  if (ok != nullptr) *ok = false;
  std::string bytes;
  if (!ReadWholeFile(path, &bytes, static_cast<size_t>(INT_MAX))) {
    Logger() << "Failed to read model file: " << path
             << ", please make sure your model file or file path is valid." << std::endl;
    return model;
  }
  // An empty file holds no model; bytes that parse but lack what every model has (a framework
  // program parses too) are named with the reason.
  const std::string problem = bytes.empty()
                                  ? kOnnxModelUnparsable
                                  : CheckOnnxModelBytes(bytes.data(), bytes.size(), model.get());
  if (problem == kOnnxModelUnparsable) {
    Logger() << "Failed to load ONNX model from file." << std::endl;
    return model;
  }
  if (!problem.empty()) {
    Logger() << "Failed to load ONNX model from file: " << problem << "." << std::endl;
    return model;
  }
  if (ok != nullptr) *ok = true;
  return model;
}

onnx::ModelProto PruneDeadNodes(const onnx::ModelProto& model) {
  onnx::ModelProto result =
      onnx::optimization::Optimize(model, {"eliminate_identity", "eliminate_deadend"});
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
    if (!CheckInputShapes(*graph, input_shapes)) return false;
    // Stale types of outputs and intermediate values would contradict the new shapes.
    std::vector<onnx::TypeProto> output_types;
    for (auto& output : *graph->mutable_output()) {
      output_types.push_back(output.type());
      output.clear_type();
    }
    for (auto& info : *graph->mutable_value_info()) info.clear_type();
    ClearSubgraphShapes(graph);
    // The model with its declared and with the new shapes, for the check of the new ones.
    onnx::ModelProto declared;
    onnx::ModelProto reshaped;
    {
      ParkedWeightData parked(model.get());
      declared = *model;
      for (auto& input : *graph->mutable_input()) {
        auto found = input_shapes.find(input.name());
        if (found != input_shapes.end()) SetInputShape(&input, found->second);
      }
      reshaped = *model;
    }
    if (!InferWithNewShapes(model.get(), declared)) return false;
    const std::string conflict = FindShapeConflict(std::move(declared), std::move(reshaped));
    if (!conflict.empty()) Fatal(kShapesDoNotFit + conflict);
    // An output that is a graph input has no node to infer it from: it takes the input's type.
    // Any other output whose shape inference cannot tell keeps the type it had, so that the
    // model stays valid.
    std::map<std::string, const onnx::TypeProto*> input_types;
    for (const auto& input : graph->input()) input_types.emplace(input.name(), &input.type());
    for (int i = 0; i < graph->output_size(); ++i) {
      onnx::ValueInfoProto* output = graph->mutable_output(i);
      const onnx::TypeProto& before = output_types[static_cast<size_t>(i)];
      auto fed = input_types.find(output->name());
      if (fed != input_types.end()) {
        *output->mutable_type() = *fed->second;
      } else if (!HasCompleteType(*output) &&
                 before.value_case() != onnx::TypeProto::VALUE_NOT_SET) {
        *output->mutable_type() = before;
      }
    }
  }

  RegisterOwnPasses();
  onnx::ModelProto optimized = onnx::optimization::Optimize(*model, passes);

  std::string bytes;
  if (!optimized.SerializeToString(&bytes)) {
    Logger() << "Failed to serialize the optimized model protobuf." << std::endl;
    return false;
  }
  if (!WriteFileReplacing(output_path, bytes)) {
    Logger() << "Failed to write the optimized model to disk at " << output_path << "."
             << std::endl;
    return false;
  }
  return true;
}

}  // namespace tarvel2onnx
