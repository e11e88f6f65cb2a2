// ConvertFP32ToFP16 and ConvertOnnxFileToFp16 from native callers.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/fp16_entry.h"
#include "onnx_build_util.h"
#include "ort_run.h"

namespace {

// x[2,3] + w (an initializer) -> Tanh -> y.
onnx::ModelProto AddTanhModel() {
  onnx::ModelProto model;
  // IR version 8 lets "w" be an initializer without also being a graph input, which ONNX required
  // before IR version 4. The IR version, the opset import and the graph are what the Without...
  // helpers below take away, one at a time.
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto* g = model.mutable_graph();
  g->set_name("g");
  std::vector<int64_t> dims{2, 3};
  g->add_input()->set_name("x");
  obu::SetTensorType(g->mutable_input(0), onnx::TensorProto::FLOAT, &dims);
  g->add_output()->set_name("y");
  obu::SetTensorType(g->mutable_output(0), onnx::TensorProto::FLOAT, &dims);
  *g->add_initializer() = obu::FloatTensor({2, 3}, obu::Ramp({2, 3}), true);
  // Add finds the tensor by this name; without it the node input "w" would refer to nothing.
  g->mutable_initializer(0)->set_name("w");
  auto* add = g->add_node();
  add->set_op_type("Add");
  add->add_input("x");
  add->add_input("w");
  add->add_output("s");
  auto* tanh = g->add_node();
  tanh->set_op_type("Tanh");
  tanh->add_input("s");
  tanh->add_output("y");
  return model;
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, not
  // an exception, so a missing output shows up as a failed comparison.
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ApiFp16Entry, ConvertsInMemoryAndTheFileDriverWritesTheSameBytes) {
  const std::string bytes = AddTanhModel().SerializeAsString();
  char* out = nullptr;
  int32_t size = 0;
  // The converter logs to standard output, so the capture has to start before the call and end
  // before the log is checked.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(tarvel2onnx::ConvertFP32ToFP16(bytes.data(), static_cast<int32_t>(bytes.size()), &out,
                                             &size));
  const std::string log = testing::internal::GetCapturedStdout();
  // After a success the caller owns the buffer and frees it with delete[]. The owner does so at
  // the end of the test, which keeps "out" readable for the comparison with the file below.
  std::unique_ptr<char[]> owner(out);
  // rfind with position 0 can match at the very start only, so this means "starts with"; the
  // second line may stand anywhere in the log.
  EXPECT_EQ(log.rfind("[Tarvel2ONNX] Convert FP32 ONNX model to FP16.\n", 0), 0u) << log;
  EXPECT_NE(log.find("[Tarvel2ONNX] TarvelTarvel model is exported as ONNX format now.\n"),
            std::string::npos);
  onnx::ModelProto converted;
  ASSERT_TRUE(converted.ParseFromArray(out, size));
  EXPECT_EQ(converted.graph().initializer(0).data_type(), onnx::TensorProto::FLOAT16);

  const auto x = testutil::RandomValues(6, -1, 1, 9);
  const auto w = obu::Ramp({2, 3});
  std::string error;
  // x goes in as float32 although the weights are now float16: the converted graph has to keep the
  // type of its input.
  const auto result = testutil::RunOrt(converted, {{"x", testutil::F32({2, 3}, x)}}, &error);
  ASSERT_FALSE(result.empty()) << error;
  for (size_t i = 0; i < 6; ++i) {
    // Tanh stays between -1 and 1, where neighbouring float16 values are at most 2^-11 (about
    // 0.0005) apart; 2e-3 leaves room for rounding w, the sum and the result.
    EXPECT_NEAR(result.at("y").values[i], std::tanh(x[i] + w[i]), 2e-3) << i;
  }

  // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array, not a
  // pointer to a literal.
  char dir_pattern[] = "/tmp/api_fp16_entry_XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const std::string dir = dir_pattern;
  { std::ofstream(dir + "/in.onnx", std::ios::binary) << bytes; }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(tarvel2onnx::ConvertOnnxFileToFp16(dir + "/in.onnx", dir + "/out.onnx"));
  testing::internal::GetCapturedStdout();
  // The string is built with its size because model bytes can contain zeros, where a construction
  // from the pointer alone would stop.
  EXPECT_EQ(ReadFile(dir + "/out.onnx"), std::string(out, static_cast<size_t>(size)));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives its entries in no specified order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.onnx", "out.onnx"}));  // no temporary left
  std::filesystem::remove_all(dir);
}

// Serialised AddTanhModel() without one of what every ONNX model has.
std::string WithoutIrVersion() {
  onnx::ModelProto model = AddTanhModel();
  model.clear_ir_version();
  return model.SerializeAsString();
}
std::string WithoutGraph() {
  onnx::ModelProto model = AddTanhModel();
  // Clearing leaves the field out of the serialised bytes; an empty graph message would still be
  // written as present.
  model.clear_graph();
  return model.SerializeAsString();
}
std::string WithoutOpsetImport() {
  onnx::ModelProto model = AddTanhModel();
  model.clear_opset_import();
  return model.SerializeAsString();
}

std::string NotAModel(const std::string& bytes, const std::string& reason) {
  // The size is taken from the given bytes, so the expected text stays right when AddTanhModel
  // changes.
  return "ConvertFP32ToFP16: the buffer of " + std::to_string(bytes.size()) +
         " bytes does not hold an ONNX model: " + reason + ".";
}

