#pragma once
// Constant-time building blocks over ONNX 1.12's in-memory graph (onnx/common/ir.h).
//
// Several operations of that graph walk every node of the graph on each call: `Value::uses()`
// (it looks for captured uses in sub-graphs), `Value::replaceAllUsesWith`, `Node::destroy` (its
// output check calls `uses()`) and the constructor of every `Value` (it searches a free numeric
// name over all nodes). Used as they are, importing or optimising a graph of n nodes costs n^2.
// The helpers below do the same work in time proportional to the touched uses. They reach the
// graph's private bookkeeping through explicit template instantiation (the one standard way to
// name a private member from outside); a change of those members in a future ONNX release is a
// compile error here, never a silent misuse.
//
// Choices:
// - A use inside a sub-graph (a captured value) counts as a use. In a graph that has no
//   sub-graph attribute at all, the uses of the graph itself are all its uses; there the fast
//   path is taken. In a graph with sub-graphs the library's own walks are used (correct, slower).
// - New nodes get their numeric ids without the library's whole-graph name search; every value
//   that this layer creates is given an explicit unique name right away, so numeric ids are
//   never used as names.

#include <onnx/common/ir.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace onnx {
namespace optimization {

// Uses of the value in its own graph only (no captured uses in sub-graphs).
const use_list& CurrentGraphUses(const Value* value);

// True when a node of this graph (not counting deeper levels) holds a graph attribute.
bool GraphHasSubgraphs(const Graph& graph);
// The same answer, cached while a SubgraphCacheScope lives.
bool HasSubgraphs(const Graph* graph);

// All uses of the value, including uses by the graph's outputs and inside sub-graphs.
use_list Uses(const Value* value);
size_t UseCount(const Value* value);
// A value has a single use when it has at most one.
inline bool HasSingleUse(const Value* value) { return UseCount(value) <= 1; }
// True when the value is one of its graph's outputs.
bool IsGraphOutput(const Value* value);
// True when the value is a graph input, an initializer or a value taken from an enclosing graph.
bool IsGraphInputLike(const Value* value);

// Destroys a node whose outputs have no uses (Node::destroy without the whole-graph walk).
void DestroyNode(Node* node);

// Destroys the nodes of a graph without sub-graphs from its end backwards (freeing memory in
// about the order it was taken, which the graph's own destructor does not), after dropping the
// graph outputs. What cannot go that way is left for the destructor. Afterwards the graph holds
// no nodes (or only those that could not go) and is only fit for destruction.
void DismantleGraph(Graph* graph);

// Sizes the graph's node and value sets for the given counts up front, so that building a large
// graph does not rehash them again and again.
void ReserveGraph(Graph* graph, size_t nodes, size_t values);

// Graph::create / Graph::addInput / Graph::addInitializerAndCreateValue without the
// whole-graph name search in the constructor of each new value.
Node* CreateNode(Graph* graph, NodeKind kind, size_t num_outputs);
Value* AddGraphInput(Graph* graph);
Value* AddInitializerValue(Graph* graph, Tensor& tensor);
void AddInitializer(Graph* graph, Tensor& tensor);

// Removes the named initializers together with their values (graph-input entries or
// initializer-only values), which must have no uses. One pass over the initializers and inputs.
void EraseInitializers(Graph* graph, const std::unordered_set<std::string>& names);

// While one of these lives, GraphHasSubgraphs answers are cached per graph (an optimisation run
// never adds a sub-graph, so a cached "none" stays true; a cached "some" is only conservative).
class SubgraphCacheScope {
 public:
  SubgraphCacheScope();
  ~SubgraphCacheScope();
  SubgraphCacheScope(const SubgraphCacheScope&) = delete;
  SubgraphCacheScope& operator=(const SubgraphCacheScope&) = delete;
};

}  // namespace optimization
}  // namespace onnx
