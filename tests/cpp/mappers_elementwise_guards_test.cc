// The elementwise mappers' own guards, reached by calling conversion bodies directly (the
// converter stops such operators in MinimumOpset first), and the axis rule's decision table.
#include <gtest/gtest.h>

#include "core_test_util.h"
#include "mappers/elementwise/axis_broadcast.h"
#include "mappers/elementwise/elementwise.h"
#include "mappers_nn_test_util.h"

namespace {

using tarvel2onnx::AxisBroadcastProblem;
using tarvel2onnx::NeedsAxisBroadcast;

// The output is declared with X's dims, so Y is the side that gets broadcast. The program is
// returned by value, and callers take a parser from it at once.
nntest::OneOpProgram BinaryOp(const std::string& type, std::vector<int64_t> x_dims,
                              std::vector<int64_t> y_dims, int32_t axis) {
  nntest::OneOpProgram program(type);
  program.Var("x", x_dims).Var("y", y_dims).Var("out", x_dims);
  program.Input("X", "x").Input("Y", "y").Output("Out", "out").Int("axis", axis);
  return program;
}

TEST(ElementwiseAxisRule, ReshapeOnlyWhereTrailingBroadcastDiffers) {
  struct Case {
    int64_t axis, rank_x, rank_y;
    bool needed;
  };
  // With axis 1 and ranks 4 and 2, Y belongs to dims 1 and 2 of X, while trailing broadcasting
  // would put it on dims 2 and 3, so a reshape is needed. Axis 3 is the last dim of a rank 4 X and
  // needs none. The rows with axis -2 and 5 show that this rule does not check the range;
  // AxisBroadcastProblem does that.
  const Case cases[] = {
      {-1, 4, 1, false}, {-1, 1, 3, false},  // -1: ONNX broadcasting as it is
      {3, 4, 1, false},  {3, 4, 2, false},   // the last axis of X
      {2, 4, 4, false},  {0, 2, 2, false},   // equal ranks
      {1, 4, 2, true},   {0, 4, 1, true},   {-2, 3, 1, true}, {5, 3, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsAxisBroadcast(c.axis, c.rank_x, c.rank_y), c.needed)
        << c.axis << " " << c.rank_x << " " << c.rank_y;
  }
}

TEST(ElementwiseAxisRule, ProblemsNameTheAxisAndRanks) {
  // An empty string means that the axis fits. The largest allowed axis is the rank of X minus the
  // rank of Y: for 4 and 2 that is 2, so axis 2 passes and axis 3 is reported. When Y has more
  // dims than X no such range exists, and the ranks are reported instead.
  EXPECT_EQ(AxisBroadcastProblem(1, 4, 2), "");
  EXPECT_EQ(AxisBroadcastProblem(2, 4, 2), "");
  EXPECT_EQ(AxisBroadcastProblem(0, 4, 0), "");
  EXPECT_EQ(AxisBroadcastProblem(3, 4, 2),
            "Cannot broadcast Y of rank 2 to X of rank 4 at axis 3: axis must be -1 or lie in "
            "[0, 2].");
  EXPECT_EQ(AxisBroadcastProblem(-3, 4, 1),
            "Cannot broadcast Y of rank 1 to X of rank 4 at axis -3: axis must be -1 or lie in "
            "[0, 3].");
  EXPECT_EQ(AxisBroadcastProblem(0, 1, 2),
            "Cannot broadcast Y of rank 2 to X of rank 1: X must not have fewer dims than Y.");
}

using ElementwiseGuardsDeathTest = ::testing::Test;

// The general mapper is constructed directly for an operator it has no entry for, bypassing the
// registry, which picks the mapper by operator name. The body must then stop with a fatal line
// naming the operator.
TEST_F(ElementwiseGuardsDeathTest, OperatorWithoutTableRow) {
  auto parser = BinaryOp("elementwise_add", {2}, {2}, -1).Parser();
  tarvel2onnx::OnnxHelper helper;
  tarvel2onnx::ElementwiseMapper mapper(parser.get(), &helper, 0, 0);
  EXPECT_DEATH(mapper.Opset7(),
               coretest::FatalLine("Cannot find elementwise_add in elementwise op_mapper."));
}

// Each block has its own parser, helper and mapper. In each one MinimumOpset must refuse the
// operator, and the body, called all the same, must end in a fatal line before it fills a shape
// out of range.
TEST_F(ElementwiseGuardsDeathTest, BodiesNeverWritePastTheShape) {
  coretest::ExportOpset opset(13);
  {
    // X has rank 3 and Y rank 2, so the highest valid axis is 3 - 2 = 1, and 5 lies beyond it.
    auto parser = BinaryOp("elementwise_sub", {2, 3, 4}, {3, 4}, 5).Parser();
    tarvel2onnx::OnnxHelper helper;
    tarvel2onnx::ElementwiseMapper mapper(parser.get(), &helper, 0, 0);
    EXPECT_EQ(mapper.MinimumOpset(false), -1);
    EXPECT_DEATH(mapper.Opset7(),
                 coretest::FatalLine("Cannot broadcast Y of rank 2 to X of rank 3 at axis 5: axis "
                                     "must be -1 or lie in [0, 1]."));
  }
  {
    // Axis -1 is within the rules, so what stops this case is the rank of Y, 2 against 1. The
    // backend is a field of the mapper and has to be set before MinimumOpset and the body are
    // called.
    auto parser = BinaryOp("elementwise_mul", {3}, {3, 4}, -1).Parser();
    tarvel2onnx::OnnxHelper helper;
    tarvel2onnx::ElementwiseMulMapper mapper(parser.get(), &helper, 0, 0);
    mapper._target_backend = "rknn";
    EXPECT_EQ(mapper.MinimumOpset(false), -1);
    EXPECT_DEATH(mapper.Opset7(), coretest::FatalLine("Cannot broadcast Y of rank 2 to X of rank "
                                                      "1: X must not have fewer dims than Y."));
  }
  {
    // Empty dims give X rank 0, so there is no dim that the 1-D Y could be lined up with.
    auto parser = BinaryOp("elementwise_add", {}, {3}, -1).Parser();
    tarvel2onnx::OnnxHelper helper;
    tarvel2onnx::ElementwiseAddMapper mapper(parser.get(), &helper, 0, 0);
    mapper._target_backend = "rknn";
    EXPECT_EQ(mapper.MinimumOpset(false), -1);
    EXPECT_DEATH(mapper.Opset7(), coretest::FatalLine("elementwise_add: X without dims cannot "
                                                      "take a 1-D Y under rknn."));
  }
}

}  // namespace
