// The rewrite steps that the deploy backends compose: tensor marking, the graph-output test,
// clean-up of Identity nodes and of the mappers' quantize/dequantize pairs, and the insertion of
// fresh QuantizeLinear/DequantizeLinear nodes (int32 values for biases).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "core/dtype_codes.h"
#include "core/mapper.h"
#include "common/logger.h"
#include "quantize/base_processor.h"

namespace tarvel2onnx {

namespace {

// Edits the node list in place around one shared table, the helper's _quant_params, which says how
// each tensor is quantised. Old pairs and Identity nodes are removed while the records stay,
// marking collects tensor names in _qdq_tensors and _dq_only_tensors, and insertion turns those
// names into new nodes. Finding readers goes through _consumers: the clean-up steps rebuild it
// themselves, but InsertQuantizePairs expects the caller to have done so after the last change.
bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// rint(value / scale) in single precision, saturated to the int32 range. A zero scale is not
// divided by: the result takes the sign of the value at full range.
int32_t QuantizeBiasValue(float value, float scale) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  if (scale == 0.0f) return value > 0.0f ? kMax : (value < 0.0f ? kMin : 0);
  const float rounded = std::rint(value / scale);
  // A NaN passes both range tests below, and converting it to an integer is undefined.
  if (std::isnan(rounded)) return 0;
  // The largest int32, 2147483647, has no exact float, so the bound is 2^31, the first float above
  // the range. Testing before the cast matters because an out-of-range conversion is undefined.
  if (rounded >= 2147483648.0f) return kMax;
  if (rounded <= -2147483648.0f) return kMin;
  return static_cast<int32_t>(rounded);
}

}  // namespace

// Keeps each list free of duplicates, since InsertQuantizePairs handles every entry and a repeated
// name would get a second set of nodes. The order of marking is the order of insertion.
void BaseQuantizeProcessor::MarkTensor(const std::string& name, const bool& dq_only) {
  std::vector<std::string>* list = dq_only ? &_dq_only_tensors : &_qdq_tensors;
  if (!Contains(*list, name)) list->push_back(name);
}

// Returns true when every tensor has a record and none at the given positions reaches a graph
// output, so callers mark tensors on true. Position -1 means the last tensor; a position outside
// the list is skipped.
bool BaseQuantizeProcessor::ConnectToOutput(const std::vector<std::string>& tensors,
                                            const std::vector<int64_t>& positions) {
  for (const std::string& name : tensors) {
    if (_helper->_quant_params.count(name) == 0) return false;
  }
  for (int64_t position : positions) {
    const int64_t index = position == -1 ? static_cast<int64_t>(tensors.size()) - 1 : position;
    if (index < 0 || index >= static_cast<int64_t>(tensors.size())) continue;
    if (ReachesGraphOutput(tensors[index])) {
      Logger() << "ConnectToOutput: " << tensors[index] << std::endl;
      return false;
    }
  }
  return true;
}

// An Identity does not change values, so a record on one side holds for the other. Only an
// Identity with exactly one recorded side is folded; with both or neither recorded it stays.
void BaseQuantizeProcessor::FoldIdentityNodes() {
  RebuildConsumerIndex();
  auto& params = _helper->_quant_params;
  for (size_t i = 0; i < _nodes->size();) {
    const std::shared_ptr<onnx::NodeProto> node = (*_nodes)[i];
    if (node->op_type() != "Identity" || node->input_size() == 0 || node->output_size() == 0) {
      ++i;
      continue;
    }
    const std::string in = node->input(0);
    const std::string out = node->output(0);
    const bool in_known = params.count(in) > 0;
    const bool out_known = params.count(out) > 0;
    if (in_known != out_known) {
      QuantParams copy = in_known ? params[in] : params[out];
      params[in_known ? out : in] = copy;
      if (!ReachesGraphOutput(out)) EraseNodeByName(node->name(), true);
    }
    // After an erase the next node has moved to position i, so i advances only while the same node
    // is still there.
    if (i < _nodes->size() && (*_nodes)[i] == node) ++i;
  }
}

