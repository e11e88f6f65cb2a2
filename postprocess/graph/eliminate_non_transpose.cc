/*
 * Drops Transpose nodes that leave the axis order as it is: the predicate takes every Transpose,
 * then runTransform checks the perm and reroutes the readers to the input.
 */
#include "postprocess/graph/eliminate_non_transpose.h"

#include <vector>

#include "optimizer/pass_util.h"

namespace onnx {
namespace optimization {

bool EliminateNonTranspose::patternMatchPredicate(Node* node) { return node->kind() == kTranspose; }

bool EliminateNonTranspose::runTransform(Node* node, Graph&, NodeDestroyType& destroy) {
  // Without a perm, Transpose reverses the axes, so a missing attribute does not count as
  // identity.
  if (!node->hasAttribute(kperm) || node->kindOf(kperm) != AttributeKind::is) return false;
  const std::vector<int64_t>& perm = node->is(kperm);
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != static_cast<int64_t>(i)) return false;
  }
  if (node->inputs().empty() || node->outputs().size() != 1) return false;
  if (!tryReplacingAllUsesWith(node->outputs()[0], node->inputs()[0])) return false;
  destroy = DestroyOne;
  return true;
}

}  // namespace optimization
}  // namespace onnx
