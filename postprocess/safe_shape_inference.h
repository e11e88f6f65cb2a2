#pragma once
// ONNX shape inference for models from outside (the float16 converter's input, the ONNX file
// drivers). The library's inference trusts the model: a node with fewer inputs than its operator
// needs, or a tensor whose raw data does not hold its elements, makes it read or write out of
// bounds. Such a model is refused with an exception instead, and the inference functions that
// index their inputs on trust run behind guards.

#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>

namespace tarvel2onnx {

// Throws std::runtime_error naming the first fault found, in the main graph, a sub-graph or the
// body of a function of the model:
// - a tensor (initializer, or tensor of a node attribute) with a negative dim, or whose raw_data
//   is not exactly its element count times its element width;
// - a node of an ONNX domain that does not satisfy its operator's schema at the model's opset
//   (input and output counts, required attributes, attribute types). A node of an opset newer
//   than the ONNX library knows is held to the newest schema the library has (which its shape
//   inference runs) as far as newer versions cannot have changed it: at least its inputs and
//   outputs, its required attributes, the types of its declared attributes. Nodes of other
//   domains are not checked;
// - a model that imports one domain in two different versions.
void CheckModelForShapeInference(const onnx::ModelProto& model);

// The library's schema registry with a guard in front of the inference functions that read their
// inputs and attributes on trust: Conv, ConvInteger, QLinearConv and ConvTranspose take the kernel
// rank from the weight, MaxUnpool reads the type and shape of its indices and takes them as
// shaped like the data, STFT reads three signal dims, the convolutions and poolings divide by
// their strides, DepthToSpace by the square of its block size. A weight or indices of another
// rank than the data, MaxUnpool data without a tensor type or indices without a shaped tensor
// type, a signal not of rank 3, a stride below 1, a block size below 1 or with a square beyond 64
// bits is refused with the library's inference error; with the default options that error only
// leaves the node's outputs uninferred, as for any other node inference cannot handle.
const onnx::ISchemaRegistry* GuardedShapeInferenceSchemas();

// CheckModelForShapeInference, then the library's shape inference with default options over
// GuardedShapeInferenceSchemas(). Exceptions of either leave the call.
void InferShapesSafely(onnx::ModelProto* model);

}  // namespace tarvel2onnx
