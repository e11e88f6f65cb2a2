// BaseQuantizeProcessor: binding, graph utilities, scale computations and the dependency order.

#include "quantize/base_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/dtype_codes.h"
#include "core/outer_scope.h"
#include "common/logger.h"
#include "common/text.h"
#include "postprocess/float16/graph_util.h"
#include "quantize/constant_lookup.h"

namespace tarvel2onnx {

namespace {

// Six decimals are printed, so kSmallestQuantScale would read "0.000010". The largest finite float
// needs 39 digits before the point, which still fits the buffer.
std::string FormatFloat(float value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  return text;
}

}  // namespace

// Three values give 12 raw bytes. The dims are stored as passed and are not compared with the
// number of values, so the caller must keep the two in step.
Weight FloatWeight(const std::vector<float>& values, const std::vector<int64_t>& dims) {
  Weight weight;
  weight.data_type = kFp32;
  for (int64_t d : dims) weight.dims.push_back(static_cast<int32_t>(d));
  weight.raw_bytes.resize(values.size() * sizeof(float));
  // An empty vector may return a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!values.empty()) std::memcpy(weight.raw_bytes.data(), values.data(), weight.raw_bytes.size());
  return weight;
}

void BaseQuantizeProcessor::Rewrite(NodeList* parameters, ValueInfoList* inputs,
                                    ValueInfoList* outputs, NodeList* nodes,
                                    OnnxHelper* onnx_helper, const ProgramParser* parser,
                                    std::string* /*calibration_cache*/) {
  // Only pointers are stored, so the lists, the helper and the parser must outlive every later
  // step. The steps dereference them without binding them again, which is why this body has to run
  // first. _enclosing_graphs is not touched here.
  _parameters = parameters;
  _inputs = inputs;
  _outputs = outputs;
  _nodes = nodes;
  _helper = onnx_helper;
  _parser = parser;
}

void BaseQuantizeProcessor::MarkQuantizedTensors() { RebuildConsumerIndex(); }

// Readers are listed in the order of _nodes. The index shares ownership of the nodes, so a node
// erased later stays alive and listed until the next rebuild, and a renamed input is still found
// under its old name.
void BaseQuantizeProcessor::RebuildConsumerIndex() {
  _consumers.clear();
  for (const auto& node : *_nodes) {
    for (const std::string& name : NodeReads(*node)) _consumers[name].push_back(node);
  }
}

bool BaseQuantizeProcessor::IsGraphOutput(const std::string& name) {
  for (const auto& output : *_outputs) {
    if (output->name() == name) return true;
  }
  return false;
}

// Walks forward from the tensor with an explicit stack, using the consumer index, which must be
// current. The name itself is tested first, so a graph output answers true without any reader.
// With x -> Identity -> y and y a graph output, x is true; a reader of another type ends that
// path.
bool BaseQuantizeProcessor::ReachesGraphOutput(const std::string& name) {
  // The visited set keeps a (malformed) cycle of Identity nodes from looping forever.
  std::vector<std::string> stack{name};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    const std::string current = stack.back();
    stack.pop_back();
    if (IsGraphOutput(current)) return true;
    if (!visited.insert(current).second) continue;
    auto readers = _consumers.find(current);
    if (readers == _consumers.end()) continue;
    for (const auto& node : readers->second) {
      if (node->op_type() == "Identity" && node->output_size() > 0)
        stack.push_back(node->output(0));
    }
  }
  return false;
}

// Compares node objects, not names. The returned position is where the following node now sits, or
// the size of the list when nothing was found.
size_t BaseQuantizeProcessor::EraseNode(const std::shared_ptr<onnx::NodeProto>& node) {
  auto it = std::find(_nodes->begin(), _nodes->end(), node);
  const size_t position = static_cast<size_t>(it - _nodes->begin());
  if (it != _nodes->end()) _nodes->erase(it);
  return position;
}

void BaseQuantizeProcessor::EraseNodeByName(const std::string& node_name, const bool& rewire) {
  if (node_name.empty()) return;
  auto it = std::find_if(_nodes->begin(), _nodes->end(),
                         [&](const auto& node) { return node->name() == node_name; });
  if (it == _nodes->end()) return;
  // This copy of the pointer keeps the node alive after the erase, because its input and output
  // names are still needed for the rewiring.
  std::shared_ptr<onnx::NodeProto> node = *it;
  _nodes->erase(it);
  if (rewire && node->input_size() > 0 && node->output_size() > 0) {
    RenameTensorInConsumers(node->output(0), node->input(0), {});
  }
}

