#pragma once
// Building framework programs in the benchmarks: variables, operators and attributes of a block.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvx_tarvel.pb.h"

namespace bench {

namespace fw = tarvel2onnx::framework::proto;

// Operator slots: slot name -> argument names, in order.
using Slots = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A variable of the given type; a DENSE_TENSOR one is FP32 with the given dims.
inline void AddVar(fw::BlockDesc* block, const std::string& name, int type, bool persistable,
                   const std::vector<int64_t>& dims) {
  auto* var = block->add_vars();
  var->set_name(name);
  var->set_persistable(persistable);
  var->mutable_type()->set_type(static_cast<fw::VarType::Type>(type));
  if (type == fw::VarType::DENSE_TENSOR) {
    auto* t = var->mutable_type()->mutable_lod_tensor()->mutable_tensor();
    t->set_data_type(fw::VarType::FP32);
    for (int64_t d : dims) t->add_dims(d);
  }
}

inline fw::OpDesc* AddOp(fw::BlockDesc* block, const std::string& type, const Slots& inputs,
                         const Slots& outputs) {
  auto* op = block->add_ops();
  op->set_type(type);
  for (const auto& [slot, args] : inputs) {
    auto* v = op->add_inputs();
    v->set_parameter(slot);
    for (const auto& a : args) v->add_arguments(a);
  }
  for (const auto& [slot, args] : outputs) {
    auto* v = op->add_outputs();
    v->set_parameter(slot);
    for (const auto& a : args) v->add_arguments(a);
  }
  return op;
}

inline void SetIntAttr(fw::OpDesc* op, const std::string& name, int32_t value) {
  auto* a = op->add_attrs();
  a->set_name(name);
  a->set_type(fw::INT);
  a->set_i(value);
}

inline void SetBoolAttr(fw::OpDesc* op, const std::string& name, bool value) {
  auto* a = op->add_attrs();
  a->set_name(name);
  a->set_type(fw::BOOLEAN);
  a->set_b(value);
}

}  // namespace bench
