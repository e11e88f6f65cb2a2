#pragma once

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

// "replace_add_to_identity": the consumers of Add(x, 0) or Add(0, x), with 0 a scalar Constant
// whose typed value list holds it (within 1e-5 for floats), read x; the Add is left dead.
class ReplaceAddToIdentity final : public PredicateBasedPass {
 public:
  ReplaceAddToIdentity() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "replace_add_to_identity"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

}  // namespace optimization
}  // namespace onnx
