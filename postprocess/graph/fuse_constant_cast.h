#pragma once

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

// "fuse_constant_cast": a Cast to the Constant's own element type, the Constant read only by the
// Cast, is removed.
class FuseConstantCast final : public PredicateBasedPass {
 public:
  FuseConstantCast() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "fuse_constant_cast"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

}  // namespace optimization
}  // namespace onnx
