/*
 * Walks the sub-graphs held in a node's attributes and renames the reads that no sub-graph on the
 * way down defines. Two functions call each other: one finds the graphs in a node's attributes,
 * the other rewrites a graph and descends into its nodes.
 */
#include "core/outer_scope.h"

#include <set>

namespace tarvel2onnx {

namespace {

void RenameReadsInGraph(onnx::GraphProto* graph, std::set<std::string> defined,
                        const std::function<std::string(const std::string&)>& rename);

void RenameReadsInAttributes(onnx::NodeProto* node, const std::set<std::string>& defined,
                             const std::function<std::string(const std::string&)>& rename) {
  for (onnx::AttributeProto& attr : *node->mutable_attribute()) {
    if (attr.has_g()) RenameReadsInGraph(attr.mutable_g(), defined, rename);
    for (onnx::GraphProto& g : *attr.mutable_graphs()) RenameReadsInGraph(&g, defined, rename);
  }
}

// `defined` holds the names defined by the sub-graphs between the renaming graph and this one.
void RenameReadsInGraph(onnx::GraphProto* graph, std::set<std::string> defined,
                        const std::function<std::string(const std::string&)>& rename) {
  // All definitions are gathered before any read is rewritten. The set is a by-value copy, so
  // names from one sub-graph stay hidden from its siblings.
  for (const auto& input : graph->input()) defined.insert(input.name());
  for (const auto& init : graph->initializer()) defined.insert(init.name());
  for (const auto& node : graph->node()) defined.insert(node.output().begin(), node.output().end());
  for (onnx::NodeProto& node : *graph->mutable_node()) {
    for (std::string& input : *node.mutable_input()) {
      // An empty name marks an omitted optional input and must stay empty.
      if (!input.empty() && !defined.count(input)) input = rename(input);
    }
    RenameReadsInAttributes(&node, defined, rename);
  }
  // A sub-graph may return an outer tensor directly, so its outputs count as reads too.
  for (onnx::ValueInfoProto& output : *graph->mutable_output()) {
    if (!defined.count(output.name())) output.set_name(rename(output.name()));
  }
}

}  // namespace

void RenameOuterScopeReads(onnx::NodeProto* node,
                           const std::function<std::string(const std::string&)>& rename) {
  RenameReadsInAttributes(node, {}, rename);
}

}  // namespace tarvel2onnx
