// Own passes that fold Cast, Reshape and Unsqueeze into Constants.
#include <gtest/gtest.h>
#include <onnx/checker.h>

#include "onnx_build_util.h"
#include "own_passes_util.h"

using obu::ModelBuilder;

// Each case builds Constant(s) -> Reshape -> Add, runs this one pass alone and then looks at the
// Constant named "data". A fold shows as new dims on that Constant and no Reshape left; a refusal
// leaves the dims and the number of Reshapes as they were.
TEST(PassesConstant, FuseConstantReshape) {
  struct Case {
    const char* what;
    std::vector<int64_t> data_dims;
    std::vector<int64_t> shape;
    int64_t allow_zero;  // -1: no attribute
    bool shape_raw;
    bool shape_read_twice;
    bool data_read_twice;
    std::vector<int64_t> folded;  // empty: not folded
    bool shape_computed = false;  // the shape reaches the Reshape through an Identity
  };
  // The first row folds because 0 copies dim 2 and -1 becomes 24 / 2 = 12. With allowzero 0, {3,
  // 0} on {0, 3} copies the second dim and asks for 3 * 3 = 9 elements where the data has none, so
  // it must stay; with allowzero 1 both sides hold zero elements. A -1 beside a literal 0 cannot
  // be solved, since any value gives a product of 0.
  const Case cases[] = {
      {"[0, -1]", {2, 3, 4}, {0, -1}, -1, false, false, false, {2, 12}},
      {"raw shape bytes", {2, 3, 4}, {4, -1, 2}, 0, true, false, false, {4, 3, 2}},
      {"allowzero keeps 0", {0, 3}, {3, 0}, 1, false, false, false, {3, 0}},
      {"0 copies the dim", {0, 3}, {3, 0}, 0, false, false, false, {}},
      {"two -1", {2, 3, 4}, {-1, -1}, -1, false, false, false, {}},
      {"entry below -1", {2, 3, 4}, {-2, 12}, -1, false, false, false, {}},
      {"count differs", {2, 3, 4}, {5, -1}, -1, false, false, false, {}},
      {"count differs without -1", {2, 3, 4}, {2, 3}, -1, false, false, false, {}},
      {"0 beyond the rank", {2, 12}, {2, 3, 0}, -1, false, false, false, {}},
      {"-1 with a zero product", {0, 3}, {0, -1}, 1, false, false, false, {}},
      {"shape read twice", {2, 3, 4}, {6, 4}, -1, false, true, false, {}},
      {"data read twice", {2, 3, 4}, {6, 4}, -1, false, false, true, {}},
      {"shape not a Constant", {2, 3, 4}, {6, 4}, -1, false, false, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opset 14 is the first whose Reshape has the allowzero attribute.
    ModelBuilder b(14);
    b.Input("x", {1}).Output("y");
    b.Constant("data", obu::FloatTensor(c.data_dims, obu::Ramp(c.data_dims)));
    b.Constant("shape",
               obu::Int64Tensor({static_cast<int64_t>(c.shape.size())}, c.shape, c.shape_raw));
    // The Identity puts a node between the Constant and the Reshape, so the shape input is no
    // longer a Constant's direct output.
    if (c.shape_computed) b.Node("Identity", {"shape"}, {"shape_read"});
    auto* reshape = b.Node("Reshape", {"data", c.shape_computed ? "shape_read" : "shape"}, {"r"});
    if (c.allow_zero >= 0) obu::Int(reshape, "allowzero", c.allow_zero);
    b.Node("Add", {"r", "x"}, {"y"});
    // The Cast from INT64 to INT64 changes no value; it only gives "shape" a second reader, kept
    // alive as a graph output.
    if (c.shape_read_twice) {
      b.Node("Cast", {"shape"}, {"s2"});
      b.Output("s2", onnx::TensorProto::INT64);
      obu::Int(b.graph()->mutable_node(b.graph()->node_size() - 1), "to", onnx::TensorProto::INT64);
    }
    // This second Reshape reads both Constants, so the model holds two Reshapes. That is why the
    // refusal check below compares with the count in the input model instead of with 1.
    if (c.data_read_twice) {
      b.Node("Reshape", {"data", "shape"}, {"r2"});
      b.Output("r2");
    }
    onnx::ModelProto out = OptimizeOwn(b.model, {"fuse_constant_reshape"});
    const onnx::TensorProto* data = obu::ConstantValue(out.graph(), "data");
    ASSERT_NE(data, nullptr);
    // Refusals are checked on the graph alone: some of these models, such as {5, -1} for 24
    // elements, have no valid result to run.
    if (c.folded.empty()) {
      EXPECT_EQ(obu::CountOps(out, "Reshape"), obu::CountOps(b.model, "Reshape"));
      EXPECT_EQ(obu::Dims(*data), c.data_dims);
      continue;
    }
    EXPECT_EQ(obu::CountOps(out, "Reshape"), 0);
    EXPECT_EQ(obu::Dims(*data), c.folded);
    // The Add now reads the Constant directly, in place of the Reshape's output "r".
    EXPECT_EQ(obu::FindOp(out.graph(), "Add")->input(0), "data");
    // The {3, 0} result has a count of 0, so that case is checked by its dims and not run.
    int64_t count = 1;
    for (int64_t d : c.folded) count *= d;
    if (count > 0) obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({1})}});
  }
}