void BaseQuantizeProcessor::RenameTensorInConsumers(const std::string& old_name,
                                                    const std::string& new_name,
                                                    const NodeList& kept) {
  // The readers come from the index as it was last built, and it is not updated here: after a
  // rename from a to b, the nodes are still listed under a. A step that then needs the readers of
  // b has to rebuild it.
  auto readers = _consumers.find(old_name);
  auto record = _helper->_quant_params.find(old_name);
  if (record != _helper->_quant_params.end()) {
    // The record is copied out first because the assignment may insert an entry. This happens even
    // when the tensor has no readers, and it replaces a record that new_name already had.
    QuantParams copy = record->second;
    _helper->_quant_params[new_name] = copy;
  }
  if (readers == _consumers.end()) return;
  const auto rename = [&](const std::string& name) { return name == old_name ? new_name : name; };
  for (const auto& node : readers->second) {
    // A kept node is skipped entirely, so its sub-graphs also go on reading old_name.
    if (std::find(kept.begin(), kept.end(), node) != kept.end()) continue;
    for (std::string& input : *node->mutable_input()) {
      if (input == old_name) input = new_name;
    }
    RenameOuterScopeReads(node.get(), rename);
  }
}

bool BaseQuantizeProcessor::GetTensorByName(const std::string& name, std::vector<float>* values) {
  return FindConstantValues(_helper, _enclosing_graphs, _parser, name, values);
}

// The dims are appended and success is judged by the list being non-empty, so the caller must pass
// an empty list. This graph's own lists are searched before those of the enclosing graphs.
bool BaseQuantizeProcessor::GetTensorShape(const std::string& name, std::vector<int64_t>* shape) {
  for (const NodeList* list :
       {static_cast<const NodeList*>(_parameters), static_cast<const NodeList*>(_nodes)}) {
    if (list == nullptr) continue;
    for (const auto& node : *list) {
      if (node->output_size() == 0 || node->output(0) != name) continue;
      for (const auto& attr : node->attribute()) {
        if (attr.name() != "value") continue;
        shape->insert(shape->end(), attr.t().dims().begin(), attr.t().dims().end());
      }
    }
  }
  // A scalar adds no dims, so it does not stop the search here and ends in false unless an
  // enclosing graph supplies dims. Callers may therefore read element 0 after a true result.
  if (!shape->empty()) return true;
  // A Loop body or If branch reads the constants of its enclosing graphs by name.
  const auto constant_dims = [&](const NodeList* list) {
    if (list == nullptr) return;
    for (const auto& node : *list) {
      if (node->op_type() != "Constant" || node->output_size() == 0 || node->output(0) != name) {
        continue;
      }
      for (const auto& attr : node->attribute()) {
        if (attr.name() == "value") {
          shape->insert(shape->end(), attr.t().dims().begin(), attr.t().dims().end());
        }
      }
    }
  };
  // The innermost graph comes first, so when two enclosing graphs hold the same name the nearer
  // one decides. Within a graph, an extra weight is preferred to the parameter or Constant of that
  // name.
  for (const EnclosingGraph& graph : _enclosing_graphs) {
    auto weight = graph.helper->_extra_weights.find(name);
    if (weight != graph.helper->_extra_weights.end()) {
      shape->insert(shape->end(), weight->second.dims.begin(), weight->second.dims.end());
      if (!shape->empty()) return true;
    }
    constant_dims(graph.parameters);
    constant_dims(&graph.helper->_node_list);
    if (!shape->empty()) return true;
  }
  return false;
}

