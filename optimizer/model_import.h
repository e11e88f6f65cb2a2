#pragma once
// Conversion of an ONNX ModelProto into the in-memory graph, in time linear in the model's size.
//
// It builds the same graph as the library's ImportModelProto (onnx/common/ir_pb_converter.h),
// whose value construction searches the whole graph for every new value (quadratic in the node
// count): one sentinel node for the empty input name, graph inputs, initializers (an initializer
// that is not a graph input gets a value of its own from IR version 4 on), nodes in file order
// with their attributes (sub-graphs recursively), the graph outputs, then the shapes and element
// types of the inputs, outputs and value_info entries (tensor types only). In a sub-graph a name
// that is defined nowhere in it is a value captured from an enclosing graph.
//
// Failures are exceptions (std::invalid_argument): a model without an IR version or with IR
// version 1 or lower, a name in the main graph that nothing defines, a tensor of undefined
// element type, a sparse tensor attribute, an attribute of undefined type. The export side is the
// library's ExportModelProto, which is linear already.

#include <onnx/common/ir.h>
#include <onnx/onnx_pb.h>

#include <memory>

namespace onnx {
namespace optimization {

std::unique_ptr<Graph> ImportModel(const ModelProto& model);

// TensorProto to the graph's Tensor (typed data fields, raw data, name, segment).
Tensor TensorFromProto(const TensorProto& proto);

}  // namespace optimization
}  // namespace onnx
