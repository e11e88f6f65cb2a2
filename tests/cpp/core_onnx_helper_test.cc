// OnnxHelper factories, attribute setters, data-type mapping, casts and QuantParams.
#include <gtest/gtest.h>

#include "core/mapper.h"
#include "core_test_util.h"
#include "helper_model.h"
#include "ort_run.h"

using namespace tarvel2onnx;
using coretest::ExportOpset;
using coretest::FatalLine;

namespace {

// Copies a protobuf repeated field into a vector, so one EXPECT_EQ compares order, length and
// content together and prints both lists on a mismatch.
std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

}  // namespace

// NewNode takes its outputs either as a list of names or as a count. The node name is drawn first
// from the counter of the op type, and counted outputs then draw from the same counter. The first
// TopK uses TopK.0 for itself and TopK.1 and TopK.2 for its outputs, so the next TopK node is
// TopK.3. Outputs that are given by name draw nothing.
TEST(OnnxHelperNewNode, NamesNodesAndCountedOutputsFromTheOpTypeCounter) {
  ExportOpset scope(13);
  OnnxHelper helper;
  auto topk = helper.NewNode("TopK", {"x", "k"}, 2);
  auto relu = helper.NewNode("Relu", {"a"}, {"b"});
  // The empty second input is the ONNX notation for an omitted optional input. It has to stay in
  // the list, because the position of an input decides its meaning.
  auto topk2 = helper.NewNode("TopK", {"y", ""}, std::vector<std::string>{"v", "i"});
  // A count of 0 gives a node without outputs that still uses up Cast.0 for its name, so the next
  // Cast node starts at Cast.1. Leaving the count out, as for Abs below, gives one output.
  auto none = helper.NewNode("Cast", {"a"}, 0);
  auto three = helper.NewNode("Cast", {"a"}, 3);
  auto one = helper.NewNode("Abs", {"a"});

  struct Expect {
    std::shared_ptr<onnx::NodeProto> node;
    std::string name, op_type;
    std::vector<std::string> inputs, outputs;
  };
  // Rows stand in creation order, because the loop compares row i with entry i of the helper's
  // node list.
  const Expect expected[] = {
      {topk, "TopK.0", "TopK", {"x", "k"}, {"TopK.1", "TopK.2"}},
      {relu, "Relu.0", "Relu", {"a"}, {"b"}},
      {topk2, "TopK.3", "TopK", {"y", ""}, {"v", "i"}},
      {none, "Cast.0", "Cast", {"a"}, {}},
      {three, "Cast.1", "Cast", {"a"}, {"Cast.2", "Cast.3", "Cast.4"}},
      {one, "Abs.0", "Abs", {"a"}, {"Abs.1"}},
  };
  // This has to stop the test on a mismatch, since the loop indexes six entries.
  ASSERT_EQ(helper._node_list.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const Expect& e = expected[i];
    // Compares pointers, not contents: the list shares the node that was returned to the caller,
    // so attributes set later through the returned pointer end up in the graph as well.
    EXPECT_EQ(helper._node_list[i], e.node);
    EXPECT_EQ(e.node->name(), e.name);
    EXPECT_EQ(e.node->op_type(), e.op_type);
    EXPECT_FALSE(e.node->has_domain());
    EXPECT_EQ(Strings(e.node->input()), e.inputs);
    EXPECT_EQ(Strings(e.node->output()), e.outputs);
    EXPECT_EQ(e.node->attribute_size(), 0);
  }
}

// ONNX added allowzero to Reshape in opset 14, and a model for an older opset must not carry it.
// Both NewNode forms are checked on either side of that limit, 13 and 14.
TEST(OnnxHelperNewNode, ReshapeCarriesAllowzeroFromOpset14) {
  for (int32_t opset : {7, 13, 14, 19}) {
    ExportOpset scope(opset);
    OnnxHelper helper;
    auto a = helper.NewNode("Reshape", {"x", "s"}, {"y"});
    auto b = helper.NewNode("Reshape", {"x", "s"}, 1);
    for (const auto& node : {a, b}) {
      if (opset < 14) {
        EXPECT_EQ(node->attribute_size(), 0) << opset;
      } else {
        ASSERT_EQ(node->attribute_size(), 1) << opset;
        EXPECT_EQ(node->attribute(0).name(), "allowzero");
        EXPECT_EQ(node->attribute(0).type(), onnx::AttributeProto::INT);
        // With 0, a zero in the target shape copies the input dimension at that position, which is
        // how Reshape behaved before the attribute existed.
        EXPECT_EQ(node->attribute(0).i(), 0);
      }
    }
  }
}

