// "quantize_linear" and "dequantize_linear": the nodes, Constants, QuantParams records and
// dequantised weights they leave in the graph's OnnxHelper (programs from
// tests/cpp/quantize_fixtures.py). The dequantisation along each axis and the refusals are
// covered end to end by tests/py/test_quantize_linear_mappers.py.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/mapper.h"
#include "core_test_util.h"
#include "fixture_dir.h"

namespace {

using tarvel2onnx::Mapper;
using tarvel2onnx::MapperRegistry;
using tarvel2onnx::OnnxHelper;
using tarvel2onnx::ProgramParser;

std::unique_ptr<ProgramParser> Load(const std::string& name) {
  // The static directory object is created on the first call and then shared by the tests. The
  // expectation below does not stop the test, so a parser is returned even after a failed load.
  static FixtureDir files("quantize_fixtures");
  auto parser = std::make_unique<ProgramParser>();
  EXPECT_TRUE(parser->LoadFromFiles(files.dir() + "/" + name + ".tvmodel",
                                    files.dir() + "/" + name + ".tvparams"));
  return parser;
}

// Converts every operator of block 0 of the given type into helper.
void Convert(const ProgramParser& parser, const std::string& type, OnnxHelper* helper) {
  // Operators are converted in program order, so the nodes of several operators of one type follow
  // each other in that order in the helper's list.
  for (int32_t i = 0; i < parser.OpCount(0); ++i) {
    if (parser.GetOperator(0, i).type() != type) continue;
    std::unique_ptr<Mapper> mapper(
        MapperRegistry::Instance()->NewMapper(type, &parser, helper, 0, i));
    // QuantizeLinear and DequantizeLinear have had an axis attribute since opset 13, and both
    // mappers write one.
    EXPECT_EQ(mapper->MinimumOpset(false), 13);
    mapper->ConvertByOpset();
  }
}

onnx::TensorProto ConstantValue(const OnnxHelper& helper, const std::string& name) {
  for (const auto& node : helper._node_list) {
    // The tensor is taken from the first attribute, so this relies on the Constant carrying its
    // value there. If no Constant matches, the test is marked as failed and goes on with an empty
    // tensor.
    if (node->op_type() == "Constant" && node->output(0) == name) return node->attribute(0).t();
  }
  ADD_FAILURE() << "no Constant " << name;
  return {};
}

int64_t AxisOf(const onnx::NodeProto& node) {
  for (const auto& attr : node.attribute()) {
    if (attr.name() == "axis") return attr.i();
  }
  // The tests expect no such axis, so a missing attribute cannot be mistaken for one written as 1,
  // which is also ONNX's default.
  return -100;
}

TEST(QuantizeLinearMappers, ActivationPairRecordsScalarScales) {
  coretest::ExportOpset opset(13);
  auto parser = Load("activation_pair");
  OnnxHelper helper;
  // The quantize operators are converted before the dequantize operators, and each conversion adds
  // its own Constant pair ahead of its node. That is why the two operators sit at indices 2 and 5
  // below.
  Convert(*parser, "quantize_linear", &helper);
  Convert(*parser, "dequantize_linear", &helper);

  std::vector<std::string> types;
  for (const auto& node : helper._node_list) types.push_back(node->op_type());
  EXPECT_EQ(types, (std::vector<std::string>{"Constant", "Constant", "QuantizeLinear", "Constant",
                                             "Constant", "DequantizeLinear"}));
  const auto& quantize = *helper._node_list[2];
  EXPECT_EQ(std::vector<std::string>(quantize.input().begin(), quantize.input().end()),
            (std::vector<std::string>{"x", "helper.constant.0", "helper.constant.1"}));
  EXPECT_EQ(quantize.output(0), "x@quantized");
  EXPECT_EQ(AxisOf(quantize), 1);  // quant_axis -1
  EXPECT_EQ(helper._node_list[5]->output(0), "x@dequantized");
  EXPECT_EQ(AxisOf(*helper._node_list[5]), 1);

  const onnx::TensorProto scale = ConstantValue(helper, "helper.constant.0");
  EXPECT_EQ(scale.data_type(), onnx::TensorProto::FLOAT);
  // No dims means a scalar, which is one scale for the whole tensor. The zero point has to have
  // the same form.
  EXPECT_EQ(scale.dims_size(), 0);
  float value = 0;
  // The bytes are copied into a float because raw_data is a byte string with no promise of float
  // alignment.
  std::memcpy(&value, scale.raw_data().data(), 4);
  EXPECT_EQ(value, 0.5f);  // 63.5 / 127
  const onnx::TensorProto zero = ConstantValue(helper, "helper.constant.1");
  EXPECT_EQ(zero.data_type(), onnx::TensorProto::INT8);
  EXPECT_EQ(zero.dims_size(), 0);
  EXPECT_EQ(zero.raw_data(), std::string(1, '\0'));

  // The quantize operator records under its input, the dequantize of an activation under its
  // output.
  ASSERT_EQ(helper._quant_params.count("x"), 1u);
  ASSERT_EQ(helper._quant_params.count("x@dequantized"), 1u);
  EXPECT_EQ(helper._quant_params.count("x@quantized"), 0u);
  const auto& record = helper._quant_params["x"];
  EXPECT_EQ(record.scales, std::vector<float>{0.5f});
  EXPECT_EQ(record.zero_points, std::vector<int64_t>{0});
  // The record points to the Constants made by the quantize conversion, the same two names that
  // the node at index 2 reads.
  EXPECT_EQ(record.scale_name, "helper.constant.0");
  EXPECT_EQ(record.zero_point_name, "helper.constant.1");
  EXPECT_EQ(record.axis, 1);
  // An activation has no stored values, so nothing is dequantised into the extra weights.
  EXPECT_TRUE(helper._extra_weights.empty());
}

TEST(QuantizeLinearMappers, WeightGetsItsDequantisedValuesAndAPair) {
  coretest::ExportOpset opset(13);
  auto parser = Load("weight_per_channel");
  OnnxHelper helper;
  // Only the dequantize operator is converted here. For a weight it emits a QuantizeLinear as
  // well, because w now holds float values and the pair has to start from them.
  Convert(*parser, "dequantize_linear", &helper);

  std::vector<std::string> types;
  for (const auto& node : helper._node_list) types.push_back(node->op_type());
  EXPECT_EQ(types, (std::vector<std::string>{"Constant", "Constant", "QuantizeLinear",
                                             "DequantizeLinear"}));
  const auto& quantize = *helper._node_list[2];
  EXPECT_EQ(quantize.input(0), "w");
  // This intermediate tensor joins the pair: it is the output of the first node and the input of
  // the second.
  EXPECT_EQ(quantize.output(0), "QuantizeLinear.1");
  EXPECT_EQ(AxisOf(quantize), 0);
  EXPECT_EQ(helper._node_list[3]->input(0), "QuantizeLinear.1");
  EXPECT_EQ(helper._node_list[3]->output(0), "w@dequantized");
  EXPECT_EQ(AxisOf(*helper._node_list[3]), 0);
  EXPECT_EQ(ConstantValue(helper, "helper.constant.0").dims(0), 4);  // one scale per channel
  EXPECT_EQ(ConstantValue(helper, "helper.constant.1").data_type(), onnx::TensorProto::INT8);

  // A weight is recorded under the operator's input, w, and not under its output as an activation
  // would be.
  ASSERT_EQ(helper._quant_params.count("w"), 1u);
  EXPECT_EQ(helper._quant_params.count("w@dequantized"), 0u);
  const auto& record = helper._quant_params["w"];
  ASSERT_EQ(record.scales.size(), 4u);
  EXPECT_EQ(record.axis, 0);

  ASSERT_EQ(helper._extra_weights.count("w"), 1u);
  const tarvel2onnx::Weight& weight = helper._extra_weights["w"];
  // The extra weight takes the name of the program's weight and keeps its dims, but holds the
  // dequantised values.
  EXPECT_EQ(weight.data_type, 5);
  EXPECT_EQ(weight.dims, (std::vector<int32_t>{4, 3, 3, 3}));
  std::vector<float> dequantised;
  weight.get(&dequantised);
  // The program's own entry for w still holds the quantised values, so the expected result can be
  // worked out from it and the stored ranges.
  std::vector<float> q;
  parser->_weights.at("w").get(&q);
  std::vector<float> ranges;
  parser->_weights.at("w@scale").get(&ranges);
  ASSERT_EQ(dequantised.size(), 108u);
  // Each of the 4 channels on axis 0 has 3 x 3 x 3 = 27 values, 108 together, and channel n starts
  // at n x 27: channel 2 covers 54 to 80. The comparison is exact, so the range is divided by 127
  // first and then multiplied, since another order could round differently.
  for (int n = 0; n < 4; ++n) {
    for (int k = 0; k < 27; ++k) {
      EXPECT_EQ(dequantised[n * 27 + k], q[n * 27 + k] * (ranges[n] / 127.0f)) << n << "," << k;
    }
  }
}

}  // namespace
