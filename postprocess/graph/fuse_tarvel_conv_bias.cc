/*
 * Turns the Add of a per-channel constant after a Conv into the Conv's own bias. The predicate
 * accepts only the operand order Add(Conv output, constant); runTransform checks the shapes,
 * flattens the constant, appends it to the Conv and moves the Add's readers to the Conv output.
 */
#include "postprocess/graph/fuse_tarvel_conv_bias.h"

#include "optimizer/ir_access.h"
#include "optimizer/pass_util.h"
#include "postprocess/graph/passes_util.h"

namespace onnx {
namespace optimization {

bool FuseTarvelConvBias::patternMatchPredicate(Node* node) {
  if (node->kind() != kAdd || node->inputs().size() < 2) return false;
  const Value* conv_out = node->inputs()[0];
  if (!ProducedBy(conv_out, kConv) || !IsConstantInput(node->inputs()[1])) return false;
  const Node* conv = conv_out->node();
  return conv->inputs().size() >= 2 && IsConstantInput(conv->inputs()[1]);
}

bool FuseTarvelConvBias::runTransform(Node* add, Graph&, NodeDestroyType& destroy) {
  if (add->inputs().size() != 2 || add->outputs().size() != 1) return false;
  Value* conv_out = add->inputs()[0];
  Value* bias = add->inputs()[1];
  Node* conv = conv_out->node();
  if (conv->outputs().size() != 1) return false;
  // Another reader of the Conv output would get the bias added as well, and another reader of the
  // constant would see it flattened.
  if (!HasSingleUse(conv_out) || !HasSingleUse(bias)) return false;
  // A third input is already a bias. With exactly two, addInput puts the new one at index 2, where
  // Conv expects it.
  if (conv->inputs().size() > 2) return false;
  Tensor* bias_tensor = ConstantTensor(bias->node());
  Tensor* weight = ConstantTensor(conv->inputs()[1]->node());
  if (bias_tensor == nullptr || weight == nullptr) return false;
  const auto& b = bias_tensor->sizes();
  if (b.size() != 4 || b[0] != 1 || b[2] != 1 || b[3] != 1) return false;
  if (weight->sizes().size() != 4 || weight->sizes()[0] != b[1]) return false;

  Tensor flat = *bias_tensor;
  flat.sizes() = {b[1]};
  StoreConstantTensor(bias->node(), flat);
  conv->addInput(bias);
  TakeShapeAndType(conv_out, add->outputs()[0]);
  if (!tryReplacingAllUsesWith(add->outputs()[0], conv_out)) return false;
  destroy = DestroyOne;
  return true;
}

}  // namespace optimization
}  // namespace onnx