// Removes the QuantizeLinear at *index and the DequantizeLinear that reads it, joining x to the
// readers of y. On false the graph is unchanged and the caller must advance; on true *index
// already names the node to visit next.
bool BaseQuantizeProcessor::StripPairAt(size_t* index) {
  const std::shared_ptr<onnx::NodeProto> quantize = (*_nodes)[*index];
  if (quantize->input_size() == 0 || quantize->output_size() == 0) return false;
  auto readers = _consumers.find(quantize->output(0));
  if (readers == _consumers.end() || readers->second.empty()) return false;
  const std::shared_ptr<onnx::NodeProto> dequantize = readers->second.front();
  if (dequantize->op_type() != "DequantizeLinear" || dequantize->output_size() == 0) return false;
  // Every reader of the quantised tensor must follow: with other readers the pair stays.
  for (const auto& reader : readers->second) {
    if (reader != dequantize) return false;
  }
  // The index is built once before the walk and may still name a node that has left the list. The
  // later search for this node relies on finding it, as its result is erased or overwritten.
  if (std::find(_nodes->begin(), _nodes->end(), dequantize) == _nodes->end()) return false;

  const std::string x = quantize->input(0);
  const std::string y = dequantize->output(0);
  // A quantised tensor that the program fetches keeps its QuantizeLinear as its producer.
  const bool keep_quantize = IsGraphOutput(quantize->output(0));
  std::shared_ptr<onnx::NodeProto> last_kept;
  size_t quantize_position = 0;
  if (keep_quantize) {
    last_kept = KeepFetchedQuantizedTensor(quantize);
  } else {
    quantize_position = EraseNode(quantize);
  }
  auto dequantize_it = std::find(_nodes->begin(), _nodes->end(), dequantize);
  // Measured after the QuantizeLinear is gone, so for a pair at 5 and 6 this gives 5.
  const size_t dequantize_position = static_cast<size_t>(dequantize_it - _nodes->begin());

  bool dequantize_erased = true;
  if (ReachesGraphOutput(y)) {
    // The graph output keeps its name y. The producer of x may write y instead only when it is
    // the one producer of x and nothing else reads x; otherwise an Identity x -> y takes the
    // DequantizeLinear's place, so that no reader of x or y is left without a producer.
    int producers = 0;
    for (const auto& node : *_nodes) {
      if (node != dequantize)
        producers += static_cast<int>(std::count(node->output().begin(), node->output().end(), x));
    }
    bool x_only_quantized = !keep_quantize;
    auto x_readers = _consumers.find(x);
    if (x_readers != _consumers.end()) {
      for (const auto& reader : x_readers->second) x_only_quantized &= reader == quantize;
    }
    // A parameter or graph input has no producer in _nodes and counts 0, so it takes the Identity
    // branch. So does an x whose QuantizeLinear was kept, because that node still reads x by name.
    if (producers == 1 && x_only_quantized && !IsGraphOutput(x)) {
      _nodes->erase(dequantize_it);
      for (const auto& node : *_nodes) {
        for (std::string& out : *node->mutable_output()) {
          if (out == x) out = y;
        }
      }
    } else {
      auto identity = std::make_shared<onnx::NodeProto>();
      identity->set_op_type("Identity");
      identity->set_name(MapperRegistry::Instance()->UniqueName("Identity"));
      identity->add_input(x);
      identity->add_output(y);
      *dequantize_it = identity;
      dequantize_erased = false;
    }
  } else {
    _nodes->erase(dequantize_it);
    RenameTensorInConsumers(y, x, {});
  }
  if (keep_quantize) {
    *index = static_cast<size_t>(std::find(_nodes->begin(), _nodes->end(), last_kept) -
                                 _nodes->begin()) +
             1;
    return true;
  }
  *index = quantize_position;
  // A DequantizeLinear listed before its QuantizeLinear shifts the rest once more: with positions
  // 2 and 5, the node after the pair ends up at 4, not 5.
  if (dequantize_erased && dequantize_position < quantize_position) --*index;
  return true;
}

