/*
 * Removes a Cast, Reshape or Unsqueeze by folding its effect into the Constant behind input 0. The
 * predicates check only the node kind and that input; the transforms make the remaining checks and
 * return false to leave the node in place. For Reshape and Unsqueeze the new dims are worked out
 * first and stored in the Constant, then the node's consumers are moved to the Constant's output
 * and the node is marked for destruction. Element data is never converted or reordered.
 */
#include "postprocess/graph/passes_constant.h"

#include <algorithm>
#include <vector>

#include "optimizer/ir_access.h"
#include "optimizer/pass_util.h"
#include "postprocess/graph/passes_util.h"

namespace onnx {
namespace optimization {
namespace {

bool HasConstantInput0(const Node* node) {
  return !node->inputs().empty() && IsConstantInput(node->inputs()[0]);
}

}  // namespace

bool FuseConstantCast::patternMatchPredicate(Node* node) {
  return node->kind() == kCast && HasConstantInput0(node);
}

bool FuseConstantCast::runTransform(Node* cast, Graph&, NodeDestroyType& destroy) {
  if (cast->outputs().size() != 1) return false;
  // Reading input 0 without a check relies on patternMatchPredicate having accepted the node.
  Value* data = cast->inputs()[0];
  if (!HasSingleUse(data)) return false;
  Tensor* tensor = ConstantTensor(data->node());
  if (tensor == nullptr) return false;
  if (!cast->hasAttribute(kto) || cast->kindOf(kto) != AttributeKind::i) return false;
  // Equal element types make the Cast a no-op, so the tensor needs no conversion; a Cast to
  // another type stays.
  if (tensor->elem_type() != cast->i(kto)) return false;
  if (!tryReplacingAllUsesWith(cast->outputs()[0], data)) return false;
  destroy = DestroyOne;
  return true;
}

bool FuseConstantReshape::patternMatchPredicate(Node* node) {
  return node->kind() == kReshape && HasConstantInput0(node);
}

bool FuseConstantReshape::runTransform(Node* reshape, Graph&, NodeDestroyType& destroy) {
  if (reshape->outputs().size() != 1) return false;
  Value* data = reshape->inputs()[0];
  // The Constant is changed in place, so a second consumer would see the new dims too.
  if (!HasSingleUse(data)) return false;
  Node* constant = data->node();
  Tensor* tensor = ConstantTensor(constant);
  if (tensor == nullptr) return false;

  std::vector<int64_t> shape;
  if (reshape->hasAttribute(kshape)) {
    if (reshape->kindOf(kshape) != AttributeKind::is) return false;
    shape = reshape->is(kshape);
  } else {
    if (reshape->inputs().size() < 2) return false;
    Value* shape_value = reshape->inputs()[1];
    if (!IsConstantInput(shape_value) || !HasSingleUse(shape_value)) return false;
    Tensor* shape_tensor = ConstantTensor(shape_value->node());
    if (shape_tensor == nullptr || !IntegerList(*shape_tensor, &shape)) return false;
  }

  static const Symbol kAllowZero("allowzero");
  int64_t allow_zero = 0;
  if (reshape->hasAttribute(kAllowZero)) {
    if (reshape->kindOf(kAllowZero) != AttributeKind::i) return false;
    allow_zero = reshape->i(kAllowZero);
  }
  const std::vector<int64_t>& dims = tensor->sizes();
  int64_t count = 0;
  if (!ElementCount(dims, &count)) return false;

  int inferred = -1;
  // Without allowzero a 0 copies the input dim at the same position; with it the 0 stays a real
  // zero dim.
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < -1) return false;
    if (shape[i] == -1) {
      if (inferred >= 0) return false;
      inferred = static_cast<int>(i);
    } else if (shape[i] == 0 && allow_zero == 0) {
      if (i >= dims.size()) return false;
      shape[i] = dims[i];
    }
  }
  // For dims [2, 3, 4] and shape [0, -1], the 0 has become 2, so rest is 2 and the -1 resolves to
  // 24 / 2 = 12. A rest of 0 would leave the -1 undetermined and divide by zero.
  if (inferred >= 0) {
    std::vector<int64_t> others;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (static_cast<int>(i) != inferred) others.push_back(shape[i]);
    }
    int64_t rest = 0;
    if (!ElementCount(others, &rest) || rest == 0) return false;
    shape[inferred] = count / rest;
  }
  // This also catches a division with a remainder: 24 elements into [5, -1] give 24 / 5 = 4, and 5
  // * 4 = 20 is refused.
  int64_t resolved = 0;
  if (!ElementCount(shape, &resolved) || resolved != count) return false;

  Tensor reshaped = *tensor;
  reshaped.sizes() = shape;
  StoreConstantTensor(constant, reshaped);
  TakeShapeAndType(data, reshape->outputs()[0]);
  if (!tryReplacingAllUsesWith(reshape->outputs()[0], data)) return false;
  destroy = DestroyOne;
  return true;
}

bool FuseConstantUnsqueeze::patternMatchPredicate(Node* node) {
  return node->kind() == kUnsqueeze && HasConstantInput0(node);
}

bool FuseConstantUnsqueeze::runTransform(Node* unsqueeze, Graph&, NodeDestroyType& destroy) {
  if (unsqueeze->outputs().size() != 1) return false;
  Value* data = unsqueeze->inputs()[0];
  if (!HasSingleUse(data)) return false;
  Node* constant = data->node();
  Tensor* tensor = ConstantTensor(constant);
  if (tensor == nullptr) return false;
  std::vector<int64_t> axes;
  if (!AxesOf(unsqueeze, &axes)) return false;

  const std::vector<int64_t>& dims = tensor->sizes();
  const int64_t rank = static_cast<int64_t>(dims.size());
  const int64_t out_rank = rank + static_cast<int64_t>(axes.size());
  // Axes count positions in the output, so negative ones wrap by out_rank, not by the input rank;
  // an axis named twice is refused.
  std::vector<bool> is_new(static_cast<size_t>(out_rank), false);
  for (int64_t axis : axes) {
    if (axis < 0) axis += out_rank;
    if (axis < 0 || axis >= out_rank || is_new[axis]) return false;
    is_new[axis] = true;
  }
  std::vector<int64_t> new_dims;
  new_dims.reserve(out_rank);
  size_t next = 0;
  // Dims [3, 4] with axes [0, -1] give out_rank 4 and new dims [1, 3, 4, 1]. As the axes are
  // distinct, exactly rank positions are not new, which keeps next within dims.
  for (int64_t i = 0; i < out_rank; ++i) new_dims.push_back(is_new[i] ? 1 : dims[next++]);

  Tensor unsqueezed = *tensor;
  unsqueezed.sizes() = new_dims;
  StoreConstantTensor(constant, unsqueezed);
  TakeShapeAndType(data, unsqueeze->outputs()[0]);
  if (!tryReplacingAllUsesWith(unsqueeze->outputs()[0], data)) return false;
  destroy = DestroyOne;
  return true;
}

}  // namespace optimization
}  // namespace onnx
