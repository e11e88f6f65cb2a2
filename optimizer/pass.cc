/*
 * Runs a predicate-based pass over a graph and, by recursion, its sub-graphs, adding all changes
 * into one count for the returned analysis.
 */
#include "optimizer/pass.h"

#include "optimizer/ir_access.h"

namespace onnx {
namespace optimization {

std::shared_ptr<PostPassAnalysis> PredicateBasedPass::runPass(Graph& graph) {
  return std::make_shared<CountBasedPassAnalysis>(RunOnGraph(graph));
}

unsigned int PredicateBasedPass::RunOnGraph(Graph& graph) {
  unsigned int changes = 0;
  const bool has_subgraphs = HasSubgraphs(&graph);
  for (auto it = graph.begin(); it != graph.end();) {
    Node* node = *it;
    if (has_subgraphs) ForEachSubgraph(node, [&](Graph& sub) { changes += RunOnGraph(sub); });
    NodeDestroyType destroy = DestroyZero;
    bool changed = false;
    if (patternMatchPredicate(node)) changed = runTransform(node, graph, destroy);
    if (changed) ++changes;
    // Advances before DestroyNode unlinks the node the iterator stands on. The destroy request is
    // honoured even when the transform returned false.
    ++it;
    if (destroy == DestroyOne) DestroyNode(node);
  }
  return changes;
}

}  // namespace optimization
}  // namespace onnx