// Whether a repeated name replaces or appends depends on the C++ type of the value. Eleven calls
// are made; the second "alpha" and the second "axis" overwrite their predecessors, which leaves
// nine attributes in order of first insertion.
TEST(SetNodeAttribute, FloatAndInt64ReplaceTheOthersAppend) {
  auto node = std::make_shared<onnx::NodeProto>();
  SetNodeAttribute(node, "alpha", 0.5f);
  SetNodeAttribute(node, "alpha", 2.0f);  // replaced
  SetNodeAttribute(node, "axis", int64_t{1});
  SetNodeAttribute(node, "axis", int64_t{-3});  // replaced
  // A plain integer literal is an int and so picks the appending form. A caller who wants an
  // existing value replaced has to pass an int64_t, as for "axis" above.
  SetNodeAttribute(node, "to", 7);              // int32: appended
  SetNodeAttribute(node, "to", int32_t{-1});    // appended again, sign-extended
  SetNodeAttribute(node, "mode", "constant");
  SetNodeAttribute(node, "mode", std::string("edge"));  // appended
  SetNodeAttribute(node, "pads", std::vector<int64_t>{1, -2});
  SetNodeAttribute(node, "scales", std::vector<float>{0.5f, 2.0f});
  onnx::GraphProto body;
  body.set_name("body");
  body.add_node()->set_op_type("Identity");
  SetNodeAttribute(node, "then_branch", body);
  // Changing the graph after the call shows whether the attribute still depends on it; the name
  // read back below must be the earlier one.
  body.set_name("changed later");

  ASSERT_EQ(node->attribute_size(), 9);
  const auto& at = node->attribute();
  EXPECT_EQ(at[0].name(), "alpha");
  EXPECT_EQ(at[0].type(), onnx::AttributeProto::FLOAT);
  EXPECT_EQ(at[0].f(), 2.0f);
  EXPECT_EQ(at[1].name(), "axis");
  EXPECT_EQ(at[1].type(), onnx::AttributeProto::INT);
  EXPECT_EQ(at[1].i(), -3);
  EXPECT_EQ(at[2].name(), "to");
  EXPECT_EQ(at[2].i(), 7);
  EXPECT_EQ(at[3].name(), "to");
  EXPECT_EQ(at[3].i(), -1);
  EXPECT_EQ(at[3].type(), onnx::AttributeProto::INT);
  EXPECT_EQ(at[4].s(), "constant");
  EXPECT_EQ(at[4].type(), onnx::AttributeProto::STRING);
  EXPECT_EQ(at[5].s(), "edge");
  EXPECT_EQ(at[6].type(), onnx::AttributeProto::INTS);
  EXPECT_EQ(std::vector<int64_t>(at[6].ints().begin(), at[6].ints().end()),
            (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(at[7].type(), onnx::AttributeProto::FLOATS);
  EXPECT_EQ(std::vector<float>(at[7].floats().begin(), at[7].floats().end()),
            (std::vector<float>{0.5f, 2.0f}));
  EXPECT_EQ(at[8].type(), onnx::AttributeProto::GRAPH);
  EXPECT_EQ(at[8].g().name(), "body");  // a copy
  EXPECT_EQ(at[8].g().node_size(), 1);
}

// Starting from two attributes named "v" with values 3 and 4, the float call finds the first by
// name, sets its type to FLOAT and its f field to 1.5, and leaves the second alone. Readers must
// therefore go by the type field, since the stale i of 3 remains next to the new value.
TEST(SetNodeAttribute, ReplacingFormsRetypeTheFirstMatchOnly) {
  auto node = std::make_shared<onnx::NodeProto>();
  SetNodeAttribute(node, "v", 3);     // INT via the appending form
  SetNodeAttribute(node, "v", 4);     // a second "v"
  SetNodeAttribute(node, "v", 1.5f);  // replaces the first "v", now FLOAT
  ASSERT_EQ(node->attribute_size(), 2);
  EXPECT_EQ(node->attribute(0).type(), onnx::AttributeProto::FLOAT);
  EXPECT_EQ(node->attribute(0).f(), 1.5f);
  EXPECT_EQ(node->attribute(0).i(), 3);  // other fields are left as they were
  EXPECT_EQ(node->attribute(1).type(), onnx::AttributeProto::INT);
  EXPECT_EQ(node->attribute(1).i(), 4);
  // The match is by name and ignores the type: the first "v" is FLOAT at this point and is still
  // the one turned back into INT, so the count stays at two.
  SetNodeAttribute(node, "v", int64_t{9});
  EXPECT_EQ(node->attribute(0).type(), onnx::AttributeProto::INT);
  EXPECT_EQ(node->attribute(0).i(), 9);
  EXPECT_EQ(node->attribute_size(), 2);
}

TEST(GetOnnxDtype, MapsEveryFrameworkType) {
  // Pairs of framework code and ONNX TensorProto type: BOOL 9, INT16 5, INT32 6, INT64 7, FLOAT16
  // 10, FLOAT 1, DOUBLE 11, UINT8 2 and INT8 3. The two numberings follow different orders, so a
  // framework code can't be written into a model unconverted.
  const std::pair<int32_t, int32_t> table[] = {{0, 9}, {1, 5},  {2, 6},  {3, 7}, {4, 10},
                                               {5, 1}, {6, 11}, {20, 2}, {21, 3}};
  for (const auto& [framework, onnx_type] : table) EXPECT_EQ(GetOnnxDtype(framework), onnx_type);
}

// The codes lie just outside the mapped ranges 0 to 6 and 20 to 21: -1 below, 7, 8 and 19 in the
// gap, 22 above. A death test runs its statement in a child process, so the fatal exit doesn't end
// the test program.
TEST(GetOnnxDtypeDeathTest, OtherCodesAreFatal) {
  for (int32_t code : {7, 22, -1, 19, 8}) {
    EXPECT_DEATH(GetOnnxDtype(code), FatalLine("Unknow tarvel data type: " + std::to_string(code) +
                                               " While call GetOnnxDtype."));
  }
}

// A dimension of -1 becomes a symbolic name with a number from a running counter, so two unknown
// dimensions aren't declared equal by sharing a name. {-1, 3, -1} gives DynamicDimension.0, the
// fixed value 3 and DynamicDimension.1.
TEST(NewValueInfo, DynamicDimensionsAreSymbolicAndEmptyShapesAreRankZero) {
  ExportOpset scope(13);
  OnnxHelper helper;
  auto info = helper.NewValueInfo("x", 5, {-1, 3, -1});
  auto scalar = helper.NewValueInfo("s", 3, {});
  ASSERT_EQ(helper._value_info_list.size(), 2u);
  EXPECT_EQ(helper._value_info_list[0], info);
  EXPECT_EQ(info->name(), "x");
  const auto& type = info->type().tensor_type();
  EXPECT_EQ(type.elem_type(), onnx::TensorProto::FLOAT);
  ASSERT_EQ(type.shape().dim_size(), 3);
  EXPECT_EQ(type.shape().dim(0).dim_param(), "DynamicDimension.0");
  EXPECT_EQ(type.shape().dim(1).dim_value(), 3);
  EXPECT_FALSE(type.shape().dim(1).has_dim_param());
  EXPECT_EQ(type.shape().dim(2).dim_param(), "DynamicDimension.1");
  // In ONNX a missing shape means that the rank is unknown, while a shape that is present but has
  // no dimensions means a scalar. The field must therefore be set even for empty dims.
  EXPECT_TRUE(scalar->type().tensor_type().has_shape());
  EXPECT_EQ(scalar->type().tensor_type().shape().dim_size(), 0);
  EXPECT_EQ(scalar->type().tensor_type().elem_type(), onnx::TensorProto::INT64);

  TensorMeta meta;
  meta.tensor_name = "m";
  meta.data_type = 21;
  // Covers the three kinds of dimension: 2 is fixed, -1 continues the numbering of the member form
  // at DynamicDimension.2, and 0 is a real extent of zero, not an unknown one.
  meta.dims = {2, -1, 0};
  auto free_info = NewValueInfo(meta);
  EXPECT_EQ(helper._value_info_list.size(), 2u);  // the free form stores nothing
  EXPECT_EQ(free_info->name(), "m");
  EXPECT_EQ(free_info->type().tensor_type().elem_type(), onnx::TensorProto::INT8);
  const auto& shape = free_info->type().tensor_type().shape();
  ASSERT_EQ(shape.dim_size(), 3);
  EXPECT_EQ(shape.dim(0).dim_value(), 2);
  EXPECT_EQ(shape.dim(1).dim_param(), "DynamicDimension.2");
  // An unset dim_value also reads as 0, so presence has to be checked apart from the value.
  EXPECT_TRUE(shape.dim(2).has_dim_value());
  EXPECT_EQ(shape.dim(2).dim_value(), 0);
}

// Checks the structure of the Constant nodes first and then runs them, which shows that the raw
// bytes, the type and the dims agree with each other.
TEST(WeightToConstantNode, ConstantRunsWithTheWeightsValues) {
  Weight weight;
  weight.data_type = 5;
  weight.dims = {2, 2};
  const float values[] = {1.5f, -2.0f, 3.25f, 0.0f};
  // The weight holds untyped bytes: four floats of 4 bytes make the 16 bytes that dims {2, 2} and
  // type 5 call for.
  weight.raw_bytes.assign(reinterpret_cast<const char*>(values),
                          reinterpret_cast<const char*>(values) + 16);
  auto node = WeightToConstantNode("w", weight);
  EXPECT_FALSE(node->has_name());
  EXPECT_EQ(node->op_type(), "Constant");
  EXPECT_EQ(node->input_size(), 0);
  EXPECT_EQ(Strings(node->output()), (std::vector<std::string>{"w"}));
  ASSERT_EQ(node->attribute_size(), 1);
  const auto& t = node->attribute(0).t();
  EXPECT_EQ(node->attribute(0).name(), "value");
  EXPECT_EQ(node->attribute(0).type(), onnx::AttributeProto::TENSOR);
  EXPECT_EQ(t.name(), "w");
  EXPECT_EQ(t.data_type(), onnx::TensorProto::FLOAT);
  EXPECT_EQ(std::vector<int64_t>(t.dims().begin(), t.dims().end()), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(t.raw_data(), std::string(weight.raw_bytes.begin(), weight.raw_bytes.end()));

  // Leaving dims empty makes a scalar, which still holds one element: 8 bytes for an INT64.
  Weight scalar;
  scalar.data_type = 3;
  const int64_t seven = -7;
  scalar.raw_bytes.assign(reinterpret_cast<const char*>(&seven),
                          reinterpret_cast<const char*>(&seven) + 8);
  auto scalar_node = WeightToConstantNode("s", scalar);
  EXPECT_EQ(scalar_node->attribute(0).t().dims_size(), 0);

  OnnxHelper helper;
  // WeightToConstantNode is a free function that gets no helper, so its nodes have to be put into
  // the list by hand before a model is built from it.
  helper._node_list = {node, scalar_node};
  auto out = testutil::RunOrt(
      testutil::HelperModel(helper, 13, {},
                            {{"w", onnx::TensorProto::FLOAT}, {"s", onnx::TensorProto::INT64}}),
      {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out["w"].dims, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(out["w"].values, (std::vector<double>{1.5, -2.0, 3.25, 0.0}));
  EXPECT_TRUE(out["s"].dims.empty());
  EXPECT_EQ(out["s"].values, (std::vector<double>{-7}));
}

// A conversion adds a node even when source and target type are equal, so the result has a name of
// its own in both cases. The first call names its output and draws no auto.cast number, which is
// why the second call gets auto.cast.0.
TEST(OnnxHelperAutoCast, IdentityForEqualTypesElseCastToTheOnnxType) {
  ExportOpset scope(13);
  OnnxHelper helper;
  EXPECT_EQ(helper.AutoCast("a", "b", 3, 5), "b");
  EXPECT_EQ(helper.AutoCast("a", 5, 5), "auto.cast.0");
  EXPECT_EQ(helper.AutoCast("a", 21, 0), "auto.cast.1");
  ASSERT_EQ(helper._node_list.size(), 3u);
  const auto& cast = *helper._node_list[0];
  EXPECT_EQ(cast.op_type(), "Cast");
  EXPECT_EQ(cast.name(), "Cast.0");
  ASSERT_EQ(cast.attribute_size(), 1);
  EXPECT_EQ(cast.attribute(0).name(), "to");
  EXPECT_EQ(cast.attribute(0).type(), onnx::AttributeProto::INT);
  EXPECT_EQ(cast.attribute(0).i(), onnx::TensorProto::FLOAT);
  const auto& identity = *helper._node_list[1];
  EXPECT_EQ(identity.op_type(), "Identity");
  EXPECT_EQ(identity.attribute_size(), 0);
  EXPECT_EQ(Strings(identity.output()), (std::vector<std::string>{"auto.cast.0"}));
  EXPECT_EQ(helper._node_list[2]->attribute(0).i(), onnx::TensorProto::BOOL);
}

// Source 5 and target 22 differ, so this takes the Cast branch. The failure comes from the type
// lookup and carries the message of GetOnnxDtype.
TEST(OnnxHelperAutoCastDeathTest, UnmappedTargetTypeIsFatal) {
  OnnxHelper helper;
  EXPECT_DEATH(helper.AutoCast("a", 5, 22),
               FatalLine("Unknow tarvel data type: 22 While call GetOnnxDtype."));
}

// The common type is the highest framework code among the inputs, here max(2, 5) = 5. Input a is
// cast to FLOAT and b passes through an Identity; the returned names follow the order of the
// inputs.
TEST(OnnxHelperDtypeAlignment, CastsToTheLargestFrameworkCodeAndRuns) {
  ExportOpset scope(13);
  OnnxHelper helper;
  TensorMeta a{"a", {3}, 2, false};  // INT32
  TensorMeta b{"b", {3}, 5, false};  // FP32
  int32_t target = -1;
  auto names = helper.DtypeAlignment({a, b}, &target);
  EXPECT_EQ(target, 5);
  EXPECT_EQ(names, (std::vector<std::string>{"auto.cast.0", "auto.cast.1"}));
  ASSERT_EQ(helper._node_list.size(), 2u);
  EXPECT_EQ(helper._node_list[0]->op_type(), "Cast");
  EXPECT_EQ(helper._node_list[0]->attribute(0).i(), 1);
  EXPECT_EQ(helper._node_list[1]->op_type(), "Identity");
  auto out = testutil::RunOrt(
      testutil::HelperModel(
          helper, 13, {{"a", onnx::TensorProto::INT32, {3}}, {"b", onnx::TensorProto::FLOAT, {3}}},
          {{names[0], onnx::TensorProto::FLOAT}, {names[1], onnx::TensorProto::FLOAT}}),
      {{"a", testutil::I32({3}, {1, -2, 3})}, {"b", testutil::F32({3}, {0.5, 1, 2})}});
  EXPECT_EQ(out[names[0]].type, "float32");
  EXPECT_EQ(out[names[0]].values, (std::vector<double>{1, -2, 3}));
  EXPECT_EQ(out[names[1]].values, (std::vector<double>{0.5, 1, 2}));

  // The codes of UINT8/INT8 rank above the float types.
  OnnxHelper mixed;
  // Here max(5, 21) = 21, so the float input b is the one that is cast, to INT8, while q gets the
  // Identity. The target left over from the first call is overwritten.
  auto mixed_names = mixed.DtypeAlignment({b, TensorMeta{"q", {1}, 21, false}}, &target);
  EXPECT_EQ(target, 21);
  EXPECT_EQ(mixed._node_list[0]->attribute(0).i(), onnx::TensorProto::INT8);
  EXPECT_EQ(mixed._node_list[1]->op_type(), "Identity");
}

// An empty list has no highest code to align to, so the call ends the process instead of returning
// an empty result.
TEST(OnnxHelperDtypeAlignmentDeathTest, NoInputsIsFatal) {
  OnnxHelper helper;
  int32_t target = 0;
  EXPECT_DEATH(helper.DtypeAlignment({}, &target),
               FatalLine("OnnxHelper::DtypeAlignment requires the size of input info > 0."));
}

// The two name parameters are neighbours of the same type, so swapping them would still compile.
// Distinct strings make such a swap visible.
TEST(QuantParams, ConstructorAssignsTheNamesToTheirFields) {
  QuantParams q({0.5f, 0.25f}, {0, 0}, "scale_const", "zero_const", 1);
  EXPECT_EQ(q.scales, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(q.zero_points, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(q.scale_name, "scale_const");
  EXPECT_EQ(q.zero_point_name, "zero_const");
  EXPECT_EQ(q.axis, 1);
  OnnxHelper helper;
  // Indexing the map first creates a default entry and then assigns to it, so QuantParams needs
  // its default constructor as well as the full one.
  helper._quant_params["x"] = q;
  QuantParams copy = helper._quant_params["x"];
  EXPECT_EQ(copy.scale_name, "scale_const");
  QuantParams empty;
  EXPECT_TRUE(empty.scales.empty());
  EXPECT_EQ(empty.axis, 0);
}
