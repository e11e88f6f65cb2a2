#pragma once
// Own passes that fold a Cast, Reshape or Unsqueeze into the Constant it reads.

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
