#include "postprocess/graph/pass_list.h"

#include "optimizer/pass_registry.h"
#include "postprocess/graph/passes_constant.h"
#include "postprocess/graph/passes_conv.h"
#include "postprocess/graph/passes_identity.h"

namespace tarvel2onnx {

std::vector<std::string> MakeDefaultPassList() {
  return {"eliminate_identity",          "eliminate_deadend",       "fuse_constant_reshape",
          "fuse_constant_unsqueeze",     "fuse_tarvel_conv_bias",   "fuse_consecutive_transposes",
          "eliminate_non_transpose",     "replace_mul_to_identity", "replace_add_to_identity",
          "fuse_matmul_add_bias_into_gemm", "eliminate_identity",   "eliminate_deadend"};
}

std::vector<std::string> MakeConverterPassList() {
  return {"eliminate_identity",          "eliminate_deadend",
          "eliminate_deadend",           "fuse_constant_reshape",
          "fuse_constant_unsqueeze",     "fuse_tarvel_conv_bias",
          "fuse_consecutive_transposes", "eliminate_non_transpose",
          "fuse_matmul_add_bias_into_gemm", "eliminate_identity",
          "eliminate_deadend",           "eliminate_unused_initializer"};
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

void RegisterOwnPasses() {
  RegisterConverterOwnPasses();
  auto& registry = onnx::optimization::GetGlobalPassRegistry();
  registry.registerPass<onnx::optimization::ReplaceMulToIdentity>();
  registry.registerPass<onnx::optimization::ReplaceAddToIdentity>();
}

}  // namespace tarvel2onnx
