#pragma once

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

}  // namespace optimization
}  // namespace onnx
