// The prelu body's own rank guards, reached by calling the conversion body directly (the
// converter stops such operators in MinimumOpset first).
#include <gtest/gtest.h>

#include <memory>

#include "core/mapper.h"
#include "core_test_util.h"
#include "mappers_nn_test_util.h"

namespace {

// The output variable is declared with X's dims, as PRelu keeps the shape of its input; only the
// dims of x and alpha vary between tests.
nntest::OneOpProgram PRelu(std::vector<int64_t> x_dims, std::vector<int64_t> alpha_dims) {
  nntest::OneOpProgram program("prelu");
  program.Var("x", x_dims).Var("alpha", alpha_dims).Var("out", x_dims);
  program.Input("X", "x").Input("Alpha", "alpha").Output("Out", "out");
  return program;
}

using ActivationGuardsDeathTest = ::testing::Test;

TEST_F(ActivationGuardsDeathTest, PReluBodyStopsOnRanksItCannotLineUp) {
  coretest::ExportOpset opset(13);
  struct Case {
    std::vector<int64_t> x_dims, alpha_dims;
    const char* message;
  };
  // The first case has an alpha of rank 2 against an X of rank 4, so it is neither at most 1-D nor
  // of equal rank. The other two have an X of rank 1 and 0.
  const Case cases[] = {
      {{2, 3, 4, 5},
       {3, 4},
       "Tarvel2ONNX: Only support rank of alpha <= 1 while rank of alpha is not equal with rank "
       "of input for operator prelu."},
      {{6}, {}, "Tarvel2ONNX: Rank of input should greater than 2 for operator prelu."},
      {{}, {1}, "Tarvel2ONNX: Rank of input should greater than 2 for operator prelu."},
  };
  for (const Case& c : cases) {
    auto parser = PRelu(c.x_dims, c.alpha_dims).Parser();
    tarvel2onnx::OnnxHelper helper;
    // The mapper is given pointers to the parser and the helper, so both are declared before it
    // and are destroyed after it.
    std::unique_ptr<tarvel2onnx::Mapper> mapper(
        tarvel2onnx::MapperRegistry::Instance()->NewMapper("prelu", parser.get(), &helper, 0, 0));
    // The refusal is checked first, then the body is called regardless. EXPECT_DEATH runs the call
    // in a child process, so the loop carries on with the next case.
    EXPECT_EQ(mapper->MinimumOpset(false), -1);
    EXPECT_DEATH(mapper->Opset7(), coretest::FatalLine(c.message));
  }
}

// X of rank 2 is the smallest rank that passes. The target shape {-1} keeps the 16 alpha values as
// one dim of 16, which lines up with the last dim of the 8 x 16 input.
TEST(ActivationGuards, PReluOfRankTwoPassesWithAReshapeToMinusOne) {
  coretest::ExportOpset opset(13);
  auto parser = PRelu({8, 16}, {16}).Parser();
  tarvel2onnx::OnnxHelper helper;
  std::unique_ptr<tarvel2onnx::Mapper> mapper(
      tarvel2onnx::MapperRegistry::Instance()->NewMapper("prelu", parser.get(), &helper, 0, 0));
  EXPECT_EQ(mapper->MinimumOpset(false), 7);
  mapper->Opset7();
  ASSERT_EQ(helper._node_list.size(), 3u);
  EXPECT_EQ(helper._node_list[1]->op_type(), "Reshape");
  EXPECT_EQ(helper._node_list[2]->op_type(), "PRelu");
  std::vector<int64_t> shape;
  // A Reshape takes its target shape as second input, so the shape is read back from the helper by
  // that input's name.
  ASSERT_TRUE(helper.TryGetTensorValue(helper._node_list[1]->input(1), &shape));
  EXPECT_EQ(shape, std::vector<int64_t>{-1});
  EXPECT_EQ(helper._node_list[2]->output(0), "out");
}

}  // namespace
