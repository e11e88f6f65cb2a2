#pragma once
// Pass bases of the optimisation layer (namespace onnx::optimization), over ONNX 1.12's
// in-memory graph.
//
// Choices:
// - `PredicateBasedPass::runPass` walks the graph's node list in order. Before it looks at a
//   node it walks the sub-graphs held by the node's attributes, depth first, so a pass fires
//   inside If and Loop bodies too. For every node the predicate accepts it sets `DestroyZero`,
//   calls `runTransform`, steps to the next node (read after the transform, so a transform may
//   destroy nodes other than the matched one, for example the producer it fused away) and then
//   destroys the matched node when the transform left `DestroyOne`. Each listed pass makes one
//   walk; nothing is repeated until a fixed point.
// - `FullGraphBasedPass` is the base of passes that are not node-local: `runPass` calls
//   `runOnGraph` once for the main graph (the pass itself descends into sub-graphs if it wants).
// - The analysis a pass returns is only a count of the changes it made.

#include <onnx/common/ir.h>

#include <memory>
#include <string>

namespace onnx {
namespace optimization {

enum PassType { Fuse = 0, Nop = 1, Seperate = 2, Immutable = 3, Replace = 4, Other = 5 };
enum PassEfficiency { Partial = 0, Complete = 1 };
enum PassOptimizationType { None = 0, Compute = 1, Memory = 2, ComputeMemory = 3, Stability = 4 };
enum PassAnalysisType { Empty = 0, CountBased = 1 };
enum NodeDestroyType { DestroyZero = 0, DestroyOne = 1 };

class PostPassAnalysis {
 public:
  virtual ~PostPassAnalysis() = default;
  virtual PassAnalysisType getPassAnalysisType() const = 0;
};

class CountBasedPassAnalysis : public PostPassAnalysis {
 public:
  explicit CountBasedPassAnalysis(unsigned int changes) : _changes(changes) {}
  PassAnalysisType getPassAnalysisType() const override { return CountBased; }
  unsigned int getNumChanges() const { return _changes; }

 private:
  unsigned int _changes;
};

class Pass {
 public:
  Pass(PassType type, PassEfficiency efficiency, PassOptimizationType optimization_type)
      : _pass_type(type),
        _pass_efficiency(efficiency),
        _pass_optimization_type(optimization_type) {}
  virtual ~Pass() = default;

  PassType getPassType() const { return _pass_type; }
  PassEfficiency getPassEfficiency() const { return _pass_efficiency; }
  PassOptimizationType getPassOptimizationType() const { return _pass_optimization_type; }

  virtual PassAnalysisType getPassAnalysisType() const = 0;
  virtual std::string getPassName() const = 0;
  virtual bool initializePass(Graph&) { return false; }
  virtual bool finalizePass(Graph&) { return false; }
  virtual std::shared_ptr<PostPassAnalysis> runPass(Graph& graph) = 0;

 private:
  PassType _pass_type;
  PassEfficiency _pass_efficiency;
  PassOptimizationType _pass_optimization_type;
};

class PredicateBasedPass : public Pass {
 public:
  using Pass::Pass;
  PassAnalysisType getPassAnalysisType() const override { return CountBased; }
  std::shared_ptr<PostPassAnalysis> runPass(Graph& graph) override;

  virtual bool patternMatchPredicate(Node* node) = 0;
  // Returns true when the graph was changed; may set `destroy` to DestroyOne to have the matched
  // node destroyed after the call.
  virtual bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) = 0;

 private:
  unsigned int RunOnGraph(Graph& graph);
};

class FullGraphBasedPass : public Pass {
 public:
  using Pass::Pass;
  PassAnalysisType getPassAnalysisType() const override { return CountBased; }
  std::shared_ptr<PostPassAnalysis> runPass(Graph& graph) override {
    return std::make_shared<CountBasedPassAnalysis>(runOnGraph(graph));
  }
  // Returns the number of changes.
  virtual unsigned int runOnGraph(Graph& graph) = 0;
};

// Calls fn on each sub-graph held by the node's graph attributes, in attribute order.
template <typename Fn>
void ForEachSubgraph(Node* node, Fn fn) {
  for (Symbol name : node->attributeNames()) {
    AttributeKind kind = node->kindOf(name);
    if (kind == AttributeKind::g) {
      if (node->g(name)) fn(*node->g(name));
    } else if (kind == AttributeKind::gs) {
      for (const auto& sub : node->gs(name)) {
        if (sub) fn(*sub);
      }
    }
  }
}

}  // namespace optimization
}  // namespace onnx
