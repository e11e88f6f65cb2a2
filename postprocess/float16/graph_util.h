#pragma once
// Graph queries shared by the parts of Fp16Converter.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel2onnx {

// Names a node reads: its inputs, then the values from outside its sub-graphs that those read.
std::vector<std::string> NodeReads(const onnx::NodeProto& node);

// True when the value is no output of the graph, is read by at least one node, and every node of
// the graph reading it (directly or from a sub-graph) is a Cast to `to`.
bool OnlyReadByCastsTo(const onnx::GraphProto& graph, const std::string& name, int32_t to);

// True when a node of the graph reads the value (directly or from a sub-graph).
bool IsReadInGraph(const onnx::GraphProto& graph, const std::string& name);

}  // namespace tarvel2onnx
