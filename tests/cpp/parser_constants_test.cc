// Constant tensor values: parameters (the "constants" fixture) and "assign_value" outputs, and
// the typed reading of Weight records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "parser_test_util.h"

using namespace parser_test;
using tarvel2onnx::ProgramParser;
using tarvel2onnx::Weight;

namespace {

// The program is loaded afresh for each test. Value checks that the lookup succeeded and names the
// tensor if not, but it goes on and returns an empty vector, so the comparison in the test fails
// as well.
class ParserConstants : public testing::Test {
 protected:
  void SetUp() override { MustLoad(&parser, "constants"); }
  template <typename T>
  std::vector<T> Value(int64_t block, const std::string& name) const {
    std::vector<T> out;
    EXPECT_TRUE(parser.TryGetTensorValue(block, name, &out)) << name;
    return out;
  }
  ProgramParser parser;
};

// The type code and T are not tied together, so the caller has to pair them, such as 21 with
// int8_t. Nor are the dimensions checked against the number of values, which lets the death tests
// build weights with too few bytes.
template <typename T>
Weight MakeWeight(int32_t dtype, std::vector<int32_t> dims, const std::vector<T>& values) {
  Weight w;
  w.data_type = dtype;
  w.dims = std::move(dims);
  w.raw_bytes.resize(values.size() * sizeof(T));
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!values.empty()) std::memcpy(w.raw_bytes.data(), values.data(), w.raw_bytes.size());
  return w;
}

}  // namespace

TEST_F(ParserConstants, ParameterValues) {
  EXPECT_EQ(Value<float>(0, "wf"), (std::vector<float>{-1.7f, 0.5f, 2.2f, 3.f, 4.f, -0.2f}));
  EXPECT_EQ(Value<int64_t>(0, "wf"), (std::vector<int64_t>{-1, 0, 2, 3, 4, 0}));  // toward zero
  EXPECT_EQ(Value<float>(0, "wi8"), (std::vector<float>{-1.f, 5.f}));
  EXPECT_EQ(Value<int64_t>(0, "wi8"), (std::vector<int64_t>{-1, 5}));
  // 16777217 lies halfway between two floats, 16777216 and 16777218, and the tie goes to the even
  // one. The integer read below has to be exact, so it cannot go through float.
  EXPECT_EQ(Value<float>(0, "wi64"), std::vector<float>{16777216.f});  // 2^24 + 1 -> nearest
  EXPECT_EQ(Value<int64_t>(0, "wi64"), std::vector<int64_t>{16777217});
  EXPECT_EQ(Value<float>(0, "wscalar"), std::vector<float>{3.5f});
  EXPECT_EQ(Value<int64_t>(0, "wi32"), (std::vector<int64_t>{7, -8}));
  EXPECT_EQ(Value<float>(0, "wf64"), (std::vector<float>{1.25f, -2.75f}));
  EXPECT_EQ(Value<int64_t>(0, "wf64"), (std::vector<int64_t>{1, -2}));
  // A parameter wins over an "assign_value" output of the same name, and is found whatever
  // the block index.
  EXPECT_EQ(Value<float>(99, "wf").size(), 6u);
  // The parameter is found before the block index is looked at, so -1 and 99 do no harm here. A
  // name that is no parameter does need a valid block, as the death test shows.
  EXPECT_EQ(Value<float>(-1, "wf").size(), 6u);
}

TEST_F(ParserConstants, AssignValueOutputs) {
  // The outputs are read as a type other than the stored one as well as their own. A float read as
  // an integer is cut toward zero, so -3.75 gives -3.
  EXPECT_EQ(Value<float>(0, "av_i32"), (std::vector<float>{1.f, -1.f}));
  EXPECT_EQ(Value<int64_t>(0, "av_f32"), (std::vector<int64_t>{2, -3}));
  EXPECT_EQ(Value<float>(0, "av_f32"), (std::vector<float>{2.5f, -3.75f}));
  EXPECT_EQ(Value<int64_t>(0, "av_i64"), (std::vector<int64_t>{int64_t{1} << 40, -3}));
  EXPECT_EQ(Value<int64_t>(0, "twice"), std::vector<int64_t>{2});  // the later operator wins
  EXPECT_EQ(Value<int64_t>(1, "av_b1"), std::vector<int64_t>{4});
  // A failed lookup returns false and must leave the output as it was, so the 8 has to survive
  // both calls below.
  std::vector<float> untouched{8.f};
  EXPECT_FALSE(parser.TryGetTensorValue(0, "av_b1", &untouched));  // other block
  EXPECT_FALSE(parser.TryGetTensorValue(0, "x", &untouched));
  EXPECT_EQ(untouched, std::vector<float>{8.f});
  // The assign_value without an output argument is not recorded.
  EXPECT_EQ(parser._blocks_assign_value_ops[0].count(""), 0u);
}

// A parameter counts as constant from either block, while an assign_value output counts only in
// the block that holds its operator.
TEST_F(ParserConstants, IsConstantTensor) {
  struct Case {
    int64_t block;
    const char* name;
    bool expected;
  } cases[] = {{0, "av_i32", true}, {0, "wf", true},    {1, "wf", true},
               {0, "av_b1", false}, {1, "av_b1", true}, {0, "x", false}};
  for (const auto& c : cases)
    EXPECT_EQ(parser.IsConstantTensor(c.block, c.name), c.expected) << c.name;
}

