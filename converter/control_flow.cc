// Control-flow export: "select_input" -> ONNX If, "while" -> ONNX Loop.
//
// Both build their sub-graphs through ConvertBlock, the road of every graph, so a sub-graph is
// finished (unique names, quantised stage, assembly) before the If/Loop node that holds it.
//
//   If:   input = the mask cast to BOOL ("auto.cast.N", an Identity when already BOOL),
//         output = first "Out" of select_input, attributes "else_branch" (first "X"), then
//         "then_branch" (second "X"). A branch is the sub-block of the "conditional_block" that
//         wrote the value, or the node of the "fill_constant" that wrote it. A branch never
//         returns a value of an enclosing graph directly (onnxruntime refuses that): such a
//         value passes through an Identity node of the branch.
//   Loop: inputs = "" (no trip count: the loop runs until its condition is false, however many
//         iterations that takes), the condition, the condition again as the first carried
//         variable, the loop-carried "X" variables; outputs = the carried variables under their
//         own names (the enclosing graph renames them), so that readers after the loop see the
//         condition's final value. Body inputs are "loop.iter.N" (INT64 [1]), the condition, the
//         carried condition (a name of its own, read by nothing) and the carried variables; body
//         outputs the condition, its copy through an Identity, and the carried variables.
//
// Sub-graphs read the enclosing graph's tensors by name. The enclosing graph may rename a tensor
// after the sub-graph is built (a variable written twice); RenameOuterScopeReads, called by
// MakeTensorNamesUnique at the If/Loop node, makes those reads follow.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "converter/model_converter.h"
#include "core/outer_scope.h"
#include "core/dtype_codes.h"
#include "core/registry.h"
#include "common/logger.h"
#include "common/text.h"

namespace tarvel2onnx {

namespace fw = framework::proto;

namespace {

// Deeper nesting than this is refused: every level costs native stack in this converter, and
// ONNX readers refuse models nested much less deeply anyway.
constexpr size_t kMaxSubBlockDepth = 64;

// The first attribute named "sub_block", or null.
const fw::OpDesc::Attr* FindSubBlockAttr(const fw::OpDesc& op) {
  for (const fw::OpDesc::Attr& attr : op.attrs()) {
    if (attr.name() == "sub_block") return &attr;
  }
  return nullptr;
}

// How many operator input arguments of the whole program name `name`.
int64_t CountReads(const ProgramParser& parser, const std::string& name) {
  int64_t reads = 0;
  for (const fw::BlockDesc& block : parser._program->blocks()) {
    for (const fw::OpDesc& op : block.ops()) {
      for (const fw::OpDesc::Var& slot : op.inputs()) {
        reads += std::count(slot.arguments().begin(), slot.arguments().end(), name);
      }
    }
  }
  return reads;
}

// Marks a sub-block as being converted for the lifetime of the guard.
class OpenSubBlock {
 public:
  OpenSubBlock(std::vector<int32_t>* open, int32_t enclosing_block, int32_t sub_block,
               const std::string& op_type)
      : _open(open) {
    if (sub_block == enclosing_block ||
        std::find(open->begin(), open->end(), sub_block) != open->end()) {
      Fatal("The sub_block " + std::to_string(sub_block) + " of operator " + op_type +
            " contains itself, the conversion is aborted.");
    }
    if (open->size() >= kMaxSubBlockDepth) {
      Fatal("The control flow of the model is nested more than " +
            std::to_string(kMaxSubBlockDepth) + " levels deep, the conversion is aborted.");
    }
    open->push_back(sub_block);
  }
  ~OpenSubBlock() { _open->pop_back(); }
  OpenSubBlock(const OpenSubBlock&) = delete;
  OpenSubBlock& operator=(const OpenSubBlock&) = delete;