TEST(ApiFp16Entry, BadBuffersFailWithoutTouchingTheOutputs) {
  const std::string bytes = AddTanhModel().SerializeAsString();
  // Four 0xff bytes and the eight characters of " garbage" make the 12 bytes in the expected
  // message. The low three bits of 0xff give wire type 7, which protobuf does not define, so
  // parsing fails.
  const std::string garbage = "\xff\xff\xff\xff garbage";
  const std::string no_ir = WithoutIrVersion();
  const std::string no_graph = WithoutGraph();
  const std::string no_opset = WithoutOpsetImport();
  // A case points into the strings above and copies nothing, so they must outlive the loop. The
  // size is separate so that valid bytes can be paired with 0 or -5.
  struct Case {
    const char* buffer;
    int32_t size;
    std::string line;
  };
  const std::vector<Case> cases = {
      {garbage.data(), static_cast<int32_t>(garbage.size()),
       "ConvertFP32ToFP16: the buffer of 12 bytes does not hold an ONNX model."},
      // Bytes that parse, but not into a model (a framework program does so too).
      {no_ir.data(), static_cast<int32_t>(no_ir.size()),
       NotAModel(no_ir, "the model has no usable IR version (ir_version must be 2 or higher)")},
      {no_graph.data(), static_cast<int32_t>(no_graph.size()),
       NotAModel(no_graph, "the model has no graph")},
      {no_opset.data(), static_cast<int32_t>(no_opset.size()),
       NotAModel(no_opset, "the model imports no operator set (opset_import is empty)")},
      {bytes.data(), 0, "ConvertFP32ToFP16 got no model: the buffer is empty (size 0)."},
      {bytes.data(), -5, "ConvertFP32ToFP16 got no model: the buffer is empty (size -5)."},
      {nullptr, 10, "ConvertFP32ToFP16 got no model: the buffer is null (size 10)."},
  };
  for (const Case& c : cases) {
    // Marker values: any write to the outputs would change them. The pointer is compared, not
    // followed.
    char* out = reinterpret_cast<char*>(0x1);
    int32_t size = -7;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tarvel2onnx::ConvertFP32ToFP16(c.buffer, c.size, &out, &size));
    // Equality, not a search: a refused buffer gives this one line, without the "Convert FP32 ONNX
    // model" line of a conversion.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Tarvel2ONNX] " + c.line + "\n");
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(size, -7);
  }
  // Valid bytes with nowhere to put the result are refused as well. The text of that message is
  // left open here.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tarvel2onnx::ConvertFP32ToFP16(bytes.data(), static_cast<int32_t>(bytes.size()),
                                              nullptr, nullptr));
  testing::internal::GetCapturedStdout();
}

TEST(ApiFp16Entry, TheFileDriverKeepsAnExistingOutputForBytesThatAreNoModel) {
  char dir_pattern[] = "/tmp/api_fp16_entry_XXXXXX";
  ASSERT_NE(mkdtemp(dir_pattern), nullptr);
  const std::string dir = dir_pattern;
  const std::string no_opset = WithoutOpsetImport();
  { std::ofstream(dir + "/in.onnx", std::ios::binary) << no_opset; }
  { std::ofstream(dir + "/out.onnx", std::ios::binary) << "the model of yesterday"; }
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tarvel2onnx::ConvertOnnxFileToFp16(dir + "/in.onnx", dir + "/out.onnx"));
  const std::string log = testing::internal::GetCapturedStdout();
  // The order matters: first the reason from the in-memory conversion, then the driver's line
  // naming the input file.
  EXPECT_EQ(log,
            "[Tarvel2ONNX] " +
                NotAModel(no_opset, "the model imports no operator set (opset_import is empty)") +
                "\n[Tarvel2ONNX] The ONNX model file " + dir +
                "/in.onnx was not converted to FP16.\n");
  EXPECT_EQ(ReadFile(dir + "/out.onnx"), "the model of yesterday");
  std::filesystem::remove_all(dir);
}

TEST(ApiFp16Entry, AConversionThatThrowsIsAFailure) {
  // Shape inference rejects an output declared [3, 2] where Tanh gives [2, 3]: the converter
  // throws, the entry reports.
  onnx::ModelProto model = AddTanhModel();
  std::vector<int64_t> wrong{3, 2};
  // Dropping the old type first makes sure nothing of the declared [2, 3] remains beside the new
  // dimensions.
  model.mutable_graph()->mutable_output(0)->clear_type();
  obu::SetTensorType(model.mutable_graph()->mutable_output(0), onnx::TensorProto::FLOAT, &wrong);
  const std::string bytes = model.SerializeAsString();
  char* out = nullptr;
  int32_t size = 0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(tarvel2onnx::ConvertFP32ToFP16(bytes.data(), static_cast<int32_t>(bytes.size()),
                                              &out, &size));
  const std::string log = testing::internal::GetCapturedStdout();
  // Only the prefix is checked, since the rest of the line depends on what the converter throws.
  EXPECT_NE(log.find("[Tarvel2ONNX] Failed to convert the ONNX model to FP16: "), std::string::npos)
      << log;
  EXPECT_EQ(out, nullptr);
}

}  // namespace