// Keeps a fetched quantised tensor under its own name and declared type, and returns the node that
// now produces it, after which the walk continues.
std::shared_ptr<onnx::NodeProto> BaseQuantizeProcessor::KeepFetchedQuantizedTensor(
    const std::shared_ptr<onnx::NodeProto>& quantize) {
  const std::string fetched = quantize->output(0);
  int32_t elem_type = onnx::TensorProto::UNDEFINED;
  for (const auto& output : *_outputs) {
    if (output->name() == fetched && output->type().has_tensor_type()) {
      elem_type = output->type().tensor_type().elem_type();
    }
  }
  // The mappers' INT8 zero point makes QuantizeLinear produce INT8, so no Cast is needed for that
  // type or when none is declared.
  if (elem_type == onnx::TensorProto::UNDEFINED || elem_type == onnx::TensorProto::INT8) {
    return quantize;
  }
  // The program's tensor holds the integer values in its own type (FLOAT, say).
  MapperRegistry* registry = MapperRegistry::Instance();
  // The fetched name must be free before the Cast takes it, since a tensor may have only one
  // producer.
  quantize->set_output(0, registry->UniqueName("QuantizeLinear"));
  auto cast = std::make_shared<onnx::NodeProto>();
  cast->set_op_type("Cast");
  cast->set_name(registry->UniqueName("Cast"));
  cast->add_input(quantize->output(0));
  cast->add_output(fetched);
  SetNodeAttribute(cast, "to", static_cast<int64_t>(elem_type));
  _nodes->insert(std::find(_nodes->begin(), _nodes->end(), quantize) + 1, cast);
  return cast;
}

void BaseQuantizeProcessor::StripQuantizeDequantizePairs() {
  RebuildConsumerIndex();
  for (size_t i = 0; i < _nodes->size();) {
    if ((*_nodes)[i]->op_type() != "QuantizeLinear" || !StripPairAt(&i)) ++i;
  }
}

// Lets a nested graph quantise a weight that an enclosing graph dequantises. The read name is
// followed back through DequantizeLinear and QuantizeLinear to the weight, which gets a record
// here and is then read directly. The enclosing node lists must therefore still hold their pairs.
void BaseQuantizeProcessor::ReadEnclosingDequantizedWeights() {
  if (_enclosing_graphs.empty()) return;
  RebuildConsumerIndex();
  // Names written here hide those of the enclosing graphs.
  std::set<std::string> defined;
  if (_parameters != nullptr) {
    for (const auto& node : *_parameters) {
      defined.insert(node->output().begin(), node->output().end());
    }
  }
  if (_inputs != nullptr) {
    for (const auto& input : *_inputs) defined.insert(input->name());
  }
  for (const auto& node : *_nodes) defined.insert(node->output().begin(), node->output().end());
  const auto writer_of = [](const NodeList& nodes, const std::string& name) {
    for (const auto& node : nodes) {
      if (std::find(node->output().begin(), node->output().end(), name) != node->output().end()) {
        return node;
      }
    }
    return std::shared_ptr<onnx::NodeProto>();
  };

  // Gathered first and applied after the walk, so that renaming readers cannot disturb the
  // _consumers index being iterated.
  std::map<std::string, std::pair<std::string, QuantParams>> weights;  // read name -> weight
  for (const auto& entry : _consumers) {
    const std::string& read = entry.first;
    if (read.empty() || defined.count(read)) continue;
    for (const EnclosingGraph& graph : _enclosing_graphs) {
      // The innermost graph that writes the name decides.
      const auto dequantize = writer_of(graph.helper->_node_list, read);
      if (dequantize == nullptr) {
        if (graph.parameters != nullptr && writer_of(*graph.parameters, read) != nullptr) break;
        continue;
      }
      if (dequantize->op_type() != "DequantizeLinear" || dequantize->input_size() == 0) break;
      const auto quantize = writer_of(graph.helper->_node_list, dequantize->input(0));
      if (quantize == nullptr || quantize->op_type() != "QuantizeLinear" ||
          quantize->input_size() == 0) {
        break;
      }
      const std::string& weight = quantize->input(0);
      auto record = graph.helper->_quant_params.find(weight);
      // Only a dequantised weight; one that this graph holds or records itself stays as it is.
      if (record == graph.helper->_quant_params.end() ||
          graph.helper->_extra_weights.count(weight) == 0 || defined.count(weight) ||
          _helper->_extra_weights.count(weight) || _helper->_quant_params.count(weight)) {
        break;
      }
      weights[read] = {weight, record->second};
      break;
    }
  }
  for (const auto& entry : weights) {
    const std::string& weight = entry.second.first;
    const QuantParams& record = entry.second.second;
    // Several read names can lead to the same weight; its Constants are made once.
    if (!_helper->_quant_params.count(weight)) {
      _helper->_quant_params[weight] = MakeQuantConstants(record.scales, onnx::TensorProto::INT8,
                                                          record.scales.size() == 1, record.axis);
    }
    RenameTensorInConsumers(entry.first, weight, {});
  }
}