 private:
  std::vector<int32_t>* _open;
};

// A name not taken in the run yet, drawn from the prefix `name`; it is taken from now on.
std::string FreshName(const std::string& name, std::set<std::string>* used) {
  MapperRegistry* registry = MapperRegistry::Instance();
  std::string fresh = registry->UniqueName(name);
  while (used->count(fresh)) fresh = registry->UniqueName(name);
  used->insert(fresh);
  return fresh;
}

// onnxruntime refuses a branch that returns a value of an enclosing graph directly: such an
// output is returned through an Identity node of the branch, under a fresh name.
void ReturnOuterValuesThroughIdentity(onnx::GraphProto* branch, std::set<std::string>* used) {
  std::set<std::string> defined;
  for (const auto& input : branch->input()) defined.insert(input.name());
  for (const auto& init : branch->initializer()) defined.insert(init.name());
  for (const auto& node : branch->node())
    defined.insert(node.output().begin(), node.output().end());
  for (onnx::ValueInfoProto& output : *branch->mutable_output()) {
    if (defined.count(output.name())) continue;
    onnx::NodeProto* identity = branch->add_node();
    identity->set_name(MapperRegistry::Instance()->UniqueName("Identity"));
    identity->set_op_type("Identity");
    identity->add_input(output.name());
    const std::string fresh = FreshName(output.name(), used);
    identity->add_output(fresh);
    output.set_name(fresh);
    defined.insert(fresh);
  }
}

// The values of block 0 that the operators of the sub-block of the "conditional_block" operator
// `op` of block 0, or of any block nested in it, write without declaring a variable of that name
// on the way down (such a variable is the block's own). Block indices outside the program, and
// block 0 itself, are left out.
std::set<std::string> OuterValuesWrittenByConditionalBlock(const ProgramParser& parser,
                                                         const fw::OpDesc& op) {
  std::set<std::string> written;
  const fw::OpDesc::Attr* sub_block = FindSubBlockAttr(op);
  if (sub_block == nullptr) return written;
  const int32_t count = parser.BlockCount();
  // (block, the names declared by the blocks between it and block 0, itself included)
  std::vector<std::pair<int32_t, std::set<std::string>>> pending{{sub_block->block_idx(), {}}};
  std::vector<bool> seen(static_cast<size_t>(count), false);
  seen[0] = true;
  while (!pending.empty()) {
    auto [idx, declared] = std::move(pending.back());
    pending.pop_back();
    if (idx < 0 || idx >= count || seen[static_cast<size_t>(idx)]) continue;
    seen[static_cast<size_t>(idx)] = true;
    const fw::BlockDesc& block = parser._program->blocks(idx);
    for (const fw::VarDesc& var : block.vars()) declared.insert(var.name());
    for (const fw::OpDesc& inner : block.ops()) {
      for (const fw::OpDesc::Var& slot : inner.outputs()) {
        for (const std::string& name : slot.arguments()) {
          if (!declared.count(name)) written.insert(name);
        }
      }
      for (const fw::OpDesc::Attr& attr : inner.attrs()) {
        if (attr.has_block_idx()) pending.emplace_back(attr.block_idx(), declared);
        for (const int32_t nested : attr.blocks_idx()) pending.emplace_back(nested, declared);
      }
    }
  }
  return written;
}

}  // namespace

void ModelConverter::CheckFetchedValuesWrittenOutsideBranches(const ProgramParser& parser) {
  if (!parser._program || parser.BlockCount() < 1) return;
  // A conditional block becomes a branch of the If node of a "select_input" that picks its
  // value; on its own it converts to nothing. So a fetched value keeps its value only where the
  // last writer of block 0 that gives it is a feed, a parameter or an operator other than a
  // "conditional_block" ("select_input" included). Position -1 stands for a feed or parameter.
  std::map<std::string, int> last_plain_write;
  std::map<std::string, int> last_branch_write;
  // What a "conditional_block" lists in "Out" without writing it (a value handed back unchanged)
  // has no value in block 0 either, unless block 0 gives it one.
  std::set<std::string> listed_out;
  for (const TensorMeta& t : parser._input_tensors) last_plain_write[t.tensor_name] = -1;
  for (const auto& entry : parser._weights) last_plain_write[entry.first] = -1;
  const auto& ops = parser._program->blocks(0).ops();
  for (int i = 0; i < ops.size(); ++i) {
    const fw::OpDesc& op = ops.Get(i);
    if (op.type() == "conditional_block") {
      for (const std::string& name : OuterValuesWrittenByConditionalBlock(parser, op)) {
        last_branch_write[name] = i;
      }
      for (const fw::OpDesc::Var& slot : op.outputs()) {
        if (slot.parameter() != "Out") continue;
        listed_out.insert(slot.arguments().begin(), slot.arguments().end());
      }
      continue;
    }
    for (const fw::OpDesc::Var& slot : op.outputs()) {
      for (const std::string& name : slot.arguments()) last_plain_write[name] = i;
    }
  }
  std::vector<std::string> only_inside;
  std::vector<std::string> rewritten;
  for (const TensorMeta& t : parser._output_tensors) {
    const std::string& name = t.tensor_name;
    const auto branch = last_branch_write.find(name);
    const auto plain = last_plain_write.find(name);
    std::vector<std::string>* target = nullptr;
    if (plain == last_plain_write.end()) {
      if (branch != last_branch_write.end() || listed_out.count(name)) target = &only_inside;
    } else if (branch != last_branch_write.end() && branch->second > plain->second) {
      target = &rewritten;
    }
    if (target == nullptr) continue;
    if (std::find(target->begin(), target->end(), name) == target->end()) target->push_back(name);
  }
  if (only_inside.size() == 1) {
    Fatal("The fetched value " + only_inside[0] +
          " is written only inside a conditional block; the model would have no value for it "
          "outside the block. Fetch the output of a select_input that picks it instead.");
  }
  if (!only_inside.empty()) {
    Fatal("The fetched values " + JoinText(only_inside) +
          " are written only inside conditional blocks; the model would have no value for them "
          "outside the blocks. Fetch the outputs of select_input operators that pick them instead.");
  }
  if (rewritten.size() == 1) {
    Fatal("The fetched value " + rewritten[0] +
          " is written again inside a conditional block after block 0 writes it; the model would "
          "ignore the block's value. Fetch the output of a select_input that picks it instead.");
  }
  if (!rewritten.empty()) {
    Fatal("The fetched values " + JoinText(rewritten) +
          " are written again inside conditional blocks after block 0 writes them; the model "
          "would ignore the blocks' values. Fetch the outputs of select_input operators that pick "
          "them instead.");
  }
}

void ModelConverter::ConvertSelectInput(const ProgramParser& parser, OnnxHelper* helper,
                                        int32_t block_idx, int32_t op_idx) {
  const std::vector<TensorMeta> x = parser.GetOpInputs(block_idx, op_idx, "X");
  if (x.size() != 2) Fatal("Only support when number of select_input's input_node is 2.");

  onnx::GraphProto branches[2];
  for (size_t i = 0; i < 2; ++i) {
    auto producer = _branch_producers.find(x[i].tensor_name);
    if (producer == _branch_producers.end()) Fatal("Can't find select_input else_input node.");
    const int32_t producer_block = producer->second.first;
    const int32_t producer_op = producer->second.second;
    const std::string& type = parser.GetOperator(producer_block, producer_op).type();
    if (type.find("conditional_block") != std::string::npos) {
      branches[i] = ConvertConditionalBranch(parser, producer_block, producer_op, x[i].tensor_name);
    } else {
      branches[i] =
          MakeFillConstantBranch(parser, helper, producer_block, producer_op, x[i].tensor_name);
    }
  }

  const TensorMeta mask = parser.GetOpInputs(block_idx, op_idx, "Mask")[0];
  const TensorMeta out = parser.GetOpOutputs(block_idx, op_idx, "Out")[0];
  const std::string cond = helper->AutoCast(mask.tensor_name, mask.data_type, kBool);
  auto node = helper->NewNode("If", {cond}, {out.tensor_name});
  // A true mask selects the second input.
  SetNodeAttribute(node, "else_branch", branches[0]);
  SetNodeAttribute(node, "then_branch", branches[1]);
}

onnx::GraphProto ModelConverter::ConvertConditionalBranch(const ProgramParser& parser,
                                                          int32_t block_idx, int32_t op_idx,
                                                          const std::string& selected_name) {
  const fw::OpDesc& op = parser.GetOperator(block_idx, op_idx);
  const fw::OpDesc::Attr* sub_block = FindSubBlockAttr(op);
  if (sub_block == nullptr || sub_block->block_idx() < 0) {
    Fatal("Due to the unsupported sub_block_idx, the conversion is aborted.");
  }
  const int32_t sub_idx = sub_block->block_idx();

  NodeList parameters;
  ValueInfoList inputs;
  ValueInfoList outputs;
  for (const TensorMeta& t : parser.GetOpOutputs(block_idx, op_idx, "Out")) {
    if (t.tensor_name == selected_name) outputs.push_back(NewValueInfo(t));
  }
  onnx::GraphProto branch;
  {
    OpenSubBlock open(&_open_sub_blocks, block_idx, sub_idx, op.type());
    branch = ConvertBlock(parser, sub_idx, &parameters, &inputs, &outputs, false);
  }
  ReturnOuterValuesThroughIdentity(&branch, &_used_tensor_names);
  return branch;
}

onnx::GraphProto ModelConverter::MakeFillConstantBranch(const ProgramParser& parser,
                                                        OnnxHelper* helper, int32_t block_idx,
                                                        int32_t op_idx,
                                                        const std::string& selected_name) {
  onnx::GraphProto graph;
  graph.set_name("TarvelTarvel fill_constant Graph " + std::to_string(op_idx));
  std::shared_ptr<onnx::ValueInfoProto> output =
      NewValueInfo(parser.GetOpOutputs(block_idx, op_idx, "Out")[0]);

  auto& nodes = helper->_node_list;
  auto found = std::find_if(nodes.begin(), nodes.end(), [&](const auto& node) {
    return node->output_size() > 0 && node->output(0) == selected_name;
  });
  if (found != nodes.end()) {
    onnx::NodeProto* copy = graph.add_node();
    *copy = **found;
    if (CountReads(parser, selected_name) > 1) {
      // Other operators still read the value in the enclosing graph: it keeps its node, and
      // the branch computes its own copy under a name of its own (a sub-graph may not define
      // a name that the enclosing graph defines).
      const std::string fresh = FreshName(selected_name, &_used_tensor_names);
      copy->set_output(0, fresh);
      output->set_name(fresh);
    } else {
      nodes.erase(found);
      // The branch now defines the name; a later writer in the enclosing graph gets a new one.
      _used_tensor_names.insert(selected_name);
    }
  }
  *graph.add_output() = *output;
  // No node here when the value comes from a graph enclosing this one.
  ReturnOuterValuesThroughIdentity(&graph, &_used_tensor_names);
  return graph;
}

void ModelConverter::ConvertWhile(const ProgramParser& parser, OnnxHelper* helper,
                                  int32_t block_idx, int32_t op_idx) {
  const std::vector<TensorMeta> x = parser.GetOpInputs(block_idx, op_idx, "X");
  const std::vector<TensorMeta> condition = parser.GetOpInputs(block_idx, op_idx, "Condition");
  parser.GetOpOutputs(block_idx, op_idx, "Out");  // required, though its names repeat "X"

  const fw::OpDesc& op = parser.GetOperator(block_idx, op_idx);
  const fw::OpDesc::Attr* sub_block = FindSubBlockAttr(op);
  if (sub_block == nullptr || sub_block->block_idx() < 1) {
    Fatal("Cannot find sub_block in while operator.");
  }
  const int32_t sub_idx = sub_block->block_idx();

  const TensorMeta& cond = condition[0];
  const std::string iter_name = MapperRegistry::Instance()->UniqueName("loop.iter");
  auto iter = std::make_shared<onnx::ValueInfoProto>();
  iter->set_name(iter_name);
  auto* iter_type = iter->mutable_type()->mutable_tensor_type();
  iter_type->set_elem_type(onnx::TensorProto::INT64);
  iter_type->mutable_shape()->add_dim()->set_dim_value(1);

  ValueInfoList body_inputs{iter, NewValueInfo(cond)};
  ValueInfoList body_outputs{NewValueInfo(cond)};
  std::vector<std::string> loop_inputs{cond.tensor_name};
  // A Loop returns only its carried variables: the condition is carried as well, so that readers
  // after the loop see its final value. Its body input is read by nothing.
  std::shared_ptr<onnx::ValueInfoProto> carried_cond = NewValueInfo(cond);
  carried_cond->set_name(FreshName(cond.tensor_name, &_used_tensor_names));
  body_inputs.push_back(carried_cond);
  body_outputs.push_back(NewValueInfo(cond));
  loop_inputs.push_back(cond.tensor_name);
  for (const TensorMeta& t : x) {
    if (std::find(loop_inputs.begin(), loop_inputs.end(), t.tensor_name) != loop_inputs.end()) {
      continue;
    }
    if (!t.is_array) body_inputs.push_back(NewValueInfo(t));
    loop_inputs.push_back(t.tensor_name);
    body_outputs.push_back(NewValueInfo(t));
  }

  onnx::GraphProto body;
  {
    OpenSubBlock open(&_open_sub_blocks, block_idx, sub_idx, op.type());
    NodeList parameters;
    // The names a nested Loop produces in the body are made unique like every other name.
    body = ConvertBlock(parser, sub_idx, &parameters, &body_inputs, &body_outputs, false);
  }
  // The carried condition leaves the body as a copy of the condition: a graph output is not
  // named twice.
  onnx::NodeProto* copy = body.add_node();
  copy->set_name(MapperRegistry::Instance()->UniqueName("Identity"));
  copy->set_op_type("Identity");
  copy->add_input(body.output(0).name());
  const std::string final_cond = FreshName(cond.tensor_name, &_used_tensor_names);
  copy->add_output(final_cond);
  body.mutable_output(1)->set_name(final_cond);

  // No trip count: the condition alone ends the loop.
  loop_inputs.insert(loop_inputs.begin(), std::string());
  const std::vector<std::string> loop_outputs(loop_inputs.begin() + 2, loop_inputs.end());
  auto node = helper->NewNode("Loop", loop_inputs, loop_outputs);
  SetNodeAttribute(node, "body", body);
}

}  // namespace tarvel2onnx
