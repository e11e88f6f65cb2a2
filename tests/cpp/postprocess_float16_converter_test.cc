/*
 * Builds small float32 ONNX graphs in memory, converts them to FLOAT16 and checks the names, order
 * and element types of what comes out. Converted is the usual path: it works on a copy, so the
 * original can be run beside the result in ExpectSameOutputs. Tests that need the converter's own
 * lists or a single step create an Fp16Converter themselves, with the same limits of 1e-7 and
 * 10000. The expected names follow one scheme: a Cast node such as graph_input_cast0 writes the
 * value graph_input_cast_0, and Casts around a node kept in FLOAT start with that node's name.
 */
#include <gtest/gtest.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <functional>

#include "fp16_test_models.h"
#include "postprocess/float16/converter.h"

using namespace fp16test;
using onnx::TensorProto;
using testutil::F32;
using testutil::RandomValues;

namespace {

// RandomValues yields doubles, while FloatTensor is given floats, so each value is narrowed here.
std::vector<float> Floats(size_t n, double lo, double hi, uint32_t seed) {
  std::vector<float> v;
  for (double d : RandomValues(n, lo, hi, seed)) v.push_back(float(d));
  return v;
}

// Converts a copy of the model and hands back the text printed meanwhile if log is given;
// otherwise that text is dropped. Types in blocked are kept in FLOAT in addition to the
// converter's defaults.
onnx::ModelProto Converted(const onnx::ModelProto& model, std::string* log = nullptr,
                           std::vector<std::string> blocked = {}) {
  onnx::ModelProto out = model;
  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, std::move(blocked));
  testing::internal::CaptureStdout();
  try {
    converter.Convert(&out);
  } catch (...) {
    // GoogleTest allows one capture of standard output at a time. Without ending it here, an
    // exception from the converter would leave it open and the next CaptureStdout would abort the
    // test program.
    testing::internal::GetCapturedStdout();
    throw;
  }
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
  // A 3x3 kernel over 5x5 without padding gives 5 - 3 + 1 = 3 in each direction, hence the output
  // shape {1, 3, 3, 3}. The weights need 3 * 2 * 3 * 3 = 54 values.
  onnx::ModelProto m = NewModel();
  auto* g = m.mutable_graph();
  AddInput(g, "x", {1, 2, 5, 5});
  AddOutput(g, "y", {1, 3, 3, 3});
  AddInitializer(g, FloatTensor("W", {3, 2, 3, 3}, Floats(54, -1, 1, 7)));
  // The last bias, 1e-9, lies below the converter's lower limit of 1e-7 and is there to trigger
  // the log line checked by the first test.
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

  // The list is exact, so it also rules out Casts for W and B: initializers are narrowed in place
  // instead.
  EXPECT_EQ(NodeNames(g),
            (std::vector<std::string>{"graph_input_cast0", "Conv.0", "graph_output_cast0"}));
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
  // The convolution is rewired to the new values, while x and y stay the names at the graph's
  // edge. Callers can therefore keep feeding and fetching FLOAT under the same names.
  EXPECT_EQ(conv->input(0), "graph_input_cast_0");
  EXPECT_EQ(conv->output(0), "graph_output_cast_0");

  EXPECT_EQ(g.input(0).type().tensor_type().elem_type(), TensorProto::FLOAT);
  EXPECT_EQ(g.output(0).type().tensor_type().elem_type(), TensorProto::FLOAT);
  EXPECT_EQ(ElemType(g, "graph_input_cast_0"), TensorProto::FLOAT16);
  EXPECT_EQ(ElemType(g, "graph_output_cast_0"), TensorProto::FLOAT16);
  for (const auto& init : g.initializer())
    EXPECT_EQ(init.data_type(), TensorProto::FLOAT16) << init.name();
  // The tiny bias is raised to the limit instead of becoming zero. As the whole log is compared,
  // the other weights must not be reported.
  EXPECT_EQ(log, "[Tarvel2ONNX] [Info] the float32 number: 1e-09 will be truncated to: 1e-07\n");

  ExpectSameOutputs(model, out, {{"x", F32({1, 2, 5, 5}, RandomValues(50, -2, 2, 3))}});
}

TEST(Fp16Converter, ConvertingAConvertedModelChangesNothing) {
  const onnx::ModelProto once = Converted(ConvModel());
  // A model that is already FLOAT16 still goes through shape inference before the converter
  // recognises it. The result is therefore compared with the inferred model, not with the plain
  // output of the first conversion.
  onnx::ModelProto inferred = once;
  onnx::shape_inference::InferShapes(inferred);
  std::string log;
  const onnx::ModelProto twice = Converted(once, &log);
  EXPECT_EQ(log, "[Tarvel2ONNX] [Info] The input ONNX Model is a FP16 model.\n");
  EXPECT_EQ(twice.SerializeAsString(), inferred.SerializeAsString());
}

