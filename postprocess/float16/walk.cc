// The walk of Fp16Converter over the model's graphs, and the Casts around the nodes kept in FLOAT.

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "postprocess/float16/converter.h"
#include "postprocess/float16/graph_util.h"

namespace tarvel2onnx {
namespace {

template <typename List>
bool Contains(const List& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool IsFloat16Tensor(const onnx::ValueInfoProto& vi) {
  return vi.type().has_tensor_type() &&
         vi.type().tensor_type().elem_type() == onnx::TensorProto::FLOAT16;
}

void SetElemType(onnx::ValueInfoProto* vi, int32_t elem_type) {
  vi->mutable_type()->mutable_tensor_type()->set_elem_type(elem_type);
}

// First description of a value in the graph: its value infos, then its outputs and inputs.
onnx::ValueInfoProto* FindValueInfo(onnx::GraphProto* graph, const std::string& name) {
  for (auto* list : {graph->mutable_value_info(), graph->mutable_output(), graph->mutable_input()})
    for (auto& vi : *list)
      if (vi.name() == name) return &vi;
  return nullptr;
}

// True when the node's "dtype" attribute makes it write FLOAT (RandomNormal and the like).
bool WritesFloatByDtype(const onnx::NodeProto& node) {
  for (const auto& attr : node.attribute())
    if (attr.name() == "dtype")
      return attr.type() == onnx::AttributeProto::INT && attr.i() == onnx::TensorProto::FLOAT;
  return false;
}

// A Constant holding "value_float" or "value_floats" holds the same values as a FLOAT "value"
// tensor (a scalar, a 1-D tensor), which the walk can narrow; the attribute is rewritten so.
void FloatAttributeToTensor(onnx::NodeProto* node) {
  for (auto& attr : *node->mutable_attribute()) {
    const bool scalar = attr.name() == "value_float" && attr.type() == onnx::AttributeProto::FLOAT;
    const bool list = attr.name() == "value_floats" && attr.type() == onnx::AttributeProto::FLOATS;
    if (!scalar && !list) continue;
    onnx::TensorProto tensor;
    tensor.set_data_type(onnx::TensorProto::FLOAT);
    if (list) tensor.add_dims(attr.floats_size());
    std::string raw;
    auto append = [&raw](float v) {
      uint32_t b;
      std::memcpy(&b, &v, 4);
      for (int k = 0; k < 4; ++k) raw.push_back(static_cast<char>((b >> (8 * k)) & 0xFF));
    };
    if (scalar) append(attr.f());
    for (float v : attr.floats()) append(v);
    tensor.set_raw_data(std::move(raw));
    attr.Clear();
    attr.set_name("value");
    attr.set_type(onnx::AttributeProto::TENSOR);
    *attr.mutable_t() = std::move(tensor);
    return;
  }
}

// True when the graph defines the name itself (an input, an initializer or a node output), so
// that its nodes do not read a value of that name from an enclosing graph.
bool DefinesName(const onnx::GraphProto& graph, const std::string& name) {
  for (const auto& vi : graph.input())
    if (vi.name() == name) return true;
  for (const auto& t : graph.initializer())
    if (t.name() == name) return true;
  for (const auto& node : graph.node())
    if (Contains(node.output(), name)) return true;
  return false;
}

// Adds the names the graph defines itself: its inputs, its initializers and its nodes' outputs.
void AddDefinedNames(const onnx::GraphProto& graph, std::set<std::string>* names) {
  for (const auto& vi : graph.input()) names->insert(vi.name());
  for (const auto& t : graph.initializer()) names->insert(t.name());
  for (const auto& node : graph.node()) names->insert(node.output().begin(), node.output().end());
}

// The nodes that read the value: nodes of the graph listing it among their inputs, and such nodes
// of their sub-graphs (at any depth) that do not define the name themselves, each with its graph.
void CollectReaders(onnx::GraphProto* graph, const std::string& name,
                    std::vector<std::pair<onnx::NodeProto*, onnx::GraphProto*>>* readers) {
  for (auto& node : *graph->mutable_node()) {
    if (Contains(node.input(), name)) readers->emplace_back(&node, graph);
    for (auto& attr : *node.mutable_attribute()) {
      if (attr.has_g() && !DefinesName(attr.g(), name))
        CollectReaders(attr.mutable_g(), name, readers);
      for (auto& g : *attr.mutable_graphs())
        if (!DefinesName(g, name)) CollectReaders(&g, name, readers);
    }
  }
}

void SetValueInfoTypes(onnx::GraphProto* graph, const std::string& name, int32_t elem_type) {
  for (auto& vi : *graph->mutable_value_info())
    if (vi.name() == name) SetElemType(&vi, elem_type);
}

int NodeIndex(const onnx::GraphProto& graph, const onnx::NodeProto* node) {
  for (int i = 0; i < graph.node_size(); ++i)
    if (&graph.node(i) == node) return i;
  return graph.node_size();
}

// Appends a node to the graph; for a sub-graph, which must stay in order, it is moved to `position`.
void AddNode(onnx::GraphProto* graph, onnx::NodeProto node, bool append, int position) {
  *graph->add_node() = std::move(node);
  if (append) return;
  for (int j = graph->node_size() - 1; j > position; --j)
    graph->mutable_node()->SwapElements(j, j - 1);
}

}  // namespace

void Fp16Converter::ConvertGraphs(onnx::ModelProto* model) {
  onnx::GraphProto* main_graph = model->mutable_graph();
  _walk_items.clear();
  _walk_items.push_back(WalkItem{"model", model, nullptr, nullptr});
  while (!_walk_items.empty()) {
    _next_walk_items.clear();
    for (const WalkItem& item : _walk_items) {
      if (item.level == "model") {
        if (item.model->has_graph())
          _next_walk_items.push_back(
              WalkItem{"graph", nullptr, item.model->mutable_graph(), nullptr});
      } else if (item.level == "graph") {
        ProcessGraph(item.graph, item.graph == main_graph);
      } else if (item.level == "attribute") {
        ProcessAttribute(item.attribute);
      }
    }
    _walk_items = _next_walk_items;
  }

  // A kept node may receive FLOAT16 as soon as anything was turned to FLOAT16, narrowed or not.
  if (_converted_tensor_count == 0 && _converted_value_infos.empty()) return;
  for (size_t i = 0; i < _float32_nodes.size(); ++i) {
    onnx::NodeProto* node = _float32_nodes[i];
    onnx::GraphProto* graph = _node_graphs.at(node);
    InsertFloat32Casts(node, graph, graph == main_graph);
  }
  // A Constant whose tensor could not be narrowed (external data) writes FLOAT: its readers get
  // the value through a Cast to FLOAT16.
  for (const auto& [node, graph] : _walked_constants) {
    bool float_tensor = false;
    for (const auto& attr : node->attribute())
      float_tensor |= attr.has_t() && attr.t().data_type() == onnx::TensorProto::FLOAT;
    if (!float_tensor || node->output_size() == 0) continue;
    const bool is_main_graph = graph == main_graph;
    node->set_output(
        0, CastToFloat16(node->output(0), graph, is_main_graph, NodeIndex(*graph, node) + 1));
  }
}

std::string Fp16Converter::CastToFloat16(const std::string& name, onnx::GraphProto* graph,
                                         bool is_main_graph, int position) {
  const std::string renamed = MakeUniqueName(name + "_output_cast_");
  const std::string cast_name = MakeUniqueName(name + "_output_cast");
  AddNode(graph, NewCastNode(cast_name, {renamed}, {name}, onnx::TensorProto::FLOAT16),
          is_main_graph, position);
  return renamed;
}

// True when the value has readers and every one of them is a node kept in FLOAT that reads its
// inputs through Casts of its own (a blocked type that is neither custom nor float32-only): such a
// float constant is left FLOAT and read directly, so that e.g. Resize sees its scales exactly and
// an empty scales constant stays a constant.
bool Fp16Converter::OnlyReadByFloat32Nodes(onnx::GraphProto* graph, const std::string& name) const {
  if (name.empty()) return false;
  for (const auto& vi : graph->output())
    if (vi.name() == name) return false;
  std::vector<std::pair<onnx::NodeProto*, onnx::GraphProto*>> readers;
  CollectReaders(graph, name, &readers);
  if (readers.empty()) return false;
  for (const auto& [reader, reader_graph] : readers) {
    const std::string& type = reader->op_type();
    if (!IsKeptFloat32Type(type) || Contains(_custom_op_types, type) ||
        Contains(_float32_only_op_types, type) || Contains(_io_cast_node_names, reader->name()))
      return false;
  }
  return true;
}

bool Fp16Converter::IsKeptFloat32Type(const std::string& op_type) const {
  return Contains(_blocked_op_types, op_type) || Contains(_sequence_op_types, op_type);
}

void Fp16Converter::ProcessGraph(onnx::GraphProto* graph, bool is_main_graph) {
  // Float constants left FLOAT because only nodes kept in FLOAT read them.
  std::set<std::string> float32_constants;
  // Names of this sub-graph's own values (and those of the sub-graphs around it): a Loop body's
  // input named like a main-graph input is the carried value, not that input.
  static const std::set<std::string> kNoLocalNames;
  const auto local = _local_names.find(graph);
  const std::set<std::string>& local_names =
      local == _local_names.end() ? kNoLocalNames : local->second;
  auto is_kept_io = [this, &local_names](const std::string& name) {
    return !local_names.count(name) && Contains(_kept_io_names, name);
  };
  auto keep_in_float32 = [this](onnx::NodeProto* node, bool once, onnx::GraphProto* node_graph) {
    if (once &&
        std::find(_float32_nodes.begin(), _float32_nodes.end(), node) != _float32_nodes.end())
      return;
    _float32_nodes.push_back(node);
    _node_graphs[node] = node_graph;
  };

  for (int n = 0; n < graph->node_size(); ++n) {
    onnx::NodeProto* node = graph->mutable_node(n);
    if (Contains(_io_cast_node_names, node->name())) continue;
    for (auto* names : {node->mutable_input(), node->mutable_output()})
      for (auto& name : *names) {
        if (local_names.count(name)) continue;
        auto it = _io_cast_names.find(name);
        if (it != _io_cast_names.end()) name = it->second;
      }

    if (node->op_type() == "Constant") FloatAttributeToTensor(node);
    if (ExceedsFloat16Range(*node)) {
      if (node->op_type() != "Constant") {
        keep_in_float32(node, true, graph);
      } else if (node->output_size() > 0) {
        // Its readers stay FLOAT, also those inside sub-graphs reading it from this graph.
        const std::string out = node->output(0);
        std::vector<std::pair<onnx::NodeProto*, onnx::GraphProto*>> readers;
        CollectReaders(graph, out, &readers);
        for (const auto& [reader, reader_graph] : readers) {
          keep_in_float32(reader, false, reader_graph);
          _constant_outputs.push_back(out);
        }
      }
      continue;
    }
    if (IsKeptFloat32Type(node->op_type()) || Contains(_float32_only_op_types, node->op_type())) {
      keep_in_float32(node, true, graph);
      continue;
    }
    // Writes FLOAT whatever its inputs: its readers get the value through a Cast to FLOAT16.
    if (WritesFloatByDtype(*node)) {
      keep_in_float32(node, true, graph);
      _dtype_float32_nodes.insert(node);
      continue;
    }
    if (node->op_type() == "Constant") {
      bool float_tensor = false;
      for (const auto& attr : node->attribute())
        float_tensor |= attr.has_t() && attr.t().data_type() == onnx::TensorProto::FLOAT;
      if (float_tensor && node->output_size() > 0 &&
          OnlyReadByFloat32Nodes(graph, node->output(0))) {
        float32_constants.insert(node->output(0));
        continue;
      }
      _walked_constants.emplace_back(node, graph);
    }
    if (node->op_type() == "Cast") {
      // A Cast that writes a main-graph output kept in FLOAT keeps writing FLOAT.
      bool writes_kept_output = false;
      if (is_main_graph)
        for (const auto& out : node->output()) writes_kept_output |= Contains(_kept_io_names, out);
      for (auto& attr : *node->mutable_attribute()) {
        if (attr.name() != "to") continue;
        if (attr.i() == onnx::TensorProto::FLOAT && !writes_kept_output)
          attr.set_i(onnx::TensorProto::FLOAT16);
        break;
      }
    }
    for (auto& attr : *node->mutable_attribute()) {
      std::vector<const onnx::GraphProto*> sub_graphs;
      if (attr.has_g()) sub_graphs.push_back(&attr.g());
      for (const auto& g : attr.graphs()) sub_graphs.push_back(&g);
      for (const onnx::GraphProto* sub_graph : sub_graphs) {
        std::set<std::string> names = local_names;
        AddDefinedNames(*sub_graph, &names);
        _local_names[sub_graph] = std::move(names);
      }
      _next_walk_items.push_back(WalkItem{"attribute", nullptr, nullptr, &attr});
    }
  }

  for (auto& init : *graph->mutable_initializer()) {
    if (init.data_type() != onnx::TensorProto::FLOAT) continue;
    if (OnlyReadByFloat32Nodes(graph, init.name())) {
      float32_constants.insert(init.name());
      continue;
    }
    NarrowTensor(&init);
    _initializer_value_infos.push_back(
        std::make_unique<onnx::ValueInfoProto>(TensorToValueInfo(init)));
    _converted_value_infos.push_back(_initializer_value_infos.back().get());
    if (init.data_type() != onnx::TensorProto::FLOAT) continue;
    // Values that cannot be narrowed (external data): the initializer and an input declaring it
    // take a new name, and a Cast gives the readers the old one as FLOAT16.
    const std::string name = init.name();
    SetElemType(_initializer_value_infos.back().get(), onnx::TensorProto::FLOAT16);
    const std::string renamed = CastToFloat16(name, graph, is_main_graph, 0);
    init.set_name(renamed);
    for (auto& vi : *graph->mutable_input())
      if (vi.name() == name) vi.set_name(renamed);
  }
  // An input declaring an initializer keeps the initializer's type (FLOAT when it was not narrowed).
  std::set<std::string> float_initializers;
  for (const auto& init : graph->initializer())
    if (init.data_type() == onnx::TensorProto::FLOAT) float_initializers.insert(init.name());
  for (auto& vi : *graph->mutable_input())
    if (!is_kept_io(vi.name()) && !float_initializers.count(vi.name())) ConvertFloatValueInfo(&vi);
  for (auto& vi : *graph->mutable_output())
    if (!is_kept_io(vi.name())) ConvertFloatValueInfo(&vi);
  for (auto& vi : *graph->mutable_value_info()) {
    if (is_kept_io(vi.name()) || Contains(_constant_outputs, vi.name()) ||
        float32_constants.count(vi.name()))
      continue;
    ConvertFloatValueInfo(&vi);
  }
}

void Fp16Converter::ConvertFloatValueInfo(onnx::ValueInfoProto* vi) {
  if (!vi->type().has_tensor_type() ||
      vi->type().tensor_type().elem_type() != onnx::TensorProto::FLOAT)
    return;
  SetElemType(vi, onnx::TensorProto::FLOAT16);
  _converted_value_infos.push_back(vi);
}

void Fp16Converter::ProcessAttribute(onnx::AttributeProto* attribute) {
  if (attribute->has_g())
    _next_walk_items.push_back(WalkItem{"graph", nullptr, attribute->mutable_g(), nullptr});
  for (auto& g : *attribute->mutable_graphs())
    _next_walk_items.push_back(WalkItem{"graph", nullptr, &g, nullptr});
  if (attribute->has_t()) NarrowTensor(attribute->mutable_t());
  for (auto& t : *attribute->mutable_tensors()) NarrowTensor(&t);
}

void Fp16Converter::InsertFloat32Casts(onnx::NodeProto* node, onnx::GraphProto* graph,
                                       bool is_main_graph) {
  const std::string base = node->name();
  const onnx::ValueInfoProto* no_value_info = nullptr;

  auto converted_entry = [this](const std::string& name) -> const onnx::ValueInfoProto* {
    for (const auto* vi : _converted_value_infos)
      if (vi->name() == name) return vi;
    return nullptr;
  };
  auto add_value_info = [graph](const onnx::ValueInfoProto* entry, const std::string& name) {
    if (!entry) return;
    onnx::ValueInfoProto copy = *entry;
    copy.set_name(name);
    SetElemType(&copy, onnx::TensorProto::FLOAT);
    *graph->add_value_info() = std::move(copy);
  };
  auto input_cast = [&](int i, const onnx::ValueInfoProto* entry) {
    const std::string m = MakeUniqueName(base + "_input_cast_");
    const std::string l = MakeUniqueName(base + "_input_cast");
    add_value_info(entry, m);
    AddNode(graph, NewCastNode(l, {node->input(i)}, {m}, onnx::TensorProto::FLOAT), is_main_graph,
            NodeIndex(*graph, node));
    node->set_input(i, m);
  };
  auto output_cast = [&](int i, const onnx::ValueInfoProto* entry) {
    const std::string m = MakeUniqueName(base + "_output_cast_");
    const std::string l = MakeUniqueName(base + "_output_cast");
    add_value_info(entry, m);
    AddNode(graph, NewCastNode(l, {m}, {node->output(i)}, onnx::TensorProto::FLOAT16),
            is_main_graph, NodeIndex(*graph, node) + 1);
    node->set_output(i, m);
  };

  const std::string& type = node->op_type();
  if (Contains(_float32_only_op_types, type) || _dtype_float32_nodes.count(node)) {
    for (int i = 0; i < node->output_size(); ++i) {
      const onnx::ValueInfoProto* vi = FindValueInfo(graph, node->output(i));
      if (!vi || !IsFloat16Tensor(*vi) ||
          FindCastConsuming(node->output(i), *graph, onnx::TensorProto::FLOAT16))
        continue;
      // A "dtype" writer keeps a FLOAT description of what it writes.
      output_cast(i, _dtype_float32_nodes.count(node) ? vi : no_value_info);
    }
  } else if (Contains(_custom_op_types, type)) {
    for (int i = 0; i < node->input_size(); ++i) {
      const onnx::ValueInfoProto* vi = FindValueInfo(graph, node->input(i));
      if (!vi || !IsFloat16Tensor(*vi) ||
          FindCastProducing(node->input(i), *graph, onnx::TensorProto::FLOAT))
        continue;
      input_cast(i, no_value_info);
    }
    for (int i = 0; i < node->output_size(); ++i) {
      onnx::ValueInfoProto* vi = FindValueInfo(graph, node->output(i));
      if (!vi || !IsFloat16Tensor(*vi)) continue;
      if (FindCastConsuming(node->output(i), *graph, onnx::TensorProto::FLOAT16) &&
          OnlyReadByCastsTo(*graph, node->output(i), onnx::TensorProto::FLOAT16))
        SetValueInfoTypes(graph, node->output(i), onnx::TensorProto::FLOAT);
      else output_cast(i, no_value_info);
    }
  } else {
    for (int i = 0; i < node->input_size(); ++i) {
      const onnx::ValueInfoProto* entry = converted_entry(node->input(i));
      if (entry && !FindCastProducing(node->input(i), *graph, onnx::TensorProto::FLOAT))
        input_cast(i, entry);
    }
    for (int i = 0; i < node->output_size(); ++i) {
      const onnx::ValueInfoProto* entry = converted_entry(node->output(i));
      if (!entry) continue;
      // Read only by Casts to FLOAT16: the node writes FLOAT straight into them.
      if (FindCastConsuming(node->output(i), *graph, onnx::TensorProto::FLOAT16) &&
          OnlyReadByCastsTo(*graph, node->output(i), onnx::TensorProto::FLOAT16)) {
        SetValueInfoTypes(graph, node->output(i), onnx::TensorProto::FLOAT);
        continue;
      }
      output_cast(i, entry);
    }
  }
}

}  // namespace tarvel2onnx
