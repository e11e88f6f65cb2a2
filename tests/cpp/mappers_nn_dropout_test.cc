// "dropout" whose probability is the output of an "assign_value" operator: the mapper reads the
// value through the parser at conversion time. Checked on an in-memory program, run in
// onnxruntime.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/mapper.h"
#include "core_test_util.h"
#include "helper_model.h"
#include "mappers_nn_test_util.h"
#include "ort_run.h"

namespace {

using tarvel2onnx::Mapper;
using tarvel2onnx::MapperRegistry;
using tarvel2onnx::OnnxHelper;

// The block holds two operators: assign_value at index 0, which writes p, and dropout at index 1,
// which takes its probability from the variable named by prob_source. Passing "q" names a variable
// that is declared but that no operator here writes.
nntest::OneOpProgram ProgramWithAssignedProbability(const std::string& prob_source) {
  nntest::OneOpProgram prog("assign_value");
  // Two values are given for a one-element p; the expected results use 0.4, the first.
  prog.Var("p", {1})
      .Var("q", {1})
      .Var("x", {2, 3})
      .Var("y", {2, 3})
      .Output("Out", "p")
      .Ints("shape", {1})
      .Int("dtype", 5)
      .Floats("fp32_values", {0.4f, 0.9f});
  prog.Op("dropout")
      .Input("X", "x")
      .Output("Out", "y")
      .String("dropout_implementation", "downgrade_in_infer")
      .VarAttr("dropout_prob", prob_source);
  return prog;
}

TEST(DropoutMapper, ProbabilityFromAnAssignValueOutput) {
  coretest::ExportOpset opset(11);
  auto parser = ProgramWithAssignedProbability("p").Parser();
  OnnxHelper helper;
  std::unique_ptr<Mapper> mapper(
      MapperRegistry::Instance()->NewMapper("dropout", parser.get(), &helper, 0, 1));
  ASSERT_EQ(mapper->MinimumOpset(false), 7);
  mapper->ConvertByOpset();
  ASSERT_EQ(helper._node_list.size(), 2u);
  EXPECT_EQ(helper._node_list[0]->op_type(), "Constant");
  EXPECT_EQ(helper._node_list[1]->op_type(), "Mul");

  const std::vector<double> x = {1, -2, 3, 0.5, -0.25, 8};
  onnx::ModelProto model = testutil::HelperModel(
      helper, 11, {{"x", onnx::TensorProto::FLOAT, {2, 3}}}, {{"y", onnx::TensorProto::FLOAT}});
  std::string error;
  testutil::TensorMap out = testutil::RunOrt(model, {{"x", testutil::F32({2, 3}, x)}}, &error);
  // Checked before out.at, which throws when y is missing, so that a failed run reports the
  // runtime's own message.
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(out.at("y").values.size(), x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // The output is x scaled by 1 - p, so x = -2 gives about -1.2; the subtraction is done in
    // float and then widened.
    EXPECT_NEAR(out.at("y").values[i], x[i] * static_cast<double>(1.0f - 0.4f), 1e-6);
  }
}

TEST(DropoutMapper, ProbabilityFromAnyOtherVariableIsRefused) {
  auto parser = ProgramWithAssignedProbability("q").Parser();
  OnnxHelper helper;
  std::unique_ptr<Mapper> mapper(
      MapperRegistry::Instance()->NewMapper("dropout", parser.get(), &helper, 0, 1));
  // Capture starts after the mapper is built, so the text compared below is what MinimumOpset
  // printed. It is collected before the checks, since stdout stays redirected until then.
  testing::internal::CaptureStdout();
  const int32_t minimum = mapper->MinimumOpset(false);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(minimum, -1);
  EXPECT_EQ(printed,
            "[ERROR][Tarvel2ONNX] [dropout: y] While Attribute(dropout_prob)'s type is Tensor, "
            "it's not supported unless it's a constant tensor when dropout_implementation is "
            "downgrade_in_infer.\n");
}

}  // namespace
