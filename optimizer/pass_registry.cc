#include "optimizer/pass_registry.h"

#include <onnx/common/ir_pb_converter.h>

#include <stdexcept>

#include "optimizer/external_data.h"
#include "optimizer/ir_access.h"
#include "optimizer/model_import.h"
#include "optimizer/standard_passes.h"

namespace onnx {
namespace optimization {

GlobalPassRegistry::GlobalPassRegistry() {
  registerPass<EliminateIdentity>();
  registerPass<EliminateDeadEnd>();
  registerPass<FuseConsecutiveTransposes>();
  registerPass<FuseMatMulAddBiasIntoGemm>();
  registerPass<EliminateUnusedInitializer>();
}

std::shared_ptr<Pass> GlobalPassRegistry::find(const std::string& name) const {
  auto it = passes.find(name);
  return it == passes.end() ? nullptr : it->second;
}

GlobalPassRegistry& GetGlobalPassRegistry() {
  static GlobalPassRegistry* registry = new GlobalPassRegistry();
  return *registry;
}

namespace {
// Builds the registry while the library loads.
const bool kRegistryBuilt = (GetGlobalPassRegistry(), true);
}  // namespace

ModelProto Optimize(const ModelProto& model, const std::vector<std::string>& names) {
  GlobalPassRegistry& registry = GetGlobalPassRegistry();
  std::vector<std::shared_ptr<Pass>> passes;
  passes.reserve(names.size());
  for (const auto& name : names) {
    std::shared_ptr<Pass> pass = registry.find(name);
    if (!pass) throw std::invalid_argument("Unknown optimization pass: \"" + name + "\"");
    passes.push_back(pass);
  }

  ModelProto work = model;
  ExternalDataKeeper external;
  external.Strip(&work);
  std::shared_ptr<Graph> graph(ImportModel(work));
  {
    SubgraphCacheScope cache;
    for (const auto& pass : passes) {
      pass->initializePass(*graph);
      pass->runPass(*graph);
      pass->finalizePass(*graph);
    }
  }
  work.clear_graph();
  ExportModelProto(&work, graph);
  external.Restore(&work);
  return work;
}

}  // namespace optimization
}  // namespace onnx
