/*
 * Redirects the readers of one value to another within the same graph. Graphs with sub-graphs go
 * through the library's own replacement; the others take a shorter path that hands over shape,
 * type and output name before rewiring the uses one by one.
 */
#include "optimizer/pass_util.h"

#include "optimizer/ir_access.h"

namespace onnx {
namespace optimization {

bool tryReplacingAllUsesWith(Value* old_value, Value* new_value) {
  if (old_value == new_value || old_value->owningGraph() != new_value->owningGraph()) return false;
  bool old_io = IsGraphInputLike(old_value) || IsGraphOutput(old_value);
  bool new_io = IsGraphInputLike(new_value) || IsGraphOutput(new_value);
  // Both names belong to the graph's interface, so one value cannot take the place of both.
  if (old_io && new_io) return false;

  Graph* graph = old_value->owningGraph();
  if (HasSubgraphs(graph)) {
    // The library's walk also renames the captured references in sub-graphs.
    old_value->replaceAllUsesWith(new_value);
    return true;
  }
  if (old_value->has_sizes()) new_value->setSizes(old_value->sizes());
  if (old_value->elemType() != TensorProto_DataType_UNDEFINED)
    new_value->setElemType(old_value->elemType());
  if (IsGraphOutput(old_value)) {
    std::string name = old_value->uniqueName();
    new_value->setUniqueName(name, false);
    // The old value gets a fresh name so that the two do not share one.
    old_value->setUniqueName(ONNX_NAMESPACE::to_string(graph->getNextUnique()), false);
  }
  // The loop runs over a copy, because replaceInput changes the value's use list.
  use_list uses = CurrentGraphUses(old_value);
  for (const Use& use : uses) use.user->replaceInput(use.offset, new_value);
  return true;
}

bool tryReplacingAllUsesWith(Node* old_node, Node* new_node) {
  if (old_node->outputs().empty() || new_node->outputs().empty()) return false;
  return tryReplacingAllUsesWith(old_node->outputs()[0], new_node->outputs()[0]);
}

}  // namespace optimization
}  // namespace onnx