TEST(WeightGet, ConvertsEachElementType) {
  std::vector<float> f;
  std::vector<int64_t> i;
  // The byte must be read as signed; taken as unsigned it would give 255.
  MakeWeight<int8_t>(21, {1}, {int8_t(-1)}).get(&f);  // byte 0xFF
  EXPECT_EQ(f, std::vector<float>{-1.f});
  MakeWeight<int8_t>(21, {1}, {int8_t(-1)}).get(&i);
  EXPECT_EQ(i, std::vector<int64_t>{-1});
  // Converting NaN or a double beyond the int64 range is undefined in C++, so get has to handle
  // both before the cast. Here 1e300 becomes the largest int64, while -2.5 is cut to -2.
  MakeWeight<double>(6, {3}, {-2.5, 1e300, std::nan("")}).get(&i);  // saturating, NaN is 0
  EXPECT_EQ(i, (std::vector<int64_t>{-2, std::numeric_limits<int64_t>::max(), 0}));
  MakeWeight<double>(6, {1}, {1e300}).get(&f);
  EXPECT_EQ(f, std::vector<float>{std::numeric_limits<float>::infinity()});
  // The product over no dimensions is 1, so a scalar needs the bytes of one element.
  MakeWeight<int32_t>(2, {}, {-7}).get(&i);  // no dims: one element
  EXPECT_EQ(i, std::vector<int64_t>{-7});
  // 2 * 0 elements need no bytes. f still holds the infinity from above, so an empty result also
  // shows that get clears old contents.
  MakeWeight<float>(5, {2, 0}, {}).get(&f);  // zero elements
  EXPECT_TRUE(f.empty());
}

using ParserConstantsDeathTest = ParserConstants;

// As in the attribute tests, the calls are stored and run one by one in a child process, so an
// abort does not stop the loop.
TEST_F(ParserConstantsDeathTest, FatalMessages) {
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  std::vector<float> out;
  // IsConstantTensor rejects a bad block even for the parameter "wf", whereas TryGetTensorValue
  // reaches its block check only with a name that is no parameter, hence "nope". The other tensor
  // cases cover types and attributes that cannot be read.
  const Case cases[] = {
      {[&] { parser.IsConstantTensor(2, "wf"); },
       "block_id is out of range while calling IsConstantTensor."},
      {[&] { parser.IsConstantTensor(-1, "wf"); },
       "block_id is out of range while calling IsConstantTensor."},
      {[&] { parser.TryGetTensorValue(2, "nope", &out); },
       "block_id is out of range while calling TryGetTensorValue."},
      {[&] { parser.TryGetTensorValue(0, "av_bad", &out); },
       "Only support int32/int64/float32 data type in assign_value operator."},
      {[&] { parser.TryGetTensorValue(0, "av_nodtype", &out); },
       "Cannot found attribute dtype in op: assign_value"},
      {[&] { parser.TryGetTensorValue(0, "av_novalues", &out); },
       "Cannot found attribute int64_values in op: assign_value"},
      {[&] { parser.TryGetTensorValue(0, "wf16", &out); },
       "Weight::get() only support int64/int32/int8/float32/float64."},
      {[&] { parser.TryGetTensorValue(0, "wbool", &out); },
       "Weight::get() only support int64/int32/int8/float32/float64."},
      {[&] {
         // The table maps an output name to the index of its operator within the block. Changing a
         // copy of the parser leaves the fixture's own table intact.
         ProgramParser broken = parser;  // a table entry beyond the block's operators
         broken._blocks_assign_value_ops[0]["av_i32"] = 1000;
         broken.TryGetTensorValue(0, "av_i32", &out);
       },
       "op_idx is out of range while calling TryGetTensorValue."},
      // A weight never reads beyond its raw bytes.
      {[&] {
         // {2, 3} floats need 24 bytes, but two values supply 8.
         MakeWeight<float>(5, {2, 3}, {1.f, 2.f}).get(&out);
       },
       "Weight::get() found fewer raw bytes than the dimensions need."},
      {[&] {
         // 65536 cubed is 2^48 elements. In 32-bit arithmetic that product wraps to 0, and a size
         // of 0 would pass the byte check, so the count must be made in a wider type or tested for
         // overflow.
         MakeWeight<float>(5, {65536, 65536, 65536}, {1.f}).get(&out);
       },
       "Weight::get() found fewer raw bytes than the dimensions need."},
      {[&] { MakeWeight<float>(5, {-1}, {1.f}).get(&out); },
       "Weight::get() found a negative dimension."},
  };
  for (const auto& c : cases) EXPECT_DEATH(c.call(), FatalText(c.message)) << c.message;
}

TEST(DtypeByteSize, KnownCodesAndFatalOthers) {
  // Each pair is a type code and its size in bytes.
  const std::pair<int32_t, int32_t> sizes[] = {{0, 1}, {20, 1}, {21, 1}, {1, 2}, {4, 2},
                                               {2, 4}, {5, 4},  {3, 8},  {6, 8}};
  for (auto [code, bytes] : sizes) EXPECT_EQ(tarvel2onnx::GetDtypeByteSize(code), bytes) << code;
  // 7 and 22 come right after the known codes 6 and 21, and -1 tests a negative one. An unknown
  // code has to abort with its number in the message, because a made-up size would lead to wrong
  // byte counts.
  for (int32_t code : {22, 7, 23, -1, 16}) {
    EXPECT_DEATH(tarvel2onnx::GetDtypeByteSize(code),
                 FatalText("Unexpected data type: " + std::to_string(code)));
  }
}
