#pragma once
// Own passes that bypass nodes which change nothing: a Transpose with the identity permutation,
// an Add of a scalar zero and a Mul by a scalar one.

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

// "eliminate_non_transpose": a Transpose whose "perm" is the identity (or empty) is removed.
class EliminateNonTranspose final : public PredicateBasedPass {
 public:
  EliminateNonTranspose() : PredicateBasedPass(Nop, Complete, Compute) {}
  std::string getPassName() const override { return "eliminate_non_transpose"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

// "replace_add_to_identity": the consumers of Add(x, 0) or Add(0, x), with 0 a scalar Constant
// whose typed value list holds it (within 1e-5 for floats), read x; the Add is left dead.
class ReplaceAddToIdentity final : public PredicateBasedPass {
 public:
  ReplaceAddToIdentity() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "replace_add_to_identity"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

// "replace_mul_to_identity": the same for Mul by a scalar one.
class ReplaceMulToIdentity final : public PredicateBasedPass {
 public:
  ReplaceMulToIdentity() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "replace_mul_to_identity"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

}  // namespace optimization
}  // namespace onnx