TEST(Fp16Converter, BlockedResizeRunsInFloatBehindItsOwnCasts) {
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "x", {1, 1, 2, 2});
  AddOutput(g, "y", {1, 1, 4, 4});
  AddInitializer(g, FloatTensor("s", {1}, {2.0f}));
  AddInitializer(g, FloatTensor("scales", {4}, {1, 1, 2, 2}));
  AddInitializer(g, FloatTensor("b", {1}, {0.25f}));
  AddNode(g, "Mul", {"x", "s"}, {"a"}, "Mul.0");
  // The empty second input stands for the absent region of interest. It must stay in place,
  // because operator inputs are matched by position and scales has to remain the third.
  SetString(AddNode(g, "Resize", {"a", "", "scales"}, {"r"}, "Resize.0"), "mode", "nearest");
  AddNode(g, "Add", {"r", "b"}, {"y"}, "Add.0");

  const onnx::ModelProto out = Converted(model);
  const auto& og = out.graph();
  const auto* resize = FindNode(og, "Resize.0");
  ASSERT_NE(resize, nullptr);
  EXPECT_EQ(resize->input(0), "Resize.0_input_cast_0");
  EXPECT_EQ(resize->input(1), "");
  // The scales initializer only Resize reads stays FLOAT, unnarrowed, and is read directly.
  EXPECT_EQ(resize->input(2), "scales");
  EXPECT_EQ(resize->output(0), "Resize.0_output_cast_0");
  const auto* in_cast = FindNode(og, "Resize.0_input_cast0");
  ASSERT_NE(in_cast, nullptr);
  EXPECT_EQ(in_cast->input(0), "a");
  EXPECT_EQ(in_cast->output(0), "Resize.0_input_cast_0");
  EXPECT_EQ(CastTo(*in_cast), TensorProto::FLOAT);
  EXPECT_EQ(ElemType(og, "Resize.0_input_cast_0"), TensorProto::FLOAT);
  for (const auto& init : og.initializer())
    if (init.name() == "scales") EXPECT_EQ(init.data_type(), TensorProto::FLOAT);
  // Only one of the three inputs needs a Cast: the absent one has no value to convert and scales
  // is still FLOAT.
  EXPECT_EQ(FindNode(og, "Resize.0_input_cast1"), nullptr);
  const auto* out_cast = FindNode(og, "Resize.0_output_cast0");
  ASSERT_NE(out_cast, nullptr);
  EXPECT_EQ(out_cast->input(0), "Resize.0_output_cast_0");
  // The Cast takes over the old name r, and Resize writes to a new one. Readers of r, here the
  // Add, thus receive FLOAT16 without being rewired.
  EXPECT_EQ(out_cast->output(0), "r");
  EXPECT_EQ(CastTo(*out_cast), TensorProto::FLOAT16);
  EXPECT_EQ(ElemType(og, "Resize.0_output_cast_0"), TensorProto::FLOAT);
  EXPECT_EQ(ElemType(og, "r"), TensorProto::FLOAT16);

  ExpectSameOutputs(model, out, {{"x", F32({1, 1, 2, 2}, {1, -2, 3.5, 0.125})}});
}

TEST(Fp16Converter, OutputWrittenByCastToFloatStaysFloat) {
  // x -> Mul -> Cast(to FLOAT) -> Relu -> Cast(to FLOAT) -> y: the inner Cast now computes FLOAT16,
  // the last one keeps writing the FLOAT output. When y is also read inside the graph, the last
  // Cast computes FLOAT16 too and y gets a graph output Cast like any other output.
  for (bool y_read_inside : {false, true}) {
    onnx::ModelProto model = NewModel();
    auto* g = model.mutable_graph();
    AddInput(g, "x", {2, 3});
    AddOutput(g, "y", {2, 3});
    AddInitializer(g, FloatTensor("w", {3}, {0.5f, -1.5f, 2}));
    AddNode(g, "Mul", {"x", "w"}, {"m"}, "mul");
    SetInt(AddNode(g, "Cast", {"m"}, {"c"}, "inner"), "to", TensorProto::FLOAT);
    AddNode(g, "Relu", {"c"}, {"r"}, "relu");
    SetInt(AddNode(g, "Cast", {"r"}, {"y"}, "last"), "to", TensorProto::FLOAT);
    // The additional Neg makes y both a graph output and an operand of a converted node. That node
    // needs FLOAT16, while the caller still expects FLOAT, so one Cast can no longer serve both.
    if (y_read_inside) {
      AddOutput(g, "z", {2, 3});
      AddNode(g, "Neg", {"y"}, {"z"}, "neg");
    }

    const onnx::ModelProto out = Converted(model);
    const auto& og = out.graph();
    EXPECT_EQ(CastTo(*FindNode(og, "inner")), TensorProto::FLOAT16);
    EXPECT_EQ(CastTo(*FindNode(og, "last")),
              y_read_inside ? TensorProto::FLOAT16 : TensorProto::FLOAT);
    // When y is read inside, the last Cast writes graph_output_cast_0 and the added Cast turns
    // that into y. Otherwise it goes on writing y directly and no further Cast is needed.
    EXPECT_EQ(FindNode(og, "last")->output(0), y_read_inside ? "graph_output_cast_0" : "y");
    EXPECT_EQ(FindNode(og, "graph_output_cast0") != nullptr, y_read_inside);
    EXPECT_EQ(og.output(0).type().tensor_type().elem_type(), TensorProto::FLOAT);
    ExpectSameOutputs(model, out, {{"x", F32({2, 3}, RandomValues(6, -3, 3, 5))}});
  }
}

