#include "api/entry_call.h"

#include "core/mapper.h"
#include "core/registry.h"
#include "optimizer/pass_registry.h"

namespace tarvel2onnx {

namespace {
// The lock of every entry call (created on first use, never released, so that a call made while
// the process ends still finds it).
std::recursive_mutex& EntryCallMutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex();
  return *mutex;
}
}  // namespace

EntryCall::EntryCall()
    : _lock(EntryCallMutex()),
      _export_opset(::tarvel2onnx::_export_opset),
      _name_counters(MapperRegistry::Instance()->_name_counters) {
  const auto& registry = onnx::optimization::GetGlobalPassRegistry();
  _passes = registry.passes;
  _pass_names = registry.pass_names;
}

EntryCall::~EntryCall() {
  if (_finished) return;
  ::tarvel2onnx::_export_opset = _export_opset;
  MapperRegistry::Instance()->_name_counters.swap(_name_counters);
  auto& registry = onnx::optimization::GetGlobalPassRegistry();
  registry.passes.swap(_passes);
  registry.pass_names.swap(_pass_names);
}

}  // namespace tarvel2onnx
