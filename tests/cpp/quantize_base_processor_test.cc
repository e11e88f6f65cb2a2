// BaseQuantizeProcessor: graph utilities, the two scale computations and the dependency order,
// on graphs built by hand.

#include <gtest/gtest.h>

#include <cmath>

#include "quantize/base_processor.h"
#include "quantize_test_util.h"

namespace {

using coretest::FatalLine;
using quanttest::Graph;
using tarvel2onnx::BaseQuantizeProcessor;

using Bound = quanttest::Bound<BaseQuantizeProcessor>;

// RebuildConsumerIndex runs after the last node and output of each graph have been added. The
// index is a snapshot, so a node added later would not be seen by the walk.
TEST(QuantizeBaseProcessor, ReachesGraphOutputFollowsIdentityChainsOnly) {
  coretest::ExportOpset opset(13);
  Bound b;
  // Tensor a has two readers: a chain of two Identity nodes that ends in output c, and a Relu. The
  // true result for a comes from the chain, while d gets there through the one Identity behind the
  // Relu.
  b.g.Node("Identity", {"a"}, {"b"});
  b.g.Node("Identity", {"b"}, {"c"});
  b.g.Node("Relu", {"a"}, {"d"});
  b.g.Node("Identity", {"d"}, {"e"});
  b.g.Output("c");
  b.g.Output("e");
  b.p.RebuildConsumerIndex();
  EXPECT_TRUE(b.p.ReachesGraphOutput("a"));  // through two Identity nodes
  EXPECT_TRUE(b.p.ReachesGraphOutput("d"));
  // The Relu branch alone: its output d is a graph output, yet the walk from a stops at the Relu
  // because that node changes the values.
  Bound relu_only;
  relu_only.g.Node("Relu", {"a"}, {"d"});
  relu_only.g.Output("d");
  relu_only.p.RebuildConsumerIndex();
  EXPECT_FALSE(relu_only.p.ReachesGraphOutput("a"));
  // A cycle of Identity nodes ends the walk.
  Bound cycle;
  cycle.g.Node("Identity", {"u"}, {"v"});
  cycle.g.Node("Identity", {"v"}, {"u"});
  // Neither node produces w, so the walk meets no graph output, and it does not run out of readers
  // either, since u leads to v and v leads back to u. It has to notice the repetition and answer
  // false.
  cycle.g.Output("w");
  cycle.p.RebuildConsumerIndex();
  EXPECT_FALSE(cycle.p.ReachesGraphOutput("u"));
}

TEST(QuantizeBaseProcessor, EraseNodeByNameMatchesNodeNamesOnly) {
  coretest::ExportOpset opset(13);
  Bound b;
  b.g.helper.Constant("k", onnx::TensorProto::FLOAT, std::vector<float>{1.0f});
  auto relu = b.g.Node("Relu", {"x"}, {"r"});
  b.g.Node("Add", {"r", "k"}, {"y"});
  b.p.RebuildConsumerIndex();
  // Wiring gives one string per node in graph order, with type, inputs and outputs, so comparing
  // two snapshots detects a removed node, a moved node or a renamed input.
  const auto before = b.g.Wiring();
  // "k" is the output tensor of the Constant, not the name of its node. Matching on outputs here
  // would remove a Constant that the Add still reads.
  b.p.EraseNodeByName("k", true);
  b.p.EraseNodeByName("", true);
  EXPECT_EQ(b.g.Wiring(), before);
  // The name now belongs to a node, so the Relu goes and its reader is joined to its input: Add
  // read r and now reads x. Without that step the Add would read a tensor that no node produces.
  b.p.EraseNodeByName(relu->name(), true);
  EXPECT_EQ(b.g.Wiring(), (std::vector<std::string>{"Constant(->k)", "Add(x,k->y)"}));
}

TEST(QuantizeBaseProcessor, RenameTensorInConsumersKeepsNodesAndCopiesTheRecord) {
  coretest::ExportOpset opset(13);
  Bound b;
  // The same tensor fills both input slots, so a rename that stops at the first match would leave
  // Add(n,t).
  b.g.Node("Add", {"t", "t"}, {"twice"});
  auto kept = b.g.Node("Concat", {"t"}, {"kept"});
  // A Loop whose body reads t from the enclosing graph.
  auto loop = b.g.Node("Loop", {"", "cond"}, {"out"});
  // The Loop's own inputs do not name t. Only a search through the graph held in its "body"
  // attribute finds this reader.
  onnx::GraphProto body;
  auto* inner = body.add_node();
  inner->set_op_type("Relu");
  inner->add_input("t");
  inner->add_output("inner");
  tarvel2onnx::SetNodeAttribute(loop, "body", body);
  b.g.Record("t", {0.5f});
  b.p.RebuildConsumerIndex();
  b.g.Node("Relu", {"t"}, {"late"});  // added after the index: keeps reading t
  // The last argument lists readers that must keep the old name, here the Concat.
  b.p.RenameTensorInConsumers("t", "n", {kept});
  EXPECT_EQ(b.g.Wiring()[0], "Add(n,n->twice)");
  EXPECT_EQ(b.g.Wiring()[1], "Concat(t->kept)");
  EXPECT_EQ(b.g.Wiring()[3], "Relu(t->late)");
  // The attribute is read back from the node itself, because the Loop's entry in Wiring, at index
  // 2, is not compared here.
  EXPECT_EQ(loop->attribute(0).g().node(0).input(0), "n");
  // The record is copied and not moved: the Concat and the late Relu still read t and need its
  // record. The copy under n keeps the scale name "t@scale", so both records refer to the same
  // scale tensor.
  ASSERT_EQ(b.g.helper._quant_params.count("t"), 1u);
  ASSERT_EQ(b.g.helper._quant_params.count("n"), 1u);
  EXPECT_EQ(b.g.helper._quant_params["n"].scale_name, "t@scale");
}

TEST(QuantizeBaseProcessor, GetTensorByNameLooksInExtraWeightsThenProgramThenGraph) {
  coretest::ExportOpset opset(13);
  Bound b;
  tarvel2onnx::Weight param;
  param.data_type = 5;
  param.dims = {2};
  const float values[2] = {1.0f, 2.0f};
  // The bytes are the two floats as they lie in memory, 2 x 4 = 8 bytes, which agrees with dims
  // {2}.
  param.raw_bytes.assign(reinterpret_cast<const char*>(values),
                         reinterpret_cast<const char*>(values) + 8);
  b.g.parser->_weights["w"] = param;
  b.g.parser->_weights["p"] = param;
  // "w" now exists twice with different values, so the result shows which source wins: {7, 8} is
  // the extra weight and {1, 2} would be the program's. "p" is only in the program and "c" only a
  // Constant of the graph.
  b.g.ExtraWeight("w", {7.0f, 8.0f}, {2});
  b.g.helper.Constant("c", onnx::TensorProto::FLOAT, std::vector<float>{3.0f});
  std::vector<float> got;
  // The vector is reused without clearing, so a successful lookup has to replace its contents.
  // Appending would give four values for "p".
  ASSERT_TRUE(b.p.GetTensorByName("w", &got));
  EXPECT_EQ(got, (std::vector<float>{7.0f, 8.0f}));
  ASSERT_TRUE(b.p.GetTensorByName("p", &got));
  EXPECT_EQ(got, (std::vector<float>{1.0f, 2.0f}));
  ASSERT_TRUE(b.p.GetTensorByName("c", &got));
  EXPECT_EQ(got, (std::vector<float>{3.0f}));
  EXPECT_FALSE(b.p.GetTensorByName("none", &got));
}

TEST(QuantizeBaseProcessor, GetTensorShapeReadsParameterAndGraphConstants) {
  coretest::ExportOpset opset(13);
  Bound b;
  tarvel2onnx::Weight w;
  w.data_type = 5;
  w.dims = {2, 3};
  // Two by three floats take 24 bytes. Their values do not matter here, because only the dims are
  // read.
  w.raw_bytes.resize(24);
  b.g.parameters.push_back(tarvel2onnx::WeightToConstantNode("w", w));
  // No shape is given for this Constant, so its four values make it one-dimensional with shape
  // {4}.
  b.g.helper.Constant("v", onnx::TensorProto::FLOAT, std::vector<float>{1, 2, 3, 4});
  b.g.helper.Constant("s", std::vector<int64_t>{}, onnx::TensorProto::FLOAT, 1.0f);
  std::vector<int64_t> shape;
  ASSERT_TRUE(b.p.GetTensorShape("w", &shape));
  EXPECT_EQ(shape, (std::vector<int64_t>{2, 3}));
  // Cleared between lookups so that each expectation sees only the dims that its own call
  // delivered.
  shape.clear();
  ASSERT_TRUE(b.p.GetTensorShape("v", &shape));
  EXPECT_EQ(shape, (std::vector<int64_t>{4}));
  shape.clear();
  // A scalar has no dims to report, and the call answers false just as for an unknown name. A
  // caller cannot tell the two apart from the result.
  EXPECT_FALSE(b.p.GetTensorShape("s", &shape));  // a scalar
  EXPECT_FALSE(b.p.GetTensorShape("none", &shape));
}

TEST(QuantizeBaseProcessor, LookupsReachTheEnclosingGraphs) {
  coretest::ExportOpset opset(13);
  Bound b;
  // The enclosing graph: a parameter node "p", an extra weight "e" that replaces the program's
  // "e", a Constant "c"; the body's own extra weight "own" shadows the enclosing one.
  quanttest::Graph outer;
  tarvel2onnx::Weight param;
  param.data_type = 5;
  param.dims = {2, 2};
  const float values[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  param.raw_bytes.assign(reinterpret_cast<const char*>(values),
                         reinterpret_cast<const char*>(values) + 16);
  b.g.parser->_weights["p"] = param;
  b.g.parser->_weights["e"] = param;
  outer.parameters.push_back(tarvel2onnx::WeightToConstantNode("p", param));
  // The replacement differs from the program's "e" in both values and dims, {4, 1} against {2, 2},
  // so the value lookup and the shape lookup can each be checked for having used the right source.
  outer.ExtraWeight("e", {7.0f, 8.0f, 9.0f, 10.0f}, {4, 1});
  outer.ExtraWeight("own", {1.0f}, {1});
  outer.helper.Constant("c", onnx::TensorProto::FLOAT, std::vector<float>{5.0f, 6.0f, 7.0f});
  b.g.ExtraWeight("own", {2.0f, 3.0f}, {2});
  // The processor is handed pointers to the outer graph's parameters and helper, so outer has to
  // stay alive for as long as b.p does lookups.
  b.p._enclosing_graphs.push_back({&outer.parameters, &outer.helper});

  std::vector<float> got;
  ASSERT_TRUE(b.p.GetTensorByName("e", &got));
  EXPECT_EQ(got, (std::vector<float>{7.0f, 8.0f, 9.0f, 10.0f}));  // not the program's values
  // The inner graph is searched before the enclosing one: {2, 3} comes from the body, and {1}
  // would be the outer weight hidden behind it.
  ASSERT_TRUE(b.p.GetTensorByName("own", &got));
  EXPECT_EQ(got, (std::vector<float>{2.0f, 3.0f}));
  ASSERT_TRUE(b.p.GetTensorByName("c", &got));
  EXPECT_EQ(got, (std::vector<float>{5.0f, 6.0f, 7.0f}));
  // Each row is found in a different place of the outer graph: "p" among its parameter nodes, "e"
  // among its extra weights and "c" among its Constants.
  const std::pair<const char*, std::vector<int64_t>> shapes[] = {
      {"p", {2, 2}}, {"e", {4, 1}}, {"c", {3}}};
  for (const auto& [name, dims] : shapes) {
    std::vector<int64_t> shape;
    ASSERT_TRUE(b.p.GetTensorShape(name, &shape)) << name;
    EXPECT_EQ(shape, dims) << name;
  }
  std::vector<int64_t> shape;
  EXPECT_FALSE(b.p.GetTensorShape("none", &shape));
}

TEST(QuantizeBaseProcessor, TensorWiseScaleIsTheLargestMagnitudeOver127) {
  BaseQuantizeProcessor p;
  // The scale maps the largest magnitude to 127. In the first row a plain maximum would be 1 and
  // give 1/127, which would push -5 far out of the 8-bit range. The all-zero row needs a floor
  // because quantising divides by the scale.
  const std::pair<std::vector<float>, float> cases[] = {
      {{-5.0f, 1.0f}, 5.0f / 127.0f},  // the most negative value counts
      {{-2.0f, -1.0f}, 2.0f / 127.0f},
      {{2.0f, 0.5f}, 2.0f / 127.0f},
      {{0.0f, 0.0f}, tarvel2onnx::kSmallestQuantScale}};  // never 0
  for (const auto& [weight, scale] : cases) {
    std::vector<float> scales;
    std::vector<int64_t> zeros;
    // However many values the weight has, one scale and one zero point come back. The zero point
    // is 0 because the range is symmetric around zero.
    p.GetTensorWiseQuantizeInfo(weight, &scales, &zeros);
    EXPECT_EQ(scales, std::vector<float>{scale});
    EXPECT_EQ(zeros, std::vector<int64_t>{0});
  }
}

TEST(QuantizeBaseProcessor, ChannelWiseScalesAreTheLargestMagnitudePerChannel) {
  BaseQuantizeProcessor p;
  struct Case {
    std::vector<int64_t> shape;
    int64_t axis;
    std::vector<float> scales;  // times 127
  };
  // weight[i] = i - 10 for the given shape
  const Case cases[] = {
      {{2, 3}, 1, {10, 9, 8}},              // column c: elements c and 3 + c
      {{2, 3}, 0, {10, 7}},                 // row r: elements 3r .. 3r + 2
      {{4, 2, 3, 3}, 1, {52, 61}},          // channel c: 9 elements in each of the 4 slices
      {{4, 2, 3, 3}, 0, {10, 25, 43, 61}},  // 18 consecutive elements each
      {{0, 3}, 0, {}},                      // a channel dim of 0 appends nothing
      {{2, 3, 2}, 1, {10, 8, 6}},           // three dims: every element of the channel counts
  };
  for (const Case& c : cases) {
    int64_t count = 1;
    // The product of the dims is the number of values the shape describes. For {0, 3} it is 0, so
    // an empty weight is accepted as long as there is no channel to measure.
    for (int64_t d : c.shape) count *= d;
    std::vector<float> weight;
    for (int64_t i = 0; i < count; ++i) weight.push_back(static_cast<float>(i - 10));
    std::vector<float> scales;
    std::vector<int64_t> zeros;
    p.GetChannelWiseQuantizeInfo(weight, c.shape, c.axis, &scales, &zeros);
    // The sizes are asserted first because the loop below indexes c.scales with the positions of
    // scales.
    ASSERT_EQ(scales.size(), c.scales.size());
    // Multiplying back by 127 can leave a rounding error, hence the tolerant comparison.
    for (size_t i = 0; i < scales.size(); ++i) EXPECT_FLOAT_EQ(scales[i] * 127.0f, c.scales[i]);
    EXPECT_EQ(zeros, std::vector<int64_t>(c.scales.size(), 0));
  }
  // An all-zero channel gets the smallest scale rather than 0.
  std::vector<float> scales;
  std::vector<int64_t> zeros;
  // Row 0 is {0, 0} and row 1 is {1, -2}, so one channel without any magnitude does not affect the
  // scale of its neighbour.
  p.GetChannelWiseQuantizeInfo({0, 0, 1, -2}, {2, 2}, 0, &scales, &zeros);
  EXPECT_EQ(scales, (std::vector<float>{tarvel2onnx::kSmallestQuantScale, 2.0f / 127.0f}));
}

TEST(QuantizeBaseProcessorDeathTest, ScaleComputationsRefuseWhatTheyCannotMeasure) {
  BaseQuantizeProcessor p;
  std::vector<float> scales;
  std::vector<int64_t> zeros;
  EXPECT_DEATH(p.GetTensorWiseQuantizeInfo({}, &scales, &zeros),
               FatalLine("[GetTensorWiseQuantizeInfo] Require weight is not empty."));
  // The NaN comes first and is not displaced by the -1 after it. Any comparison with NaN is false,
  // so the check for a scale of at least 0 fails and the message prints nan.
  EXPECT_DEATH(p.GetTensorWiseQuantizeInfo({std::nanf(""), -1.0f}, &scales, &zeros),
               FatalLine("[GetTensorWiseQuantizeInfo] Require the scale >= 0, but now it's "
                         "nan."));
  // Axis 2 also lies outside this two-dimensional shape, yet the message is the one about
  // supported axes, so that check comes before the comparison with the shape.
  EXPECT_DEATH(p.GetChannelWiseQuantizeInfo({1, 2}, {1, 2}, 2, &scales, &zeros),
               FatalLine("BaseQuantizeProcessor::GetChannelWiseQuantizeInfo only supports "
                         "quant_axis equals to 0 or 1, but now it's 2."));
  // Unlike {0, 3} on axis 0, this shape has two channels but no element in either. The largest
  // magnitude is still -1 when it is checked.
  EXPECT_DEATH(p.GetChannelWiseQuantizeInfo({}, {0, 2}, 1, &scales, &zeros),
               FatalLine("[GetChannelWiseQuantizeInfo] Require the scale >= 0, but now it's "
                         "-1.000000."));
  // Axis 1 of a one-dimensional constant, and values the shape does not describe.
  EXPECT_DEATH(p.GetChannelWiseQuantizeInfo({1, 2, 3}, {3}, 1, &scales, &zeros),
               FatalLine("[GetChannelWiseQuantizeInfo] quant_axis 1 is outside the shape [3]."));
  // The shape asks for 2 x 2 = 4 values and only 3 are given, so walking the channels by the shape
  // would read past the end of the weight.
  EXPECT_DEATH(p.GetChannelWiseQuantizeInfo({1, 2, 3}, {2, 2}, 1, &scales, &zeros),
               FatalLine("[GetChannelWiseQuantizeInfo] The weight holds 3 values, which its "
                         "shape [2, 2] does not describe."));
}

TEST(QuantizeBaseProcessor, OrderNodesTopologically) {
  coretest::ExportOpset opset(13);
  {
    // Tensor x has no producer in the graph, so it counts as available from the start. Both
    // Constants move ahead of the other nodes, the later one first.
    Bound b;  // [C1, A, C2, B], B reads A -> [C2, C1, A, B]
    b.g.helper.Constant("c1", onnx::TensorProto::FLOAT, std::vector<float>{1});
    b.g.Node("Relu", {"x"}, {"a"});
    b.g.helper.Constant("c2", onnx::TensorProto::FLOAT, std::vector<float>{2});
    b.g.Node("Relu", {"a"}, {"b"});
    b.p.OrderNodesTopologically();
    EXPECT_EQ(b.g.Wiring(), (std::vector<std::string>{"Constant(->c2)", "Constant(->c1)",
                                                      "Relu(x->a)", "Relu(a->b)"}));
  }
  {
    // The nodes come out level by level: P and X, which depend on no other node, precede Q and Y.
    // The exact sequence is compared, so a different order fails here even if it respects the
    // dependencies.
    Bound b;  // [X, Y, P, Q], Y reads X, Q reads P -> [P, X, Q, Y]
    b.g.Node("Relu", {"in"}, {"x"});
    b.g.Node("Relu", {"x"}, {"y"});
    b.g.Node("Relu", {"in"}, {"p"});
    b.g.Node("Relu", {"p"}, {"q"});
    b.p.OrderNodesTopologically();
    EXPECT_EQ(b.g.Wiring(),
              (std::vector<std::string>{"Relu(in->p)", "Relu(in->x)", "Relu(p->q)", "Relu(x->y)"}));
  }
  {
    Bound b;  // a Loop whose body reads p stays after the producer of p
    b.g.Node("Relu", {"in"}, {"p"});
    auto loop = b.g.Node("Loop", {"", "cond"}, {"out"});
    onnx::GraphProto body;
    auto* inner = body.add_node();
    inner->set_op_type("Relu");
    inner->add_input("p");
    inner->add_output("inner");
    // The Loop's input list does not mention p, so the dependency exists only inside the body. If
    // it were missed, the two nodes would count as independent, and independent nodes may change
    // places, as P and X do above.
    tarvel2onnx::SetNodeAttribute(loop, "body", body);
    b.p.OrderNodesTopologically();
    EXPECT_EQ(b.g.Types(), (std::vector<std::string>{"Relu", "Loop"}));
  }
}

TEST(QuantizeBaseProcessorDeathTest, OrderingRefusesACycle) {
  coretest::ExportOpset opset(13);
  Bound b;
  // Each Relu waits for the output of the other, so neither can be placed. Fewer nodes come out
  // than went in, and the comparison of the two counts ends the run.
  b.g.Node("Relu", {"b"}, {"a"});
  b.g.Node("Relu", {"a"}, {"b"});
  EXPECT_DEATH(b.p.OrderNodesTopologically(),
               FatalLine("The number of nodes after topological sorting is not equal to the "
                         "number before sorting"));
}

}  // namespace