void BaseQuantizeProcessor::GetTensorWiseQuantizeInfo(const std::vector<float>& weight,
                                                      std::vector<float>* scales,
                                                      std::vector<int64_t>* zero_points) {
  // The search for the maximum starts from weight[0], so there must be at least one value.
  if (weight.empty()) Fatal("[GetTensorWiseQuantizeInfo] Require weight is not empty.");
  float largest = std::fabs(weight[0]);
  for (float v : weight) {
    if (std::fabs(v) > largest) largest = std::fabs(v);
  }
  // The negated form also catches NaN: when weight[0] is NaN, every comparison in the loop is
  // false, it stays the largest value, and this test fails.
  if (!(largest >= 0.0f)) {
    Fatal("[GetTensorWiseQuantizeInfo] Require the scale >= 0, but now it's " +
          FormatFloat(largest) + ".");
  }
  // The results are appended. A largest magnitude of 2.54 gives the scale 0.02, so that 2.54 maps
  // to 127 and -2.54 to -127.
  scales->push_back(largest == 0.0f ? kSmallestQuantScale : largest / 127.0f);
  zero_points->push_back(0);
}

void BaseQuantizeProcessor::GetChannelWiseQuantizeInfo(const std::vector<float>& weight,
                                                       const std::vector<int64_t>& shape,
                                                       const int64_t& quant_axis,
                                                       std::vector<float>* scales,
                                                       std::vector<int64_t>* zero_points) {
  if (quant_axis != 0 && quant_axis != 1) {
    Fatal(
        "BaseQuantizeProcessor::GetChannelWiseQuantizeInfo only supports quant_axis equals to 0 "
        "or 1, but now it's " +
        std::to_string(quant_axis) + ".");
  }
  // The channels are read by position: the shape must hold the axis and describe the weight.
  if (static_cast<size_t>(quant_axis) >= shape.size()) {
    Fatal("[GetChannelWiseQuantizeInfo] quant_axis " + std::to_string(quant_axis) +
          " is outside the shape " + DimsText(shape) + ".");
  }
  uint64_t count = 1;
  bool fits = true;
  for (int64_t d : shape) {
    // The division tests for overflow before the product is formed. A dim of 0 is allowed and
    // makes the count 0, which then matches only an empty weight.
    if (d < 0 || (d > 0 && count > static_cast<uint64_t>(INT64_MAX) / static_cast<uint64_t>(d))) {
      fits = false;
      break;
    }
    count *= static_cast<uint64_t>(d);
  }
  if (!fits || count != weight.size()) {
    Fatal("[GetChannelWiseQuantizeInfo] The weight holds " + std::to_string(weight.size()) +
          " values, which its shape " + DimsText(shape) + " does not describe.");
  }

  // The weight is treated as outer blocks of channels, each with inner consecutive values. For the
  // shape {2, 3, 4} and axis 1 this gives outer 2, channels 3 and inner 4, so channel 1 covers the
  // elements 4 to 7 and 16 to 19.
  const int64_t channels = shape[quant_axis];
  int64_t outer = 1;
  for (int64_t i = 0; i < quant_axis; ++i) outer *= shape[i];
  int64_t inner = 1;
  for (size_t i = static_cast<size_t>(quant_axis) + 1; i < shape.size(); ++i) inner *= shape[i];
  for (int64_t c = 0; c < channels; ++c) {
    // Starting below zero separates a channel without elements from one that is all zeros. The
    // shape {3, 0} with axis 0 leaves -1 and is fatal, while zeros raise it to 0 and take the
    // smallest scale.
    float largest = -1.0f;
    for (int64_t j = 0; j < outer; ++j) {
      for (int64_t k = 0; k < inner; ++k) {
        const float magnitude =
            std::fabs(weight[static_cast<size_t>((j * channels + c) * inner + k)]);
        if (magnitude > largest) largest = magnitude;
      }
    }
    if (largest < 0.0f) {
      Fatal("[GetChannelWiseQuantizeInfo] Require the scale >= 0, but now it's " +
            FormatFloat(largest) + ".");
    }
    scales->push_back(largest == 0.0f ? kSmallestQuantScale : largest / 127.0f);
    zero_points->push_back(0);
  }
}

// The record's lists and the Constants in the graph are made from the same scales, so they agree
// in length and value.
QuantParams BaseQuantizeProcessor::MakeQuantConstants(const std::vector<float>& scales,
                                                      int32_t zero_point_type, bool scalar,
                                                      int64_t axis) {
  QuantParams params;
  params.scales = scales;
  params.zero_points.assign(scales.size(), 0);
  // The scalar form uses the first scale alone, and at() throws on an empty list. The other form
  // stays one-dimensional even for a single scale.
  if (scalar) {
    params.scale_name =
        _helper->Constant(std::vector<int64_t>{}, onnx::TensorProto::FLOAT, scales.at(0));
    params.zero_point_name = _helper->Constant(std::vector<int64_t>{}, zero_point_type, int64_t{0});
  } else {
    params.scale_name = _helper->Constant(onnx::TensorProto::FLOAT, scales);
    params.zero_point_name = _helper->Constant(zero_point_type, params.zero_points);
  }
  params.axis = axis;
  return params;
}

