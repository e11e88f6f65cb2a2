// The "rknn" processor: its quantisable types, marking rules and MatMul/Mul -> Add chains.

#include <gtest/gtest.h>

#include <functional>

#include "quantize/rknn_processor.h"
#include "quantize_test_util.h"

namespace {

using quanttest::Graph;
using tarvel2onnx::RKNNQuantizeProcessor;
using Names = std::vector<std::string>;

using Bound = quanttest::Bound<RKNNQuantizeProcessor>;

TEST(QuantizeRKNNProcessor, QuantisableTypes) {
  // Taken by value, because the processor is a temporary that is gone after this statement.
  const Names types = RKNNQuantizeProcessor()._quantizable_op_types;
  EXPECT_EQ(types.size(), 47u);
  EXPECT_EQ(types.front(), "Abs");
  EXPECT_EQ(types.back(), "Transpose");
  // The absence matters to the marking: the leaky relu case below has records for both tensors and
  // still expects no mark.
  EXPECT_EQ(std::count(types.begin(), types.end(), "LeakyRelu"), 0);
}

TEST(QuantizeRKNNProcessor, MarkingRules) {
  coretest::ExportOpset opset(13);
  struct Case {
    const char* what;
    std::function<void(Bound*)> build;
    Names marked;
    std::string log;
  };
  const Case cases[] = {
      {"add of an activation and a constant bias",
       [](Bound* b) {
         // The bias gets values and a Constant node but no record. It is marked all the same,
         // between the input and the output.
         b->g.Param("bias", {0.5f, -2.0f}, {2});
         b->g.Node("Add", {"x", "bias"}, {"y"});
         b->g.Node("Relu", {"y"}, {"r"});
         b->g.Output("r");
         b->g.Record("x", {1.0f});
         b->g.Record("y", {1.0f});
       },
       {"x", "bias", "y"},
       ""},
      {"add of two activations, one without record",
       [](Bound* b) {
         // Marking is all or nothing for the node: z and y lack records, so x is not marked either
         // although it has one. Both missing names are logged, inputs before outputs.
         b->g.Node("Add", {"x", "z"}, {"y"});
         b->g.Output("y");
         b->g.Record("x", {1.0f});
       },
       {},
       "[Tarvel2ONNX] Failed to GetTensorByName: Add.0;z\n"
       "[Tarvel2ONNX] Failed to GetTensorByName: Add.0;y\n"},
      {"batch normalization by its data input and output only",
       [](Bound* b) {
         // The other four inputs have no records, yet they cause no log line and do not keep x and
         // y from being marked.
         b->g.Node("BatchNormalization", {"x", "s", "bi", "m", "v"}, {"y"});
         b->g.Node("Relu", {"y"}, {"r"});
         b->g.Output("r");
         b->g.Record("x", {1.0f});
         b->g.Record("y", {1.0f});
       },
       {"x", "y"},
       ""},
      {"leaky relu is not quantised",
       [](Bound* b) {
         b->g.Node("LeakyRelu", {"x"}, {"y"});
         b->g.Node("Relu", {"y"}, {"r"});
         b->g.Output("r");
         b->g.Record("x", {1.0f});
         b->g.Record("y", {1.0f});
       },
       {},
       ""},
  };
  for (const Case& c : cases) {
    coretest::ExportOpset fresh(13);
    Bound b;
    c.build(&b);
    testing::internal::CaptureStdout();
    b.p.MarkQuantizedTensors();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.what;
    // The comparison includes the order, which follows inputs then outputs of the node.
    EXPECT_EQ(b.p._qdq_tensors, c.marked) << c.what;
  }
}

TEST(QuantizeRKNNProcessor, ConstantsOfMatMulAndMul) {
  coretest::ExportOpset opset(13);
  Bound b;
  // The values are stored row by row, as (1, -6, 2) and (3, 4, -1). The largest magnitudes of the
  // columns are 3, 6 and 2, and each is divided by 127 to give its scale.
  b.g.Param("w", {1, -6, 2, 3, 4, -1}, {2, 3});
  b.g.Param("k", {-3, 1}, {2});
  b.g.Node("MatMul", {"x", "w"}, {"m"});
  b.g.Node("Mul", {"x", "k"}, {"n"});
  b.g.Output("m");
  b.g.Output("n");
  b.g.Record("x", {0.5f});
  b.p.MarkQuantizedTensors();
  const auto& w = b.g.helper._quant_params.at("w");
  EXPECT_EQ(w.scales, (std::vector<float>{3 / 127.0f, 6 / 127.0f, 2 / 127.0f}));  // per column
  EXPECT_EQ(w.axis, 1);
  const auto& k = b.g.helper._quant_params.at("k");
  EXPECT_EQ(k.scales, std::vector<float>{3 / 127.0f});  // one dim: per tensor
  // The axis is recorded as 1 even though a single scale does not use it.
  EXPECT_EQ(k.axis, 1);
}

TEST(QuantizeRKNNProcessor, MatMulAddChainsTakeTheLargestScale) {
  coretest::ExportOpset opset(13);
  for (bool second_reader : {false, true}) {
    Bound b;
    b.g.Node("MatMul", {"x", "w"}, {"m"});
    b.g.Node("Add", {"m", "c"}, {"a"});
    b.g.Node("Relu", {"a"}, {"r"});
    // With a second reader of m the MatMul and Add no longer form a closed chain, so the weight
    // must keep its three scales.
    if (second_reader) b.g.Node("Sigmoid", {"m"}, {"s"});
    b.g.Output("r");
    b.g.Record("x", {0.5f});
    b.g.Record("w", {0.1f, 0.4f, 0.2f}, 1);
    b.p.QuantizeMatMulAddChains();
    const auto& w = b.g.helper._quant_params.at("w");
    if (second_reader) {
      EXPECT_EQ(w.scales, (std::vector<float>{0.1f, 0.4f, 0.2f}));
    } else {
      // The three scales 0.1, 0.4 and 0.2 become one, the largest, so no column's range is cut.
      // The zero points shrink with them to a single 0.
      EXPECT_EQ(w.scales, std::vector<float>{0.4f});
      EXPECT_EQ(w.zero_points, std::vector<int64_t>{0});
      EXPECT_EQ(w.axis, 1);
      EXPECT_EQ(b.g.helper._quant_params.at("x").scales, std::vector<float>{0.5f});
      // The scale of x keeps its value, but its record now refers to a newly named tensor, so a
      // name taken before the step is outdated.
      EXPECT_NE(b.g.helper._quant_params.at("x").scale_name, "x@scale");  // new Constants
    }
  }
}

}  // namespace
