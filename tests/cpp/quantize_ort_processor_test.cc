// The "onnxruntime" processor: its quantisable types and marking rules.

#include <gtest/gtest.h>


#include "quantize/ort_processor.h"
#include "quantize_test_util.h"

namespace {

using quanttest::Graph;
using tarvel2onnx::ORTQuantizeProcessor;
using Names = std::vector<std::string>;

using Bound = quanttest::Bound<ORTQuantizeProcessor>;

TEST(QuantizeORTProcessor, QuantisableTypes) {
  // The whole list is compared in order, so adding or removing a type needs a change here too.
  EXPECT_EQ(ORTQuantizeProcessor()._quantizable_op_types,
            (Names{"Add", "Conv", "LeakyRelu", "MatMul", "Mul", "Relu", "Sigmoid"}));
}

TEST(QuantizeORTProcessor, MarksNodesWhoseTensorsAllHaveRecords) {
  coretest::ExportOpset opset(13);
  struct Case {
    const char* what;
    std::function<void(Graph*)> build;
    Names marked;
    std::string log;
  };
  const auto conv = [](Graph* g) {
    g->Node("Conv", {"x", "w", "b"}, {"y"});
    for (const char* t : {"x", "w", "b", "y"}) g->Record(t, {1.0f});
  };
  const Case cases[] = {
      {"conv feeding a node",
       [&](Graph* g) {
         conv(g);
         // The Relu contributes nothing: its output r has no record and is a graph output. Tensor
         // y is marked because of the Conv.
         g->Node("Relu", {"y"}, {"r"});
         g->Output("r");
       },
       {"x", "w", "b", "y"},
       ""},
      {"conv output is a graph output",
       [&](Graph* g) {
         conv(g);
         // One output that reaches the graph's outputs excludes the whole node, so x, w and b stay
         // unmarked as well although they have records.
         g->Output("y");
       },
       {},
       "[Tarvel2ONNX] ConnectToOutput: y\n"},
      {"conv output feeds a graph output through an Identity",
       [&](Graph* g) {
         conv(g);
         g->Node("Identity", {"y"}, {"o"});
         // The log names y, the output of the Conv, and not o, the graph output behind the
         // Identity.
         g->Output("o");
       },
       {},
       "[Tarvel2ONNX] ConnectToOutput: y\n"},
      {"a leaky relu is considered, Gemm and MaxPool never",
       [](Graph* g) {
         g->Node("LeakyRelu", {"a"}, {"b"});
         // All of the Gemm's tensors have records, so only its type keeps c and d out of the
         // result.
         g->Node("Gemm", {"b", "c"}, {"d"});
         g->Node("MaxPool", {"d"}, {"e"});
         g->Node("Relu", {"e"}, {"f"});
         g->Output("f");
         for (const char* t : {"a", "b", "c", "d", "e"}) g->Record(t, {1.0f});
       },
       {"a", "b"},
       ""},
      {"a matmul whose output has no record marks its inputs",
       [](Graph* g) {
         g->Node("MatMul", {"a", "b"}, {"m"});
         g->Node("Relu", {"m"}, {"r"});
         g->Output("r");
         // Tensor m gets no record. For a MatMul that does not hold back its inputs, but m itself
         // stays unmarked.
         g->Record("a", {1.0f});
         g->Record("b", {1.0f});
       },
       {"a", "b"},
       ""},
  };
  for (const Case& c : cases) {
    Bound b;
    c.build(&b.g);
    // The notice about graph outputs goes to standard output. Capturing it for each case also
    // shows that the other cases print nothing.
    testing::internal::CaptureStdout();
    b.p.MarkQuantizedTensors();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.what;
    EXPECT_EQ(b.p._qdq_tensors, c.marked) << c.what;
  }
}

TEST(QuantizeORTProcessor, MatMulConstantsGetPerColumnRecords) {
  coretest::ExportOpset opset(13);
  Bound b;
  // No record is given for w, so marking has to compute one from the values. The rows are {1, -6,
  // 2} and {3, 4, -1}, which makes the largest magnitudes per column 3, 6 and 2.
  b.g.Param("w", {1, -6, 2, 3, 4, -1}, {2, 3});
  b.g.Node("MatMul", {"x", "w"}, {"m"});
  b.g.Node("Relu", {"m"}, {"r"});
  b.g.Output("r");
  b.g.Record("x", {0.5f});
  b.g.Record("m", {0.5f});
  b.p.MarkQuantizedTensors();
  const auto& record = b.g.helper._quant_params.at("w");
  EXPECT_EQ(record.scales, (std::vector<float>{3 / 127.0f, 6 / 127.0f, 2 / 127.0f}));
  EXPECT_EQ(record.axis, 1);
  EXPECT_EQ(record.scale_name, "helper.constant.0");
  EXPECT_EQ(record.zero_point_name, "helper.constant.1");
  // The scales and zero points of w are added as two Constants at the end of the node list.
  EXPECT_EQ(b.g.Types(), (Names{"MatMul", "Relu", "Constant", "Constant"}));
  EXPECT_EQ(b.p._qdq_tensors, (Names{"x", "w", "m"}));
}

TEST(QuantizeORTProcessor, RewriteLeavesTheCacheUnchanged) {
  coretest::ExportOpset opset(13);
  Graph g;
  quanttest::BuildQuantisedConv(&g);
  g.Record("x", {0.5f});
  // The cache is filled before the rewrite, so clearing or overwriting it would show in the
  // comparison.
  g.cache = "kept";
  ORTQuantizeProcessor p;
  g.Rewrite(&p);
  EXPECT_EQ(g.cache, "kept");
}

}  // namespace
