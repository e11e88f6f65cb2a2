// Constant builders of OnnxHelper: encoding, names, refusals, ConstOfShape and TryGetTensorValue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/mapper.h"
#include "core_test_util.h"
#include "helper_model.h"
#include "ort_run.h"

using namespace tarvel2onnx;
using coretest::ExportOpset;
using coretest::FatalLine;
using onnx::TensorProto;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the in-memory bytes of each value, so the result is little-endian on a little-endian
// host. LE<int32_t>({5, -1}) gives 05 00 00 00 ff ff ff ff. T has to be trivially copyable because
// of the memcpy.
template <typename T>
Bytes LE(std::initializer_list<T> values) {
  Bytes out;
  for (T v : values) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  return out;
}

// Converts the char data of raw_data to uint8_t, so a byte such as 0xff compares equal to
// Bytes{0xff} where char is signed. Attribute 0 must exist. An unset raw_data reads as an empty
// list.
Bytes RawOf(const onnx::NodeProto& node) {
  const std::string& raw = node.attribute(0).t().raw_data();
  return Bytes(raw.begin(), raw.end());
}

// Copies the repeated field into a vector so that EXPECT_EQ can compare and print it. A scalar has
// no dims and gives {}, which differs from the {1} of a one-element list.
std::vector<int64_t> DimsOf(const onnx::NodeProto& node) {
  const auto& dims = node.attribute(0).t().dims();
  return {dims.begin(), dims.end()};
}

// The shape every Constant built by the helper has.
void ExpectConstantShape(const onnx::NodeProto& node, const std::string& output) {
  EXPECT_EQ(node.op_type(), "Constant");
  // The node name stays unset; a constant is identified by its output name, which the tensor
  // inside repeats.
  EXPECT_FALSE(node.has_name());
  EXPECT_EQ(node.input_size(), 0);
  // The fatal form is needed because output(0) is read next. It returns from this function only,
  // so the calling test carries on after a failure here.
  ASSERT_EQ(node.output_size(), 1);
  EXPECT_EQ(node.output(0), output);
  ASSERT_EQ(node.attribute_size(), 1);
  EXPECT_EQ(node.attribute(0).name(), "value");
  EXPECT_EQ(node.attribute(0).type(), onnx::AttributeProto::TENSOR);
  const auto& t = node.attribute(0).t();
  EXPECT_EQ(t.name(), output);
  // With all four typed fields empty, the values can only be in raw_data, which is what RawOf
  // reads. The check also holds for a constant without elements.
  EXPECT_EQ(t.float_data_size() + t.int32_data_size() + t.int64_data_size() + t.double_data_size(),
            0);
}

