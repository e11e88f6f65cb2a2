/*
 * Folds an Unsqueeze into the Constant it reads, since only the dims differ and the elements keep
 * their order. runTransform marks the new axes within the output rank, then fills the other places
 * with the old dims.
 */
#include "postprocess/graph/fuse_constant_unsqueeze.h"

#include <vector>

#include "optimizer/ir_access.h"
#include "optimizer/pass_util.h"
#include "postprocess/graph/passes_util.h"

namespace onnx {
namespace optimization {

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
  std::vector<bool> is_new(static_cast<size_t>(out_rank), false);
  for (int64_t axis : axes) {
    // Negative axes count from the end of the output rank: dims [3, 4] with axes [0, -1] have
    // output rank 4, so -1 becomes 3.
    if (axis < 0) axis += out_rank;
    if (axis < 0 || axis >= out_rank || is_new[axis]) return false;
    is_new[axis] = true;
  }
  std::vector<int64_t> new_dims;
  new_dims.reserve(out_rank);
  size_t next = 0;
  // Duplicate axes were refused, so exactly rank places are not new and next stays inside dims.
  // The example gives [1, 3, 4, 1].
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
