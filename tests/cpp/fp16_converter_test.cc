/*
 * Checks the float16 converter on a one-Conv model, by the structure of the result and by running
 * it. ConvModel builds the float32 graph, and Converted converts a copy while capturing standard
 * output, so a test can compare the log text as well as the graph. The first test looks at casts,
 * names and element types, then runs both models on the same input. The second converts an already
 * converted model again and expects it back with nothing but inferred shapes added.
 */
#include <gtest/gtest.h>
#include <onnx/shape_inference/implementation.h>

#include "fp16_test_models.h"
#include "postprocess/fp16_converter.h"

using namespace fp16test;
using onnx::TensorProto;
using testutil::F32;
using testutil::RandomValues;

namespace {

std::vector<float> Floats(size_t n, double lo, double hi, uint32_t seed) {
  std::vector<float> v;
  for (double d : RandomValues(n, lo, hi, seed)) v.push_back(float(d));
  return v;
}

// The caller's model is copied first, so it stays as the float32 reference for a later comparison.
// The capture spans Convert alone, which keeps the text in log to what the converter printed; log
// may be null.
onnx::ModelProto Converted(const onnx::ModelProto& model, std::string* log = nullptr,
                           std::vector<std::string> blocked = {}) {
  onnx::ModelProto out = model;
  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, std::move(blocked));
  testing::internal::CaptureStdout();
  converter.Convert(&out);
  const std::string text = testing::internal::GetCapturedStdout();
  if (log) *log = text;
  return out;
}

std::vector<std::string> NodeNames(const onnx::GraphProto& g) {
  std::vector<std::string> names;
  for (const auto& n : g.node()) names.push_back(n.name());
  return names;
}

// x[1,2,5,5] -> Conv(W, B) -> y.
onnx::ModelProto ConvModel() {
  onnx::ModelProto m = NewModel();
  auto* g = m.mutable_graph();
  AddInput(g, "x", {1, 2, 5, 5});
  AddOutput(g, "y", {1, 3, 3, 3});
  AddInitializer(g, FloatTensor("W", {3, 2, 3, 3}, Floats(54, -1, 1, 7)));
  // The last bias, 1e-9, lies below the 1e-7 minimum that Converted passes to the converter, so
  // this single value produces the truncation line expected in the log.
  AddInitializer(g, FloatTensor("B", {3}, {0.5f, -0.25f, 1e-9f}));
  AddNode(g, "Conv", {"x", "W", "B"}, {"y"}, "Conv.0");
  return m;
}

}  // namespace

TEST(Fp16Converter, ConvNetKeepsFloatInputsAndOutputsBehindCasts) {
  const onnx::ModelProto model = ConvModel();
  std::string log;
  const onnx::ModelProto out = Converted(model, &log);
  const auto& g = out.graph();

  EXPECT_EQ(NodeNames(g), (std::vector<std::string>{"graph_input_cast0", "Conv.0", "graph_output_cast0"}));
  const auto* in_cast = FindNode(g, "graph_input_cast0");
  ASSERT_NE(in_cast, nullptr);
  EXPECT_EQ(in_cast->op_type(), "Cast");
  EXPECT_EQ(in_cast->input(0), "x");
  EXPECT_EQ(in_cast->output(0), "graph_input_cast_0");
  EXPECT_EQ(CastTo(*in_cast), TensorProto::FLOAT16);
  const auto* out_cast = FindNode(g, "graph_output_cast0");
  ASSERT_NE(out_cast, nullptr);
  EXPECT_EQ(out_cast->input(0), "graph_output_cast_0");
  EXPECT_EQ(out_cast->output(0), "y");
  EXPECT_EQ(CastTo(*out_cast), TensorProto::FLOAT);
  const auto* conv = FindNode(g, "Conv.0");
  EXPECT_EQ(conv->input(0), "graph_input_cast_0");
  EXPECT_EQ(conv->output(0), "graph_output_cast_0");

  EXPECT_EQ(g.input(0).type().tensor_type().elem_type(), TensorProto::FLOAT);
  EXPECT_EQ(g.output(0).type().tensor_type().elem_type(), TensorProto::FLOAT);
  EXPECT_EQ(ElemType(g, "graph_input_cast_0"), TensorProto::FLOAT16);
  EXPECT_EQ(ElemType(g, "graph_output_cast_0"), TensorProto::FLOAT16);
  for (const auto& init : g.initializer()) EXPECT_EQ(init.data_type(), TensorProto::FLOAT16) << init.name();
  EXPECT_EQ(log, "[Tarvel2ONNX] [Info] the float32 number: 1e-09 will be truncated to: 1e-07\n");

  ExpectSameOutputs(model, out, {{"x", F32({1, 2, 5, 5}, RandomValues(50, -2, 2, 3))}});
}

TEST(Fp16Converter, ConvertingAConvertedModelChangesNothing) {
  const onnx::ModelProto once = Converted(ConvModel());
  // The expected bytes are those of the first result after shape inference, since value infos
  // added by inference are the one difference allowed.
  onnx::ModelProto inferred = once;
  onnx::shape_inference::InferShapes(inferred);
  std::string log;
  const onnx::ModelProto twice = Converted(once, &log);
  EXPECT_EQ(log, "[Tarvel2ONNX] [Info] The input ONNX Model is a FP16 model.\n");
  EXPECT_EQ(twice.SerializeAsString(), inferred.SerializeAsString());
}
