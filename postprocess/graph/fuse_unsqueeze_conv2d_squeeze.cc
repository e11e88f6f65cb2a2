/*
 * Turns a 2-D Conv over a height of 1 into a 1-D Conv. The predicate walks back from the Squeeze
 * through the Conv to the Unsqueeze; runTransform then checks that the height axis has no effect
 * on the result, cuts it from the weight and the attributes, and feeds the Conv the Unsqueeze's
 * input. The shape and attribute checks come before the first change, so a refusal there leaves
 * the graph as it was.
 */
#include "postprocess/graph/fuse_unsqueeze_conv2d_squeeze.h"

#include <vector>

#include "optimizer/ir_access.h"
#include "optimizer/pass_util.h"
#include "postprocess/graph/passes_util.h"

namespace onnx {
namespace optimization {
namespace {

// An optional INTS attribute: absent, or present with the wanted entry count.
bool IntsOrAbsent(Node* node, Symbol name, size_t count, const std::vector<int64_t>** out) {
  *out = nullptr;
  if (!node->hasAttribute(name)) return true;
  // The kind is tested first because is() applies only to an integer-list attribute.
  if (node->kindOf(name) != AttributeKind::is || node->is(name).size() != count) return false;
  *out = &node->is(name);
  return true;
}

}  // namespace

bool FuseUnsqueezeConv2dSqueeze::patternMatchPredicate(Node* node) {
  if (node->kind() != kSqueeze || node->inputs().empty()) return false;
  const Value* conv_out = node->inputs()[0];
  if (!ProducedBy(conv_out, kConv)) return false;
  const Node* conv = conv_out->node();
  return !conv->inputs().empty() && ProducedBy(conv->inputs()[0], kUnsqueeze);
}

bool FuseUnsqueezeConv2dSqueeze::runTransform(Node* squeeze, Graph&, NodeDestroyType&) {
  static const Symbol kStrides("strides");
  static const Symbol kPads("pads");
  if (squeeze->outputs().size() != 1) return false;
  Value* conv_out = squeeze->inputs()[0];
  Node* conv = conv_out->node();
  if (conv->outputs().size() != 1 || conv->inputs().size() < 2) return false;
  Value* unsqueeze_out = conv->inputs()[0];
  Node* unsqueeze = unsqueeze_out->node();
  if (unsqueeze->outputs().size() != 1 || unsqueeze->inputs().empty()) return false;
  if (!HasSingleUse(conv_out) || !HasSingleUse(unsqueeze_out)) return false;
  Value* weight_value = conv->inputs()[1];
  if (!IsConstantInput(weight_value) || !HasSingleUse(weight_value)) return false;
  Tensor* weight = ConstantTensor(weight_value->node());
  if (weight == nullptr || weight->sizes().size() != 4 || weight->sizes()[2] != 1) return false;
  std::vector<int64_t> axes;
  if (!AxesOf(squeeze, &axes) || axes != std::vector<int64_t>{2}) return false;
  if (!AxesOf(unsqueeze, &axes) || axes != std::vector<int64_t>{2}) return false;
  const std::vector<int64_t>* dilations = nullptr;
  const std::vector<int64_t>* kernel = nullptr;
  const std::vector<int64_t>* strides = nullptr;
  const std::vector<int64_t>* pads = nullptr;
  // A null pointer passes here and below: ONNX defaults to dilation 1, stride 1 and padding 0, and
  // takes the kernel size from the weight.
  if (!IntsOrAbsent(conv, kdilations, 2, &dilations) || (dilations && (*dilations)[0] != 1))
    return false;
  if (!IntsOrAbsent(conv, kkernel_shape, 2, &kernel) || (kernel && (*kernel)[0] != 1)) return false;
  if (!IntsOrAbsent(conv, kStrides, 2, &strides) || (strides && (*strides)[0] != 1)) return false;
  // Pads hold both begins, then both ends, so entries 0 and 2 belong to the height. With them 0
  // and kernel and stride 1, the output height is (1 + 0 - 1) / 1 + 1 = 1, which the Squeeze could
  // drop.
  if (!IntsOrAbsent(conv, kPads, 4, &pads) || (pads && ((*pads)[0] != 0 || (*pads)[2] != 0)))
    return false;

  Tensor squeezed = *weight;
  // Dims [8, 4, 1, 3] become [8, 4, 3]; the element order holds because the erased dim is 1.
  squeezed.sizes().erase(squeezed.sizes().begin() + 2);
  StoreConstantTensor(weight_value->node(), squeezed);
  // Each new list is built from the old entry before is_ replaces the attribute that the pointer
  // refers to.
  if (dilations) conv->is_(kdilations, std::vector<int64_t>{(*dilations)[1]});
  if (kernel) conv->is_(kkernel_shape, std::vector<int64_t>{(*kernel)[1]});
  if (strides) conv->is_(kStrides, std::vector<int64_t>{(*strides)[1]});
  // Pads [0, 1, 0, 2] become [1, 2], the begin and end of the width.
  if (pads) conv->is_(kPads, std::vector<int64_t>{(*pads)[1], (*pads)[3]});
  conv->replaceInput(0, unsqueeze->inputs()[0]);
  // The Unsqueeze keeps its input and is left dead; rewiring its output to its input would hand
  // the 4-D shape to the 3-D value.
  return tryReplacingAllUsesWith(squeeze->outputs()[0], conv_out);
}

}  // namespace optimization
}  // namespace onnx
