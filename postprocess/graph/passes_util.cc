#include "postprocess/graph/passes_util.h"

#include "optimizer/ir_access.h"

namespace onnx {
namespace optimization {

bool IsConstantInput(const Value* value) { return value->node()->kind() == kConstant; }

Tensor* ConstantTensor(Node* constant) {
  if (constant->kind() != kConstant || constant->outputs().size() != 1) return nullptr;
  if (!constant->hasAttribute(kvalue) || constant->kindOf(kvalue) != AttributeKind::t) return nullptr;
  return const_cast<Tensor*>(&constant->t(kvalue));
}

void StoreConstantTensor(Node* constant, const Tensor& tensor) {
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
      for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(raw[i + b]);
      out->push_back(static_cast<int64_t>(v));
    }
    return true;
  }
  *out = tensor.int64s();
  return true;
}

bool AxesOf(Node* node, std::vector<int64_t>* out) {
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
  int64_t total = 1;
  for (int64_t d : dims) {
    if (d < 0) return false;
    if (d != 0 && total > INT64_MAX / d) return false;
    total *= d;
  }
  *count = total;
  return true;
}

void TakeShapeAndType(Value* to, const Value* from) {
  if (from->has_sizes()) to->setSizes(from->sizes());
  if (from->elemType() != TensorProto_DataType_UNDEFINED) to->setElemType(from->elemType());
}

}  // namespace optimization
}  // namespace onnx