TEST(Fp16Converter, BlockedNodeFeedingACastRuns) {
  // Min is kept in FLOAT and the Cast after it becomes a Cast to FLOAT16. Read only by that Cast,
  // Min writes FLOAT straight into it; read by another node too, Min gets its own output Cast.
  for (bool also_read_by_relu : {false, true}) {
    onnx::ModelProto model = NewModel();
    auto* g = model.mutable_graph();
    AddInput(g, "x", {4});
    AddOutput(g, "y", {4});
    AddInitializer(g, FloatTensor("w", {4}, {0.5f, -1, 2, 0}));
    AddNode(g, "Min", {"x", "w"}, {"mn"}, "min");
    SetInt(AddNode(g, "Cast", {"mn"}, {"c"}, "cast"), "to", TensorProto::FLOAT);
    if (also_read_by_relu) {
      AddNode(g, "Relu", {"mn"}, {"r"}, "relu");
      AddNode(g, "Add", {"c", "r"}, {"y"}, "add");
    } else {
      AddNode(g, "Relu", {"c"}, {"y"}, "relu");
    }
    const onnx::ModelProto out = Converted(model);
    EXPECT_EQ(FindNode(out.graph(), "min_output_cast0") != nullptr, also_read_by_relu);
    // The name mn stands for what its readers see. With an output Cast that is the FLOAT16 result
    // of the Cast; without one it is the FLOAT result of Min itself, which the following Cast can
    // read as it is.
    EXPECT_EQ(ElemType(out.graph(), "mn"),
              also_read_by_relu ? TensorProto::FLOAT16 : TensorProto::FLOAT);
    ExpectSameOutputs(model, out, {{"x", F32({4}, {1, -2, 3, -0.5})}});
  }
}

TEST(Fp16Converter, IfBranchesReadingMainGraphValuesComeAfterTheirProducers) {
  // The If reads a and x only inside its branches; the else branch holds a blocked Max, which gets
  // its Casts inside that branch.
  auto branch = [](const std::string& op, const std::string& out_name) {
    // The branch declares no inputs, because a and x are taken from the enclosing graph by name.
    // The If node itself lists only cond, so a sort that looked at node inputs alone could place
    // it before mul.
    onnx::GraphProto b;
    b.set_name(out_name + "_graph");
    AddNode(&b, op, {"a", "x"}, {out_name}, out_name + "_node");
    AddOutput(&b, out_name, {3});
    return b;
  };
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "x", {3});
  AddInput(g, "cond", {}, TensorProto::BOOL);
  AddOutput(g, "y", {3});
  AddInitializer(g, FloatTensor("w", {3}, {2, -1, 0.5f}));
  AddNode(g, "Mul", {"x", "w"}, {"a"}, "mul");
  auto* if_node = AddNode(g, "If", {"cond"}, {"y"}, "if");
  SetGraph(if_node, "then_branch", branch("Add", "t"));
  SetGraph(if_node, "else_branch", branch("Max", "e"));

  const onnx::ModelProto out = Converted(model);
  const auto names = NodeNames(out.graph());
  auto position = [&names](const std::string& n) {
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  // The three checks chain the order: the input Cast comes before mul, which reads its result,
  // then the If, whose branches read a, then the Cast that produces y.
  EXPECT_LT(position("graph_input_cast0"), position("mul"));
  EXPECT_LT(position("mul"), position("if"));
  EXPECT_LT(position("if"), position("graph_output_cast0"));

  const onnx::GraphProto* else_branch = nullptr;
  for (const auto& n : out.graph().node())
    if (n.op_type() == "If")
      for (const auto& a : n.attribute())
        if (a.name() == "else_branch") else_branch = &a.g();
  ASSERT_NE(else_branch, nullptr);
  EXPECT_EQ(NodeNames(*else_branch),
            (std::vector<std::string>{"e_node_input_cast0", "e_node_input_cast1", "e_node",
                                      "e_node_output_cast0"}));
  // The branch output keeps its name and becomes FLOAT16 through the output Cast behind Max. Both
  // branches of an If have to produce the same type, and the Add in the other branch yields
  // FLOAT16.
  EXPECT_EQ(ElemType(*else_branch, "e"), TensorProto::FLOAT16);

  // The condition is run as true and as false, so that each branch is executed at least once.
  for (double c : {1.0, 0.0})
    ExpectSameOutputs(model, out,
                      {{"x", F32({3}, {1.5, -2, 0.25})}, {"cond", testutil::Bool({}, {c})}});
}

TEST(Fp16Converter, LoopBodyReadingAnOuterValueComesAfterItsProducer) {
  // A Loop body takes the iteration number, the condition and the carried values, and returns the
  // condition followed by the carried values. The value a is not among its inputs: it comes from
  // the outer graph by name.
  onnx::GraphProto body;
  body.set_name("body");
  AddInput(&body, "i", {}, TensorProto::INT64);
  AddInput(&body, "c_in", {}, TensorProto::BOOL);
  AddInput(&body, "v", {2});
  AddNode(&body, "Add", {"v", "a"}, {"v_next"}, "body_add");
  AddNode(&body, "Identity", {"c_in"}, {"c_out"}, "body_cond");
  AddOutput(&body, "c_out", {}, TensorProto::BOOL);
  AddOutput(&body, "v_next", {2});

  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "x", {2});
  AddOutput(g, "y", {2});
  // Three iterations each add a = x * w to x. For x = {1, -3}, a is {0.5, 0.75} and the result is
  // {2.5, -0.75}.
  AddInitializer(g, fp16test::Int64Tensor("trips", {}, {3}));
  AddInitializer(g, FloatTensor("w", {2}, {0.5f, -0.25f}));
  AddNode(g, "Mul", {"x", "w"}, {"a"}, "mul");
  // The empty second input leaves out the start condition. The body passes its condition through
  // unchanged, so the trip count alone ends the loop.
  SetGraph(AddNode(g, "Loop", {"trips", "", "x"}, {"y"}, "loop"), "body", body);

  const onnx::ModelProto out = Converted(model);
  const auto names = NodeNames(out.graph());
  EXPECT_EQ(names,
            (std::vector<std::string>{"graph_input_cast0", "mul", "loop", "graph_output_cast0"}));
  ExpectSameOutputs(model, out, {{"x", F32({2}, {1, -3})}});
}

