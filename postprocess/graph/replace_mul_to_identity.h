#pragma once

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

// "replace_mul_to_identity": the consumers of Mul(x, 1) or Mul(1, x), with 1 a scalar Constant
// whose typed value list holds it (within 1e-5 for floats), read x; the Mul is left dead.
class ReplaceMulToIdentity final : public PredicateBasedPass {
 public:
  ReplaceMulToIdentity() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "replace_mul_to_identity"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

}  // namespace optimization
}  // namespace onnx
