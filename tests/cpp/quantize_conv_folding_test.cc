// The Conv folds of the onnxruntime backend: a bias Add and a BatchNormalization after a Conv.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "quantize/base_processor.h"
#include "quantize_test_util.h"

namespace {

using quanttest::Graph;
using tarvel2onnx::BaseQuantizeProcessor;
using Wiring = std::vector<std::string>;

using Bound = quanttest::Bound<BaseQuantizeProcessor>;

std::vector<float> Values(Bound* b, const std::string& name) {
  std::vector<float> v;
  // The lookup goes to the helper's extra weights only, and at() throws for a missing name, so a
  // fold that failed to store its result there does not pass unnoticed.
  b->g.helper._extra_weights.at(name).get(&v);
  return v;
}

// x -> Conv(w) -> c -> Add(c, Reshape(d, shape)) -> a -> Relu -> r, 16 channels.
void ConvAdd(Bound* b, const std::vector<int64_t>& shape, bool swapped = false) {
  // The weight has 16 output channels of one element each, and d holds one bias value per channel.
  // The shape passed in decides whether the reshaped d lines up with the channels of the Conv
  // output.
  b->g.Param("w", std::vector<float>(16, 0.5f), {16, 1, 1, 1});
  b->g.ExtraWeight("d", std::vector<float>(16, 0.25f), {16});
  b->g.helper.Constant("shape", onnx::TensorProto::INT64, shape);
  b->g.Node("Reshape", {"d", "shape"}, {"b"});
  b->g.Node("Conv", {"x", "w"}, {"c"});
  b->g.Node("Add",
            swapped ? std::vector<std::string>{"b", "c"} : std::vector<std::string>{"c", "b"},
            {"a"});
  b->g.Node("Relu", {"a"}, {"r"});
  b->g.Output("r");
  // The folded bias gets the scale of x times the scale of w, so the fold needs both records. No
  // record is made for d.
  b->g.Record("x", {0.5f});
  b->g.Record("w", {0.01f});
}

TEST(QuantizeConvFolding, ConvAddBias) {
  coretest::ExportOpset opset(13);
  // After the fold d is the third Conv input, the Reshape and the Add are gone and the Relu reads
  // c directly. The two new Constants are the scale and the zero point of the bias. The shape
  // Constant stays although nothing reads it any more.
  const Wiring folded = {"Constant(->shape)", "Conv(x,w,d->c)", "Relu(c->r)",
                         "Constant(->helper.constant.0)", "Constant(->helper.constant.1)"};
  const Wiring unchanged = {"Constant(->shape)", "Reshape(d,shape->b)", "Conv(x,w->c)",
                            "Add(c,b->a)", "Relu(a->r)"};
  struct Case {
    const char* what;
    std::function<void(Bound*)> build;
    Wiring wiring;
  };
  const Case cases[] = {
      {"folded",
       [](Bound* b) {
         ConvAdd(b, {1, 16, 1, 1});
       },
       folded},
      {"Add inputs swapped",
       [](Bound* b) {
         ConvAdd(b, {1, 16, 1, 1}, true);
       },
       folded},
      {"shape [16]",
       [](Bound* b) { ConvAdd(b, {16}); },
       {"Constant(->shape)", "Reshape(d,shape->b)", "Conv(x,w->c)", "Add(c,b->a)", "Relu(a->r)"}},
      {"shape [1, 16]",
       [](Bound* b) {
         // Broadcasting aligns shapes from the right, so [1, 16] would meet the last dimension of
         // the Conv output, not its channels in dimension 1. Such an Add is not a bias. The same
         // holds for [16].
         ConvAdd(b, {1, 16});
       },
       unchanged},
      {"Add output is a graph output",
       [](Bound* b) {
         ConvAdd(b, {1, 16, 1, 1});
         // The fold removes tensor a, which must survive when it is an output of the graph.
         b->g.Output("a");
       },
       unchanged},
      {"weight without record",
       [](Bound* b) {
         ConvAdd(b, {1, 16, 1, 1});
         // Without a weight scale there is no product from which to form the bias scale.
         b->g.helper._quant_params.erase("w");
       },
       unchanged},
      {"weight scales fit no output channel",
       [](Bound* b) {
         ConvAdd(b, {1, 16, 1, 1});
         // Two scales along axis 1 are neither one scale for the whole weight nor one for each of
         // the 16 output channels, so they cannot be carried over to the bias.
         b->g.Record("w", {0.01f, 0.02f}, 1);
       },
       unchanged},
      {"Conv output read twice",
       [](Bound* b) {
         ConvAdd(b, {1, 16, 1, 1});
         // The Sigmoid reads the Conv output before the addition. With the bias inside the Conv it
         // would receive shifted values.
         b->g.Node("Sigmoid", {"c"}, {"s"});
       },
       {"Constant(->shape)", "Reshape(d,shape->b)", "Conv(x,w->c)", "Add(c,b->a)", "Relu(a->r)",
        "Sigmoid(c->s)"}},
  };
  for (const Case& c : cases) {
    // Each case gets an ExportOpset and a graph of its own, so nothing carries over from the case
    // before. The folding cases expect their Constant names to start at helper.constant.0.
    coretest::ExportOpset fresh(13);
    Bound b;
    c.build(&b);
    b.p.FoldConvAddBias();
    EXPECT_EQ(b.g.Wiring(), c.wiring) << c.what;
  }
}

TEST(QuantizeConvFolding, ConvAddBiasRecordAndOtherReadersOfTheReshapedBias) {
  coretest::ExportOpset opset(13);
  Bound b;
  ConvAdd(&b, {1, 16, 1, 1});
  b.g.Node("Mul", {"b", "b"}, {"m"});  // another reader of the reshaped bias keeps it
  b.p.FoldConvAddBias();
  // The Add still disappears and the Conv still takes d. Only the Reshape stays, because removing
  // it would leave the Mul without its input.
  EXPECT_EQ(b.g.Wiring(), (Wiring{"Constant(->shape)", "Reshape(d,shape->b)", "Conv(x,w,d->c)",
                                  "Relu(c->r)", "Mul(b,b->m)", "Constant(->helper.constant.0)",
                                  "Constant(->helper.constant.1)"}));
  // The record is filed under d, the tensor the Conv now reads, and not under the reshaped b. The
  // weight has one scale, so the bias has one too.
  const auto& record = b.g.helper._quant_params.at("d");
  ASSERT_EQ(record.scales.size(), 1u);
  EXPECT_FLOAT_EQ(record.scales[0], 0.005f);  // 0.01 x 0.5
  EXPECT_EQ(record.axis, 0);
  EXPECT_EQ(record.scale_name, "helper.constant.0");
  EXPECT_EQ(record.zero_point_name, "helper.constant.1");
  // The zero-point Constant is appended last. Its type decides the type of the quantised bias,
  // which is a 32-bit integer, unlike the 8-bit values of the activations.
  EXPECT_EQ(b.g.helper._node_list.back()->attribute(0).t().data_type(), onnx::TensorProto::INT32);
  EXPECT_EQ(b.p._dq_only_tensors, std::vector<std::string>{"d"});
}

// x -> Conv(w[, bias]) -> c -> BatchNormalization -> n -> Relu, one channel of four weights.
void ConvBn(Bound* b, const std::vector<float>& weight, std::vector<float> bn, bool epsilon,
            float eps_value, bool conv_bias = false) {
  b->g.Param("w", weight, {1, 1, 2, 2});
  std::vector<std::string> conv_inputs = {"x", "w"};
  if (conv_bias) {
    b->g.ExtraWeight("cb", {0.5f}, {1});
    conv_inputs.push_back("cb");
  }
  const char* names[] = {"gamma", "beta", "mean", "var"};
  // The names stand in the order of the bn values and of the BatchNormalization inputs: scale,
  // offset, mean, variance. Swapping two would still build a graph but compute something else.
  for (int i = 0; i < 4; ++i) b->g.ExtraWeight(names[i], {bn[i]}, {1});
  b->g.Node("Conv", conv_inputs, {"c"});
  auto node = b->g.Node("BatchNormalization", {"c", "gamma", "beta", "mean", "var"}, {"n"});
  if (epsilon) tarvel2onnx::SetNodeAttribute(node, "epsilon", eps_value);
  b->g.Node("Relu", {"n"}, {"r"});
  b->g.Output("r");
  b->g.Record("x", {0.5f});
  b->g.Record("w", {0.02f});
  // Only the normalised output n has a record and c has none, so a record found under c after the
  // fold must have been taken over from n.
  b->g.Record("n", {0.25f});
}

TEST(QuantizeConvFolding, BatchNormIntoConv) {
  coretest::ExportOpset opset(13);
  struct Case {
    const char* what;
    std::vector<float> bn;  // gamma, beta, mean, variance
    bool has_epsilon;
    float epsilon;
    bool conv_bias;
    // The factor is gamma / sqrt(variance + epsilon), and the bias is (Conv bias - mean) x factor
    // + beta. In the first row the factor is 2 / sqrt(3 + 1) = 1 and the bias is (0 - 3) x 1 + 1 =
    // -2. With a Conv bias of 0.5 it becomes -1.5.
    float factor;
    float bias;
  };
  const Case cases[] = {
      {"epsilon 1", {2, 1, 3, 3}, true, 1.0f, false, 1.0f, -2.0f},
      {"epsilon 1e-5",
       {1, 0.5f, 1, 3},
       true,
       1e-5f,
       false,
       1 / std::sqrt(3 + 1e-5f),
       0.5f - 1 / std::sqrt(3 + 1e-5f)},
      {"no epsilon: ONNX's 1e-5", {1, 0, 0, 0}, false, 0, false, 1 / std::sqrt(1e-5f), 0},
      {"with a Conv bias", {2, 1, 3, 3}, true, 1.0f, true, 1.0f, -1.5f},
  };
  const std::vector<float> weight = {-4.0f, 1.0f, 2.0f, 0.5f};
  for (const Case& c : cases) {
    coretest::ExportOpset fresh(13);
    Bound b;
    ConvBn(&b, weight, c.bn, c.has_epsilon, c.epsilon, c.conv_bias);
    b.p.FoldBatchNormIntoConv();
    // A Conv with a bias keeps that tensor's name and gets new values under it. Otherwise a bias
    // is created, named after the weight.
    const std::string bias = c.conv_bias ? "cb" : "w.merged.bias";
    EXPECT_EQ(b.g.Wiring()[0], "Conv(x,w," + bias + "->c)") << c.what;
    EXPECT_EQ(b.g.Wiring()[1], "Relu(c->r)") << c.what;
    EXPECT_EQ(b.g.Types().size(), 6u) << c.what;  // two scale/zero-point Constant pairs follow
    const std::vector<float> folded = Values(&b, "w");
    for (size_t i = 0; i < weight.size(); ++i) EXPECT_FLOAT_EQ(folded[i], c.factor * weight[i]);
    EXPECT_EQ(b.g.helper._extra_weights.at("w").dims, (std::vector<int32_t>{1, 1, 2, 2}));
    ASSERT_EQ(Values(&b, bias).size(), 1u);
    // The bias comes from a subtraction that can magnify rounding errors, so it is compared with
    // an absolute tolerance.
    EXPECT_NEAR(Values(&b, bias)[0], c.bias, 1e-5) << c.what;
    // One old scale: quantised again by the largest magnitude, the most negative value here.
    const auto& w_record = b.g.helper._quant_params.at("w");
    ASSERT_EQ(w_record.scales.size(), 1u);
    EXPECT_FLOAT_EQ(w_record.scales[0], 4.0f * c.factor / 127.0f) << c.what;
    const auto& b_record = b.g.helper._quant_params.at(bias);
    // The 0.5 is the scale of x. The bias scale has to use the new weight scale, since the factor
    // has changed the weight's range.
    EXPECT_FLOAT_EQ(b_record.scales[0], w_record.scales[0] * 0.5f);
    EXPECT_EQ(b_record.axis, 0);
    // The Conv now produces the values the BatchNormalization used to produce, so the range
    // recorded for n is the right one for c.
    EXPECT_EQ(b.g.helper._quant_params.at("c").scales[0], 0.25f);  // the BN output's record
    EXPECT_EQ(b.p._dq_only_tensors, std::vector<std::string>{bias});
  }
}

TEST(QuantizeConvFolding, BatchNormLeavesAWeightThatAnotherNodeReads) {
  coretest::ExportOpset opset(13);
  Bound b;
  ConvBn(&b, {-4.0f, 1.0f, 2.0f, 0.5f}, {2, 1, 3, 3}, true, 1.0f);
  // Scaling w in place would also change the result of this second Conv, which has no
  // BatchNormalization to absorb.
  b.g.Node("Conv", {"x", "w"}, {"c2"});
  const auto before = b.g.Wiring();
  b.p.FoldBatchNormIntoConv();
  EXPECT_EQ(b.g.Wiring(), before);
  EXPECT_EQ(Values(&b, "w"), (std::vector<float>{-4.0f, 1.0f, 2.0f, 0.5f}));
  // The fold gives up before it stores anything, so no merged bias is left behind.
  EXPECT_EQ(b.g.helper._extra_weights.count("w.merged.bias"), 0u);
}

TEST(QuantizeConvFoldingDeathTest, BatchNormValuesMustBeFound) {
  coretest::ExportOpset opset(13);
  Bound b;
  ConvBn(&b, {1, 1, 1, 1}, {1, 1, 1, 1}, true, 1.0f);
  // The node still names "mean" as an input, but its values can no longer be looked up. The fold
  // ends the run instead of skipping the node.
  b.g.helper._extra_weights.erase("mean");
  EXPECT_DEATH(b.p.FoldBatchNormIntoConv(), coretest::FatalLine("Can not get mean from BN."));
}

}  // namespace