TEST(Fp16Converter, UnnamedNodesConvertAndKeepTheirOrder) {
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "x", {2, 3});
  AddOutput(g, "y", {2, 3});
  AddInitializer(g, FloatTensor("w", {3}, {0.1f, -0.2f, 0.3f}));
  AddNode(g, "Relu", {"x"}, {"a"});
  AddNode(g, "Max", {"a", "w"}, {"b"});
  AddNode(g, "Sigmoid", {"b"}, {"c"});
  AddNode(g, "Max", {"c", "x"}, {"y"});

  const onnx::ModelProto out = Converted(model);
  const auto& og = out.graph();
  // nodes, graph casts, input casts, output casts; "w", read by a Max only, needs no Cast
  ASSERT_EQ(og.node_size(), 4 + 2 + 3 + 2);
  std::vector<std::string> cast_names;
  for (const auto& n : og.node())
    if (n.op_type() == "Cast" && n.name().rfind("graph_", 0) != 0) cast_names.push_back(n.name());
  std::sort(cast_names.begin(), cast_names.end());
  // Cast names start with the node's name, which is empty for both Max nodes, so the numbers have
  // to run on from one node to the next to stay unique. The first Max needs a Cast for a, the
  // second for c and x, and each has one output.
  EXPECT_EQ(cast_names, (std::vector<std::string>{"_input_cast0", "_input_cast1", "_input_cast2",
                                                  "_output_cast0", "_output_cast1"}));
  EXPECT_EQ(ElemType(og, "_input_cast_0"), TensorProto::FLOAT);
  ExpectSameOutputs(model, out, {{"x", F32({2, 3}, RandomValues(6, -2, 2, 11))}});
}

TEST(Fp16Converter, RangeWithoutFloatTensorsStillGetsItsCasts) {
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "start", {});
  AddInput(g, "limit", {});
  AddInput(g, "delta", {});
  AddOutput(g, "y", {-1});
  // The graph has no initializers or Constants, so no float tensor exists that could start the
  // conversion of this node. It must get its Casts all the same.
  AddNode(g, "Range", {"start", "limit", "delta"}, {"r"}, "Range.0");
  AddNode(g, "Mul", {"r", "delta"}, {"y"}, "Mul.0");

  const onnx::ModelProto out = Converted(model);
  const auto* range = FindNode(out.graph(), "Range.0");
  EXPECT_EQ(range->input(0), "Range.0_input_cast_0");
  EXPECT_EQ(range->output(0), "Range.0_output_cast_0");
  // Counting from 0.5 in steps of 0.75 below 4 gives five values: 0.5, 1.25, 2, 2.75 and 3.5. The
  // value delta is read twice, in FLOAT by the Range and in FLOAT16 by the Mul.
  ExpectSameOutputs(
      model, out, {{"start", F32({}, {0.5})}, {"limit", F32({}, {4})}, {"delta", F32({}, {0.75})}});
}

TEST(Fp16Converter, ConstantAboveTenThousandKeepsItsConsumersInFloat) {
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "x", {3});
  AddOutput(g, "y", {3});
  // 20000 would still fit in FLOAT16, whose largest finite value is 65504. What keeps this tensor
  // in FLOAT is the limit of 10000 given to the converter, and one element above it decides for
  // the whole tensor.
  AddConstant(g, FloatTensor("big", {3}, {20000, 1, -2}), "C1");
  AddConstant(g, FloatTensor("small", {3}, {0.5f, 0.25f, 1}), "C2");
  AddNode(g, "Mul", {"x", "big"}, {"p"}, "mul");
  AddNode(g, "Add", {"p", "small"}, {"y"}, "add");

  const onnx::ModelProto out = Converted(model);
  const auto& og = out.graph();
  EXPECT_EQ(og.node(0).name(), "C2");  // Constants first, in reverse order
  EXPECT_EQ(og.node(1).name(), "C1");
  EXPECT_EQ(og.node(1).attribute(0).t().data_type(), TensorProto::FLOAT);
  EXPECT_EQ(og.node(0).attribute(0).t().data_type(), TensorProto::FLOAT16);
  EXPECT_EQ(ElemType(og, "big"), TensorProto::FLOAT);
  EXPECT_EQ(ElemType(og, "small"), TensorProto::FLOAT16);
  EXPECT_EQ(FindNode(og, "mul")->input(0), "mul_input_cast_0");
  // The constant stays FLOAT, so the Mul reads it directly. Only x, which the graph's input Cast
  // has already narrowed, has to be cast back.
  EXPECT_EQ(FindNode(og, "mul")->input(1), "big");
  EXPECT_EQ(FindNode(og, "mul")->output(0), "mul_output_cast_0");
  // The largest product, 0.75 * 20000 = 15000, is computed in FLOAT and lies within the FLOAT16
  // range when the output Cast narrows it for the Add.
  ExpectSameOutputs(model, out, {{"x", F32({3}, {0.75, -1.5, 3})}});
}

