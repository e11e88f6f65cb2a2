#pragma once

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

// "fuse_unsqueeze_conv2d_squeeze": Squeeze(axes [2]) of Conv(Unsqueeze(x, axes [2]), W) with W of
// dims [m, c, 1, k] becomes a 1-D Conv on x with W of dims [m, c, k]. The Unsqueeze and the Squeeze
// are left without consumers, for "eliminate_deadend".
class FuseUnsqueezeConv2dSqueeze final : public PredicateBasedPass {
 public:
  FuseUnsqueezeConv2dSqueeze() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "fuse_unsqueeze_conv2d_squeeze"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

}  // namespace optimization
}  // namespace onnx