// Unlike FoldIdentityNodes, this ignores records: an Identity goes whenever its output does not
// reach a graph output.
void BaseQuantizeProcessor::RemoveInnerIdentityNodes() {
  RebuildConsumerIndex();
  for (size_t i = 0; i < _nodes->size();) {
    const std::shared_ptr<onnx::NodeProto> node = (*_nodes)[i];
    if (node->op_type() == "Identity" && node->output_size() > 0 &&
        !ReachesGraphOutput(node->output(0))) {
      EraseNodeByName(node->name(), true);
    }
    if (i < _nodes->size() && (*_nodes)[i] == node) ++i;
  }
}

// Walks _qdq_tensors only; _dq_only_tensors merely selects the second form, so a bias must be in
// both lists to be converted.
void BaseQuantizeProcessor::InsertQuantizePairs() {
  // ONNX defines the axis attribute of these two operators from opset 13 on.
  const bool with_axis = _export_opset >= 13;
  for (const std::string& t : _qdq_tensors) {
    if (IsGraphOutput(t)) continue;
    auto record = _helper->_quant_params.find(t);
    if (record == _helper->_quant_params.end()) {
      Fatal("[BaseQuantizeProcessor] Can not find quantize info for tensor: " + t);
    }
    const QuantParams params = record->second;

    if (!Contains(_dq_only_tensors, t)) {
      NodeList readers;
      auto found = _consumers.find(t);
      if (found != _consumers.end()) readers = found->second;
      NodeList kept;
      // With several readers, those of other operator types keep the float tensor: if Conv and
      // Softmax read t, only Conv goes through the pair. A single reader always goes through it.
      if (readers.size() >= 2) {
        for (const auto& reader : readers) {
          if (!Contains(_quantizable_op_types, reader->op_type())) kept.push_back(reader);
        }
        // When no reader is of a listed type, keeping them all would leave the new pair unread, so
        // all are moved to it.
        if (kept.size() == readers.size()) kept.clear();
      }
      auto quantize =
          _helper->NewNode("QuantizeLinear", {t, params.scale_name, params.zero_point_name}, 1);
      if (with_axis) SetNodeAttribute(quantize, "axis", params.axis);
      auto dequantize = _helper->NewNode(
          "DequantizeLinear", {quantize->output(0), params.scale_name, params.zero_point_name}, 1);
      if (with_axis) SetNodeAttribute(dequantize, "axis", params.axis);
      RenameTensorInConsumers(t, dequantize->output(0), kept);
      continue;
    }

    std::vector<float> values;
    if (!GetTensorByName(t, &values)) {
      Fatal("[BaseQuantizeProcessor] Can not find bias value: " + t);
    }
    // One scale serves all values, otherwise value j uses scale j, so the counts must match.
    if (params.scales.empty() ||
        (params.scales.size() != 1 && params.scales.size() != values.size())) {
      Fatal("[BaseQuantizeProcessor] The bias " + t + " holds " + std::to_string(values.size()) +
            " values, but its quantize info has " + std::to_string(params.scales.size()) +
            " scales.");
    }
    if (values.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      Fatal("[BaseQuantizeProcessor] The bias " + t + " is too large.");
    }
    std::vector<int32_t> quantized;
    quantized.reserve(values.size());
    for (size_t j = 0; j < values.size(); ++j) {
      const float scale = params.scales.size() == 1 ? params.scales[0] : params.scales[j];
      quantized.push_back(QuantizeBiasValue(values[j], scale));
    }
    Weight weight;
    // The integers are stored as a one-dimensional weight under the bias's own name, so no
    // QuantizeLinear is needed. A bias of 0.5 with scale 0.25 is stored as 2, and the
    // DequantizeLinear below gives 0.5 back.
    weight.data_type = kInt32;
    weight.dims = {static_cast<int32_t>(quantized.size())};
    weight.raw_bytes.resize(quantized.size() * sizeof(int32_t));
    if (!quantized.empty()) {
      std::memcpy(weight.raw_bytes.data(), quantized.data(), weight.raw_bytes.size());
    }
    _helper->_extra_weights[t] = std::move(weight);
    auto dequantize =
        _helper->NewNode("DequantizeLinear", {t, params.scale_name, params.zero_point_name}, 1);
    if (with_axis) SetNodeAttribute(dequantize, "axis", params.axis);
    RenameTensorInConsumers(t, dequantize->output(0), {});
  }
}

}  // namespace tarvel2onnx