TEST(Fp16Converter, NonFloatInputsAndPassThroughOutputsAreLeftAlone) {
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "idx", {2}, TensorProto::INT64);
  AddInput(g, "x", {3});
  AddOutput(g, "y", {2, 3});
  // This makes x an input and an output at once. No node produces it, so there is nothing an
  // output Cast could be placed behind.
  AddOutput(g, "x", {3});
  AddInitializer(g, FloatTensor("table", {4, 3}, Floats(12, -1, 1, 2)));
  AddNode(g, "Gather", {"table", "idx"}, {"rows"}, "gather");
  AddNode(g, "Add", {"rows", "x"}, {"y"}, "add");

  const onnx::ModelProto out = Converted(model);
  const auto& og = out.graph();
  EXPECT_EQ(FindNode(og, "gather")->input(1), "idx");
  EXPECT_EQ(og.input(0).type().tensor_type().elem_type(), TensorProto::INT64);
  // The number in a Cast's name is the position of the graph input, not a running count: idx at
  // position 0 is INT64 and gets none, so x at position 1 has graph_input_cast1.
  EXPECT_EQ(NodeNames(og),
            (std::vector<std::string>{"graph_input_cast1", "gather", "add", "graph_output_cast0"}));
  ExpectSameOutputs(model, out, {{"idx", testutil::I64({2}, {3, 1})}, {"x", F32({3}, {1, 2, -3})}});
}

TEST(Fp16Converter, CustomOperatorTypesStayFloatWithCastsWithoutValueInfos) {
  // With "Relu" as the converter's custom type: the first Relu is read only by a Cast, so it writes
  // FLOAT into it; the second one gets Casts on both sides.
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "x", {4});
  AddOutput(g, "y", {4});
  AddInitializer(g, FloatTensor("w", {4}, {1, -2, 3, -4}));
  AddNode(g, "Mul", {"x", "w"}, {"a"}, "mul");
  AddNode(g, "Relu", {"a"}, {"r1"}, "relu1");
  SetInt(AddNode(g, "Cast", {"r1"}, {"c"}, "cast"), "to", TensorProto::FLOAT);
  AddNode(g, "Relu", {"c"}, {"r2"}, "relu2");
  AddNode(g, "Add", {"r2", "w"}, {"y"}, "add");

  // Stands in for any object with a _custom_op_types map, which AddCustomOpTypes accepts just like
  // the empty plain map passed first.
  struct Holder {
    std::map<std::string, std::string> _custom_op_types{{"relu", "Relu"}};
  };
  onnx::ModelProto out = model;
  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
  converter.AddCustomOpTypes(std::map<std::string, std::string>{});
  // An empty map leaves the two default types as they are. The call after it replaces them instead
  // of adding to them, and takes the mapped value "Relu", not the key "relu".
  EXPECT_EQ(converter._custom_op_types,
            (std::vector<std::string>{"AdaptivePool2d", "MultiClassNMS"}));
  converter.AddCustomOpTypes(Holder{});
  EXPECT_EQ(converter._custom_op_types, std::vector<std::string>{"Relu"});
  converter.Convert(&out);
  // The 30 types kept in FLOAT by default plus the custom one. The custom type comes last because
  // it is added to the end of the list. A change to the default list has to be followed here.
  EXPECT_EQ(converter._blocked_op_types.size(), 31u);
  EXPECT_EQ(converter._blocked_op_types.back(), "Relu");

  const auto& og = out.graph();
  EXPECT_EQ(FindNode(og, "relu1")->input(0), "relu1_input_cast_0");
  EXPECT_EQ(FindNode(og, "relu1")->output(0), "r1");
  EXPECT_EQ(ElemType(og, "r1"), TensorProto::FLOAT);
  EXPECT_EQ(FindNode(og, "relu2")->output(0), "relu2_output_cast_0");
  // The Casts around custom types exist, but their values are given no type entry in the graph.
  // This differs from Resize above, where ElemType finds one for the values on both sides.
  EXPECT_EQ(FindValueInfo(og, "relu1_input_cast_0"), nullptr);
  EXPECT_EQ(FindValueInfo(og, "relu2_output_cast_0"), nullptr);
  ExpectSameOutputs(model, out, {{"x", F32({4}, {0.5, 1, -1.5, -2})}});
}

TEST(Fp16Converter, Float32OnlyTypesGetOnlyOutputCasts) {
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "x", {2, 2});
  AddOutput(g, "y", {2, 2});
  auto* random = AddNode(g, "RandomNormalLike", {"x"}, {"r"}, "rnd");
  SetInt(random, "dtype", TensorProto::FLOAT);
  auto* scale = random->add_attribute();
  scale->set_name("scale");
  scale->set_type(onnx::AttributeProto::FLOAT);
  // FLOAT16 values next to 1 are about 0.001 apart, so noise of this size is small beside the
  // inputs 1 to 4, although each run draws other numbers.
  scale->set_f(1e-4f);  // small noise keeps the outputs comparable
  AddNode(g, "Add", {"r", "x"}, {"y"}, "add");

  const onnx::ModelProto out = Converted(model);
  const auto* rnd = FindNode(out.graph(), "rnd");
  // The operator takes the FLOAT16 value directly, without a Cast back to FLOAT as a Resize would
  // get. Only its result, which the dtype attribute fixes as FLOAT, has to be converted for the
  // Add.
  EXPECT_EQ(rnd->input(0), "graph_input_cast_0");
  EXPECT_EQ(rnd->output(0), "rnd_output_cast_0");
  EXPECT_EQ(CastTo(*FindNode(out.graph(), "rnd_output_cast0")), TensorProto::FLOAT16);
  ExpectSameOutputs(model, out, {{"x", F32({2, 2}, {1, 2, 3, 4})}});
}

