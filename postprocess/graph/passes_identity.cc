/*
 * Detects nodes whose output equals one of their inputs and points the consumers at that input.
 * The Transpose pass also marks its node for destruction, while the Add and Mul passes leave
 * destroy untouched. Those two share one matcher and one bypass routine and differ only in node
 * kind and neutral value, 0 for Add and 1 for Mul.
 */
#include "postprocess/graph/passes_identity.h"

#include <cmath>
#include <vector>

#include "optimizer/pass_util.h"
#include "postprocess/graph/passes_util.h"

namespace onnx {
namespace optimization {
namespace {

bool BinaryWithConstant(const Node* node, NodeKind kind) {
  return node->kind() == kind && node->inputs().size() == 2 &&
         (IsConstantInput(node->inputs()[0]) || IsConstantInput(node->inputs()[1]));
}

// True when the tensor is a scalar whose non-empty typed value lists all start with k.
bool IsNeutralScalar(const Tensor& t, int k) {
  // Only dims [] and [1] count as scalar; a [1, 1] tensor is refused whatever its value.
  const auto& dims = t.sizes();
  if (!(dims.empty() || (dims.size() == 1 && dims[0] == 1))) return false;
  // Stays false when no typed list has an entry, so a tensor that keeps its value only as raw
  // bytes is not recognised.
  bool any = false;
  if (!t.floats().empty()) {
    any = true;
    // The negated comparison also rejects NaN, for which every ordered comparison is false.
    if (!(std::fabs(static_cast<double>(t.floats()[0]) - k) <= 1e-5)) return false;
  }
  if (!t.doubles().empty()) {
    any = true;
    if (!(std::fabs(t.doubles()[0] - k) <= 1e-5)) return false;
  }
  if (!t.int32s().empty()) {
    any = true;
    if (t.int32s()[0] != k) return false;
  }
  if (!t.int64s().empty()) {
    any = true;
    if (t.int64s()[0] != k) return false;
  }
  return any;
}

bool BypassNeutral(Node* node, int k) {
  if (node->outputs().size() != 1) return false;
  // With two Constant operands only input 0 is tested, so Add(5, 0) is kept while Add(0, 5) is
  // bypassed.
  size_t examined = IsConstantInput(node->inputs()[0]) ? 0 : 1;
  Tensor* tensor = ConstantTensor(node->inputs()[examined]->node());
  if (tensor == nullptr || !IsNeutralScalar(*tensor, k)) return false;
  return tryReplacingAllUsesWith(node->outputs()[0], node->inputs()[1 - examined]);
}

}  // namespace

bool EliminateNonTranspose::patternMatchPredicate(Node* node) { return node->kind() == kTranspose; }

bool EliminateNonTranspose::runTransform(Node* node, Graph&, NodeDestroyType& destroy) {
  // A Transpose without perm reverses the dims by default, so a missing attribute does not mean
  // identity.
  if (!node->hasAttribute(kperm) || node->kindOf(kperm) != AttributeKind::is) return false;
  const std::vector<int64_t>& perm = node->is(kperm);
  // Perm [0, 1, 2] passes; [0, 2, 1] fails at i = 1, where the entry is 2.
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != static_cast<int64_t>(i)) return false;
  }
  if (node->inputs().empty() || node->outputs().size() != 1) return false;
  if (!tryReplacingAllUsesWith(node->outputs()[0], node->inputs()[0])) return false;
  destroy = DestroyOne;
  return true;
}

bool ReplaceAddToIdentity::patternMatchPredicate(Node* node) { return BinaryWithConstant(node, kAdd); }

bool ReplaceAddToIdentity::runTransform(Node* node, Graph&, NodeDestroyType&) { return BypassNeutral(node, 0); }

bool ReplaceMulToIdentity::patternMatchPredicate(Node* node) { return BinaryWithConstant(node, kMul); }

bool ReplaceMulToIdentity::runTransform(Node* node, Graph&, NodeDestroyType&) { return BypassNeutral(node, 1); }

}  // namespace optimization
}  // namespace onnx
