/*
 * Two matching walks over a graph and its nested sub-graphs move externally stored tensors out of
 * a model and later back in. Stripping fills a map of initializers keyed by name and a list of
 * attribute tensors, whose position is written into the placeholder's name. Restoring reads the
 * same two containers, so it must run on the keeper that did the stripping, and it does nothing
 * when both are empty.
 */
#include "optimizer/external_data.h"

#include <stdexcept>

namespace onnx {
namespace optimization {
namespace {

const char kMarker[] = "\x01onnx_optimization.external_tensor.";

bool IsExternal(const TensorProto& t) { return t.data_location() == TensorProto_DataLocation_EXTERNAL; }

// The data location is not copied, so the result no longer counts as external. The name is left
// for the caller to set.
TensorProto Placeholder(const TensorProto& t) {
  TensorProto p;
  p.mutable_dims()->CopyFrom(t.dims());
  p.set_data_type(t.data_type());
  return p;
}

bool GraphHasExternalData(const GraphProto& graph) {
  for (const auto& init : graph.initializer()) {
    if (IsExternal(init)) return true;
  }
  for (const auto& node : graph.node()) {
    for (const auto& attr : node.attribute()) {
      if (attr.has_t() && IsExternal(attr.t())) return true;
      for (const auto& t : attr.tensors()) {
        if (IsExternal(t)) return true;
      }
      // Control-flow operators carry their bodies as graph attributes, so the search has to
      // recurse.
      if (attr.has_g() && GraphHasExternalData(attr.g())) return true;
      for (const auto& g : attr.graphs()) {
        if (GraphHasExternalData(g)) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool HasExternalData(const ModelProto& model) { return GraphHasExternalData(model.graph()); }

bool ExternalDataKeeper::Strip(ModelProto* model) {
  StripGraph(model->mutable_graph());
  return !_initializers.empty() || !_attribute_tensors.empty();
}

void ExternalDataKeeper::StripGraph(GraphProto* graph) {
  for (auto& init : *graph->mutable_initializer()) {
    if (!IsExternal(init)) continue;
    auto found = _initializers.find(init.name());
    // The same name may occur again in another graph if the serialized tensors are identical,
    // since one kept copy then serves both.
    if (found != _initializers.end() && found->second.SerializeAsString() != init.SerializeAsString()) {
      throw std::invalid_argument("two different externally stored initializers are named '" + init.name() + "'");
    }
    // The original must be kept before the placeholder overwrites it, and the placeholder keeps
    // the name because that is the key for restoring.
    _initializers[init.name()] = init;
    TensorProto p = Placeholder(init);
    p.set_name(init.name());
    init = std::move(p);
  }
  for (auto& node : *graph->mutable_node()) {
    for (auto& attr : *node.mutable_attribute()) {
      if (attr.has_t()) StripTensor(attr.mutable_t());
      for (auto& t : *attr.mutable_tensors()) StripTensor(&t);
      if (attr.has_g()) StripGraph(attr.mutable_g());
      for (auto& g : *attr.mutable_graphs()) StripGraph(&g);
    }
  }
}

void ExternalDataKeeper::StripTensor(TensorProto* tensor) {
  if (!IsExternal(*tensor)) return;
  TensorProto p = Placeholder(*tensor);
  // The size is read before the push, so it equals the index the tensor is about to get: the first
  // one is numbered 0.
  p.set_name(kMarker + std::to_string(_attribute_tensors.size()));
  _attribute_tensors.push_back(*tensor);
  *tensor = std::move(p);
}

void ExternalDataKeeper::Restore(ModelProto* model) const {
  if (_initializers.empty() && _attribute_tensors.empty()) return;
  RestoreGraph(model->mutable_graph());
}

void ExternalDataKeeper::RestoreGraph(GraphProto* graph) const {
  for (auto& init : *graph->mutable_initializer()) {
    auto found = _initializers.find(init.name());
    // An initializer comes back whole, with its original dims, unlike an attribute tensor.
    if (found != _initializers.end()) init = found->second;
  }
  for (auto& node : *graph->mutable_node()) {
    for (auto& attr : *node.mutable_attribute()) {
      if (attr.has_t()) RestoreTensor(attr.mutable_t());
      for (auto& t : *attr.mutable_tensors()) RestoreTensor(&t);
      if (attr.has_g()) RestoreGraph(attr.mutable_g());
      for (auto& g : *attr.mutable_graphs()) RestoreGraph(&g);
    }
  }
}

void ExternalDataKeeper::RestoreTensor(TensorProto* tensor) const {
  const std::string& name = tensor->name();
  const size_t marker_len = sizeof(kMarker) - 1;
  if (name.compare(0, marker_len, kMarker) != 0) return;
  size_t index = 0;
  for (size_t i = marker_len; i < name.size(); ++i) {
    // The bound on index stops long digit runs before the multiplication can overflow: with 3 kept
    // tensors, the suffix 12345 is given up once index reaches 12.
    if (name[i] < '0' || name[i] > '9' || index > _attribute_tensors.size()) return;
    index = index * 10 + static_cast<size_t>(name[i] - '0');
  }
  // A bare marker has no digits and would otherwise pass as index 0.
  if (name.size() == marker_len || index >= _attribute_tensors.size()) return;
  // A copy is taken, so several tensors with the same marker can each be restored.
  TensorProto restored = _attribute_tensors[index];
  restored.mutable_dims()->CopyFrom(tensor->dims());
  restored.set_data_type(tensor->data_type());
  *tensor = std::move(restored);
}

}  // namespace optimization
}  // namespace onnx
