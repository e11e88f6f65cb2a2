#pragma once
// The standard passes of the optimisation layer that the system's pass lists name.
//
// - "eliminate_identity": the consumers of an Identity read its input instead and the Identity is
//   destroyed. It is kept when the rewiring is refused (a graph input straight to a graph output).
// - "eliminate_deadend": walking each graph from its end backwards, destroys every node none of
//   whose outputs is read by a node, by a sub-graph or by a graph output (a node without outputs
//   goes too). Sub-graphs of the surviving nodes are cleaned first, so values that only dead
//   nodes of a sub-graph read count as unread.
// - "fuse_consecutive_transposes": Transpose(p1) followed by Transpose(p2), where the first output
//   has the second as its only use and both carry "perm" of equal length (p2 a permutation),
//   becomes the first Transpose with perm p[i] = p1[p2[i]]; the second one is destroyed. An
//   identity result is left for "eliminate_non_transpose".
// - "fuse_matmul_add_bias_into_gemm": MatMul(A, B) whose inputs have known 2-D shapes, with its
//   output read only by an Add whose other input has a known shape [N] (N the column count of B),
//   [1, N] or [M, N] (M the row count of A), becomes Gemm(A, B, bias), placed where the Add was;
//   the Add and the MatMul are destroyed. A shape (and element type) is known when the value
//   records one or when a Constant produces the value. Only floating-point element types (and
//   the integer types Gemm takes from opset 11 on) are fused; the element type must be known.
// - "eliminate_unused_initializer": initializers that no node reads, no sub-graph takes and that
//   are not graph outputs are removed together with their graph-input entries. Only the main
//   graph's initializers are looked at.

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

class EliminateIdentity final : public PredicateBasedPass {
 public:
  EliminateIdentity() : PredicateBasedPass(Nop, Complete, Compute) {}
  std::string getPassName() const override { return "eliminate_identity"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

class EliminateDeadEnd final : public FullGraphBasedPass {
 public:
  EliminateDeadEnd() : FullGraphBasedPass(Nop, Complete, Memory) {}
  std::string getPassName() const override { return "eliminate_deadend"; }
  unsigned int runOnGraph(Graph& graph) override;
};

class FuseConsecutiveTransposes final : public PredicateBasedPass {
 public:
  FuseConsecutiveTransposes() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "fuse_consecutive_transposes"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

class FuseMatMulAddBiasIntoGemm final : public PredicateBasedPass {
 public:
  FuseMatMulAddBiasIntoGemm() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "fuse_matmul_add_bias_into_gemm"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

class EliminateUnusedInitializer final : public FullGraphBasedPass {
 public:
  EliminateUnusedInitializer() : FullGraphBasedPass(Nop, Complete, Memory) {}
  std::string getPassName() const override { return "eliminate_unused_initializer"; }
  unsigned int runOnGraph(Graph& graph) override;
};

}  // namespace optimization
}  // namespace onnx
