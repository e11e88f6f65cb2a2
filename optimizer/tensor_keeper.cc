/*
 * Swaps chosen tensors for empty placeholders and later puts the data back. Strip walks the graph
 * and its sub-graphs, filing initializers under their names and attribute tensors in a vector
 * whose index is written into the placeholder's name. Restore walks the exported graph, finds
 * placeholders by those names and refills them. The keeper therefore has to live from Strip to
 * Restore, and the passes must leave the marker names intact.
 */
#include "optimizer/tensor_keeper.h"

#include <stdexcept>
#include <utility>

namespace onnx {
namespace optimization {
namespace {

// Distinct prefixes let two keepers work on one model at once, each ignoring the other's
// placeholders. The leading control byte makes a clash with an ordinary tensor name unlikely.
const char kExternalMarker[] = "\x01onnx_optimization.external_tensor.";
const char kInlineMarker[] = "\x01onnx_optimization.kept_tensor.";

bool IsExternal(const TensorProto& t) {
  return t.data_location() == TensorProto_DataLocation_EXTERNAL;
}

// A tensor whose data is its raw bytes and nothing else: the graph gives back exactly it.
bool PlainRawTensor(const TensorProto& t) {
  // Presence is what counts: a data_location set explicitly to its default value also disqualifies
  // the tensor.
  return t.has_raw_data() && t.float_data_size() == 0 && t.int32_data_size() == 0 &&
         t.string_data_size() == 0 && t.int64_data_size() == 0 && t.double_data_size() == 0 &&
         t.uint64_data_size() == 0 && !t.has_segment() && !t.has_doc_string() &&
         !t.has_data_location() && t.external_data_size() == 0 && t.unknown_fields().empty();
}

// The name is left unset; each caller gives the one by which Restore will find the tensor.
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
      if (attr.has_g() && GraphHasExternalData(attr.g())) return true;
      for (const auto& g : attr.graphs()) {
        if (GraphHasExternalData(g)) return true;
      }
    }
  }
  return false;
}

// The index of a marker name, or -1.
long MarkerIndex(const std::string& name, const char* marker, size_t count) {
  const size_t marker_len = std::char_traits<char>::length(marker);
  if (name.size() == marker_len || name.compare(0, marker_len, marker) != 0) return -1;
  size_t index = 0;
  for (size_t i = marker_len; i < name.size(); ++i) {
    // Testing index against count before each new digit keeps long digit strings from overflowing.
    // With count 3, "12" passes the loop as 12 and is rejected by the final comparison, while "2"
    // gives 2.
    if (name[i] < '0' || name[i] > '9' || index > count) return -1;
    index = index * 10 + static_cast<size_t>(name[i] - '0');
  }
  return index < count ? static_cast<long>(index) : -1;
}

}  // namespace

bool HasExternalData(const ModelProto& model) { return GraphHasExternalData(model.graph()); }

bool TensorKeeper::Chosen(const TensorProto& t) const {
  if (_choice == Choice::kExternal) return IsExternal(t);
  // Values held in typed fields such as float_data leave raw_data empty, so those tensors fail the
  // size test and stay in the model.
  return t.data_type() != TensorProto_DataType_INT64 && t.raw_data().size() >= kMinKeptBytes &&
         PlainRawTensor(t);
}

bool TensorKeeper::Strip(ModelProto* model) {
  StripGraph(model->mutable_graph());
  return !_initializers.empty() || !_attribute_tensors.empty();
}

