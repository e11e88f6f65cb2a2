/*
 * Gives the graph passes their shared access to Constant nodes, shape and axes lists, and neutral
 * operands. Malformed or unsupported input is reported through null or false, which lets a pass
 * give up on a node. A fold typically reads with ConstantTensor, edits a copy, and writes it back
 * with StoreConstantTensor, which keeps the attribute and the output's sizes in step.
 */
#include "postprocess/graph/passes_util.h"

#include <cmath>

#include "optimizer/ir_access.h"
#include "optimizer/pass_util.h"

namespace onnx {
namespace optimization {
namespace {

// True when the tensor is a scalar whose non-empty typed value lists all start with k.
bool IsNeutralScalar(const Tensor& t, int k) {
  const auto& dims = t.sizes();
  if (!(dims.empty() || (dims.size() == 1 && dims[0] == 1))) return false;
  bool any = false;
  if (!t.floats().empty()) {
    any = true;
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

}  // namespace

bool IsConstantInput(const Value* value) { return value->node()->kind() == kConstant; }

Tensor* ConstantTensor(Node* constant) {
  if (constant->kind() != kConstant || constant->outputs().size() != 1) return nullptr;
  if (!constant->hasAttribute(kvalue) || constant->kindOf(kvalue) != AttributeKind::t)
    return nullptr;
  // The pointer leads into the node's own attribute, so it should not be used after that attribute
  // is replaced.
  return const_cast<Tensor*>(&constant->t(kvalue));
}

void StoreConstantTensor(Node* constant, const Tensor& tensor) {
  // The copy comes first because the argument may be the very tensor that t_ replaces; the dims
  // are read before the copy is moved away.
  Tensor copy = tensor;
  std::vector<Dimension> dims(copy.sizes().begin(), copy.sizes().end());
  constant->t_(kvalue, std::move(copy));
  constant->outputs()[0]->setSizes(dims);
}

bool IntegerList(const Tensor& tensor, std::vector<int64_t>* out) {
  out->clear();
  // Shapes and axes are INT64 tensors; bytes of another element type are no such list.
  if (tensor.elem_type() != TensorProto_DataType_INT64) return false;
  if (tensor.is_raw_data()) {
    const std::string& raw = tensor.raw();
    if (raw.size() % 8 != 0) return false;
    for (size_t i = 0; i < raw.size(); i += 8) {
      uint64_t v = 0;
      // Starting at the highest byte makes the result independent of the host's byte order: 02
      // followed by seven 00 bytes gives 2, and eight FF bytes give -1.
      for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(raw[i + b]);
      out->push_back(static_cast<int64_t>(v));
    }
    return true;
  }
  *out = tensor.int64s();
  return true;
}

bool AxesOf(Node* node, std::vector<int64_t>* out) {
  // Squeeze and Unsqueeze carry axes as an attribute before opset 13 and as an input from then on.
  // An attribute of the wrong kind fails at once, without a look at input 1.
  if (node->hasAttribute(kaxes)) {
    if (node->kindOf(kaxes) != AttributeKind::is) return false;
    *out = node->is(kaxes);
    return true;
  }
  if (node->inputs().size() < 2) return false;
  Value* axes = node->inputs()[1];
  if (!IsConstantInput(axes) || !HasSingleUse(axes)) return false;
  Tensor* tensor = ConstantTensor(axes->node());
  return tensor != nullptr && IntegerList(*tensor, out);
}

bool ElementCount(const std::vector<int64_t>& dims, int64_t* count) {
  // Starting from 1 makes empty dims, a scalar, count as one element.
  int64_t total = 1;
  for (int64_t d : dims) {
    if (d < 0) return false;
    // Dividing the limit tests for overflow before the multiplication; a zero dim is exempt, as it
    // would divide by zero.
    if (d != 0 && total > INT64_MAX / d) return false;
    total *= d;
  }
  *count = total;
  return true;
}

void TakeShapeAndType(Value* to, const Value* from) {
  // Shape and element type are taken independently, and an unknown one leaves the target's own
  // value standing.
  if (from->has_sizes()) to->setSizes(from->sizes());
  if (from->elemType() != TensorProto_DataType_UNDEFINED) to->setElemType(from->elemType());
}

bool HasConstantInput0(const Node* node) {
  return !node->inputs().empty() && IsConstantInput(node->inputs()[0]);
}

bool ProducedBy(const Value* value, NodeKind kind) { return value->node()->kind() == kind; }

bool BinaryWithConstant(const Node* node, NodeKind kind) {
  return node->kind() == kind && node->inputs().size() == 2 &&
         (IsConstantInput(node->inputs()[0]) || IsConstantInput(node->inputs()[1]));
}

bool BypassNeutral(Node* node, int k) {
  if (node->outputs().size() != 1) return false;
  // Input 0 is preferred, so when both operands are Constants input 1 is never tested; 1 -
  // examined is the operand that survives.
  size_t examined = IsConstantInput(node->inputs()[0]) ? 0 : 1;
  Tensor* tensor = ConstantTensor(node->inputs()[examined]->node());
  if (tensor == nullptr || !IsNeutralScalar(*tensor, k)) return false;
  return tryReplacingAllUsesWith(node->outputs()[0], node->inputs()[1 - examined]);
}

}  // namespace optimization
}  // namespace onnx
