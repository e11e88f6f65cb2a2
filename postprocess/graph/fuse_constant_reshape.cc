/*
 * Folds a Reshape into the Constant it reads. The predicate picks the node; runTransform takes the
 * target shape from the attribute or a constant second input, resolves its 0 and -1 entries
 * against the tensor's dims, and stores the new dims only when the element count is unchanged.
 */
#include "postprocess/graph/fuse_constant_reshape.h"

#include <vector>

#include "optimizer/ir_access.h"
#include "optimizer/pass_util.h"
#include "postprocess/graph/passes_util.h"

namespace onnx {
namespace optimization {

bool FuseConstantReshape::patternMatchPredicate(Node* node) {
  return node->kind() == kReshape && HasConstantInput0(node);
}

bool FuseConstantReshape::runTransform(Node* reshape, Graph&, NodeDestroyType& destroy) {
  if (reshape->outputs().size() != 1) return false;
  Value* data = reshape->inputs()[0];
  // The Constant itself gets the new dims, so a second reader would see them too.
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
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < -1) return false;
    if (shape[i] == -1) {
      if (inferred >= 0) return false;
      inferred = static_cast<int>(i);
    } else if (shape[i] == 0 && allow_zero == 0) {
      // A 0 copies the dim at the same index: for dims [2, 3, 4], the shape [0, -1] first becomes
      // [2, -1].
      if (i >= dims.size()) return false;
      shape[i] = dims[i];
    }
  }
  if (inferred >= 0) {
    std::vector<int64_t> others;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (static_cast<int>(i) != inferred) others.push_back(shape[i]);
    }
    int64_t rest = 0;
    // With a rest of 0 no value for the -1 could be derived. In the example 24 / 2 gives 12, so
    // the shape is [2, 12].
    if (!ElementCount(others, &rest) || rest == 0) return false;
    shape[inferred] = count / rest;
  }
  int64_t resolved = 0;
  // The division rounds down, so this also refuses a -1 without a whole answer: 6 elements into
  // [4, -1] give 1, and 4 is not 6.
  if (!ElementCount(shape, &resolved) || resolved != count) return false;

  Tensor reshaped = *tensor;
  reshaped.sizes() = shape;
  StoreConstantTensor(constant, reshaped);
  TakeShapeAndType(data, reshape->outputs()[0]);
  if (!tryReplacingAllUsesWith(reshape->outputs()[0], data)) return false;
  destroy = DestroyOne;
  return true;
}

}  // namespace optimization
}  // namespace onnx