// Here the Reshape writes a graph output, so the folded Constant has to be called "y" instead of
// keeping "data", or the output would lose its producer. Of the four nodes two remain, the
// Constant and the Relu, as the shape Constant has no reader after the fold and eliminate_deadend
// drops it.
TEST(PassesConstant, FuseConstantReshapeIntoAGraphOutputTakesItsName) {
  ModelBuilder b(13);
  b.Input("x", {1}).OutputShaped("y", {2, 12}).OutputShaped("z", {1});
  b.Constant("data", obu::FloatTensor({2, 3, 4}, obu::Ramp({2, 3, 4})));
  b.Constant("shape", obu::Int64Tensor({2}, {2, 12}));
  b.Node("Reshape", {"data", "shape"}, {"y"});
  b.Node("Relu", {"x"}, {"z"});
  onnx::ModelProto out = OptimizeOwn(b.model, {"fuse_constant_reshape", "eliminate_deadend"});
  ASSERT_NE(obu::ConstantValue(out.graph(), "y"), nullptr);
  EXPECT_EQ(obu::Dims(*obu::ConstantValue(out.graph(), "y")), (std::vector<int64_t>{2, 12}));
  EXPECT_EQ(out.graph().node_size(), 2);
  EXPECT_NO_THROW(onnx::checker::check_model(out));
  obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({1})}});
}

TEST(PassesConstant, FuseConstantUnsqueeze) {
  struct Case {
    int opset;  // 11: "axes" attribute, 13: axes input
    std::vector<int64_t> dims, axes, folded;
    const char* read_twice = "";  // "data" or "axes": read by a second node as well
    bool axes_computed = false;   // the axes reach the Unsqueeze through an Identity
  };
  // Axes count in the output's rank, not the input's: {2, 3} with axes {3, 0} has output rank 4,
  // so positions 0 and 3 become 1 and the rest take 2 and 3, giving {1, 2, 3, 1}. For {3} with one
  // axis the valid range is -2 to 1, which rules out 2 and -3; a repeated axis is refused too.
  const Case cases[] = {
      {13, {3}, {-1}, {3, 1}},    {13, {3}, {0, -1}, {1, 3, 1}}, {11, {2, 3}, {3, 0}, {1, 2, 3, 1}},
      {11, {3}, {1}, {3, 1}},     {13, {3}, {0, 0}, {}},         {13, {3}, {2}, {}},
      {11, {3}, {-3}, {}},        {11, {3}, {1}, {}, "data"},    {13, {3}, {1}, {}, "data"},
      {13, {3}, {1}, {}, "axes"}, {13, {3}, {1}, {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "opset " << c.opset << " axes " << testing::PrintToString(c.axes) << " "
                 << c.read_twice << (c.axes_computed ? " computed axes" : ""));
    ModelBuilder b(c.opset);
    b.Input("x", {1}).Output("y");
    b.Constant("data", obu::FloatTensor(c.dims, obu::Ramp(c.dims)));
    onnx::NodeProto* unsqueeze;
    // Unsqueeze takes its axes as an input from opset 13 on and as an attribute before, so the
    // pass has to handle both forms.
    if (c.opset >= 13) {
      b.Constant("axes", obu::Int64Tensor({static_cast<int64_t>(c.axes.size())}, c.axes));
      if (c.axes_computed) b.Node("Identity", {"axes"}, {"axes_read"});
      unsqueeze = b.Node("Unsqueeze", {"data", c.axes_computed ? "axes_read" : "axes"}, {"u"});
    } else {
      unsqueeze = b.Node("Unsqueeze", {"data"}, {"u"});
      obu::Ints(unsqueeze, "axes", c.axes);
    }
    b.Node("Add", {"u", "x"}, {"y"});
    // The case's string is itself the name of the value to read again, and it also decides the
    // element type declared for "z".
    if (*c.read_twice) {
      b.Node("Identity", {c.read_twice}, {"z"});
      b.Output("z", std::string(c.read_twice) == "axes" ? onnx::TensorProto::INT64
                                                        : onnx::TensorProto::FLOAT);
    }
    onnx::ModelProto out = OptimizeOwn(b.model, {"fuse_constant_unsqueeze"});
    const onnx::TensorProto* data = obu::ConstantValue(out.graph(), "data");
    ASSERT_NE(data, nullptr);
    if (c.folded.empty()) {
      EXPECT_EQ(obu::CountOps(out, "Unsqueeze"), 1);
      EXPECT_EQ(obu::Dims(*data), c.dims);
      continue;
    }
    EXPECT_EQ(obu::CountOps(out, "Unsqueeze"), 0);
    EXPECT_EQ(obu::Dims(*data), c.folded);
    obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({1})}});
  }
}

