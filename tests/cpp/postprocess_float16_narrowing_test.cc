/*
 * Checks the narrowing of float32 data to float16 from single numbers up to whole tensors and
 * graph nodes. The bit conversion is first compared with fixed values and with an independent
 * reference computed in double arithmetic. Tensor tests then build small ONNX tensors, narrow them
 * in place and inspect the resulting halves, the type and the text printed to stdout. Further
 * tests cover malformed, external or empty tensors, using a converter that counts its successful
 * conversions, and the helpers that read float values and detect large constants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "fp16_test_models.h"
#include "postprocess/float16/converter.h"
#include "postprocess/float16/narrowing.h"

using fp16test::FloatTensor;
using fp16test::Halves;
using tarvel2onnx::FloatToHalfTruncated;

namespace {

// Copying the bytes reinterprets the pattern without breaking the aliasing rules, so NaN payloads
// and subnormals can be written exactly.
float FromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Truncating float -> half written from the numbers' meaning (frexp/floor in double), not from bits.
uint16_t ReferenceHalf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // The sign is taken from the bits because a comparison with zero would miss -0.0 and NaN says
  // nothing through comparisons.
  const uint16_t sign = (bits >> 31) ? 0x8000 : 0;
  if (std::isnan(f)) {
    // The top ten payload bits of a NaN survive. If they are all zero, 1 is used instead, since a
    // zero mantissa under exponent 0x7C00 would mean infinity: 0x7F800001 becomes 0x7C01.
    const uint16_t top = (bits >> 13) & 0x3FF;
    return sign | 0x7C00 | (top ? top : 1);
  }
  const double a = std::fabs(double(f));
  // Anything above the largest finite half becomes infinity, even 65505, which plain truncation
  // would bring down to 65504.
  if (std::isinf(f) || a > 65504.0) return sign | 0x7C00;
  // Below 2^-14 a half is subnormal and counts steps of 2^-24. For 1e-7 the product is about 1.68,
  // so the floor gives 0x0001; anything under 2^-24 gives a signed zero.
  if (a < std::ldexp(1.0, -14)) return sign | uint16_t(std::floor(a * std::ldexp(1.0, 24)));
  int e = 0;
  const double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  // frexp returns a fraction from 0.5, while a half stores 1.xxx, hence the doubling and the
  // exponent lowered by one. For 10000, m is 0.6103515625 and e is 14, so the exponent is 13 and
  // the mantissa 0.220703125 * 1024 = 226; (13 + 15) << 10 plus 226 is 0x70E2.
  const int exponent = e - 1;
  const uint16_t mantissa = uint16_t(std::floor((2 * m - 1) * 1024));
  return sign | uint16_t((exponent + 15) << 10) | mantissa;
}

// Runs the narrowing with stdout captured and returns what was printed, so a test can compare the
// log exactly. The success flag is only visible to callers that pass a pointer. The capture has to
// be closed before another one starts, which is why both ends sit in this helper.
std::string Narrow(onnx::TensorProto* t, float smallest = 1e-7f, float largest = 10000.0f,
                   bool* narrowed = nullptr) {
  testing::internal::CaptureStdout();
  const bool result = tarvel2onnx::NarrowFloatTensor(t, smallest, largest);
  if (narrowed) *narrowed = result;
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Fp16Narrowing, HalfConversionTruncates) {
  // One NaN with a surviving payload, one whose only payload bit is shifted out, and a negative
  // one that must keep both its sign and its payload.
  const float nan_quiet = FromBits(0x7FC00000), nan_low = FromBits(0x7F800001),
              nan_neg = FromBits(0xFFC02000);
  const struct {
    float value;
    uint16_t half;
  } cases[] = {
      {1.0f, 0x3C00},
      {0.5f, 0x3800},
      {-2.0f, 0xC000},
      {1.0f + 1.0f / 1024, 0x3C01},
      {1.0017f, 0x3C01},  // rounding to nearest would give 0x3C02
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},
      {65505.0f, 0x7C00},
      {65519.0f, 0x7C00},
      {1e6f, 0x7C00},
      {-1e6f, 0xFC00},
      {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00},
      {nan_quiet, 0x7E00},
      {nan_low, 0x7C01},
      {nan_neg, 0xFE01},
      {1e-7f, 0x0001},
      {-1e-7f, 0x8001},
      {std::ldexp(1.0f, -14), 0x0400},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},
      {std::ldexp(1023.0f, -24), 0x03FF},
      {10000.0f, 0x70E2},
      {0.1f, 0x2E66},
      {3.14159f, 0x4248},
      {FromBits(0x38800000 - 1), 0x03FF},
  };
  // The comparison is on the 16-bit patterns, so 0.0 and -0.0 count as different and NaN results
  // can be checked, which float equality would not allow.
  for (const auto& c : cases) EXPECT_EQ(FloatToHalfTruncated(c.value), c.half) << c.value;
}

TEST(Fp16Narrowing, HalfConversionMatchesReferenceOnAMillionPatterns) {
  std::vector<uint32_t> patterns;
  // These are edges where the conversion changes branch: 0x33800000 is 2^-24, 0x38800000 is 2^-14,
  // 0x477FE000 is 65504 and 0x7F802000 is the first NaN with a nonzero top payload.
  const uint32_t boundaries[] = {0x00000000, 0x00000001, 0x33800000, 0x387FFFFF, 0x38800000,
                                 0x3C000000, 0x3F800000, 0x477FE000, 0x477FF000, 0x477FFFFF,
                                 0x47800000, 0x7F7FFFFF, 0x7F800000, 0x7F801FFF, 0x7F802000,
                                 0x7FC00000, 0x7FFFFFFF};
  for (uint32_t b : boundaries)
    for (int64_t d = -3000; d <= 3000; ++d) {
      // The sum is formed in 64 bits so that neighbours below zero or past 0x7FFFFFFF can be
      // skipped instead of wrapping into another range.
      const int64_t p = int64_t(b) + d;
      if (p < 0 || p > 0x7FFFFFFF) continue;
      patterns.push_back(uint32_t(p));
      // Setting the top bit adds the negative twin, so the sweep itself only has to walk
      // non-negative patterns.
      patterns.push_back(uint32_t(p) | 0x80000000u);
    }
  // The fixed seed gives the same patterns on each run, so a failure can be reproduced. Raw 32-bit
  // output also reaches NaNs, infinities and subnormals, which a float distribution would rarely
  // or never produce.
  std::mt19937 gen(20261221);
  while (patterns.size() < 1000000) patterns.push_back(gen());

  size_t mismatches = 0;
  for (uint32_t p : patterns) {
    const float f = FromBits(p);
    const uint16_t got = FloatToHalfTruncated(f), want = ReferenceHalf(f);
    // The counter grows for each mismatch, but only the first ten are printed, so a broken
    // conversion does not flood the output.
    if (got != want && ++mismatches <= 10)
      ADD_FAILURE() << std::hex << "bits 0x" << p << ": got 0x" << got << ", want 0x" << want;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Fp16Narrowing, ClampsAndLogsTheMostExtremeValuePerRule) {
  const std::string pre = "[Tarvel2ONNX] [Info] the float32 number: ";
  // There are four rules: too small and too large, for each sign. Each logs at most one line,
  // naming the value furthest outside its limit, in the order small positive, large positive,
  // small negative, large negative. Clamping keeps 1e-9 from vanishing: it is raised to 1e-7 and
  // stored as 0x0001. Zeros, NaN and values equal to a limit pass without a log. With a limit of
  // 1e5, 65505 is not clamped and still becomes infinity.
  const struct {
    std::vector<float> values;
    float largest;
    std::vector<uint16_t> halves;
    std::string log;
  } cases[] = {
      {{1.0f, 0.5f, -2.0f}, 10000, {0x3C00, 0x3800, 0xC000}, ""},
      {{1e-9f}, 10000, {0x0001}, pre + "1e-09 will be truncated to: 1e-07\n"},
      {{20000, 30000}, 10000, {0x70E2, 0x70E2}, pre + "30000 will be truncated to: 10000\n"},
      {{-1e-8f}, 10000, {0x8001}, pre + "-1e-08 will be truncated to: -1e-07\n"},
      {{-10000.5f, 10000},
       10000,
       {0xF0E2, 0x70E2},
       pre + "-10000.5 will be truncated to: -10000\n"},
      {{0.0f, -0.0f}, 10000, {0x0000, 0x8000}, ""},
      {{65504, 65505}, 1e5f, {0x7BFF, 0x7C00}, ""},
      {{NAN, 1e-7f, -1e-7f}, 10000, {0x7E00, 0x0001, 0x8001}, ""},
      {{3e-8f, 1e-9f, -5e-8f, -2e-9f, 20000, 50000, -12000, -40000, 7},
       10000,
       {0x0001, 0x0001, 0x8001, 0x8001, 0x70E2, 0x70E2, 0xF0E2, 0xF0E2, 0x4700},
       pre + "1e-09 will be truncated to: 1e-07\n" + pre + "50000 will be truncated to: 10000\n" +
           pre + "-2e-09 will be truncated to: -1e-07\n" + pre +
           "-40000 will be truncated to: -10000\n"},
  };
  for (const auto& c : cases) {
    onnx::TensorProto t = FloatTensor("w", {int64_t(c.values.size())}, c.values);
    bool narrowed = false;
    EXPECT_EQ(Narrow(&t, 1e-7f, c.largest, &narrowed), c.log) << c.values[0];
    EXPECT_TRUE(narrowed);
    EXPECT_EQ(t.data_type(), onnx::TensorProto::FLOAT16);
    EXPECT_EQ(t.name(), "w");
    EXPECT_EQ(t.dims_size(), 1);
    // The halves live in the raw data, so no float values may remain beside them.
    EXPECT_EQ(t.float_data_size(), 0);
    EXPECT_EQ(Halves(t), c.halves) << c.values[0];
  }
}

TEST(Fp16Narrowing, LeavesTensorsItCannotNarrowAlone) {
  onnx::TensorProto no_raw;
  no_raw.set_data_type(onnx::TensorProto::FLOAT);
  no_raw.add_dims(2);
  onnx::TensorProto short_raw = FloatTensor("s", {4}, {1, 2, 3});  // 3 values for 4 elements
  // The element count is 2^80, which wraps to 0 in 64 bits; an unchecked product would make this
  // tensor look empty and therefore fit for narrowing.
  onnx::TensorProto huge_dims = FloatTensor("h", {int64_t(1) << 40, int64_t(1) << 40}, {1, 2});
  onnx::TensorProto negative_dim = FloatTensor("n", {-1}, {1, 2});
  onnx::TensorProto external = FloatTensor("x", {2}, {});
  external.clear_raw_data();
  external.set_data_location(onnx::TensorProto::EXTERNAL);
  auto* location = external.add_external_data();
  location->set_key("location");
  location->set_value("weights.bin");
  onnx::TensorProto external_raw = FloatTensor("xr", {2}, {1, 2});  // raw data, yet marked external
  external_raw.set_data_location(onnx::TensorProto::EXTERNAL);
  onnx::TensorProto short_list;  // two values for three elements
  short_list.set_name("sl");
  short_list.set_data_type(onnx::TensorProto::FLOAT);
  short_list.add_dims(3);
  short_list.add_float_data(1);
  short_list.add_float_data(2);
  // One element with both raw data and a list value, so the two sources compete and neither is
  // used.
  onnx::TensorProto list_and_raw = FloatTensor("lr", {1}, {1});
  list_and_raw.add_float_data(2);
  const onnx::TensorProto cases[] = {fp16test::Int64Tensor("i", {2}, {1, 20000}),
                                     no_raw,
                                     short_raw,
                                     huge_dims,
                                     negative_dim,
                                     external,
                                     external_raw,
                                     short_list,
                                     list_and_raw};
  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
  for (const auto& original : cases) {
    // Work on a copy, so that the serialized forms can show that type, dims, data and location all
    // stayed as they were.
    onnx::TensorProto t = original;
    converter.NarrowTensor(&t);
    EXPECT_EQ(t.SerializeAsString(), original.SerializeAsString()) << t.name();
  }
  EXPECT_EQ(converter._converted_tensor_count, 0);

  // The same converter then accepts a well-formed tensor, which shows that the zero count above
  // came from refusals and not from a counter that never moves.
  onnx::TensorProto good = FloatTensor("g", {1, 2}, {1, 2});
  converter.NarrowTensor(&good);
  EXPECT_EQ(converter._converted_tensor_count, 1);
  EXPECT_EQ(Halves(good), (std::vector<uint16_t>{0x3C00, 0x4000}));
}

TEST(Fp16Narrowing, ExtraRawDataIsDropped) {
  // Two elements with three values: the dims decide how much is converted, and surplus raw data
  // does not cause a refusal.
  onnx::TensorProto t = FloatTensor("w", {2}, {1, 2, 3});
  EXPECT_EQ(Narrow(&t), "");
  EXPECT_EQ(Halves(t), (std::vector<uint16_t>{0x3C00, 0x4000}));
}

// Zero elements hold nothing float16 could not: such tensors are narrowed, raw data or none.
TEST(Fp16Narrowing, ZeroElementTensorsAreNarrowed) {
  onnx::TensorProto no_data;
  no_data.set_name("n");
  no_data.set_data_type(onnx::TensorProto::FLOAT);
  no_data.add_dims(0);
  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
  for (onnx::TensorProto t : {FloatTensor("e", {0}, {}), FloatTensor("e2", {3, 0}, {}), no_data}) {
    // The dims are copied before narrowing, since the tensor is changed in place and a shape such
    // as {3, 0} must survive.
    const std::vector<int64_t> dims(t.dims().begin(), t.dims().end());
    converter.NarrowTensor(&t);
    EXPECT_EQ(t.data_type(), onnx::TensorProto::FLOAT16) << t.name();
    EXPECT_EQ(std::vector<int64_t>(t.dims().begin(), t.dims().end()), dims) << t.name();
    EXPECT_EQ(t.raw_data(), "") << t.name();
  }
  EXPECT_EQ(converter._converted_tensor_count, 3);
}

// The float list is how ONNX's own helper writes tensors: narrowed like raw data, the halves going
// to the raw data and the list emptied.
TEST(Fp16Narrowing, FloatListTensorIsNarrowedLikeRawData) {
  onnx::TensorProto t;
  t.set_name("w");
  t.set_data_type(onnx::TensorProto::FLOAT);
  t.add_dims(5);
  for (float v : {1.0f, 0.5f, -2.0f, 20000.0f, 1e-9f}) t.add_float_data(v);
  // The log order follows the rules, not the data: 1e-09 is reported first although 20000 comes
  // earlier in the list.
  EXPECT_EQ(Narrow(&t),
            "[Tarvel2ONNX] [Info] the float32 number: 1e-09 will be truncated to: 1e-07\n"
            "[Tarvel2ONNX] [Info] the float32 number: 20000 will be truncated to: 10000\n");
  EXPECT_EQ(t.data_type(), onnx::TensorProto::FLOAT16);
  EXPECT_EQ(t.float_data_size(), 0);
  EXPECT_EQ(Halves(t), (std::vector<uint16_t>{0x3C00, 0x3800, 0xC000, 0x70E2, 0x0001}));

  // No dims means one element, so a single list value is enough, and -0.0 keeps its sign bit.
  onnx::TensorProto scalar;
  scalar.set_data_type(onnx::TensorProto::FLOAT);
  scalar.add_float_data(-0.0f);
  EXPECT_EQ(Narrow(&scalar), "");
  EXPECT_EQ(Halves(scalar), (std::vector<uint16_t>{0x8000}));
}

TEST(Fp16Narrowing, ReadFloatValuesIsBoundedByTheRawData) {
  onnx::TensorProto list;  // the float list: exactly one value per element
  list.set_name("list");
  list.set_data_type(onnx::TensorProto::FLOAT);
  list.add_dims(2);
  list.add_float_data(1.5f);
  list.add_float_data(-4);
  // Adding a second dim makes the shape 2 by 2, so the two copied values no longer match the four
  // elements.
  onnx::TensorProto short_list = list;
  short_list.set_name("short list");
  short_list.add_dims(2);
  // Raw data may be longer than the shape needs, and then only the leading values are read, but it
  // may not be shorter. Here 2^62 * 8 overflows 64 bits and must be refused. Unlike narrowing,
  // reading reports false for a tensor with zero elements.
  const struct {
    onnx::TensorProto tensor;
    bool result;
    std::vector<float> values;
  } cases[] = {
      {FloatTensor("a", {3}, {1, -2, 3.5f}), true, {1, -2, 3.5f}},
      {FloatTensor("scalar", {}, {7}), true, {7}},
      {FloatTensor("long", {1}, {4, 5}), true, {4}},
      {FloatTensor("empty", {0}, {}), false, {}},
      {FloatTensor("short", {2, 2}, {1, 2, 3}), false, {}},
      {FloatTensor("huge", {int64_t(1) << 62, 8}, {1}), false, {}},
      {FloatTensor("negative", {-2}, {1, 2}), false, {}},
      {list, true, {1.5f, -4}},
      {short_list, false, {}},
  };
  for (const auto& c : cases) {
    // The initial 42 shows that old contents are replaced on success and cleared when a float
    // tensor cannot be read.
    std::vector<float> values{42};
    EXPECT_EQ(tarvel2onnx::ReadFloatValues(c.tensor, &values), c.result) << c.tensor.name();
    EXPECT_EQ(values, c.values) << c.tensor.name();
  }
  // A tensor of another type is turned down before the output is touched, so here the 42 stays.
  std::vector<float> untouched{42};
  EXPECT_FALSE(tarvel2onnx::ReadFloatValues(fp16test::Int64Tensor("i", {1}, {5}), &untouched));
  EXPECT_EQ(untouched, std::vector<float>{42});
}

TEST(Fp16Narrowing, ExceedsFloat16RangeOnlyAboveTenThousand) {
  auto node_with = [](std::vector<onnx::TensorProto> tensors, bool as_list) {
    onnx::NodeProto n;
    n.set_op_type("Constant");
    auto* a = n.add_attribute();
    a->set_name(as_list ? "tensors" : "value");
    a->set_type(as_list ? onnx::AttributeProto::TENSORS : onnx::AttributeProto::TENSOR);
    // The list form appends one tensor per pass, while the single form writes the same field each
    // time, so only the last tensor would remain if several were given.
    for (auto& t : tensors) *(as_list ? a->add_tensors() : a->mutable_t()) = t;
    return n;
  };
  onnx::TensorProto float_list;
  float_list.set_data_type(onnx::TensorProto::FLOAT);
  float_list.add_dims(1);
  float_list.add_float_data(50000);
  // The test is strict and one-sided: 10000 itself and large negative values do not count. One
  // large value in any tensor of a list is enough, whereas int64 tensors and unreadable float data
  // never count as exceeding.
  const struct {
    const char* what;
    onnx::NodeProto node;
    bool exceeds;
  } cases[] = {
      {"10000", node_with({FloatTensor("c", {1}, {10000})}, false), false},
      {"10000.5", node_with({FloatTensor("c", {2}, {1, 10000.5f})}, false), true},
      {"below -10000", node_with({FloatTensor("c", {2}, {-20000, -1e9f})}, false), false},
      {"int64", node_with({fp16test::Int64Tensor("c", {1}, {20000})}, false), false},
      {"tensor list", node_with({FloatTensor("a", {1}, {1}), FloatTensor("b", {1}, {3e4f})}, true),
       true},
      {"short raw data", node_with({FloatTensor("c", {8}, {2e4f})}, false), false},
      {"float list", node_with({float_list}, false), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarvel2onnx::ExceedsFloat16Range(c.node), c.exceeds) << c.what;

  // A plain float attribute is not looked at, even at 20000; only tensor attributes can make a
  // node exceed the range.
  onnx::NodeProto plain;
  plain.set_op_type("LeakyRelu");
  auto* alpha = plain.add_attribute();
  alpha->set_name("alpha");
  alpha->set_type(onnx::AttributeProto::FLOAT);
  alpha->set_f(20000);
  EXPECT_FALSE(tarvel2onnx::ExceedsFloat16Range(plain));
}
