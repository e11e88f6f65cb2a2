#pragma once
// Sub-graphs (If branches, Loop bodies) read the tensors of their enclosing graphs by name. When
// an enclosing graph renames a tensor after its sub-graphs are built, those reads must follow.

#include <functional>
#include <string>

#include <onnx/onnx_pb.h>

namespace tarvel2onnx {

// Makes the reads of the node's sub-graphs (any depth) that resolve to the enclosing graph
// follow its renaming: every such name becomes rename(name). Names defined inside a
// sub-graph (inputs, initializers, node outputs) are left alone.
void RenameOuterScopeReads(onnx::NodeProto* node,
                           const std::function<std::string(const std::string&)>& rename);

}  // namespace tarvel2onnx
