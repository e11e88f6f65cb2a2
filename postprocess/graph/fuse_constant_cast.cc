/*
 * Removes a Cast that changes nothing: the predicate finds a Cast fed by a Constant, then
 * runTransform compares the types and points the Cast's readers at the Constant's value.
 */
#include "postprocess/graph/fuse_constant_cast.h"

#include "optimizer/ir_access.h"
#include "optimizer/pass_util.h"
#include "postprocess/graph/passes_util.h"

namespace onnx {
namespace optimization {

bool FuseConstantCast::patternMatchPredicate(Node* node) {
  return node->kind() == kCast && HasConstantInput0(node);
}

bool FuseConstantCast::runTransform(Node* cast, Graph&, NodeDestroyType& destroy) {
  if (cast->outputs().size() != 1) return false;
  Value* data = cast->inputs()[0];
  if (!HasSingleUse(data)) return false;
  Tensor* tensor = ConstantTensor(data->node());
  if (tensor == nullptr) return false;
  if (!cast->hasAttribute(kto) || cast->kindOf(kto) != AttributeKind::i) return false;
  // No element is converted here, so a float Constant (type 1) cast to int64 (type 7) is left
  // alone.
  if (tensor->elem_type() != cast->i(kto)) return false;
  if (!tryReplacingAllUsesWith(cast->outputs()[0], data)) return false;
  destroy = DestroyOne;
  return true;
}

}  // namespace optimization
}  // namespace onnx
