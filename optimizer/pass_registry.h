#pragma once
// The process-wide registry of optimisation passes and the `Optimize` entry.
//
// Choices:
// - The registry maps each pass name to one shared pass object (a map ordered by name) and keeps
//   the names in registration order, each once. `registerPass<T>()` creates a fresh T and
//   replaces the map entry of its name (the replaced object is released when nothing else holds
//   it); only a name not registered before joins the list. So registering the same passes on
//   every run, as the drivers do, grows neither the map nor the list.
// - The standard passes are registered when the library is loaded: "eliminate_identity",
//   "eliminate_deadend", "fuse_consecutive_transposes", "fuse_matmul_add_bias_into_gemm",
//   "eliminate_unused_initializer".
// - The registry is not synchronised; registration and optimisation run one at a time (the
//   system's entry calls hold one process-wide lock).

#include <onnx/onnx_pb.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/pass.h"

namespace onnx {
namespace optimization {

class GlobalPassRegistry {
 public:
  std::map<std::string, std::shared_ptr<Pass>> passes;
  std::vector<std::string> pass_names;

  GlobalPassRegistry();

  template <typename T>
  void registerPass() {
    std::shared_ptr<Pass> pass = std::make_shared<T>();
    std::string name = pass->getPassName();
    if (passes.insert_or_assign(name, pass).second) pass_names.push_back(name);
  }

  // The registered pass of that name, or null.
  std::shared_ptr<Pass> find(const std::string& name) const;
  const std::vector<std::string>& GetAvailablePasses() const { return pass_names; }
};

// The registry object of the process (created on first use, never released; the standard
// passes are in it from library load on).
GlobalPassRegistry& GetGlobalPassRegistry();

// Imports the model, runs the named passes once each in list order and exports the result.
// Every model-level field other than the graph (IR version, opset imports, producer, metadata,
// functions, ...) is kept as it was; external-data references survive (see tensor_keeper.h).
// A name that no registered pass carries is a std::invalid_argument naming it, raised before
// any pass runs; a model the import refuses is a std::invalid_argument too; exceptions of the
// passes themselves leave the call unchanged.
ModelProto Optimize(const ModelProto& model, const std::vector<std::string>& names);

// The same result for a model the caller gives up: large tensors whose values no pass reads
// (TensorKeeper::Choice::kLargeInline) move out of the model before the import and into the
// result after the export, so the weights are never copied and the graph stays small. The given
// model is left without them. The passes of the registry read tensor values only of INT64
// tensors (shape and axes lists); a pass that reads other values must not be run this way.
ModelProto Optimize(ModelProto&& model, const std::vector<std::string>& names);

}  // namespace optimization
}  // namespace onnx