// The Constant is already FLOAT, so a Cast to FLOAT changes nothing and can go, while one to INT64
// turns 1.5 into 1 and must stay. A second reader of the Constant also keeps the Cast. Outputs are
// compared in every case, folded or not.
TEST(PassesConstant, FuseConstantCast) {
  struct Case {
    int to;
    bool constant_read_twice;
    bool removed;
  };
  const Case cases[] = {
      {onnx::TensorProto::FLOAT, false, true},
      {onnx::TensorProto::INT64, false, false},
      {onnx::TensorProto::FLOAT, true, false},
  };
  for (const auto& c : cases) {
    ModelBuilder b(13);
    b.Input("x", {2}).Output("y", c.to);
    b.Constant("c", obu::FloatTensor({2}, {1.5f, -2.0f}));
    obu::Int(b.Node("Cast", {"c"}, {"k"}), "to", c.to);
    // Add needs both operands of one type and "x" is FLOAT, so an INT64 result goes through an
    // Identity instead.
    if (c.to == onnx::TensorProto::FLOAT) {
      b.Node("Add", {"k", "x"}, {"y"});
    } else {
      b.Node("Identity", {"k"}, {"y"});
    }
    if (c.constant_read_twice) {
      b.Node("Relu", {"c"}, {"z"});
      b.Output("z");
    }
    onnx::ModelProto out = OptimizeOwn(b.model, {"fuse_constant_cast"});
    EXPECT_EQ(obu::CountOps(out, "Cast"), c.removed ? 0 : 1);
    obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({2})}});
  }
}

// The Reshape has a constant shape that fits its four elements, so the form of the data Constant
// is what stands in the way of a fold. All three passes run together and the outputs must still
// match.
TEST(PassesConstant, ConstantsWithoutATensorValueAreLeftAlone) {
  // value_ints instead of a "value" tensor: no fold, no exception.
  ModelBuilder b(13);
  b.Input("x", {1}).Output("y");
  auto* c = b.Node("Constant", {}, {"data"});
  auto* a = c->add_attribute();
  a->set_name("value_ints");
  a->set_type(onnx::AttributeProto::INTS);
  for (int v : {1, 2, 3, 4}) a->add_ints(v);
  b.Constant("shape", obu::Int64Tensor({2}, {2, 2}));
  b.Node("Reshape", {"data", "shape"}, {"r"});
  b.Constant("axes", obu::Int64Tensor({1}, {0}));
  // The value_ints data is INT64, so it is cast before the Add with the FLOAT "x". This Cast reads
  // the Reshape's output, not a Constant.
  b.Node("Cast", {"r"}, {"f"});
  obu::Int(b.graph()->mutable_node(b.graph()->node_size() - 1), "to", onnx::TensorProto::FLOAT);
  b.Node("Add", {"f", "x"}, {"y"});
  // Declared outside the assertion so that the checks after it can use the result.
  onnx::ModelProto out;
  ASSERT_NO_THROW(out = OptimizeOwn(b.model, {"fuse_constant_reshape", "fuse_constant_unsqueeze",
                                              "fuse_constant_cast"}));
  EXPECT_EQ(obu::CountOps(out, "Reshape"), 1);
  obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({1})}});
}
