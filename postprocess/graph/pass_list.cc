/*
 * Gives the pass sequences by name and puts this program's own passes into the optimizer's global
 * registry, where those names are looked up. Registration therefore has to come before a list is
 * run. FuseConstantCast and FuseUnsqueezeConv2dSqueeze are registered but stand in neither list,
 * so a caller has to name them.
 */
#include "postprocess/graph/pass_list.h"

#include "optimizer/pass_registry.h"
#include "postprocess/graph/eliminate_non_transpose.h"
#include "postprocess/graph/fuse_constant_cast.h"
#include "postprocess/graph/fuse_constant_reshape.h"
#include "postprocess/graph/fuse_constant_unsqueeze.h"
#include "postprocess/graph/fuse_tarvel_conv_bias.h"
#include "postprocess/graph/fuse_unsqueeze_conv2d_squeeze.h"
#include "postprocess/graph/replace_add_to_identity.h"
#include "postprocess/graph/replace_mul_to_identity.h"

namespace tarvel2onnx {

// The order matters: folding Reshape and Unsqueeze first can give an Add the direct Constant
// operand that fuse_tarvel_conv_bias needs, and fusing transposes can leave an identity perm for
// eliminate_non_transpose. The closing pair clears nodes the earlier passes left without use.
std::vector<std::string> MakeDefaultPassList() {
  return {"eliminate_identity",      "eliminate_deadend",
          "fuse_constant_reshape",   "fuse_constant_unsqueeze",
          "fuse_tarvel_conv_bias",   "fuse_consecutive_transposes",
          "eliminate_non_transpose", "replace_mul_to_identity",
          "replace_add_to_identity", "fuse_matmul_add_bias_into_gemm",
          "eliminate_identity",      "eliminate_deadend"};
}

// This list has no replace passes, so RegisterConverterOwnPasses is enough for it.
std::vector<std::string> MakeConverterPassList() {
  return {
      "eliminate_identity",          "eliminate_deadend",       "eliminate_deadend",
      "fuse_constant_reshape",       "fuse_constant_unsqueeze", "fuse_tarvel_conv_bias",
      "fuse_consecutive_transposes", "eliminate_non_transpose", "fuse_matmul_add_bias_into_gemm",
      "eliminate_identity",          "eliminate_deadend",       "eliminate_unused_initializer"};
}

void RegisterConverterOwnPasses() {
  auto& registry = onnx::optimization::GetGlobalPassRegistry();
  registry.registerPass<onnx::optimization::FuseConstantReshape>();
  registry.registerPass<onnx::optimization::FuseConstantUnsqueeze>();
  registry.registerPass<onnx::optimization::FuseTarvelConvBias>();
  registry.registerPass<onnx::optimization::FuseUnsqueezeConv2dSqueeze>();
  registry.registerPass<onnx::optimization::EliminateNonTranspose>();
  registry.registerPass<onnx::optimization::FuseConstantCast>();
}

// MakeDefaultPassList needs this fuller set because of its two replace passes.
void RegisterOwnPasses() {
  RegisterConverterOwnPasses();
  auto& registry = onnx::optimization::GetGlobalPassRegistry();
  registry.registerPass<onnx::optimization::ReplaceMulToIdentity>();
  registry.registerPass<onnx::optimization::ReplaceAddToIdentity>();
}

}  // namespace tarvel2onnx