TEST(Fp16Converter, UserBlockedTypesAndNarrowedConstantsRun) {
  // A Constant and a ConstantOfShape value are narrowed in place; Sigmoid is kept in FLOAT on request.
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  AddInput(g, "x", {2, 3});
  AddOutput(g, "y", {2, 3});
  AddConstant(g, FloatTensor("k", {3}, {0.5f, 2, -1}));
  AddConstant(g, fp16test::Int64Tensor("shape", {2}, {2, 3}));
  // The type of the value attribute decides the type of the filled tensor. It has to be narrowed
  // along with the rest, or the Add would receive FLOAT for f and FLOAT16 for s.
  auto* fill = AddNode(g, "ConstantOfShape", {"shape"}, {"f"}, "fill");
  auto* value = fill->add_attribute();
  value->set_name("value");
  value->set_type(onnx::AttributeProto::TENSOR);
  *value->mutable_t() = FloatTensor("v", {1}, {0.125f});
  AddNode(g, "Mul", {"x", "k"}, {"m"}, "mul");
  AddNode(g, "Sigmoid", {"m"}, {"s"}, "sigmoid");
  AddNode(g, "Add", {"s", "f"}, {"y"}, "add");

  // The third argument names Sigmoid as a further type to keep in FLOAT. Without it the operator
  // is converted like any other, as the Sigmoid case of the last test shows.
  const onnx::ModelProto out = Converted(model, nullptr, {"Sigmoid"});
  const auto& og = out.graph();
  EXPECT_EQ(FindNode(og, "fill")->attribute(0).t().data_type(), TensorProto::FLOAT16);
  EXPECT_EQ(FindNode(og, "sigmoid")->input(0), "sigmoid_input_cast_0");
  ExpectSameOutputs(model, out, {{"x", F32({2, 3}, RandomValues(6, -2, 2, 4))}});
}

TEST(Fp16ConverterDeathTest, CyclicGraphEndsWithTheNodeCountMessage) {
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  // Each node reads what the other writes, so neither can ever come first. A sort that places only
  // nodes whose inputs are ready ends up with fewer nodes than it started with, which must end the
  // process.
  AddNode(g, "Relu", {"b"}, {"a"});
  AddNode(g, "Relu", {"a"}, {"b"});
  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
  EXPECT_DEATH(
      converter.OrderNodesTopologically(&model),
      "^\\[ERROR\\] The number of nodes after topological sorting is not equal to the number before "
      "sorting\n$");
}

TEST(Fp16Converter, OrderingIgnoresAbsentOptionalValues) {
  // "" marks an absent optional input or output and links no nodes.
  onnx::ModelProto model = NewModel();
  auto* g = model.mutable_graph();
  // The nodes are added in the wrong order: Resize reads b, which the Dropout after it writes, so
  // the sort has to swap them. The values a and s have no producer here and must not hold back
  // their readers.
  AddNode(g, "Resize", {"b", "", "s"}, {"c"}, "second");
  AddNode(g, "Dropout", {"a"}, {"b", ""}, "first");
  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
  converter.OrderNodesTopologically(&model);
  EXPECT_EQ(NodeNames(*g), (std::vector<std::string>{"first", "second"}));
}

TEST(Fp16Converter, WeightsListedAsGraphInputsAreNarrowedWithTheirDeclarations) {
  // Older models list every initializer among the graph inputs too.
  onnx::ModelProto model = NewModel();
  // Before version 4 of the ONNX IR, initializers had to be listed among the graph inputs as well,
  // so w is declared twice: once as an input and once as a tensor.
  model.set_ir_version(3);
  auto* g = model.mutable_graph();
  AddInput(g, "x", {2, 2});
  AddInput(g, "w", {2, 2});
  AddOutput(g, "y", {2, 2});
  AddInitializer(g, FloatTensor("w", {2, 2}, {1, -2, 0.5f, 4}));
  AddNode(g, "MatMul", {"x", "w"}, {"y"}, "matmul");
  const onnx::ModelProto out = Converted(model);
  EXPECT_EQ(FindNode(out.graph(), "graph_input_cast1"), nullptr);
  // The declaration has to follow the narrowed tensor, otherwise the two would disagree on the
  // type of w. It is not treated as an input the caller feeds, so it gets no Cast either.
  EXPECT_EQ(out.graph().input(1).type().tensor_type().elem_type(), TensorProto::FLOAT16);
  ExpectSameOutputs(model, out, {{"x", F32({2, 2}, {1, 2, 3, 4})}});
}

