/*
 * Tests the test tools themselves: the onnxruntime bridge, its half-precision conversions and the
 * output comparison that the pass tests rely on. The bridge tests build a one-node model in
 * memory, run it and compare the returned values, types and error text. The conversion test works
 * on bit patterns without running a model. The last test shows that the comparison can fail, since
 * a check that accepts everything would let a faulty pass through.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "onnx_build_util.h"
#include "ort_run.h"

namespace {

// Builds a single node from x to y with one element type for both. No shapes are declared, so one
// helper serves inputs of different sizes.
onnx::ModelProto UnaryModel(const std::string& op, int elem_type) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  auto* g = model.mutable_graph();
  g->set_name("g");
  auto* node = g->add_node();
  node->set_op_type(op);
  node->add_input("x");
  node->add_output("y");
  for (const char* name : {"x", "y"}) {
    auto* vi = name[0] == 'x' ? g->add_input() : g->add_output();
    vi->set_name(name);
    vi->mutable_type()->mutable_tensor_type()->set_elem_type(elem_type);
  }
  return model;
}

}  // namespace

TEST(OrtRun, RunsModelsOfSeveralElementTypes) {
  auto out = testutil::RunOrt(UnaryModel("Relu", onnx::TensorProto::FLOAT),
                              {{"x", testutil::F32({2, 2}, {-1, 2, -3, 4.5})}});
  // This stops the test if y is missing. The lines below use operator[], which would otherwise
  // insert an empty tensor and report misleading differences.
  ASSERT_EQ(out.count("y"), 1u);
  EXPECT_EQ(out["y"].dims, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(out["y"].values, (std::vector<double>{0, 2, 0, 4.5}));

  // 9007199254740992 is 2^53, the end of the range in which a double holds every integer exactly.
  out = testutil::RunOrt(UnaryModel("Neg", onnx::TensorProto::INT64),
                         {{"x", testutil::I64({3}, {1, -2, 9007199254740992.0})}});
  EXPECT_EQ(out["y"].values, (std::vector<double>{-1, 2, -9007199254740992.0}));

  // 65504 is the largest finite half. 0.000061035 lies just below 2^-14, so it is scaled to about
  // 1023.997, rounds to 1024 and comes back as 2^-14, hence the small tolerance below.
  out = testutil::RunOrt(UnaryModel("Abs", onnx::TensorProto::FLOAT16),
                         {{"x", testutil::F16({3}, {-1.5, 65504, -0.000061035})}});
  EXPECT_EQ(out["y"].type, "float16");
  EXPECT_NEAR(out["y"].values[0], 1.5, 0);
  EXPECT_EQ(out["y"].values[1], 65504);
  EXPECT_NEAR(out["y"].values[2], 0.000061035, 1e-8);

  out = testutil::RunOrt(UnaryModel("Not", onnx::TensorProto::BOOL),
                         {{"x", testutil::Bool({2}, {1, 0})}});
  EXPECT_EQ(out["y"].values, (std::vector<double>{0, 1}));
}

TEST(OrtRun, ReportsOnnxruntimeErrors) {
  std::string error;
  auto out = testutil::RunOrt(UnaryModel("NoSuchOp", onnx::TensorProto::FLOAT),
                              {{"x", testutil::F32({1}, {1})}}, &error);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(error.find("NoSuchOp"), std::string::npos) << error;
}

TEST(OrtRun, HalfConversionRoundsToNearestEven) {
  using testutil::FloatToHalfBits;
  EXPECT_EQ(FloatToHalfBits(1.0f), 0x3c00);
  EXPECT_EQ(FloatToHalfBits(65504.0f), 0x7bff);
  // 65520 is halfway between 65504 and 65536, which is out of range for a half, so the tie becomes
  // infinity.
  EXPECT_EQ(FloatToHalfBits(65520.0f), 0x7c00);
  EXPECT_EQ(FloatToHalfBits(-0.0f), 0x8000);
  EXPECT_EQ(FloatToHalfBits(5.9604645e-08f), 0x0001);
  EXPECT_EQ(FloatToHalfBits(1.0f + 1.0f / 2048), 0x3c00);  // tie goes to even
  // 0x3555 has exponent 13 and mantissa 341, so the value is (1024 + 341) * 2^-12.
  EXPECT_EQ(testutil::HalfBitsToFloat(0x3555), 0.333251953125f);
}

// The pass tests' comparison fails on outputs that differ only in their element type.
TEST(OrtRun, SameOutputsComparesElementTypes) {
  // Both models return the numbers 1, -2 and 3 for the input below, one as int32 and the other as
  // float, so the element type is the one thing that can tell them apart.
  obu::ModelBuilder as_int(13);
  as_int.Input("x", {3}, onnx::TensorProto::INT32).Output("y", onnx::TensorProto::INT32);
  as_int.Node("Identity", {"x"}, {"y"});
  obu::ModelBuilder as_float(13);
  as_float.Input("x", {3}, onnx::TensorProto::INT32).Output("y", onnx::TensorProto::FLOAT);
  obu::Int(as_float.Node("Cast", {"x"}, {"y"}), "to", onnx::TensorProto::FLOAT);
  const testutil::TensorMap inputs{{"x", testutil::MakeTensor("int32", {3}, {1, -2, 3})}};
  // Comparing a model with itself has to pass first, so the failure expected next cannot come from
  // the inputs or the setup.
  obu::ExpectSameOutputs(as_int.model, as_int.model, inputs);
  // The macro catches the failure and passes only if exactly one non-fatal failure with this text
  // occurs.
  EXPECT_NONFATAL_FAILURE(obu::ExpectSameOutputs(as_int.model, as_float.model, inputs),
                          "element type of y");
}
