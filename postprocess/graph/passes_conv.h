#pragma once
// Own passes around Conv: folding a [1, c, 1, 1] bias Add into the Conv, and turning
// Unsqueeze + 2-D Conv + Squeeze back into a 1-D Conv.

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

// "fuse_tarvel_conv_bias": Add(Conv(x, W), B) with B a Constant of dims [1, c, 1, 1], W a
// Constant of four dims with c output channels, the Conv without bias: the Conv takes B, reshaped
// to [c], as its bias and the Add goes.
class FuseTarvelConvBias final : public PredicateBasedPass {
 public:
  FuseTarvelConvBias() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "fuse_tarvel_conv_bias"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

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