void TensorKeeper::StripGraph(GraphProto* graph) {
  // With kLargeInline, initializers stay where they are; only attribute tensors are taken.
  if (_choice == Choice::kExternal) {
    for (auto& init : *graph->mutable_initializer()) {
      if (!Chosen(init)) continue;
      auto found = _initializers.find(init.name());
      // Initializers are restored by name alone, so a repeated name is acceptable only when both
      // tensors serialize to the same bytes.
      if (found != _initializers.end() &&
          found->second.SerializeAsString() != init.SerializeAsString()) {
        throw std::invalid_argument("two different externally stored initializers are named '" +
                                    init.name() + "'");
      }
      TensorProto p = Placeholder(init);
      // The name is copied before the move below empties the tensor.
      p.set_name(init.name());
      _initializers[init.name()] = std::move(init);
      init = std::move(p);
    }
  }
  for (auto& node : *graph->mutable_node()) {
    for (auto& attr : *node.mutable_attribute()) {
      if (attr.has_t()) StripTensor(attr.mutable_t());
      // Tensor lists are searched only for external data; large inline tensors in them stay in
      // place.
      if (_choice == Choice::kExternal) {
        for (auto& t : *attr.mutable_tensors()) StripTensor(&t);
      }
      if (attr.has_g()) StripGraph(attr.mutable_g());
      for (auto& g : *attr.mutable_graphs()) StripGraph(&g);
    }
  }
}

void TensorKeeper::StripTensor(TensorProto* tensor) {
  if (!Chosen(*tensor)) return;
  TensorProto p = Placeholder(*tensor);
  // The number is the slot that the push_back below fills, so the name must be built first: the
  // first tensor gets 0, the next 1.
  p.set_name((_choice == Choice::kExternal ? kExternalMarker : kInlineMarker) +
             std::to_string(_attribute_tensors.size()));
  _attribute_tensors.push_back(std::move(*tensor));
  *tensor = std::move(p);
}

void TensorKeeper::Restore(ModelProto* model) {
  if (_initializers.empty() && _attribute_tensors.empty()) return;
  // One list per kept tensor, holding the exported placeholders that refer to it. The list is
  // empty when a pass removed the node, and that tensor is then dropped.
  std::vector<std::vector<TensorProto*>> uses(_attribute_tensors.size());
  // Gathering all uses before writing shows which use is the last one.
  CollectRestores(model->mutable_graph(), &uses);
  for (size_t i = 0; i < uses.size(); ++i) {
    for (size_t k = 0; k < uses[i].size(); ++k) {
      TensorProto* exported = uses[i][k];
      TensorProto restored =
          k + 1 < uses[i].size() ? _attribute_tensors[i] : std::move(_attribute_tensors[i]);
      // Dims and type come from the exported placeholder, while the name and data come from the
      // kept tensor, which also removes the marker name.
      restored.mutable_dims()->Swap(exported->mutable_dims());
      restored.set_data_type(exported->data_type());
      *exported = std::move(restored);
    }
  }
  _initializers.clear();
  _attribute_tensors.clear();
}

void TensorKeeper::CollectRestores(GraphProto* graph,
                                   std::vector<std::vector<TensorProto*>>* uses) {
  const char* marker = _choice == Choice::kExternal ? kExternalMarker : kInlineMarker;
  for (auto& init : *graph->mutable_initializer()) {
    auto found = _initializers.find(init.name());
    // Copied rather than moved, because sub-graphs may hold initializers of the same name that
    // need the same data.
    if (found != _initializers.end()) init = found->second;
  }
  auto visit = [&](TensorProto* t) {
    // Names that are not this keeper's markers give -1, and their tensors are left as exported.
    const long index = MarkerIndex(t->name(), marker, _attribute_tensors.size());
    if (index >= 0) (*uses)[static_cast<size_t>(index)].push_back(t);
  };
  for (auto& node : *graph->mutable_node()) {
    for (auto& attr : *node.mutable_attribute()) {
      if (attr.has_t()) visit(attr.mutable_t());
      for (auto& t : *attr.mutable_tensors()) visit(&t);
      if (attr.has_g()) CollectRestores(attr.mutable_g(), uses);
      for (auto& g : *attr.mutable_graphs()) CollectRestores(&g, uses);
    }
  }
}

}  // namespace optimization
}  // namespace onnx
