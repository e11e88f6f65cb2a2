#pragma once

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

}  // namespace optimization
}  // namespace onnx
