#pragma once
// A graph under a quantised-model processor, built by hand: nodes through the OnnxHelper (so they
// carry registry names), graph outputs, QuantParams records and constants, then bound to a
// processor as its Rewrite would bind them.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "quantize/base_processor.h"

namespace quanttest {

using tarvel2onnx::NodeList;
using tarvel2onnx::QuantParams;
using tarvel2onnx::ValueInfoList;
using tarvel2onnx::Weight;

struct Graph {
  std::unique_ptr<tarvel2onnx::ProgramParser> parser = coretest::ParserWithOps({});
  tarvel2onnx::OnnxHelper helper;
  NodeList parameters;
  ValueInfoList inputs;
  ValueInfoList outputs;
  std::string cache;

  // Binds the lists to the processor (the base Rewrite).
  void Bind(tarvel2onnx::BaseQuantizeProcessor* processor) {
    processor->BaseQuantizeProcessor::Rewrite(&parameters, &inputs, &outputs, &helper._node_list,
                                              &helper, parser.get(), &cache);
  }
  // Runs the processor's own Rewrite on the lists.
  void Rewrite(tarvel2onnx::BaseQuantizeProcessor* processor) {
    processor->Rewrite(&parameters, &inputs, &outputs, &helper._node_list, &helper, parser.get(),
                       &cache);
  }

  std::shared_ptr<onnx::NodeProto> Node(const std::string& type, const std::vector<std::string>& in,
                                        const std::vector<std::string>& out) {
    return helper.NewNode(type, in, out);
  }
  // A mapper-style pair x -> QuantizeLinear -> q -> DequantizeLinear -> y.
  void Pair(const std::string& x, const std::string& q, const std::string& y) {
    Node("QuantizeLinear", {x, x + "@s", x + "@zp"}, {q});
    Node("DequantizeLinear", {q, x + "@s", x + "@zp"}, {y});
  }
  void Output(const std::string& name) {
    auto info = std::make_shared<onnx::ValueInfoProto>();
    info->set_name(name);
    outputs.push_back(info);
  }
  void Record(const std::string& name, const std::vector<float>& scales, int64_t axis = 0) {
    helper._quant_params[name] = QuantParams(scales, std::vector<int64_t>(scales.size(), 0),
                                             name + "@scale", name + "@zero_point", axis);
  }
  // A float parameter: its Constant node among the parameters (which gives its dims) and its
  // values as an extra weight (where the steps read values first).
  void Param(const std::string& name, const std::vector<float>& values,
             const std::vector<int32_t>& dims) {
    ExtraWeight(name, values, dims);
    parameters.push_back(tarvel2onnx::WeightToConstantNode(name, helper._extra_weights[name]));
  }
  void ExtraWeight(const std::string& name, const std::vector<float>& values,
                   const std::vector<int32_t>& dims) {
    Weight w;
    w.data_type = 5;
    w.dims = dims;
    w.raw_bytes.resize(values.size() * 4);
    if (!values.empty()) std::memcpy(w.raw_bytes.data(), values.data(), w.raw_bytes.size());
    helper._extra_weights[name] = w;
  }

  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const auto& n : helper._node_list) types.push_back(n->op_type());
    return types;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& n : helper._node_list) names.push_back(n->name());
    return names;
  }
  // "type(in,in->out)" of every node, in order.
  std::vector<std::string> Wiring() const {
    std::vector<std::string> wiring;
    for (const auto& n : helper._node_list) {
      std::string text = n->op_type() + "(";
      for (int i = 0; i < n->input_size(); ++i) text += (i ? "," : "") + n->input(i);
      text += "->";
      for (int i = 0; i < n->output_size(); ++i) text += (i ? "," : "") + n->output(i);
      wiring.push_back(text + ")");
    }
    return wiring;
  }
};

// A graph bound to a processor of type P.
template <typename P>
struct Bound {
  Graph g;
  P p;
  Bound() { g.Bind(&p); }
};

// A mapper-style graph: an activation pair and a weight pair feeding a Conv whose output is the
// graph output.
inline void BuildQuantisedConv(Graph* g) {
  g->Pair("x", "x.q", "x.dq");
  g->Pair("w", "w.q", "w.dq");
  g->Node("Conv", {"x.dq", "w.dq"}, {"y"});
  g->Output("y");
}

}  // namespace quanttest
