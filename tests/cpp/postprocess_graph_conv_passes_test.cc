// Own passes around Conv: bias folding and Unsqueeze + Conv + Squeeze to a 1-D Conv.
#include <gtest/gtest.h>
#include <onnx/checker.h>

#include "onnx_build_util.h"
#include "own_passes_util.h"

using obu::ModelBuilder;

// Runs the Conv rewrites over small models built from tables of cases and inspects the resulting
// graph. Both tables open with rows where the rewrite must happen; the later rows each change one
// property and expect it to be refused, which shows in the node counts and in constants that keep
// their dims. The original and the rewritten model are then run on the same input and compared,
// except for rows marked as not valid for onnxruntime.
TEST(PassesConv, FuseTarvelConvBias) {
  struct Case {
    const char* what;
    std::vector<int64_t> bias_dims;
    bool conv_has_bias;
    bool conv_read_twice;
    bool fused;
    bool runs;  // the model is valid for onnxruntime
    bool bias_read_twice = false;
    bool weight_fed = false;  // the weight is a graph input, not a Constant
  };
  // Broadcasting lines the bias up with the Conv output [1, 4, 6, 6] from the last axis: [4] meets
  // 6, [1, 4, 1, 2] has 2 against 6, and [1, 5, 1, 1] has 5 against 4. Those three models cannot
  // run, so just their graphs are checked.
  const Case cases[] = {
      {"[1, c, 1, 1]", {1, 4, 1, 1}, false, false, true, true},
      {"[c]", {4}, false, false, false, false},
      {"[1, c, 1, 2]", {1, 4, 1, 2}, false, false, false, false},
      {"[1, c+1, 1, 1]", {1, 5, 1, 1}, false, false, false, false},
      {"Conv with bias", {1, 4, 1, 1}, true, false, false, true},
      {"Conv output read twice", {1, 4, 1, 1}, false, true, false, true},
      {"bias read by another node", {1, 4, 1, 1}, false, false, false, true, true},
      {"weight not a Constant", {1, 4, 1, 1}, false, false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b(13);
    b.Input("x", {1, 3, 6, 6}).OutputShaped("y", {1, 4, 6, 6});
    if (c.weight_fed) {
      b.Input("w", {4, 3, 3, 3});
    } else {
      b.Constant("w", obu::FloatTensor({4, 3, 3, 3}, obu::Ramp({4, 3, 3, 3})));
    }
    b.Constant("bias", obu::FloatTensor(c.bias_dims, obu::Ramp(c.bias_dims)));
    std::vector<std::string> conv_inputs{"x", "w"};
    // A Conv takes at most three inputs, so with b0 in the bias slot there is no place left for
    // the Add's constant.
    if (c.conv_has_bias) {
      b.Constant("b0", obu::FloatTensor({4}, {1, 2, 3, 4}));
      conv_inputs.push_back("b0");
    }
    obu::Ints(b.Node("Conv", conv_inputs, {"c"}), "pads", {1, 1, 1, 1});
    b.Node("Add", {"c", "bias"}, {"y"});
    // Relu reads the Conv output before the bias is added, so folding the bias into the Conv would
    // change z.
    if (c.conv_read_twice) {
      b.Node("Relu", {"c"}, {"z"});
      b.Output("z");
    }
    // Folding reshapes the constant in place, so this second reader would see dims [4] instead of
    // [1, 4, 1, 1].
    if (c.bias_read_twice) {
      b.Node("Relu", {"bias"}, {"z"});
      b.Output("z");
    }
    onnx::ModelProto out = OptimizeOwn(b.model, {"fuse_tarvel_conv_bias"});
    EXPECT_EQ(obu::CountOps(out, "Add"), c.fused ? 0 : 1);
    const auto* conv = obu::FindOp(out.graph(), "Conv");
    if (c.fused) {
      ASSERT_EQ(conv->input_size(), 3);
      EXPECT_EQ(conv->input(2), "bias");
      // The Conv takes over the Add's output name, so the graph output y keeps its producer.
      EXPECT_EQ(conv->output(0), "y");
      EXPECT_EQ(obu::Dims(*obu::ConstantValue(out.graph(), "bias")), (std::vector<int64_t>{4}));
      EXPECT_NO_THROW(onnx::checker::check_model(out));
    } else {
      EXPECT_EQ(obu::Dims(*obu::ConstantValue(out.graph(), "bias")), c.bias_dims);
    }
    testutil::TensorMap inputs{{"x", obu::RandomInput({1, 3, 6, 6})}};
    // A weight that is a graph input needs a value at run time as well.
    if (c.weight_fed) inputs["w"] = obu::RandomInput({4, 3, 3, 3}, 2);
    if (c.runs) obu::ExpectSameOutputs(b.model, out, inputs);
  }
}

// With the default pads, x [1, 4, 10] becomes [1, 4, 1, 10], the Conv gives width (10 + 2 - 3) / 2
// + 1 = 5, so [1, 8, 1, 5], and the Squeeze leaves [1, 8, 5]. A 1-D Conv with stride 2 and pads
// [1, 1] gives the same.
TEST(PassesConv, FuseUnsqueezeConv2dSqueeze) {
  struct Case {
    const char* what;
    std::vector<int64_t> strides, dilations, squeeze_axes;
    bool attribute_axes;  // opset 11 form
    bool fused;
    // ONNX lists the begin pads of all axes before the end pads: height, width, height, width.
    // Dropping the height entries leaves [1, 1].
    std::vector<int64_t> pads = {0, 1, 0, 1};
    std::vector<int64_t> unsqueeze_axes = {2};
    int64_t kernel_height = 1;
    const char* read_twice = "";  // "c" (Conv output), "u" (Unsqueeze output) or "w" (weight)
    bool runs = true;             // the model is valid for onnxruntime
  };
  // Some refused rows are still valid models: a height stride of 2 gives one row from an input of
  // height 1, and squeeze axis -2 means axis 2 of a 4-D tensor, yet the pass is expected to leave
  // them alone.
  const Case cases[] = {
      {"axes inputs", {1, 2}, {1, 1}, {2}, false, true},
      {"axes attributes", {1, 2}, {1, 1}, {2}, true, true},
      {"strides [2, 2]", {2, 2}, {1, 1}, {2}, false, false},
      {"height dilation", {1, 2}, {2, 1}, {2}, false, false},
      {"squeeze axes [-2]", {1, 2}, {1, 1}, {-2}, false, false},
      {"height pads", {1, 2}, {1, 1}, {2}, false, false, {1, 1, 1, 1}, {2}, 1, "", false},
      {"pads of two entries", {1, 2}, {1, 1}, {2}, false, false, {1, 1}, {2}, 1, "", false},
      {"unsqueeze axes [1]", {1, 2}, {1, 1}, {2}, false, false, {0, 1, 0, 1}, {1}, 1, "", false},
      {"weight height 2", {1, 2}, {1, 1}, {2}, false, false, {0, 1, 0, 1}, {2}, 2, "", false},
      {"Conv output read twice", {1, 2}, {1, 1}, {2}, false, false, {0, 1, 0, 1}, {2}, 1, "c"},
      {"Unsqueeze output read twice", {1, 2}, {1, 1}, {2}, false, false, {0, 1, 0, 1}, {2}, 1, "u"},
      {"weight read twice", {1, 2}, {1, 1}, {2}, false, false, {0, 1, 0, 1}, {2}, 1, "w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Squeeze and Unsqueeze take their axes as an attribute in opset 11 and as an input from opset
    // 13.
    ModelBuilder b(c.attribute_axes ? 11 : 13);
    b.Input("x", {1, 4, 10}).Output("y");
    const std::vector<int64_t> w_dims{8, 4, c.kernel_height, 3};
    b.Constant("w", obu::FloatTensor(w_dims, obu::Ramp(w_dims)));
    onnx::NodeProto* unsqueeze;
    onnx::NodeProto* squeeze;
    if (c.attribute_axes) {
      unsqueeze = b.Node("Unsqueeze", {"x"}, {"u"});
      obu::Ints(unsqueeze, "axes", c.unsqueeze_axes);
    } else {
      b.Constant("ua", obu::Int64Tensor({1}, c.unsqueeze_axes));
      b.Node("Unsqueeze", {"x", "ua"}, {"u"});
    }
    auto* conv = b.Node("Conv", {"u", "w"}, {"c"});
    obu::Ints(conv, "kernel_shape", {c.kernel_height, 3});
    obu::Ints(conv, "strides", c.strides);
    obu::Ints(conv, "pads", c.pads);
    obu::Ints(conv, "dilations", c.dilations);
    if (c.attribute_axes) {
      squeeze = b.Node("Squeeze", {"c"}, {"s"});
      obu::Ints(squeeze, "axes", c.squeeze_axes);
    } else {
      b.Constant("sa", obu::Int64Tensor({1}, c.squeeze_axes));
      b.Node("Squeeze", {"c", "sa"}, {"s"});
    }
    b.Node("Relu", {"s"}, {"y"});
    if (*c.read_twice) {
      // After a fusion c would be 3-D and w would have lost its height axis, so another reader of
      // either would get a different tensor.
      b.Node("Identity", {c.read_twice}, {"z"});
      b.Output("z");
    }
    // Dead-end elimination runs in the same call, so the zero counts below hold for the two passes
    // together.
    onnx::ModelProto out =
        OptimizeOwn(b.model, {"fuse_unsqueeze_conv2d_squeeze", "eliminate_deadend"});
    EXPECT_EQ(obu::CountOps(out, "Unsqueeze"), c.fused ? 0 : 1);
    EXPECT_EQ(obu::CountOps(out, "Squeeze"), c.fused ? 0 : 1);
    const auto* fused = obu::FindOp(out.graph(), "Conv");
    if (c.fused) {
      EXPECT_EQ(fused->input(0), "x");
      EXPECT_EQ(obu::Dims(*obu::ConstantValue(out.graph(), "w")), (std::vector<int64_t>{8, 4, 3}));
      EXPECT_EQ(obu::AttrInts(*fused, "kernel_shape"), (std::vector<int64_t>{3}));
      EXPECT_EQ(obu::AttrInts(*fused, "strides"), (std::vector<int64_t>{2}));
      EXPECT_EQ(obu::AttrInts(*fused, "pads"), (std::vector<int64_t>{1, 1}));
      EXPECT_EQ(obu::AttrInts(*fused, "dilations"), (std::vector<int64_t>{1}));
      // The reader of the Squeeze output s now takes the Conv output directly.
      EXPECT_EQ(obu::FindOp(out.graph(), "Relu")->input(0), "c");
    } else {
      EXPECT_EQ(obu::Dims(*obu::ConstantValue(out.graph(), "w")), w_dims);
      EXPECT_EQ(obu::AttrInts(*fused, "pads"), c.pads);
      EXPECT_EQ(fused->input(0), "u");
    }
    // The graph input keeps its declared 3-D shape.
    ASSERT_EQ(out.graph().input(0).type().tensor_type().shape().dim_size(), 3);
    EXPECT_EQ(out.graph().input(0).type().tensor_type().shape().dim(2).dim_value(), 10);
    if (c.runs) obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({1, 4, 10})}});
  }
}
