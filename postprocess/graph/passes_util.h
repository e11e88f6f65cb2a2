#pragma once
// Small helpers of the system's own graph passes: Constant inputs and their tensors, integer
// lists and axes.

#include <onnx/common/ir.h>

#include <cstdint>
#include <vector>

namespace onnx {
namespace optimization {

// True when the value is produced by a Constant node.
bool IsConstantInput(const Value* value);
// The tensor of a Constant's "value" attribute; null when the node has no tensor "value"
// attribute (a Constant holding value_float, value_ints, ... is not folded).
Tensor* ConstantTensor(Node* constant);
// Stores the tensor back as the Constant's "value" and gives the Constant's output the tensor's
// dims.
void StoreConstantTensor(Node* constant, const Tensor& tensor);
// The tensor read as signed 64-bit integers: raw bytes as little-endian 64-bit values when it has
// raw data (false unless their count is a multiple of 8), else its 64-bit integer list. False for
// a tensor whose element type is not INT64 (a malformed shape or axes input is left alone).
bool IntegerList(const Tensor& tensor, std::vector<int64_t>* out);
// A node's axes: its INTS attribute "axes", or else the integer list of input 1 when that is a
// Constant input whose output has a single use.
bool AxesOf(Node* node, std::vector<int64_t>* out);
// The element count of the dims in 64-bit arithmetic; false for a negative dim or an overflow.
bool ElementCount(const std::vector<int64_t>& dims, int64_t* count);
// The value's shape taken over from another value, when that one has a shape and a type.
void TakeShapeAndType(Value* to, const Value* from);
// True when the node has an input 0 produced by a Constant node.
bool HasConstantInput0(const Node* node);
// True when the value is produced by a node of the kind.
bool ProducedBy(const Value* value, NodeKind kind);
// True for a node of the kind with two inputs, one of them produced by a Constant node.
bool BinaryWithConstant(const Node* node, NodeKind kind);
// For such a binary node whose Constant operand is a scalar k (its non-empty typed value lists
// all start with k, floats within 1e-5): the consumers of the node's output read the other
// operand. False, changing nothing, otherwise.
bool BypassNeutral(Node* node, int k);

}  // namespace optimization
}  // namespace onnx