TEST(Fp16Converter, InputReadByACastToFloat16GetsNoSecondCastUnlessOthersReadIt) {
  for (bool also_read_by_relu : {false, true}) {
    onnx::ModelProto model = NewModel();
    auto* g = model.mutable_graph();
    AddInput(g, "x", {3});
    AddOutput(g, "y", {3});
    // This Cast reads FLOAT and writes FLOAT16 by itself, so it can take x as it arrives. Only the
    // Relu of the second round needs a FLOAT16 version of x.
    SetInt(AddNode(g, "Cast", {"x"}, {"h"}, "to_half"), "to", TensorProto::FLOAT16);
    SetInt(AddNode(g, "Cast", {"h"}, {"f"}, "to_float"), "to", TensorProto::FLOAT);
    if (also_read_by_relu) {
      AddNode(g, "Relu", {"x"}, {"r"}, "relu");
      AddNode(g, "Add", {"f", "r"}, {"y"}, "add");
    } else {
      AddNode(g, "Neg", {"f"}, {"y"}, "neg");
    }
    const onnx::ModelProto out = Converted(model);
    EXPECT_EQ(FindNode(out.graph(), "graph_input_cast0") != nullptr, also_read_by_relu);
    // The three inputs are exactly representable in FLOAT16, so the model's own trip through that
    // type loses nothing.
    ExpectSameOutputs(model, out, {{"x", F32({3}, {1.5, -2, 0.25})}});
  }
}

TEST(Fp16Converter, OddModelsConvertWithoutHarm) {
  // Structures a model file may hold although no exporter writes them: the converter must neither
  // crash nor read out of bounds on them (shape inference may refuse some with an exception).
  std::vector<std::pair<std::string, onnx::ModelProto>> cases;
  // Each case starts from a new model and changes only its graph. The text becomes the trace
  // message that tells which structure failed.
  auto add_case = [&cases](const std::string& what,
                           const std::function<void(onnx::GraphProto*)>& fill) {
    onnx::ModelProto m = NewModel();
    fill(m.mutable_graph());
    cases.emplace_back(what, m);
  };
  add_case("empty model", [](onnx::GraphProto*) {});
  add_case("node without inputs or outputs",
           [](onnx::GraphProto* g) { AddNode(g, "Relu", {}, {}); });
  add_case("Constant without output", [](onnx::GraphProto* g) {
    // The value 20000 is above the limit, which would keep the readers of the constant in FLOAT,
    // but with its output removed there is no name by which to find them.
    AddConstant(g, FloatTensor("c", {1}, {2e4f}))->clear_output();
  });
  add_case("Cast without attributes", [](onnx::GraphProto* g) {
    AddInput(g, "x", {1});
    AddOutput(g, "y", {1});
    // The Cast has no "to" attribute, so code that looks for the target type must not count on
    // finding one.
    AddNode(g, "Cast", {"x"}, {"y"});
  });
  add_case("blocked node without outputs", [](onnx::GraphProto* g) {
    AddInput(g, "x", {1});
    AddNode(g, "Max", {"x", "x"}, {});
  });
  add_case("initializer with short raw data and negative dims", [](onnx::GraphProto* g) {
    // Five elements are declared and one is stored, while the next tensor has a negative
    // dimension. Code that took the element count from the dims alone would read past the stored
    // data.
    AddInitializer(g, FloatTensor("a", {5}, {1}));
    AddInitializer(g, FloatTensor("b", {-3, 2}, {1, 2}));
    AddInput(g, "x", {1});
    AddOutput(g, "y", {1});
    AddNode(g, "Add", {"x", "a"}, {"t"});
    AddNode(g, "Min", {"t", "b"}, {"y"});
  });
  add_case("If without branches", [](onnx::GraphProto* g) {
    AddInput(g, "c", {}, TensorProto::BOOL);
    AddOutput(g, "y", {1});
    auto* n = AddNode(g, "If", {"c"}, {"y"});
    // The then branch is an empty graph and the else branch is absent altogether, so neither nodes
    // nor outputs can be expected inside.
    SetGraph(n, "then_branch", onnx::GraphProto());
  });
  add_case("value read from nowhere", [](onnx::GraphProto* g) {
    AddOutput(g, "y", {1});
    // No node, input or initializer provides "ghost", and the empty names mark absent values next
    // to it, on the input and the output side.
    AddNode(g, "Max", {"ghost", ""}, {"y", ""});
  });
  for (auto& [what, model] : cases) {
    SCOPED_TRACE(what);
    try {
      onnx::ModelProto out = Converted(model);
      // Conversion may add Casts, but it must not lose any of the model's nodes.
      EXPECT_GE(out.graph().node_size(), model.graph().node_size());
    } catch (const std::exception&) {
      // shape inference refused the model
    }
    // The steps after shape inference, on the model as it is.
    onnx::ModelProto out = model;
    // These steps run on a new copy of each case, including those that shape inference refused
    // above. They stand outside the try block, so an exception from one of them fails the test.
    tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
    testing::internal::CaptureStdout();
    converter.InsertGraphIoCasts(&out);
    converter.ConvertGraphs(&out);
    // Sorting comes last because the steps before it insert Casts, and a Cast has to end up after
    // its producer and before its readers.
    converter.OrderNodesTopologically(&out);
    testing::internal::GetCapturedStdout();
    EXPECT_GE(out.graph().node_size(), model.graph().node_size());
  }
}

