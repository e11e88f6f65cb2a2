// Block export: one framework block -> one ONNX graph.

#include <algorithm>
#include <cstring>

#include "converter/model_converter.h"
#include "core/mapper.h"
#include "core/outer_scope.h"
#include "core/registry.h"
#include "common/logger.h"
#include "common/numeric_cast.h"

namespace tarvel2onnx {

namespace fw = framework::proto;

namespace {

// Records every argument of the operator's output "Out" (all of them, or only the first) as
// produced by (block_idx, op_idx).
void RecordBranchProducer(const ProgramParser& parser, int32_t block_idx, int32_t op_idx,
                          bool all_outputs,
                          std::map<std::string, std::pair<int32_t, int32_t>>* producers) {
  std::vector<TensorMeta> outs = parser.GetOpOutputs(block_idx, op_idx, "Out");
  // The map is keyed by name alone, so a later producer of the same name replaces the earlier
  // record.
  for (const TensorMeta& out : outs) {
    (*producers)[out.tensor_name] = {block_idx, op_idx};
    if (!all_outputs) break;
  }
}

}  // namespace

// Operators are converted first, into the helper's node list; then names are made unique over
// parameters, inputs, outputs and nodes; then quantised programs get their extra weights; last the
// graph is assembled. The order matters: each later step looks tensors up by the names the earlier
// one settled. On return parameters is empty, while inputs and outputs keep their entries,
// possibly with new names.
onnx::GraphProto ModelConverter::ConvertBlock(const ProgramParser& parser, int32_t block_idx,
                                              NodeList* parameters, ValueInfoList* inputs,
                                              ValueInfoList* outputs, bool keep_loop_names) {
  onnx::GraphProto graph;
  graph.set_name("TarvelTarvel Graph " + std::to_string(block_idx));

  auto helper = std::make_unique<OnnxHelper>();
  const int32_t op_count = parser.OpCount(block_idx);
  helper->_node_list.reserve(static_cast<size_t>(op_count) * 3);
  // Open while this graph is converted: its sub-graphs are converted (and rewritten) meanwhile.
  _open_graphs.emplace_back(parameters, helper.get());
  // A guard, not a plain pop at the end: when a FatalError leaves this function, the entry must go
  // too, or _open_graphs would keep a pointer to a destroyed helper. It is declared after helper,
  // so it is destroyed before it.
  struct OpenGraph {
    std::vector<std::pair<NodeList*, OnnxHelper*>>* open;
    ~OpenGraph() { open->pop_back(); }
  } open_graph{&_open_graphs};

  for (int32_t op_idx = 0; op_idx < op_count; ++op_idx) {
    const std::string& type = parser.GetOperator(block_idx, op_idx).type();
    // These yield no nodes: the ends of the graph come from the inputs and outputs lists instead.
    if (type == "feed" || type == "fetch") continue;
    if (type == "conditional_block") {
      // Converted later, as a branch of the If node of the "select_input" that reads it.
      RecordBranchProducer(parser, block_idx, op_idx, true, &_branch_producers);
    } else if (type == "select_input") {
      ConvertSelectInput(parser, helper.get(), block_idx, op_idx);
    } else if (type == "fill_constant") {
      // Recorded as a possible branch value like a conditional_block, but also converted at once,
      // so its node stands in this graph either way. Only its first output is recorded.
      RecordBranchProducer(parser, block_idx, op_idx, false, &_branch_producers);
      ConvertOperator(parser, helper.get(), block_idx, op_idx);
    } else if (type == "while") {
      ConvertWhile(parser, helper.get(), block_idx, op_idx);
    } else {
      ConvertOperator(parser, helper.get(), block_idx, op_idx);
    }
  }

  // Hands over _quant_params so that a tensor renamed here has its quantisation record under the
  // new name before ProcessQuantizedGraph runs.
  MakeTensorNamesUnique(parameters, inputs, outputs, helper.get(), &helper->_quant_params,
                        keep_loop_names);

  if (parser._is_quantized) {
    ProcessQuantizedGraph(parser, parameters, inputs, outputs, helper.get());
    // Names must be settled before the merge, which turns each entry of _extra_weights into a
    // constant under the key it finds there.
    SettleExtraWeightNames(parameters, inputs, outputs, helper.get());
    MergeWeightConstants(helper->_extra_weights, parameters);
  }

  // Assembly. The lists are this call's to consume: nodes are moved, not copied, so that the
  // parameter tensors are never held twice.
  auto* nodes = graph.mutable_node();
  nodes->Reserve(static_cast<int>(parameters->size() + helper->_node_list.size()));
  // Parameters go in ahead of the operators: ONNX wants a value defined before the nodes that read
  // it, and MoveParameterBytes looks for the first weights at the first node positions. Swap
  // leaves empty messages in the list, which is why it is cleared next.
  for (auto& node : *parameters) graph.add_node()->Swap(node.get());
  parameters->clear();
  for (const auto& input : *inputs) *graph.add_input() = *input;
  for (const auto& output : *outputs) *graph.add_output() = *output;
  for (auto& node : helper->_node_list) graph.add_node()->Swap(node.get());
  for (const auto& info : helper->_value_info_list) *graph.add_value_info() = *info;
  return graph;
}

// A registered mapper wins over the generic custom path. A type that is both registered and listed
// in _custom_op_types goes to its mapper in custom mode; a type that is only listed becomes a
// plain custom node through ConvertCustomOperator. The mapper's fields have to be set before
// ConvertByOpset, which does the conversion.
void ModelConverter::ConvertOperator(const ProgramParser& parser, OnnxHelper* helper,
                                     int32_t block_idx, int32_t op_idx) {
  const std::string& type = parser.GetOperator(block_idx, op_idx).type();
  MapperRegistry* registry = MapperRegistry::Instance();
  auto custom = _custom_op_types.find(type);
  if (registry->Contains(type)) {
    std::unique_ptr<Mapper> mapper(registry->NewMapper(type, &parser, helper, block_idx, op_idx));
    mapper->_target_backend = _deploy_backend;
    if (custom != _custom_op_types.end()) {
      mapper->_custom_mode = true;
      mapper->_custom_type = custom->second;
    }
    mapper->ConvertByOpset();
  } else if (custom != _custom_op_types.end()) {
    ConvertCustomOperator(parser, helper, block_idx, op_idx);
  }
  // Anything else was refused by the support scan before the block export started.
}

// Builds a single node whose inputs and outputs are the arguments of the slots, laid end to end in
// the operator's slot order. Slot names are not kept: slot X with a and b followed by slot Y with
// c gives the inputs a, b, c. The type must be a key of _custom_op_types, otherwise at() throws.
void ModelConverter::ConvertCustomOperator(const ProgramParser& parser, OnnxHelper* helper,
                                           int32_t block_idx, int32_t op_idx) {
  const fw::OpDesc& op = parser.GetOperator(block_idx, op_idx);
  const std::string& custom_type = _custom_op_types.at(op.type());

  std::vector<std::string> input_names;
  for (const fw::OpDesc::Var& slot : op.inputs()) {
    if (!parser.InputExists(block_idx, op_idx, slot.parameter())) continue;
    for (const TensorMeta& t : parser.GetOpInputs(block_idx, op_idx, slot.parameter())) {
      input_names.push_back(t.tensor_name);
      helper->NewValueInfo(t.tensor_name, t.data_type, t.dims);
    }
  }
  std::vector<std::string> output_names;
  for (const fw::OpDesc::Var& slot : op.outputs()) {
    if (!parser.OutputExists(block_idx, op_idx, slot.parameter())) continue;
    for (const TensorMeta& t : parser.GetOpOutputs(block_idx, op_idx, slot.parameter())) {
      output_names.push_back(t.tensor_name);
      helper->NewValueInfo(t.tensor_name, t.data_type, t.dims);
    }
  }

  auto node = helper->NewNode(custom_type, input_names, output_names);
  node->set_domain("Tarvel");

  // The field that is present decides the ONNX kind: 32-bit and 64-bit integers both become int64,
  // and a bool becomes 0 or 1. List kinds are recognised by having elements, so an empty list adds
  // no attribute to the node.
  for (const fw::OpDesc::Attr& attr : op.attrs()) {
    const std::string& name = attr.name();
    if (name == "op_callstack") continue;
    if (attr.has_i() || attr.has_l()) {
      int64_t value = 0;
      parser.GetAttrValue(op, name, &value);
      SetNodeAttribute(node, name, value);
    } else if (attr.has_f()) {
      float value = 0.0f;
      parser.GetAttrValue(op, name, &value);
      SetNodeAttribute(node, name, value);
    } else if (attr.has_b()) {
      bool value = false;
      parser.GetAttrValue(op, name, &value);
      SetNodeAttribute(node, name, static_cast<int64_t>(value ? 1 : 0));
    } else if (attr.has_s()) {
      std::string value;
      parser.GetAttrValue(op, name, &value);
      SetNodeAttribute(node, name, value);
    } else if (attr.ints_size() > 0 || attr.longs_size() > 0) {
      std::vector<int64_t> values;
      parser.GetAttrValue(op, name, &values);
      SetNodeAttribute(node, name, values);
    } else if (attr.floats_size() > 0) {
      std::vector<float> values;
      parser.GetAttrValue(op, name, &values);
      SetNodeAttribute(node, name, values);
    } else if (attr.float64s_size() > 0) {
      std::vector<double> wide;
      parser.GetAttrValue(op, name, &wide);
      std::vector<float> values;
      values.reserve(wide.size());
      // ONNX float lists hold 32-bit values, so 0.1 is rounded to the nearest float and 1e300 is
      // stored as infinity.
      for (double v : wide) values.push_back(NearestFloat(v));
      SetNodeAttribute(node, name, values);
    }
    // strings, bools, block indices, variables, scalars and float64 have no ONNX counterpart.
  }

  Logger() << op.type() << " is exported as custom operator: " << custom_type << std::endl;
}

// Both lists are cleared first, so a repeated call does not double the entries. Their order is
// that of the parser's tensors.
void ModelConverter::MakeGraphInputsOutputs(const ProgramParser& parser, ValueInfoList* inputs,
                                            ValueInfoList* outputs) {
  inputs->clear();
  outputs->clear();
  for (const TensorMeta& t : parser._input_tensors) inputs->push_back(NewValueInfo(t));
  for (const TensorMeta& t : parser._output_tensors) outputs->push_back(NewValueInfo(t));
}

// Pairs weights and nodes by position: the first weight belongs to node 0, the second to node 1,
// and so on. Each node must be a Constant with one output of the weight's name and one tensor
// attribute. If nodes were inserted, dropped or reordered at the front of the graph, the check
// ends the call through Fatal rather than put bytes under the wrong name.
void ModelConverter::MoveParameterBytes(ProgramParser* parser, onnx::GraphProto* graph) {
  int index = 0;
  for (auto& entry : parser->_weights) {
    onnx::NodeProto* node = index < graph->node_size() ? graph->mutable_node(index) : nullptr;
    ++index;
    const bool in_place = node != nullptr && node->op_type() == "Constant" &&
                          node->output_size() == 1 && node->output(0) == entry.first &&
                          node->attribute_size() == 1 && node->attribute(0).has_t();
    if (!in_place) Fatal("The parameter node of " + entry.first + " is not where it was put.");
    node->mutable_attribute(0)->mutable_t()->set_raw_data(std::move(entry.second.raw_bytes));
    // A moved-from string may still own memory; swapping with an empty temporary releases it, so
    // the parser does not hold on to parameter memory.
    std::string().swap(entry.second.raw_bytes);
  }
}

// Gives each repeated write of a tensor a name of its own, walking the nodes in order. Take x =
// f(), x = g(x), x = h(x) with drawn names a and b: the first write keeps x, the second node reads
// x and writes a, the third reads a and writes b. renamed then holds x -> a and a -> b, and a
// graph output x becomes b. Names in _used_tensor_names outlast the call, so graphs converted
// later also avoid them.
void ModelConverter::MakeTensorNamesUnique(NodeList* parameters, ValueInfoList* inputs,
                                           ValueInfoList* outputs, OnnxHelper* helper,
                                           std::map<std::string, QuantParams>* quant_params,
                                           bool keep_loop_names) {
  std::map<std::string, std::string> renamed;
  // Follows the chain of renames to its newest name. It ends because a drawn name is new to this
  // graph, so no link can lead back to an earlier name.
  auto final_name = [&renamed](std::string name) {
    for (auto it = renamed.find(name); it != renamed.end(); it = renamed.find(name)) {
      name = it->second;
    }
    return name;
  };

  // Every name this graph mentions: a drawn name must not collide with any of them, nor with
  // a name taken by an earlier graph of the run.
  std::set<std::string> graph_names;
  for (const auto& node : *parameters) {
    graph_names.insert(node->output().begin(), node->output().end());
  }
  for (const auto& info : *inputs) graph_names.insert(info->name());
  for (const auto& info : *outputs) graph_names.insert(info->name());
  for (const auto& node : helper->_node_list) {
    graph_names.insert(node->input().begin(), node->input().end());
    graph_names.insert(node->output().begin(), node->output().end());
    // The set is a member and keeps growing over the graphs of a run, so a loop's tensor names are
    // also recognised while another graph is handled.
    if (node->name().find("Loop") != std::string::npos) {
      _loop_tensor_names.insert(node->input().begin(), node->input().end());
      _loop_tensor_names.insert(node->output().begin(), node->output().end());
    }
  }

  for (const auto& node : *parameters) {
    for (const std::string& name : node->output()) {
      if (_used_tensor_names.count(name)) {
        Logger() << "[WARNING] There's dumplicate names in exported parameters." << std::endl;
      } else {
        _used_tensor_names.insert(name);
      }
    }
  }
  // Input names are reserved before the walk: a node that writes to an input's name gets a fresh
  // one, and later readers follow it.
  for (const auto& info : *inputs) _used_tensor_names.insert(info->name());

  // A sub-graph that reads a value of an enclosing graph and then writes that name itself (a
  // branch doubling a block-0 value in place) must give its write a name of its own: otherwise
  // the read would find the sub-graph's own later output, a cycle, instead of the enclosing value.
  const bool sub_graph = !_open_sub_blocks.empty();
  std::set<std::string> defined_here;
  std::set<std::string> outer_reads;
  if (sub_graph) {
    // Parameters and inputs count as defined from the start, so reading them is not taken for a
    // read of the enclosing graph.
    for (const auto& node : *parameters) {
      defined_here.insert(node->output().begin(), node->output().end());
    }
    for (const auto& info : *inputs) defined_here.insert(info->name());
  }

  // An empty name marks an omitted optional input or output: it is never a tensor to rename.
  MapperRegistry* registry = MapperRegistry::Instance();
  for (const auto& node : helper->_node_list) {
    // Inputs and nested reads are renamed before the outputs. The other way round, a node x = g(x)
    // would be made to read its own new result.
    for (std::string& input : *node->mutable_input()) {
      if (!input.empty() && renamed.count(input)) input = final_name(input);
      // Take a branch holding only x = Add(x, x): nothing in it defines x before the read, so x
      // enters outer_reads and the write below gets a fresh name, even if x is not in
      // _used_tensor_names.
      if (sub_graph && !input.empty() && !defined_here.count(input)) outer_reads.insert(input);
    }
    // If branches and Loop bodies read this graph's tensors as they stand at this node.
    RenameOuterScopeReads(node.get(), final_name);
    for (std::string& output : *node->mutable_output()) {
      if (output.empty()) continue;
      const bool shadows_a_read = outer_reads.count(output) > 0;
      if (sub_graph) defined_here.insert(output);
      if (!_used_tensor_names.count(output) && !shadows_a_read) {
        _used_tensor_names.insert(output);
        continue;
      }
      // The repeated name stays as it is and no rename is recorded for it, so later readers are
      // not redirected.
      if (keep_loop_names && _loop_tensor_names.count(output)) continue;
      const std::string current = final_name(output);
      std::string fresh = registry->UniqueName(current);
      // graph_names also covers names that only later nodes mention. Without it a drawn name could
      // equal one that a node further on writes for the first time.
      while (_used_tensor_names.count(fresh) || graph_names.count(fresh)) {
        fresh = registry->UniqueName(current);
      }
      auto record = quant_params->find(current);
      if (record != quant_params->end()) {
        // The old name keeps its record, because nodes before this one still use that tensor.
        QuantParams copy = record->second;
        (*quant_params)[fresh] = copy;
      }
      output = fresh;
      // Keyed by the newest name, not by the one the node wrote, so the chain grows at its end and
      // older links stay valid.
      renamed[current] = fresh;
      _used_tensor_names.insert(fresh);
      graph_names.insert(fresh);
      if (sub_graph) defined_here.insert(fresh);
    }
  }

  // Done after the walk, so that an output names the last write of its tensor.
  for (const auto& info : *outputs) {
    if (renamed.count(info->name())) info->set_name(final_name(info->name()));
  }
}

// Decides for each extra weight whether its constant can keep its name. If single-output nodes
// alone write the name, they are removed and the constant takes their place. If a node with
// several outputs writes it, or a sub-graph does not hold it as its own parameter, the constant
// gets a fresh name and the readers are moved over. Otherwise the name stays, and
// MergeWeightConstants replaces a parameter node that has it.
void ModelConverter::SettleExtraWeightNames(NodeList* parameters, ValueInfoList* inputs,
                                            ValueInfoList* outputs, OnnxHelper* helper) {
  const bool sub_graph = !_open_sub_blocks.empty();
  NodeList& nodes = helper->_node_list;
  std::map<std::string, std::string> fresh_names;
  for (const auto& entry : helper->_extra_weights) {
    const std::string& name = entry.first;
    bool written = false;
    bool single_output_writers = true;
    for (const auto& node : nodes) {
      if (std::find(node->output().begin(), node->output().end(), name) == node->output().end()) {
        continue;
      }
      written = true;
      // One writer with several outputs is enough to rule out removal: dropping a node that writes
      // w and v would leave the readers of v without a value.
      single_output_writers &= node->output_size() == 1;
    }
    if (written && single_output_writers) {
      // The constant replaces what wrote it in this graph (an "assign_value").
      nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                                 [&](const auto& node) {
                                   return node->output_size() == 1 && node->output(0) == name;
                                 }),
                  nodes.end());
      continue;
    }
    const bool own_parameter = std::any_of(
        parameters->begin(), parameters->end(),
        [&](const auto& node) { return node->output_size() > 0 && node->output(0) == name; });
    // A sub-graph must not define again a name of an enclosing graph (a parameter, say), and no
    // name may have two writers: such a constant takes a name of its own here.
    if (written || (sub_graph && !own_parameter)) fresh_names[name] = "";
  }
  if (fresh_names.empty()) return;

  std::set<std::string> taken;
  for (const auto& node : *parameters) taken.insert(node->output().begin(), node->output().end());
  for (const auto& info : *inputs) taken.insert(info->name());
  for (const auto& info : *outputs) taken.insert(info->name());
  for (const auto& node : nodes) {
    taken.insert(node->input().begin(), node->input().end());
    taken.insert(node->output().begin(), node->output().end());
  }
  MapperRegistry* registry = MapperRegistry::Instance();
  for (auto& entry : fresh_names) {
    std::string fresh = registry->UniqueName(entry.first);
    while (_used_tensor_names.count(fresh) || taken.count(fresh)) {
      fresh = registry->UniqueName(entry.first);
    }
    entry.second = fresh;
    taken.insert(fresh);
    _used_tensor_names.insert(fresh);
    auto weight = helper->_extra_weights.find(entry.first);
    // Inserting into a std::map leaves iterators valid, so weight can still be read here and
    // erased afterwards.
    helper->_extra_weights[fresh] = std::move(weight->second);
    helper->_extra_weights.erase(weight);
  }
  const auto rename = [&](const std::string& name) {
    auto it = fresh_names.find(name);
    return it == fresh_names.end() ? name : it->second;
  };
  // Node outputs are left alone on purpose: a node with several outputs goes on writing the old
  // name, while the readers, nested graphs included, now take the constant.
  for (const auto& node : nodes) {
    for (std::string& input : *node->mutable_input()) input = rename(input);
    RenameOuterScopeReads(node.get(), rename);
  }
  for (const auto& info : *outputs) info->set_name(rename(info->name()));
  for (const auto& info : helper->_value_info_list) info->set_name(rename(info->name()));
}

// Replaces or adds one constant per weight. With parameters a, w, b and a new w, the list becomes
// a, b, w: the constant moves to the end, which is still ahead of the operators once ConvertBlock
// assembles the graph.
void ModelConverter::MergeWeightConstants(const std::map<std::string, Weight>& weights,
                                          NodeList* parameters) {
  for (const auto& entry : weights) {
    // Every parameter node of that name goes, so that the name keeps one writer.
    parameters->erase(std::remove_if(parameters->begin(), parameters->end(),
                                     [&](const auto& node) {
                                       return node->output_size() > 0 &&
                                              node->output(0) == entry.first;
                                     }),
                      parameters->end());
    parameters->push_back(WeightToConstantNode(entry.first, entry.second));
  }
}

}  // namespace tarvel2onnx