// Shared by the conversion rows: NaN counts as true for BOOL but becomes 0 for INT32.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// Each row builds one constant in its own helper, then the loop compares the returned name,
// element type, dims and exact bytes. The rows mix the fill form, which repeats one value over a
// shape, with the list forms, which take a vector of values.
TEST(OnnxHelperConstant, EncodesValuesPerElementType) {
  struct Case {
    const char* what;
    // A callable rather than plain data, because the rows choose different overloads and source
    // types, and those choices are what decides the conversion.
    std::function<std::string(OnnxHelper&)> build;
    int32_t dtype;
    std::vector<int64_t> dims;
    Bytes raw;
  };
  // In the first rows, fractions are cut toward zero, so 2.7 gives 2 and -2.7 gives -2. INT8 keeps
  // the low byte: 300 is 256 + 44, so 44 is stored, and 300.9 gets there by way of 300. For -1 the
  // low byte is 0xff.
  const Case cases[] = {
      {"float 2.7 as INT32",
       [](OnnxHelper& h) { return h.Constant("c", {}, TensorProto::INT32, 2.7f); },
       TensorProto::INT32,
       {},
       LE<int32_t>({2})},
      {"float -2.7 as INT32",
       [](OnnxHelper& h) { return h.Constant("c", {}, TensorProto::INT32, -2.7f); },
       TensorProto::INT32,
       {},
       LE<int32_t>({-2})},
      {"int64 300 as INT8",
       [](OnnxHelper& h) { return h.Constant("c", {}, TensorProto::INT8, int64_t{300}); },
       TensorProto::INT8,
       {},
       Bytes{44}},
      {"float 300.9 as INT8",
       [](OnnxHelper& h) { return h.Constant("c", {}, TensorProto::INT8, 300.9f); },
       TensorProto::INT8,
       {},
       Bytes{44}},
      {"int32 -1 as INT8",
       [](OnnxHelper& h) { return h.Constant("c", {1}, TensorProto::INT8, -1); },
       TensorProto::INT8,
       {1},
       Bytes{0xff}},
      {"bool from 0.5, NaN, 0, -0",
       [](OnnxHelper& h) {
         // BOOL tests for "not equal to zero" on the source value. 0.5 must not be cut to 0 first,
         // NaN is unequal to zero and gives 1, and -0.0 equals zero and gives 0.
         return h.Constant("c", TensorProto::BOOL, std::vector<float>{0.5f, kNaN, 0.0f, -0.0f});
       },
       TensorProto::BOOL,
       {4},
       Bytes{1, 1, 0, 0}},
      {"bool from int64",
       [](OnnxHelper& h) {
         // -3 has to be stored as 1, not as its low byte 0xfd. Without a shape argument the length
         // of the list becomes the only dimension.
         return h.Constant("c", TensorProto::BOOL, std::vector<int64_t>{-3, 0, 1});
       },
       TensorProto::BOOL,
       {3},
       Bytes{1, 0, 1}},
      {"int64 1,2,3 as FLOAT",
       [](OnnxHelper& h) {
         return h.Constant("c", TensorProto::FLOAT, std::vector<int64_t>{1, 2, 3});
       },
       TensorProto::FLOAT,
       {3},
       LE<float>({1, 2, 3})},
      {"int64 beyond 2^24 as FLOAT",
       [](OnnxHelper& h) {
         // 16777217 is 2^24 + 1, which float cannot hold. It lies halfway between two floats and
         // rounds to the even one, 16777216.
         return h.Constant("c", TensorProto::FLOAT, std::vector<int64_t>{16777217});
       },
       TensorProto::FLOAT,
       {1},
       LE<float>({16777216.0f})},
      {"double 0.1 narrowed to FLOAT",
       [](OnnxHelper& h) { return h.Constant("c", {}, TensorProto::FLOAT, 0.1); },
       TensorProto::FLOAT,
       {},
       LE<float>({0.1f})},
      {"double 0.1 as DOUBLE",
       [](OnnxHelper& h) { return h.Constant("c", {}, TensorProto::DOUBLE, 0.1); },
       TensorProto::DOUBLE,
       {},
       LE<double>({0.1})},
      {"float as DOUBLE widened",
       [](OnnxHelper& h) { return h.Constant("c", {}, TensorProto::DOUBLE, 0.1f); },
       TensorProto::DOUBLE,
       {},
       LE<double>({double(0.1f)})},
      {"int32 -1 sign-extended to INT64",
       [](OnnxHelper& h) { return h.Constant("c", {}, TensorProto::INT64, -1); },
       TensorProto::INT64,
       {},
       LE<int64_t>({-1})},
      {"int64 keeps its low 32 bits as INT32",
       [](OnnxHelper& h) {
         // 0x100000005 is 2^32 + 5, so the low 32 bits are 5. Integer sources wrap like this,
         // whereas floating-point sources saturate.
         return h.Constant("c", TensorProto::INT32, std::vector<int64_t>{0x100000005LL, -1});
       },
       TensorProto::INT32,
       {2},
       LE<int32_t>({5, -1})},
      {"float -1.9 as INT64",
       [](OnnxHelper& h) {
         // Rounding down would give -2 for the first value, so this row tells truncation toward
         // zero apart from floor. 7.99 likewise stays at 7.
         return h.Constant("c", TensorProto::INT64, std::vector<float>{-1.9f, 7.99f});
       },
       TensorProto::INT64,
       {2},
       LE<int64_t>({-1, 7})},
      // Floats outside the integer range saturate; NaN gives 0.
      {"float 3e9 saturates INT32",
       [](OnnxHelper& h) {
         // A plain cast of an out-of-range float or of NaN to an integer is undefined behaviour in
         // C++, so these results need a range check ahead of the cast. The expected minimum is
         // written as -2147483647 - 1 because 2147483648 does not fit in int.
         return h.Constant("c", TensorProto::INT32, std::vector<float>{3e9f, -3e9f, kNaN});
       },
       TensorProto::INT32,
       {3},
       LE<int32_t>({2147483647, -2147483647 - 1, 0})},
      {"double 1e30 saturates INT64",
       [](OnnxHelper& h) {
         // Infinity takes the same path as a large finite value and ends at the maximum, so it is
         // not treated like NaN.
         return h.Constant("c", TensorProto::INT64, std::vector<double>{1e30, -1e30, INFINITY});
       },
       TensorProto::INT64,
       {3},
       LE<int64_t>({std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()})},
      {"fill repeats over the shape",
       [](OnnxHelper& h) {
         // The shape holds 2 * 3 = 6 elements, so the single value is written six times, 48 bytes
         // in all.
         return h.Constant("c", {2, 3}, TensorProto::INT64, int64_t{4});
       },
       TensorProto::INT64,
       {2, 3},
       LE<int64_t>({4, 4, 4, 4, 4, 4})},
      {"fill with a zero dimension",
       [](OnnxHelper& h) {
         // 2 * 0 = 0 elements, so no bytes are written, yet the dims have to stay {2, 0} and not
         // collapse to {0}.
         return h.Constant("c", {2, 0}, TensorProto::FLOAT, 1.0f);
       },
       TensorProto::FLOAT,
       {2, 0},
       Bytes{}},
      {"shaped list with a name",
       [](OnnxHelper& h) {
         // In this overload the shape comes after the element type; the one that generates its
         // name takes the shape first. The four values fill 2 * 2 elements in the order given,
         // with 1.5 cut to 1 and -2.5 to -2.
         return h.Constant("c", TensorProto::INT32, {2, 2}, std::vector<double>{1.5, -2.5, 3, 4});
       },
       TensorProto::INT32,
       {2, 2},
       LE<int32_t>({1, -2, 3, 4})},
      {"shaped list with a name, scalar",
       [](OnnxHelper& h) {
         // The product over no dimensions is 1, so one value fits the empty shape. The result is a
         // true scalar, where the list form without a shape would give dims {1}.
         return h.Constant("c", TensorProto::DOUBLE, {}, std::vector<int64_t>{5});
       },
       TensorProto::DOUBLE,
       {},
       LE<double>({5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExportOpset scope(13);
    // A new helper for each row lets all of them reuse the name "c" and find their node at index
    // 0.
    OnnxHelper helper;
    EXPECT_EQ(c.build(helper), "c");
    // Guards the access to index 0 below and shows that one call adds exactly one node. A failure
    // ends the whole test, so later rows would not run.
    ASSERT_EQ(helper._node_list.size(), 1u);
    const auto& node = *helper._node_list[0];
    ExpectConstantShape(node, "c");
    EXPECT_EQ(node.attribute(0).t().data_type(), c.dtype);
    EXPECT_EQ(DimsOf(node), c.dims);
    EXPECT_EQ(RawOf(node), c.raw);
  }
}

// Generated names come from two separate counters: "helper.constant.N" for the fill and plain list
// forms, "const.N" for the list form with a shape. The expected numbers depend on the order of the
// calls, so inserting or moving one shifts the names after it.
TEST(OnnxHelperConstant, GeneratedNamesAndEmptyLists) {
  ExportOpset scope(13);
  OnnxHelper helper;
  EXPECT_EQ(helper.Constant({}, TensorProto::FLOAT, 1.0f), "helper.constant.0");
  EXPECT_EQ(helper.Constant(TensorProto::INT64, std::vector<int64_t>{1, 2}), "helper.constant.1");
  // Takes its number from the other counter, which is why the next plain list is still
  // "helper.constant.2". The value 5 is stored as 1, as the byte check on node 2 shows.
  EXPECT_EQ(helper.Constant({2}, TensorProto::BOOL, std::vector<int64_t>{0, 5}), "const.0");
  EXPECT_EQ(helper.Constant(TensorProto::FLOAT, std::vector<float>{0.5f}), "helper.constant.2");
  EXPECT_EQ(helper.Constant({3}, TensorProto::DOUBLE, std::vector<float>{1, 2, 3}), "const.1");
  // An empty list keeps dims [0] and no data, even for a type the list form otherwise refuses.
  EXPECT_EQ(helper.Constant("e", TensorProto::UINT8, std::vector<int64_t>{}), "e");
  // FLOAT16 passes here only because there is nothing to convert; the same call with one value is
  // fatal in the death test below. The explicit name "e" used up no number, so this one is 3.
  EXPECT_EQ(helper.Constant(TensorProto::FLOAT16, std::vector<float>{}), "helper.constant.3");
  ASSERT_EQ(helper._node_list.size(), 7u);
  const char* outputs[] = {"helper.constant.0", "helper.constant.1", "const.0",
                           "helper.constant.2", "const.1",           "e",
                           "helper.constant.3"};
  for (size_t i = 0; i < 7; ++i) ExpectConstantShape(*helper._node_list[i], outputs[i]);
  EXPECT_EQ(RawOf(*helper._node_list[2]), (Bytes{0, 1}));
  // Indices 5 and 6 are the two empty lists, "e" and "helper.constant.3".
  for (size_t i : {5, 6}) {
    const auto& t = helper._node_list[i]->attribute(0).t();
    EXPECT_EQ(DimsOf(*helper._node_list[i]), (std::vector<int64_t>{0}));
    // Stricter than comparing bytes: RawOf would return {} both for an unset field and for one set
    // to an empty string.
    EXPECT_FALSE(t.has_raw_data());
  }
  EXPECT_EQ(helper._node_list[5]->attribute(0).t().data_type(), TensorProto::UINT8);
}

// Each overload has its own set of element types, so a type can pass in one and be fatal in
// another. With a shape, INT32 is refused when the name is generated and accepted when it is
// given, while BOOL is the other way round. The remaining rows cover element counts and sizes.
TEST(OnnxHelperConstantDeathTest, EachFormRefusesItsUnsupportedTypesAndCounts) {
  const std::string fill =
      "Only support data type of BOOL/FLOAT/DOUBLE/INT32/INT64 in Constant function.";
  const std::string list =
      "Only support data type of BOOL/FLOAT/DOUBLE/INT32/INT64/INT8 in Constant function.";
  const std::string shaped_generated =
      "Only support data type of BOOL/FLOAT/DOUBLE/INT64 in Constant function.";
  const std::string shaped_named =
      "Only support data type of FLOAT/DOUBLE/INT32/INT64 in Constant function.";
  struct Case {
    std::function<void(OnnxHelper&)> build;
    std::string message;
  };
  const Case cases[] = {
      {[](OnnxHelper& h) { h.Constant("c", {}, TensorProto::FLOAT16, 1.0f); }, fill},
      {[](OnnxHelper& h) { h.Constant("c", {2}, TensorProto::UINT8, int64_t{1}); }, fill},
      {[](OnnxHelper& h) { h.Constant({}, TensorProto::INT16, 1); }, fill},
      {[](OnnxHelper& h) { h.Constant("c", TensorProto::UINT8, std::vector<int64_t>{1}); }, list},
      {[](OnnxHelper& h) { h.Constant(TensorProto::FLOAT16, std::vector<float>{1}); }, list},
      {[](OnnxHelper& h) { h.Constant({1}, TensorProto::INT32, std::vector<int64_t>{1}); },
       shaped_generated},
      {[](OnnxHelper& h) { h.Constant({1}, TensorProto::INT8, std::vector<float>{1}); },
       shaped_generated},
      {[](OnnxHelper& h) {
         // The shape asks for 2 * 3 = 6 values and the list has 5.
         h.Constant({2, 3}, TensorProto::INT64, std::vector<int64_t>{1, 2, 3, 4, 5});
       },
       "numel and val number is not equal in Constant function."},
      {[](OnnxHelper& h) { h.Constant("c", TensorProto::BOOL, {1}, std::vector<int64_t>{1}); },
       shaped_named},
      {[](OnnxHelper& h) { h.Constant("c", TensorProto::INT8, {1}, std::vector<float>{1}); },
       shaped_named},
      {[](OnnxHelper& h) {
         // Too many values are as fatal as too few: three are given for a shape of two.
         h.Constant("c", TensorProto::FLOAT, {2}, std::vector<float>{1, 2, 3});
       },
       "Numel of value not satisfy the input shape while creating contant tensor."},
      // Negative dimensions never pass the count check, even when their product matches.
      {[](OnnxHelper& h) {
         // (-1) * (-1) = 1 equals the number of values given, so comparing the product alone would
         // let this shape through.
         h.Constant("c", TensorProto::FLOAT, {-1, -1}, std::vector<float>{1});
       },
       "Numel of value not satisfy the input shape while creating contant tensor."},
      {[](OnnxHelper& h) {
         h.Constant({-1, -1}, TensorProto::FLOAT, std::vector<float>{1});
       },
       "numel and val number is not equal in Constant function."},
      {[](OnnxHelper& h) {
         // The fill form has no list to count against, so it has to reject the negative dimension
         // itself.
         h.Constant("c", {2, -3}, TensorProto::FLOAT, 1.0f);
       },
       "Constant function: the shape has a negative or too large element count."},
      {[](OnnxHelper& h) {
         // 2^20 * 2^20 = 2^40 elements is refused by the count check, even at one byte each. The
         // 2^29 elements of the next row pass that check but need 8 bytes each, 2^32 in all, and
         // so meet the byte limit with its own message.
         h.Constant("c", {1 << 20, 1 << 20}, TensorProto::INT8, 1);
       },
       "Constant function: the shape has a negative or too large element count."},
      {[](OnnxHelper& h) { h.Constant("c", {1 << 29}, TensorProto::INT64, 1); },
       "Constant function: the tensor data would exceed 2147483647 bytes."},
      {[](OnnxHelper& h) { h.ConstOfShape("s", "o", TensorProto::BOOL, 1.0f); },
       "Only support data type of FLOAT/DOUBLE/INT64/INT32 in ConstOfShape function."},
      {[](OnnxHelper& h) { h.ConstOfShape("s", TensorProto::INT8, 1.0f); },
       "Only support data type of FLOAT/DOUBLE/INT64/INT32 in ConstOfShape function."},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process that has to die with matching text on stderr. The
    // helper is created inside it, so nothing a row builds reaches the parent or the next row.
    EXPECT_DEATH(
        {
          OnnxHelper helper;
          c.build(helper);
        },
        FatalLine(c.message));
  }
}

// Checks the nodes field by field first, then runs them in ONNX Runtime to show that the fill
// value and the shape input work together.
TEST(OnnxHelperConstOfShape, NamedNodeWithAOneElementValue) {
  ExportOpset scope(13);
  OnnxHelper helper;
  // This constant is node 0 and feeds all four ConstantOfShape nodes. Its values {2, 3} are the
  // output shape, hence the six elements expected from each.
  const std::string shape =
      helper.Constant("shape", TensorProto::INT64, std::vector<int64_t>{2, 3});
  // The fill value is passed as float and converted to the element type, so 1.9 becomes 1 for
  // INT64, just as -2.5 becomes -2 for INT32 below.
  EXPECT_EQ(helper.ConstOfShape(shape, "ones", TensorProto::INT64, 1.9f), "ones");
  EXPECT_EQ(helper.ConstOfShape(shape, TensorProto::FLOAT, -0.5f), "helper.constofshape.0");
  EXPECT_EQ(helper.ConstOfShape(shape, TensorProto::INT32, -2.5f), "helper.constofshape.1");
  EXPECT_EQ(helper.ConstOfShape(shape, TensorProto::DOUBLE, 0.25f), "helper.constofshape.2");
  ASSERT_EQ(helper._node_list.size(), 5u);
  const auto& node = *helper._node_list[1];
  EXPECT_EQ(node.op_type(), "ConstantOfShape");
  EXPECT_EQ(node.name(), "ConstantOfShape.0");
  // Node names and output names are numbered separately. The first node has an explicit output but
  // still took "ConstantOfShape.0", so this one is number 1 while its output is
  // "helper.constofshape.0".
  EXPECT_EQ(helper._node_list[2]->name(), "ConstantOfShape.1");
  ASSERT_EQ(node.attribute_size(), 1);
  const auto& t = node.attribute(0).t();
  EXPECT_EQ(t.name(), "tensor_value");
  // ONNX requires the value of ConstantOfShape to be a tensor with one element, hence dims {1} and
  // not a scalar.
  EXPECT_EQ(std::vector<int64_t>(t.dims().begin(), t.dims().end()), (std::vector<int64_t>{1}));
  // The length 8 must be given, because a string built from the literal alone would end at the
  // first zero byte. The bytes are the int64 value 1 in little-endian order.
  EXPECT_EQ(t.raw_data(), std::string("\x01\0\0\0\0\0\0\0", 8));

  // The model needs no inputs since the shape is itself a constant. Each output is declared with
  // its element type.
  auto out =
      testutil::RunOrt(testutil::HelperModel(helper, 13, {},
                                             {{"ones", TensorProto::INT64},
                                              {"helper.constofshape.0", TensorProto::FLOAT},
                                              {"helper.constofshape.1", TensorProto::INT32},
                                              {"helper.constofshape.2", TensorProto::DOUBLE}}),
                       {});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out["ones"].dims, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(out["ones"].values, std::vector<double>(6, 1));
  EXPECT_EQ(out["helper.constofshape.0"].values, std::vector<double>(6, -0.5));
  EXPECT_EQ(out["helper.constofshape.1"].values, std::vector<double>(6, -2));
  EXPECT_EQ(out["helper.constofshape.2"].values, std::vector<double>(6, 0.25));
}

// Where the encoding table compares bytes, this test checks that a runtime reads them back as the
// intended values. The results are compared as double, so the inputs are chosen to survive that
// without rounding.
TEST(OnnxHelperConstant, OnnxruntimeReadsEveryElementType) {
  ExportOpset scope(13);
  OnnxHelper helper;
  helper.Constant("f", TensorProto::FLOAT, std::vector<double>{1.5, -2.25});
  helper.Constant("d", {2}, TensorProto::DOUBLE, 0.1);
  helper.Constant("i32", TensorProto::INT32, std::vector<int64_t>{-7, 70000});
  // -9007199254740992 is -2^53, the end of the range in which double holds every integer, so the
  // comparison below stays exact.
  helper.Constant("i64", TensorProto::INT64, {2, 1}, std::vector<int64_t>{-9007199254740992LL, 3});
  // 300 wraps to 44 as in the table, while -128 and 127 are the limits of INT8 and have to come
  // back unchanged.
  helper.Constant("i8", TensorProto::INT8, std::vector<int64_t>{300, -128, 127});
  helper.Constant("b", {3}, TensorProto::BOOL, 2.0f);
  helper.Constant("s", {}, TensorProto::FLOAT, 4.0f);
  auto out = testutil::RunOrt(testutil::HelperModel(helper, 13, {},
                                                    {{"f", TensorProto::FLOAT},
                                                     {"d", TensorProto::DOUBLE},
                                                     {"i32", TensorProto::INT32},
                                                     {"i64", TensorProto::INT64},
                                                     {"i8", TensorProto::INT8},
                                                     {"b", TensorProto::BOOL},
                                                     {"s", TensorProto::FLOAT}}),
                              {});
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out["f"].values, (std::vector<double>{1.5, -2.25}));
  EXPECT_EQ(out["d"].values, (std::vector<double>{0.1, 0.1}));
  EXPECT_EQ(out["i32"].values, (std::vector<double>{-7, 70000}));
  EXPECT_EQ(out["i64"].dims, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(out["i64"].values, (std::vector<double>{-9007199254740992.0, 3}));
  EXPECT_EQ(out["i8"].values, (std::vector<double>{44, -128, 127}));
  EXPECT_EQ(out["b"].values, (std::vector<double>{1, 1, 1}));
  // No dims at all: the fill over {} reaches the runtime as a scalar, not as a tensor of shape
  // {1}.
  EXPECT_TRUE(out["s"].dims.empty());
  EXPECT_EQ(out["s"].values, (std::vector<double>{4}));
}

namespace {

// Returns what the body prints to stdout. Googletest allows one stdout capture at a time, so the
// body must not start another.
std::string CaptureStdout(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// Compared for equality, so the final newline counts and any additional output fails the test.
const char kTypeWarning[] =
    "[Tarvel2ONNX] [WARNING] OnnxHelper function TryGetTensorValue only support get "
    "int64_t/int32_t/float/double value from Constant now.\n";

}  // namespace

// The lookup goes by output name, and the element type of the caller's vector decides the
// conversion. One constant is therefore read into several vector types.
TEST(OnnxHelperTryGetTensorValue, ReadsTheEarliestConstantAndConvertsToTheCallersType) {
  ExportOpset scope(13);
  OnnxHelper helper;
  helper.Constant("x", TensorProto::FLOAT, std::vector<float>{-1.5f, 2.75f});
  // A second constant with the same output name; if the later one won, the reads of "x" would give
  // {9}.
  helper.Constant("x", TensorProto::FLOAT, std::vector<float>{9});
  helper.Constant("empty", TensorProto::INT64, std::vector<int64_t>{});
  helper.Constant("scalar", {}, TensorProto::INT32, -5);
  helper.Constant("d", {2}, TensorProto::DOUBLE, 0.1);
  // This is -(2^53 + 1), which double cannot represent. A read that went through double would
  // return -9007199254740992, so it has to stay in int64 all the way.
  helper.Constant("big", TensorProto::INT64, std::vector<int64_t>{-9007199254740993LL});
  helper.NewNode("Relu", {"a"}, {"r"});

  std::vector<float> f;
  std::vector<int64_t> i;
  EXPECT_TRUE(helper.TryGetTensorValue("x", &f));
  EXPECT_EQ(f, (std::vector<float>{-1.5f, 2.75f}));
  EXPECT_TRUE(helper.TryGetTensorValue("x", &i));
  EXPECT_EQ(i, (std::vector<int64_t>{-1, 2}));
  // Filled beforehand to show that a successful read replaces the old contents even when the
  // constant has no elements.
  i = {1, 2, 3};
  EXPECT_TRUE(helper.TryGetTensorValue("empty", &i));
  EXPECT_TRUE(i.empty());
  EXPECT_TRUE(helper.TryGetTensorValue("scalar", &i));
  EXPECT_EQ(i, (std::vector<int64_t>{-5}));
  EXPECT_TRUE(helper.TryGetTensorValue("d", &f));
  // The stored double 0.1 is narrowed on reading and has to equal the literal 0.1f.
  EXPECT_EQ(f, (std::vector<float>{0.1f, 0.1f}));
  EXPECT_TRUE(helper.TryGetTensorValue("big", &i));
  EXPECT_EQ(i, (std::vector<int64_t>{-9007199254740993LL}));
  std::vector<double> d;
  std::vector<int32_t> i32;
  EXPECT_TRUE(helper.TryGetTensorValue("d", &d));
  EXPECT_EQ(d, (std::vector<double>{0.1, 0.1}));
  EXPECT_TRUE(helper.TryGetTensorValue("x", &i32));
  EXPECT_EQ(i32, (std::vector<int32_t>{-1, 2}));

  // Not a Constant, or no such name: false, no warning, the list untouched.
  i = {7};
  EXPECT_EQ(CaptureStdout([&] { EXPECT_FALSE(helper.TryGetTensorValue("r", &i)); }), "");
  EXPECT_EQ(CaptureStdout([&] { EXPECT_FALSE(helper.TryGetTensorValue("nothing", &i)); }), "");
  EXPECT_EQ(i, (std::vector<int64_t>{7}));
}

// Covers constants that the lookup finds but cannot read. Several are assembled by hand because
// the builder does not produce such nodes; each copy starts from an earlier node and changes one
// aspect, so the order of construction matters.
TEST(OnnxHelperTryGetTensorValue, UnsupportedOrMalformedConstantsGiveFalse) {
  ExportOpset scope(13);
  OnnxHelper helper;
  // INT8 and BOOL can be built but not read back, so both give false along with the type warning.
  helper.Constant("q", TensorProto::INT8, std::vector<int64_t>{1});
  helper.Constant("b", {2}, TensorProto::BOOL, 1.0f);

  // A Constant without "value" is passed over; the later one with it is read.
  auto other = std::make_shared<onnx::NodeProto>();
  other->set_op_type("Constant");
  other->add_output("v");
  auto* attr = other->add_attribute();
  attr->set_name("value_float");
  attr->set_type(onnx::AttributeProto::FLOAT);
  attr->set_f(3);
  helper._node_list.push_back(other);
  helper.Constant("v", TensorProto::INT64, std::vector<int64_t>{11});

  // Values in a typed field instead of raw_data, and dims far beyond the data.
  auto typed = std::make_shared<onnx::NodeProto>(*helper._node_list.back());
  // Works on a copy of the "v" constant, which keeps dims {1} and leaves the original intact. One
  // FLOAT element needs 4 bytes of raw_data, and after the clear there are none, although
  // float_data has the value.
  typed->set_output(0, "typed");
  auto* t = typed->mutable_attribute(0)->mutable_t();
  t->clear_raw_data();
  t->set_data_type(TensorProto::FLOAT);
  t->add_float_data(1);
  helper._node_list.push_back(typed);
  auto huge = std::make_shared<onnx::NodeProto>(*typed);
  huge->set_output(0, "huge");
  // 2^62 elements of 4 bytes make 2^64, which wraps to 0 in 64 bits. Unchecked arithmetic would
  // then find the 8 bytes of raw_data sufficient.
  huge->mutable_attribute(0)->mutable_t()->set_dims(0, int64_t{1} << 62);
  huge->mutable_attribute(0)->mutable_t()->set_raw_data(std::string(8, '\0'));
  helper._node_list.push_back(huge);
  auto negative = std::make_shared<onnx::NodeProto>(*huge);
  negative->set_output(0, "negative");
  // One negative dimension gives -1 * 4 = -4 bytes, which a signed comparison would also take as
  // covered by the 8 bytes present.
  negative->mutable_attribute(0)->mutable_t()->set_dims(0, -1);
  helper._node_list.push_back(negative);
  auto wrapping = std::make_shared<onnx::NodeProto>(*huge);  // 2^32 * 2^32 wraps to 0
  wrapping->set_output(0, "wrapping");
  wrapping->mutable_attribute(0)->mutable_t()->set_dims(0, int64_t{1} << 32);
  wrapping->mutable_attribute(0)->mutable_t()->add_dims(int64_t{1} << 32);
  helper._node_list.push_back(wrapping);
  // A "value" attribute that holds no tensor.
  auto no_tensor = std::make_shared<onnx::NodeProto>(*other);
  // Copied from the value_float node, so it keeps the FLOAT attribute type and merely gets the
  // name "value". The right name is thus not enough, and the result is the type warning.
  no_tensor->set_output(0, "no_tensor");
  no_tensor->mutable_attribute(0)->set_name("value");
  helper._node_list.push_back(no_tensor);

  std::vector<int64_t> i;
  std::vector<float> f;
  EXPECT_EQ(CaptureStdout([&] { EXPECT_FALSE(helper.TryGetTensorValue("q", &i)); }), kTypeWarning);
  EXPECT_EQ(CaptureStdout([&] { EXPECT_FALSE(helper.TryGetTensorValue("b", &f)); }), kTypeWarning);
  EXPECT_EQ(CaptureStdout([&] { EXPECT_FALSE(helper.TryGetTensorValue("no_tensor", &f)); }),
            kTypeWarning);
  EXPECT_TRUE(helper.TryGetTensorValue("v", &i));
  EXPECT_EQ(i, (std::vector<int64_t>{11}));
  for (const char* name : {"typed", "huge", "negative", "wrapping"}) {
    // Reset for each name, so the last check shows that this particular failed read left the
    // caller's list alone.
    f = {5};
    std::string log =
        CaptureStdout([&] { EXPECT_FALSE(helper.TryGetTensorValue(name, &f)) << name; });
    // Only part of the message is looked for, so the rest of its wording can change without
    // breaking the test.
    EXPECT_NE(log.find("fewer bytes in raw_data"), std::string::npos) << name << ": " << log;
    EXPECT_EQ(f, (std::vector<float>{5})) << name;
  }
}