// The folds erase nodes from _nodes while they go through the Convs; iterating over this separate
// list keeps their loop valid.
NodeList BaseQuantizeProcessor::ConvNodes() const {
  NodeList convs;
  for (const auto& node : *_nodes) {
    if (node->op_type() == "Conv") convs.push_back(node);
  }
  return convs;
}

// A node listed several times for the same tensor still counts as one reader. A tensor without
// listed readers gives false, and a graph output does too, since its value is also seen outside
// the graph.
bool BaseQuantizeProcessor::OnlyReader(const std::string& name,
                                       const std::shared_ptr<onnx::NodeProto>& node) {
  auto readers = _consumers.find(name);
  if (readers == _consumers.end() || IsGraphOutput(name)) return false;
  for (const auto& reader : readers->second) {
    if (reader != node) return false;
  }
  return true;
}

// Works backwards: nodes that nobody reads are placed first, a producer follows once its last
// reader is placed, and the list is reversed at the end. For A -> B -> C with a Constant K, the
// order grows as C, B, A, then K, and becomes K, A, B, C. The bookkeeping is keyed by node name,
// so each non-Constant node needs a name of its own.
void BaseQuantizeProcessor::OrderNodesTopologically() {
  const NodeList& nodes = *_nodes;
  NodeList constants;
  std::map<std::string, std::shared_ptr<onnx::NodeProto>> by_name;
  // Producers of each tensor among the non-Constant nodes, by position.
  std::unordered_map<std::string, std::vector<size_t>> producers;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Constants are left out of the producers, so reading one creates no dependency; they are put
    // in front of everything at the end.
    if (nodes[i]->op_type() == "Constant") continue;
    for (const std::string& out : nodes[i]->output()) producers[out].push_back(i);
  }

  // remaining[p]: the names of the nodes that read an output of the node named p and are not
  // placed yet; waiting_on[r]: the producers whose remaining list holds r.
  std::map<std::string, std::set<std::string>> remaining;
  std::unordered_map<std::string, std::set<std::string>> waiting_on;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    if (node->op_type() == "Constant") {
      constants.push_back(node);
      continue;
    }
    by_name[node->name()] = node;
    for (const std::string& read : NodeReads(*node)) {
      auto found = producers.find(read);
      if (found == producers.end()) continue;
      for (size_t p : found->second) {
        // A node that reads a name it also writes would otherwise wait for itself and never be
        // placed.
        if (p == i) continue;
        // Sets count a reader once even when it reads several outputs of the same producer, so a
        // single erase releases it.
        remaining[nodes[p]->name()].insert(node->name());
        waiting_on[node->name()].insert(nodes[p]->name());
      }
    }
  }

  NodeList order;
  order.reserve(nodes.size());
  for (const auto& node : nodes) {
    if (node->op_type() != "Constant" && remaining.count(node->name()) == 0) order.push_back(node);
  }
  // The list grows during this loop, as producers are appended and then visited in turn, hence the
  // index instead of iterators.
  for (size_t k = 0; k < order.size(); ++k) {
    auto waiting = waiting_on.find(order[k]->name());
    if (waiting == waiting_on.end()) continue;
    for (const std::string& producer : waiting->second) {  // ascending producer names
      std::set<std::string>& readers = remaining[producer];
      // The producer is appended only by the erase that empties its set, so it is placed after its
      // last reader and just once.
      if (readers.erase(order[k]->name()) == 1 && readers.empty()) {
        order.push_back(by_name[producer]);
      }
    }
  }
  order.insert(order.end(), constants.begin(), constants.end());
  std::reverse(order.begin(), order.end());
  // Nodes on a cycle never lose their last reader and are missing from the order. The check comes
  // before the assignment, so _nodes still holds the old list when it fails.
  if (order.size() != nodes.size()) {
    Fatal(
        "The number of nodes after topological sorting is not equal to the number before sorting");
  }
  *_nodes = std::move(order);
}

}  // namespace tarvel2onnx
