// Own passes that bypass an identity Transpose, an Add of zero and a Mul by one.
#include <gtest/gtest.h>

#include "onnx_build_util.h"
#include "own_passes_util.h"

using obu::ModelBuilder;

// Checks that a node which changes nothing is bypassed, and that near misses are kept. Small
// graphs put the candidate between the input x and a following Relu or Neg, and the input name of
// that reader tells whether the pass rewired it. Where the candidate links the graph input
// straight to the graph output, there is no reader to rewire and it must stay. The models before
// and after the pass are also run on the same input, whether or not a rewrite was expected.
TEST(PassesIdentity, EliminateNonTranspose) {
  struct Case {
    const char* what;
    // Without perm a Transpose reverses the axes, here [2, 3, 4] to [4, 3, 2], so a missing
    // attribute is no identity.
    bool has_perm;
    std::vector<int64_t> perm;
    bool input_to_output;
    bool removed;
  };
  const Case cases[] = {
      {"identity perm", true, {0, 1, 2}, false, true},
      {"no perm", false, {}, false, false},
      {"real perm", true, {1, 0, 2}, false, false},
      {"graph input straight to output", true, {0, 1, 2}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b(13);
    b.Input("x", {2, 3, 4}).Output("y");
    auto* t = b.Node("Transpose", {"x"}, {c.input_to_output ? "y" : "t"});
    if (c.has_perm) obu::Ints(t, "perm", c.perm);
    if (!c.input_to_output) b.Node("Relu", {"t"}, {"y"});
    onnx::ModelProto out = OptimizeOwn(b.model, {"eliminate_non_transpose"});
    EXPECT_EQ(obu::CountOps(out, "Transpose"), c.removed ? 0 : 1);
    if (c.removed) EXPECT_EQ(obu::FindOp(out.graph(), "Relu")->input(0), "x");
    obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({2, 3, 4})}});
  }
}

TEST(PassesIdentity, ReplaceAddAndMulByNeutralScalars) {
  struct Case {
    const char* what;
    const char* op;
    onnx::TensorProto constant;
    bool constant_first;
    bool bypassed;
  };
  onnx::TensorProto raw_zero = obu::FloatTensor({}, {0.0f}, true);
  onnx::TensorProto int64_one = obu::Int64Tensor({}, {1});
  onnx::TensorProto int64_zero = obu::Int64Tensor({1}, {0});
  // The value is one plus 0.000001, so its row checks that the pass accepts a small deviation from
  // one.
  onnx::TensorProto double_one;
  double_one.set_data_type(onnx::TensorProto::DOUBLE);
  double_one.add_double_data(1.000001);
  // The rows bound what counts as neutral: 0.000001 passes for zero and 0.0001 does not; dims []
  // and [1] are accepted, while [1, 1] and [3] are refused even though the values are zero.
  const Case cases[] = {
      {"Add 0.000001", "Add", obu::FloatTensor({}, {0.000001f}), false, true},
      {"Add 0.0001", "Add", obu::FloatTensor({}, {0.0001f}), false, false},
      {"Add zero of dims [1]", "Add", obu::FloatTensor({1}, {0.0f}), true, true},
      {"Add zero of dims [1, 1]", "Add", obu::FloatTensor({1, 1}, {0.0f}), false, false},
      {"Add zero of dims [3]", "Add", obu::FloatTensor({3}, {0.0f, 0.0f, 0.0f}), false, false},
      {"Add zero as raw bytes", "Add", raw_zero, false, false},
      {"Add int64 zero", "Add", int64_zero, false, true},
      {"Mul by int64 one first", "Mul", int64_one, true, true},
      {"Mul by float one", "Mul", obu::FloatTensor({}, {1.0f}), false, true},
      {"Mul by float zero", "Mul", obu::FloatTensor({}, {0.0f}), false, false},
      {"Mul by double one", "Mul", double_one, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Add and Mul need both operands of one type, so the input and output take theirs from the
    // constant.
    const int elem = c.constant.data_type();
    ModelBuilder b(13);
    b.Input("x", {2, 3}, elem).Output("y", elem);
    b.Constant("k", c.constant);
    if (c.constant_first) {
      b.Node(c.op, {"k", "x"}, {"a"});
    } else {
      b.Node(c.op, {"x", "k"}, {"a"});
    }
    b.Node("Neg", {"a"}, {"y"});
    const std::string pass =
        std::string(c.op) == "Add" ? "replace_add_to_identity" : "replace_mul_to_identity";
    onnx::ModelProto out = OptimizeOwn(b.model, {pass});
    // The bypassed node stays, without consumers, for dead-end elimination.
    EXPECT_EQ(obu::CountOps(out, c.op), 1);
    EXPECT_EQ(obu::FindOp(out.graph(), "Neg")->input(0), c.bypassed ? "x" : "a");
    testutil::Tensor x = elem == onnx::TensorProto::INT64
                             ? testutil::I64({2, 3}, {1, -2, 3, 4, -5, 6})
                         : elem == onnx::TensorProto::DOUBLE
                             ? testutil::MakeTensor("float64", {2, 3}, {0.5, -1, 2, 3, 4, -6})
                             : obu::RandomInput({2, 3});
    // Bypassing a near-neutral constant shifts the result slightly: -6 times 1.000001 is
    // -6.000006, well within 1e-4.
    obu::ExpectSameOutputs(b.model, out, {{"x", x}}, 1e-4);
  }
}

// The zero is the second operand and the first is 5, so the Add stays. The two constants are nodes
// 0 and 1 and the first Add is node 2, which makes node 3 its reader.
TEST(PassesIdentity, AddOfTwoConstantsExaminesInputZeroOnly) {
  ModelBuilder b(13);
  b.Input("x", {1}).Output("y");
  b.Constant("five", obu::FloatTensor({}, {5.0f}));
  b.Constant("zero", obu::FloatTensor({}, {0.0f}));
  b.Node("Add", {"five", "zero"}, {"a"});
  b.Node("Add", {"a", "x"}, {"y"});
  onnx::ModelProto out = OptimizeOwn(b.model, {"replace_add_to_identity"});
  EXPECT_EQ(out.graph().node(3).input(0), "a");
  obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({1})}});
}

TEST(PassesIdentity, BypassRefusedBetweenGraphInputAndOutput) {
  ModelBuilder b(13);
  b.Input("x", {2}).Output("y");
  b.Constant("zero", obu::FloatTensor({}, {0.0f}));
  b.Node("Add", {"x", "zero"}, {"y"});
  // Had the Add lost its role as producer of y, the dead-end pass would remove it, so a count of
  // one shows it is still in use.
  onnx::ModelProto out = OptimizeOwn(b.model, {"replace_add_to_identity", "eliminate_deadend"});
  EXPECT_EQ(obu::CountOps(out, "Add"), 1);
  EXPECT_EQ(out.graph().output(0).name(), "y");
  obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({2})}});
}
