#pragma once

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

// "fuse_constant_reshape": the Constant read only by a Reshape gets the resolved shape as its
// dims. Refused when the shape has more than one -1, an entry below -1, an entry 0 (without
// "allowzero") beyond the tensor's rank, or resolves to another element count.
class FuseConstantReshape final : public PredicateBasedPass {
 public:
  FuseConstantReshape() : PredicateBasedPass(Fuse, Complete, Compute) {}
  std::string getPassName() const override { return "fuse_constant_reshape"; }
  bool patternMatchPredicate(Node* node) override;
  bool runTransform(Node* node, Graph& graph, NodeDestroyType& destroy) override;
};

}  // namespace optimization
}  // namespace onnx
