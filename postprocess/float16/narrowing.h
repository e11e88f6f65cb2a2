#pragma once
// Numeric side of the float16 conversion: reading FLOAT tensor data, the 10000 test of a node's
// tensor attributes, and narrowing one FLOAT tensor to FLOAT16 in place.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <vector>

namespace tarvel2onnx {

// Half-precision bits of a 32-bit float, truncating: magnitudes from 2^-14 to 65504 keep their
// exponent and the top ten mantissa bits; smaller ones become subnormals holding the integer part
// of |v| * 2^24; finite magnitudes above 65504 become infinity; NaN stays NaN (0x7C01 when its top
// ten mantissa bits are zero); the sign is kept, also for zero.
uint16_t FloatToHalfTruncated(float value);

// Values of a FLOAT tensor, from its raw data (little-endian 32-bit floats) or from its float list
// (how ONNX's own helper writes tensors); the element count is the product of the dims, 1 for a
// scalar. A tensor of another data type gives false and leaves *values alone. When the values
// cannot be read (external data, raw data holding fewer values than the count, a float list of
// another length, both fields filled, or dims whose product is negative or does not fit), *values
// is emptied and the result is false: nothing past the end of the data is ever read. Otherwise
// *values holds the count's worth and the result is whether there is at least one.
bool ReadFloatValues(const onnx::TensorProto& tensor, std::vector<float>* values);

// True when a tensor attribute (or a tensor of a tensor-list attribute) of the node holds a FLOAT
// value greater than 10000.
bool ExceedsFloat16Range(const onnx::NodeProto& node);

// Narrows a FLOAT tensor whose values ReadFloatValues can read (a tensor of zero elements too) to
// FLOAT16 in place, its halves in the raw data and its float list emptied, clamping magnitudes that
// are non-zero and below smallest_positive, or above largest_finite, and logging one
// "[Info] the float32 number: ..." line per clamping rule that fired. Returns true when the tensor
// was narrowed; any other tensor is left as it is.
bool NarrowFloatTensor(onnx::TensorProto* tensor, float smallest_positive, float largest_finite);

}  // namespace tarvel2onnx