TEST(Fp16Converter, EveryFloat32OperatorTypeStaysFloatBetweenCasts) {
  // The default list of operator types kept in FLOAT, and the float32-only type, each as a node
  // between a converted Relu and an Identity; a Sigmoid in its place is converted like them.
  const std::vector<std::string> ml_types = {"ArrayFeatureExtractor",
                                             "Binarizer",
                                             "CastMap",
                                             "CategoryMapper",
                                             "DictVectorizer",
                                             "FeatureVectorizer",
                                             "Imputer",
                                             "LabelEncoder",
                                             "LinearClassifier",
                                             "LinearRegressor",
                                             "Normalizer",
                                             "OneHotEncoder",
                                             "SVMClassifier",
                                             "SVMRegressor",
                                             "Scaler",
                                             "TreeEnsembleClassifier",
                                             "TreeEnsembleRegressor",
                                             "ZipMap"};
  const std::vector<std::string> onnx_types = {"ReduceMean",
                                               "RandomUniformLike",
                                               "NonMaxSuppression",
                                               "TopK",
                                               "RoiAlign",
                                               "Resize",
                                               "Range",
                                               "CumSum",
                                               "Min",
                                               "Max",
                                               "Upsample",
                                               "EyeLike",
                                               "RandomNormalLike"};
  // Sigmoid is the control: it shows that the lack of Casts is noticed and that a type outside the
  // lists is converted.
  std::vector<std::pair<std::string, bool>> cases{{"Sigmoid", false}};
  for (const auto& t : onnx_types) cases.push_back({t, true});
  for (const auto& t : ml_types) cases.push_back({t, true});
  for (const auto& [type, kept] : cases) {
    SCOPED_TRACE(type);
    onnx::ModelProto model = NewModel(type == "Upsample" ? 9 : 13);  // deprecated from 10
    // A node may only use a domain that the model imports, so the made-up one for the ML operators
    // is declared here, for all types alike.
    auto* test_ml = model.add_opset_import();
    test_ml->set_domain("test.ml");
    test_ml->set_version(1);
    const bool ml = std::find(ml_types.begin(), ml_types.end(), type) != ml_types.end();
    auto* g = model.mutable_graph();
    AddInput(g, "x", {4});
    g->add_output()->set_name("y");  // no type: the kept nodes change shape and type
    AddNode(g, "Relu", {"x"}, {"a"}, "pre");
    // Operands beyond the first where the operator needs them.
    std::vector<std::string> inputs{"a"};
    // The models are converted but not run, so the operands only have to satisfy the operator's
    // input count and types, not make sense as values.
    if (type == "NonMaxSuppression" || type == "Min" || type == "Max") inputs = {"a", "a"};
    if (type == "Range") inputs = {"s", "s", "s"};
    if (type == "TopK" || type == "CumSum" || type == "ArrayFeatureExtractor") inputs = {"a", "i"};
    if (type == "RoiAlign") inputs = {"a", "a", "i"};
    if (type == "Resize") inputs = {"a", "", "scales"};
    if (type == "Upsample") inputs = {"a", "scales"};
    if (inputs.size() > 1) {
      AddInitializer(g, Int64Tensor("i", {1}, {1}));
      AddInitializer(g, FloatTensor("scales", {1}, {1.0f}));
      AddInitializer(g, FloatTensor("s", {}, {1.0f}));
    }
    std::vector<std::string> outputs{"k"};
    // TopK returns values and indices, and the classifiers return labels and scores, so these need
    // a second output name.
    if (type == "TopK" || type.find("Classifier") != std::string::npos) outputs = {"k", "k_second"};
    auto* node = AddNode(g, type, inputs, outputs, "kept");
    // The ML operators are matched by their type alone; a domain without schemas spares them
    // their many required attributes.
    if (ml) node->set_domain("test.ml");
    AddNode(g, "Identity", {"k"}, {"y"}, "post");
    const onnx::ModelProto out = Converted(model);
    const auto& og = out.graph();
    const onnx::NodeProto* k = FindNode(og, "kept");
    ASSERT_NE(k, nullptr);
    const onnx::NodeProto* before = nullptr;
    const onnx::NodeProto* after = nullptr;
    for (const auto& n : og.node()) {
      // The Casts are found by the values they share with the node instead of by name, so the
      // check does not depend on how Casts are numbered.
      if (n.op_type() == "Cast" && n.output(0) == k->input(0)) before = &n;
      if (n.op_type() == "Cast" && n.input(0) == k->output(0)) after = &n;
    }
    if (!kept) {
      EXPECT_EQ(before, nullptr);
      EXPECT_EQ(after, nullptr);
      // The converted Sigmoid reads the result of the Relu directly, which shows that its input
      // was not rewired.
      EXPECT_EQ(FindNode(og, "kept")->input(0), "a");
      continue;
    }
    if (type == "RandomNormalLike") {
      // Float32-only: it reads its input as it is and writes FLOAT, cast to FLOAT16.
      EXPECT_EQ(before, nullptr);
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(CastTo(*after), TensorProto::FLOAT16);
      continue;
    }
    if (type == "Range") {
      // It reads only constants, which stay FLOAT and need no Cast.
      EXPECT_EQ(before, nullptr);
      // The scalar constant is still read under its own name, so it was neither narrowed nor
      // replaced by the result of a Cast.
      EXPECT_EQ(k->input(0), "s");
      continue;
    }
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(CastTo(*before), TensorProto::FLOAT);
    // The Relu in front is converted as usual, which is why the node behind it needs the Cast back
    // to FLOAT.
    EXPECT_EQ(ElemType(og, "a"), TensorProto::FLOAT16);
    // A result inferred as FLOAT goes back to FLOAT16 through a Cast of its own.
    if (after != nullptr) EXPECT_EQ(CastTo(*after), TensorProto::FLOAT16);
  }
}
