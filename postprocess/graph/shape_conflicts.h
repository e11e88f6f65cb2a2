#pragma once
// Whether new input shapes contradict a model. Shape inference runs twice, with the shapes the
// model declares and with the new ones; a node whose inference only the new shapes make fail is
// a conflict: a MatMul whose inner dims no longer agree, a Concat whose inputs now differ in a
// dim it does not join; and what the library's inference does not compare: a Reshape whose input
// now holds another number of elements than its target shape, a Gemm whose inner dims no longer
// agree, a Conv or BatchNormalization whose input now has other channels than its weight or
// scale takes (a Conv's weight takes its dim 1 times "group"). What fails with the declared
// shapes as well (a node the guards of GuardedShapeInferenceSchemas refuse, a node behind one of
// another domain that the inference cannot follow) is the model's own and no conflict.
//
// A node of an operator that changed after the newest opset the ONNX library knows, up to the
// model's opset, the library would infer with its older schema, whose answer for concrete shapes
// can differ from the operator's (Split with "num_outputs" into unequal parts, AveragePool with
// "dilations"). The check leaves such a node, and so what depends on it, uninferred. The changes
// at opsets 18 and 19 that only add element types (or attributes that concern values only) keep
// the older inference exact as long as the node's element types are ones the library knows.
// Beyond opset 19 no node of the default domain is checked.

#include <onnx/onnx_pb.h>

#include <string>
#include <vector>

namespace tarvel2onnx {

// `declared` and `reshaped` are the same model (output and intermediate types cleared) with the
// declared and with the new input shapes. Returns the first conflict in inference order as a
// reason text naming the node ("at the node Concat.4 (Concat): [ShapeInferenceError] ..."), or
// "" when there is none. When the declared shapes themselves make the inference throw there is
// nothing to compare with, and "" is returned. Throws nothing but std::bad_alloc.
std::string FindShapeConflict(onnx::ModelProto declared, onnx::ModelProto reshaped);

// Moves the raw data of large floating-point tensors (graph initializers and tensor attributes,
// in every graph) out of the model for its lifetime and puts it back at the end, so that copies
// for the check stay small: shape inference reads the values of small integer tensors (shapes,
// axes, sizes) and of a few scalars, never those of a weight. Meanwhile such a tensor is marked
// as external data, which the library's inference refuses to read (an inference error of its
// node) instead of reading an empty tensor. The model's tensors must stay where they are until
// the end (copying the model and changing its graph inputs is fine).
class ParkedWeightData {
 public:
  explicit ParkedWeightData(onnx::ModelProto* model);
  ~ParkedWeightData();
  ParkedWeightData(const ParkedWeightData&) = delete;
  ParkedWeightData& operator=(const ParkedWeightData&) = delete;

 private:
  void Park(onnx::GraphProto* graph);
  void Park(onnx::TensorProto* tensor);

  struct Parked {
    onnx::TensorProto* tensor;
    std::string raw_data;
    bool had_location;
    onnx::TensorProto::DataLocation location;
  };
  std::vector<Parked> _parked;
};

}  // namespace tarvel2onnx
