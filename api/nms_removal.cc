// RemoveMultiClassNMS: the inputs of the model's "MultiClassNMS" node become its outputs.

#include "api/nms_removal.h"

#include <onnx/onnx_pb.h>

#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "api/entry_call.h"
#include "common/logger.h"
#include "postprocess/graph/onnx_file_driver.h"

namespace tarvel2onnx {

namespace {

// Cuts a model off in front of its first MultiClassNMS node. The names of that node's inputs
// replace the graph outputs, and pruning then drops the nodes that no longer lead to an output.
// This helper gives an output a placeholder type, float with three dimensions of -1. It runs once
// on the new outputs before pruning and again afterwards on those still without a tensor type. The
// caller's output pointers are written last, once the result is serialised and copied.
void DescribeAsUnknownFloat(onnx::ValueInfoProto* output) {
  auto* tensor = output->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(onnx::TensorProto::FLOAT);
  auto* shape = tensor->mutable_shape();
  // Dimensions already present are dropped first, so a repeated call still leaves three instead of
  // adding three more.
  shape->clear_dim();
  for (int i = 0; i < 3; ++i) shape->add_dim()->set_dim_value(-1);
}

bool RemoveNMSTail(const char* model_buffer, int32_t model_size, char** onnx_model,
                   int32_t* onnx_model_size) {
  if (onnx_model == nullptr || onnx_model_size == nullptr) {
    Logger() << "RemoveMultiClassNMS needs the two output pointers (neither may be null)."
             << std::endl;
    return false;
  }
  onnx::ModelProto model;
  // A null buffer is refused only together with a positive size. A negative size is refused before
  // it can reach the parser.
  if (model_size < 0 || (model_buffer == nullptr && model_size > 0) ||
      !model.ParseFromArray(model_buffer, model_size)) {
    Logger() << "RemoveMultiClassNMS: the buffer (" << model_size
             << " bytes) does not hold an ONNX model; nothing was changed." << std::endl;
    return false;
  }

  std::vector<std::string> new_outputs;
  bool found = false;
  // Only the top-level graph is searched, and the search stops at the first match, so further
  // MultiClassNMS nodes do not add outputs.
  for (const auto& node : model.graph().node()) {
    if (node.op_type() != "MultiClassNMS") continue;
    found = true;
    new_outputs.assign(node.input().begin(), node.input().end());
    break;
  }
  // Covers both a missing node and a node without inputs; found only selects the wording. Going on
  // would leave the graph with no outputs at all.
  if (new_outputs.empty()) {
    Logger() << "RemoveMultiClassNMS: the model holds no MultiClassNMS node"
             << (found ? " with inputs" : "") << "; nothing was changed." << std::endl;
    return false;
  }

  onnx::GraphProto* graph = model.mutable_graph();
  // The old outputs must go, because any that remained would keep the node alive through the
  // pruning.
  graph->clear_output();
  for (const std::string& name : new_outputs) {
    onnx::ValueInfoProto* output = graph->add_output();
    output->set_name(name);
    DescribeAsUnknownFloat(output);
  }
  onnx::ModelProto pruned;
  try {
    pruned = PruneDeadNodes(model);
  } catch (const std::exception& e) {
    Logger() << "RemoveMultiClassNMS: pruning the model failed: " << e.what() << std::endl;
    return false;
  }
  // An output that came back with a known element type keeps it. Only one without a tensor type,
  // or with an undefined element type, gets the placeholder.
  for (auto& output : *pruned.mutable_graph()->mutable_output()) {
    const bool typed = output.type().has_tensor_type() &&
                       output.type().tensor_type().elem_type() != onnx::TensorProto::UNDEFINED;
    if (!typed) DescribeAsUnknownFloat(&output);
  }

  std::string bytes;
  // The size test comes first, so the cast to int32_t below is exact and an oversized model is
  // never serialised.
  if (pruned.ByteSizeLong() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
      !pruned.SerializeToString(&bytes)) {
    Logger() << "RemoveMultiClassNMS: the pruned model cannot be handed over (it does not "
                "serialise into at most 2147483647 bytes)."
             << std::endl;
    return false;
  }
  // A failed allocation gives null here instead of throwing, so the call can log it and return
  // false.
  char* out = new (std::nothrow) char[bytes.size()]();
  if (out == nullptr) {
    Logger() << "RemoveMultiClassNMS: no memory for the " << bytes.size()
             << " bytes of the pruned model." << std::endl;
    return false;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  *onnx_model_size = static_cast<int32_t>(bytes.size());
  *onnx_model = out;
  return true;
}

}  // namespace

bool RemoveMultiClassNMS(const char* model_buffer, int32_t model_size, char** onnx_model,
                         int32_t* onnx_model_size) {
  return RunEntryCall(
      false, [&] { return RemoveNMSTail(model_buffer, model_size, onnx_model, onnx_model_size); });
}

}  // namespace tarvel2onnx
