// Program tables and structural queries of ProgramParser, on the "queries" fixture:
//   block 0: feed y (col 1), feed x (col 0), concat(X: x y, Bias: none) -> c, while -> c,
//            fetch c, fetch arr; variables shared FP32[7], tensor array arr INT32[5], dup twice.
//   block 1 (parent 0): shared INT32[9]; relu(shared) -> inner.
//   block 2 (parent 0): scale(X: shared x) -> own; print(In: fetch); relu(nope).

#include <gtest/gtest.h>

#include "parser_test_util.h"

using namespace parser_test;
using tarvel2onnx::ProgramParser;
using tarvel2onnx::TensorMeta;

namespace {

class ParserQueries : public testing::Test {
 protected:
  void SetUp() override { MustLoad(&parser, "queries"); }
  ProgramParser parser;
};

struct MetaCase {
  const char* what;
  int block, op;
  const char* slot;
  bool input;
  std::vector<TensorMeta> expected;
};

void ExpectMetas(const std::vector<TensorMeta>& got, const std::vector<TensorMeta>& want,
                 const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].tensor_name, want[i].tensor_name) << what << " #" << i;
    EXPECT_EQ(got[i].dims, want[i].dims) << what << " #" << i;
    EXPECT_EQ(got[i].data_type, want[i].data_type) << what << " #" << i;
    EXPECT_EQ(got[i].is_array, want[i].is_array) << what << " #" << i;
  }
}

}  // namespace

TEST_F(ParserQueries, CountsAndOperators) {
  EXPECT_EQ(parser.BlockCount(), 3);
  EXPECT_EQ(parser.OpCount(0), 6);
  EXPECT_EQ(parser.OpCount(1), 1);
  EXPECT_EQ(parser.OpCount(2), 3);
  EXPECT_EQ(parser.GetOperator(0, 2).type(), "concat");
  EXPECT_EQ(parser.GetOperator(2, 1).type(), "print");
  // The operator reference points into the program itself.
  EXPECT_EQ(&parser.GetOperator(1, 0), &parser._program->blocks(1).ops(0));
  ASSERT_EQ(parser._block_op_lists.size(), 3u);
  EXPECT_EQ(parser._block_op_lists[0][3], &parser._program->blocks(0).ops(3));
  EXPECT_FALSE(parser._is_quantized);
  EXPECT_FALSE(parser._has_multiclass_nms3);
}

TEST_F(ParserQueries, SlotLookups) {
  const MetaCase cases[] = {
      {"two arguments in order",
       0,
       2,
       "X",
       true,
       {{"x", {2, 3}, 5, false}, {"y", {-1, 4}, 3, false}}},
      {"output slot", 0, 2, "Out", false, {{"c", {2, 3}, 5, false}}},
      {"own block shadows block 0", 1, 0, "X", true, {{"shared", {9}, 2, false}}},
      // Block 2's parent is block 0, but the search goes by decreasing index: block 1 wins.
      {"search by decreasing block index",
       2,
       0,
       "X",
       true,
       {{"shared", {9}, 2, false}, {"x", {2, 3}, 5, false}}},
      {"variable without descriptor", 2, 1, "In", true, {{"fetch", {}, 0, false}}},
      {"tensor array", 0, 5, "X", true, {{"arr", {5}, 2, true}}},
  };
  for (const auto& c : cases) {
    auto got = c.input ? parser.GetOpInputs(c.block, c.op, c.slot)
                       : parser.GetOpOutputs(c.block, c.op, c.slot);
    ExpectMetas(got, c.expected, c.what);
  }
  // A name declared twice in one block keeps the later declaration.
  ExpectMetas({parser.FindTensorMeta("dup", parser._program->blocks(0))}, {{"dup", {2}, 1, false}},
              "duplicate declaration");
  int last_dup = -1;
  for (int j = 0; j < parser._program->blocks(0).vars_size(); ++j) {
    if (parser._program->blocks(0).vars(j).name() == "dup") last_dup = j;
  }
  EXPECT_EQ(parser._blocks_var_name2id[0].at("dup"), last_dup);
  EXPECT_GT(last_dup, 0);
}

TEST_F(ParserQueries, ExistenceTests) {
  struct Case {
    int block, op;
    const char* slot;
    bool input, expected;
  } cases[] = {
      {0, 2, "X", true, true},     {0, 2, "Bias", true, false},  // present but empty
      {0, 2, "Nope", true, false}, {0, 2, "Out", false, true},
      {0, 2, "X", false, false},   {2, 1, "Out", false, false},
  };
  for (const auto& c : cases) {
    bool got = c.input ? parser.InputExists(c.block, c.op, c.slot)
                       : parser.OutputExists(c.block, c.op, c.slot);
    EXPECT_EQ(got, c.expected) << c.block << "/" << c.op << " " << c.slot;
  }
}

TEST_F(ParserQueries, ModelInputsAndOutputsFollowCol) {
  ExpectMetas(parser._input_tensors, {{"x", {2, 3}, 5, false}, {"y", {-1, 4}, 3, false}}, "inputs");
  ExpectMetas(parser._output_tensors, {{"c", {2, 3}, 5, false}, {"arr", {5}, 2, true}}, "outputs");
}

using ParserQueriesDeathTest = ParserQueries;

TEST_F(ParserQueriesDeathTest, FatalMessages) {
  const std::string block_msg = FatalText("block_idx is greater than number of blocks.");
  const std::string op_msg = FatalText("op_idx is greater than number of operators.");
  EXPECT_DEATH(parser.GetOperator(3, 0), block_msg);
  EXPECT_DEATH(parser.GetOperator(-1, 0), block_msg);
  EXPECT_DEATH(parser.GetOperator(7, 99), block_msg);  // block is checked first
  EXPECT_DEATH(parser.OpCount(-1), block_msg);
  EXPECT_DEATH(parser.OpCount(3), block_msg);
  EXPECT_DEATH(parser.GetOperator(0, 6), op_msg);
  EXPECT_DEATH(parser.GetOperator(0, -1), op_msg);
  EXPECT_DEATH(parser.InputExists(1, 1, "X"), op_msg);
  EXPECT_DEATH(parser.AttrIsVariable(4, 0, "axis"), block_msg);
  EXPECT_DEATH(parser.GetOpInputs(0, 2, "Bias"),
               FatalText("Cannot find input: Bias in operator: concat"));
  EXPECT_DEATH(parser.GetOpOutputs(0, 2, "Y"),
               FatalText("Cannot find output: Y in operator: concat"));
  EXPECT_DEATH(parser.GetOpInputs(2, 2, "X"),
               FatalText("Cannot find nope in _blocks_var_name2id(global block)."));
  // A block handed in from elsewhere whose idx names no block of the program.
  tarvel2onnx::framework::proto::BlockDesc stray;
  stray.set_idx(9);
  EXPECT_DEATH(parser.FindTensorMeta("x", stray), block_msg);
}
