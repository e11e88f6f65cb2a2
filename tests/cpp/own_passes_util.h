// Runs the project's own passes (registered first) over a model, for the pass tests.
#pragma once

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "optimizer/pass_registry.h"
#include "postprocess/graph/pass_list.h"

inline onnx::ModelProto OptimizeOwn(const onnx::ModelProto& m, std::vector<std::string> passes) {
  tarvel2onnx::RegisterOwnPasses();
  return onnx::optimization::Optimize(m, passes);
}
