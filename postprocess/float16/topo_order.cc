// Dependency order of the main graph's nodes after the float16 conversion. Nodes are told apart by
// their position, so unnamed or equally named nodes are fine, and a node with sub-graphs (Loop, If)
// depends on the producers of the outer values its bodies read.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/logger.h"
#include "postprocess/float16/converter.h"
#include "postprocess/float16/graph_util.h"

namespace tarvel2onnx {
namespace {

void CollectOuterReads(const onnx::GraphProto& graph, std::unordered_set<std::string>* reads);

// Adds the names that nodes of the graph (or of its nested sub-graphs) read but that the graph
// does not define itself.
void CollectOuterReads(const onnx::GraphProto& graph, std::unordered_set<std::string>* reads) {
  std::unordered_set<std::string> defined;
  for (const auto& vi : graph.input()) defined.insert(vi.name());
  for (const auto& t : graph.initializer()) defined.insert(t.name());
  for (const auto& t : graph.sparse_initializer()) defined.insert(t.values().name());
  for (const auto& node : graph.node())
    for (const auto& out : node.output()) defined.insert(out);
  for (const auto& node : graph.node())
    for (const auto& name : NodeReads(node))
      if (!name.empty() && !defined.count(name)) reads->insert(name);
}

}  // namespace

std::vector<std::string> NodeReads(const onnx::NodeProto& node) {
  std::vector<std::string> reads(node.input().begin(), node.input().end());
  std::unordered_set<std::string> outer;
  for (const auto& attr : node.attribute()) {
    if (attr.has_g()) CollectOuterReads(attr.g(), &outer);
    for (const auto& g : attr.graphs()) CollectOuterReads(g, &outer);
  }
  reads.insert(reads.end(), outer.begin(), outer.end());
  return reads;
}

bool OnlyReadByCastsTo(const onnx::GraphProto& graph, const std::string& name, int32_t to) {
  for (const auto& out : graph.output())
    if (out.name() == name) return false;
  bool read = false;
  for (const auto& node : graph.node()) {
    const std::vector<std::string> reads = NodeReads(node);
    if (std::find(reads.begin(), reads.end(), name) == reads.end()) continue;
    bool casts_to = false;
    for (const auto& attr : node.attribute())
      casts_to |= attr.name() == "to" && attr.type() == onnx::AttributeProto::INT && attr.i() == to;
    if (node.op_type() != "Cast" || !casts_to) return false;
    read = true;
  }
  return read;
}

bool IsReadInGraph(const onnx::GraphProto& graph, const std::string& name) {
  for (const auto& node : graph.node()) {
    const std::vector<std::string> reads = NodeReads(node);
    if (std::find(reads.begin(), reads.end(), name) != reads.end()) return true;
  }
  return false;
}

void Fp16Converter::OrderNodesTopologically(onnx::ModelProto* model) {
  onnx::GraphProto* graph = model->mutable_graph();
  const int count = graph->node_size();

  std::vector<int> constants;
  std::vector<int> others;
  for (int i = 0; i < count; ++i)
    (graph->node(i).op_type() == "Constant" ? constants : others).push_back(i);

  std::unordered_map<std::string, std::vector<int>> producers;
  for (int v : others)
    for (const auto& out : graph->node(v).output())
      if (!out.empty()) producers[out].push_back(v);

  // consumers[v]: the nodes reading an output of v; producers_of[e]: the nodes e reads from, in
  // graph order.
  std::vector<std::vector<int>> consumers(count);
  std::vector<std::vector<int>> producers_of(count);
  std::vector<std::unordered_set<int>> consumer_sets(count);
  for (int e : others) {
    for (const auto& name : NodeReads(graph->node(e))) {
      if (name.empty()) continue;
      auto it = producers.find(name);
      if (it == producers.end()) continue;
      for (int v : it->second) {
        if (v == e || !consumer_sets[v].insert(e).second) continue;
        consumers[v].push_back(e);
        producers_of[e].push_back(v);
      }
    }
    std::sort(producers_of[e].begin(), producers_of[e].end());
  }

  // Walk back from the nodes that feed no other node: a producer joins once all its consumers have.
  std::vector<int> order;
  order.reserve(count);
  std::vector<size_t> remaining(count);
  for (int v : others) {
    remaining[v] = consumers[v].size();
    if (remaining[v] == 0) order.push_back(v);
  }
  for (size_t k = 0; k < order.size(); ++k)
    for (int v : producers_of[order[k]])
      if (--remaining[v] == 0) order.push_back(v);
  order.insert(order.end(), constants.begin(), constants.end());
  std::reverse(order.begin(), order.end());

  if (static_cast<int>(order.size()) != count)
    Fatal(
        "The number of nodes after topological sorting is not equal to the number before sorting");

  // Reorder by moving the node objects, without copying them (Constant nodes may hold large tensors).
  std::vector<onnx::NodeProto*> nodes(count);
  for (int i = count - 1; i >= 0; --i) nodes[i] = graph->mutable_node()->ReleaseLast();
  for (int i : order) graph->mutable_node()->AddAllocated(nodes[i]);
}

}  // namespace tarvel2onnx
