/*
 * Holds the shared pass objects by name and drives an optimisation run. Optimize resolves the pass
 * names, imports the model into an in-memory graph, lets the passes edit that graph in list order,
 * and exports it into a model that already carries the other model-level fields. Tensors that
 * should stay out of the graph are taken out by a TensorKeeper before the import and put back
 * after the export. The rvalue overload wraps the const one with a second keeper for large
 * weights.
 */
#include "optimizer/pass_registry.h"

#include <onnx/common/ir_pb_converter.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "optimizer/tensor_keeper.h"
#include "optimizer/ir_access.h"
#include "optimizer/model_import.h"
#include "optimizer/standard_passes.h"

namespace onnx {
namespace optimization {

// This order is what GetAvailablePasses() reports for the standard passes; the order of a run
// comes from the name list given to Optimize.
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
  // The object is not destroyed at exit, so code that runs during shutdown can still reach the
  // registry.
  static GlobalPassRegistry* registry = new GlobalPassRegistry();
  return *registry;
}

namespace {
// Builds the registry while the library loads.
const bool kRegistryBuilt = (GetGlobalPassRegistry(), true);
}  // namespace

namespace {

// Every set field of the model except the graph, unknown fields included.
ModelProto CopyWithoutGraph(const ModelProto& model) {
  using google::protobuf::FieldDescriptor;
  ModelProto out;
  const auto* reflection = model.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so absent ones stay absent in the copy. Going
  // field by field skips the graph, which a plain CopyFrom would duplicate with all its weights.
  reflection->ListFields(model, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->number() == ModelProto::kGraphFieldNumber) continue;
    if (field->is_repeated()) {
      const int n = reflection->FieldSize(model, field);
      for (int i = 0; i < n; ++i) {
        switch (field->cpp_type()) {
          case FieldDescriptor::CPPTYPE_MESSAGE:
            reflection->AddMessage(&out, field)
                ->CopyFrom(reflection->GetRepeatedMessage(model, field, i));
            break;
          case FieldDescriptor::CPPTYPE_STRING:
            reflection->AddString(&out, field, reflection->GetRepeatedString(model, field, i));
            break;
          case FieldDescriptor::CPPTYPE_INT64:
            reflection->AddInt64(&out, field, reflection->GetRepeatedInt64(model, field, i));
            break;
          case FieldDescriptor::CPPTYPE_INT32:
            reflection->AddInt32(&out, field, reflection->GetRepeatedInt32(model, field, i));
            break;
          // A field of a type not handled here raises an error instead of silently missing from
          // the result.
          default: throw std::logic_error("unexpected repeated model field " + field->name());
        }
      }
      continue;
    }
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        reflection->MutableMessage(&out, field)->CopyFrom(reflection->GetMessage(model, field));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        reflection->SetString(&out, field, reflection->GetString(model, field));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        reflection->SetInt64(&out, field, reflection->GetInt64(model, field));
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        reflection->SetInt32(&out, field, reflection->GetInt32(model, field));
        break;
      default: throw std::logic_error("unexpected model field " + field->name());
    }
  }
  // ListFields does not report unknown fields, so they are carried over separately.
  out.mutable_unknown_fields()->MergeFrom(model.unknown_fields());
  return out;
}

// Sizes the repeated fields that the export fills one entry at a time, so that a large graph
// is written without regrowing them again and again.
void ReserveExport(Graph& graph, GraphProto* proto) {
  size_t nodes = 0;
  size_t values = 0;
  for (const Node* node : graph.nodes()) {
    ++nodes;
    values += node->outputs().size();
  }
  // Reserve takes an int; the cap keeps a larger count from turning negative in the cast.
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int>::max());
  proto->mutable_node()->Reserve(static_cast<int>(std::min(nodes, kMax)));
  proto->mutable_value_info()->Reserve(static_cast<int>(std::min(values, kMax)));
}

}  // namespace

ModelProto Optimize(const ModelProto& model, const std::vector<std::string>& names) {
  GlobalPassRegistry& registry = GetGlobalPassRegistry();
  std::vector<std::shared_ptr<Pass>> passes;
  passes.reserve(names.size());
  for (const auto& name : names) {
    std::shared_ptr<Pass> pass = registry.find(name);
    // Names are resolved before the import, so a misspelt last name fails before any costly work.
    // The shared pointers also keep the chosen passes alive if a registry entry is replaced
    // meanwhile.
    if (!pass) throw std::invalid_argument("Unknown optimization pass: \"" + name + "\"");
    passes.push_back(pass);
  }

  // The graph is imported from a copy only when external tensors must be swapped for
  // placeholders first.
  TensorKeeper external(TensorKeeper::Choice::kExternal);
  std::unique_ptr<ModelProto> stripped;
  if (HasExternalData(model)) {
    stripped.reset(new ModelProto(model));
    external.Strip(stripped.get());
  }
  std::shared_ptr<Graph> graph(ImportModel(stripped ? *stripped : model));
  // Taken from the caller's model, not the stripped copy: the two differ only inside the graph,
  // which the export fills in.
  ModelProto result = CopyWithoutGraph(model);
  {
    // One answer per graph for the sub-graph question, from the first pass to the dismantling.
    SubgraphCacheScope cache;
    for (const auto& pass : passes) {
      pass->initializePass(*graph);
      pass->runPass(*graph);
      pass->finalizePass(*graph);
    }
    ReserveExport(*graph, result.mutable_graph());
    ExportModelProto(&result, graph);
    DismantleGraph(graph.get());
  }
  // Must follow the export, because it searches the exported graph for placeholders. It does
  // nothing when Strip was not called.
  external.Restore(&result);
  return result;
}

ModelProto Optimize(ModelProto&& model, const std::vector<std::string>& names) {
  // The two keepers nest: the inner call may strip external tensors under its own marker, and this
  // keeper puts its tensors back last. If the inner call throws, the model stays without the
  // tensors taken out here.
  TensorKeeper kept(TensorKeeper::Choice::kLargeInline);
  kept.Strip(&model);
  ModelProto result = Optimize(static_cast<const ModelProto&>(model), names);
  kept.Restore(&result);
  return result;
}

}  // namespace optimization
}  // namespace onnx
