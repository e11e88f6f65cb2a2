#pragma once
// Wraps the nodes of one OnnxHelper into a ModelProto at a given opset, so that what the builders
// produced can be run with testutil::RunOrt (ort_run.h):
//
//   tarvel2onnx::OnnxHelper helper;
//   std::string y = helper.Reshape("x", {3, 2});
//   onnx::ModelProto model = testutil::HelperModel(helper, 13,
//       {{"x", onnx::TensorProto::FLOAT, {2, 3}}}, {{y, onnx::TensorProto::FLOAT}});
//   auto out = testutil::RunOrt(model, {{"x", testutil::F32({2, 3}, {...})}});
//
// Inputs need an element type and dims (-1 for a dynamic extent); outputs need an element type
// and may leave dims empty (shape left unknown).

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/onnx_helper.h"

namespace testutil {

struct GraphIo {
  std::string name;
  int32_t elem_type = onnx::TensorProto::FLOAT;  // ONNX element type
  std::vector<int64_t> dims;                     // inputs: the shape; outputs: empty = unknown
};

inline void FillGraphIo(onnx::ValueInfoProto* info, const GraphIo& io, bool with_shape) {
  info->set_name(io.name);
  auto* tensor_type = info->mutable_type()->mutable_tensor_type();
  tensor_type->set_elem_type(io.elem_type);
  if (!with_shape) return;
  auto* shape = tensor_type->mutable_shape();
  for (int64_t d : io.dims) {
    auto* dim = shape->add_dim();
    if (d >= 0) dim->set_dim_value(d);
    else dim->set_dim_param("d" + std::to_string(shape->dim_size()));
  }
}

// The helper's nodes (in order) and value infos form the graph; the default domain is imported
// at opset. IR version 8 (9 from opset 19 on).
inline onnx::ModelProto HelperModel(const tarvel2onnx::OnnxHelper& helper, int64_t opset,
                                    const std::vector<GraphIo>& inputs,
                                    const std::vector<GraphIo>& outputs) {
  onnx::ModelProto model;
  model.set_ir_version(opset >= 19 ? 9 : 8);
  model.set_producer_name("tarvel2onnx-tests");
  auto* import = model.add_opset_import();
  import->set_domain("");
  import->set_version(opset);
  auto* graph = model.mutable_graph();
  graph->set_name("helper_graph");
  for (const auto& node : helper._node_list) *graph->add_node() = *node;
  for (const auto& in : inputs) FillGraphIo(graph->add_input(), in, true);
  for (const auto& out : outputs) FillGraphIo(graph->add_output(), out, !out.dims.empty());
  for (const auto& info : helper._value_info_list) *graph->add_value_info() = *info;
  return model;
}

}  // namespace testutil
