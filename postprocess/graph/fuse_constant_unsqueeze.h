#pragma once

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

// "fuse_constant_unsqueeze": the Constant read only by an Unsqueeze gets the unsqueezed dims.
class FuseConstantUnsqueeze final : public PredicateBasedPass {
 public:
  FuseConstantUnsqueeze() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "fuse_constant_unsqueeze"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

}  // namespace optimization
}  // namespace onnx
