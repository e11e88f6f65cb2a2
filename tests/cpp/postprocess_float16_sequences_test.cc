// Float16 conversion of models that build, carry and take apart sequences (and optionals): the
// converted model must load in onnxruntime and give the float32 model's outputs.
#include <gtest/gtest.h>

#include <functional>

#include "fp16_test_models.h"
#include "postprocess/float16/converter.h"

using namespace fp16test;
using onnx::TensorProto;
using testutil::F32;
using testutil::RandomValues;

namespace {

onnx::ModelProto Converted(const onnx::ModelProto& model) {
  onnx::ModelProto out = model;
  tarvel2onnx::Fp16Converter converter(1e-7f, 10000.0f, {});
  testing::internal::CaptureStdout();
  try {
    converter.Convert(&out);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  testing::internal::GetCapturedStdout();
  return out;
}

onnx::TypeProto SequenceOf(int elem_type) {
  onnx::TypeProto type;
  type.mutable_sequence_type()->mutable_elem_type()->mutable_tensor_type()->set_elem_type(
      elem_type);
  return type;
}

onnx::ValueInfoProto SequenceInfo(const std::string& name, int elem_type = TensorProto::FLOAT) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  *vi.mutable_type() = SequenceOf(elem_type);
  return vi;
}

// A tensor description with an element type and no shape.
onnx::ValueInfoProto AnyShape(const std::string& name, int elem_type = TensorProto::FLOAT) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  vi.mutable_type()->mutable_tensor_type()->set_elem_type(elem_type);
  return vi;
}

onnx::NodeProto* Int64Constant(onnx::GraphProto* g, const std::string& name,
                               std::vector<int64_t> dims, std::vector<int64_t> values) {
  return AddConstant(g, Int64Tensor(name, std::move(dims), std::move(values)), name + "_const");
}

bool IsSequenceType(const onnx::TypeProto& type) { return type.has_sequence_type(); }

int SequenceElemType(const onnx::TypeProto& type) {
  return type.sequence_type().elem_type().tensor_type().elem_type();
}

// The element type of the tensors a sequence or an optional holds (at any depth), or -1.
int ContainedElemType(const onnx::TypeProto& type) {
  if (type.has_sequence_type()) {
    const auto& elem = type.sequence_type().elem_type();
    return elem.has_tensor_type() ? elem.tensor_type().elem_type() : ContainedElemType(elem);
  }
  if (type.has_optional_type()) {
    const auto& elem = type.optional_type().elem_type();
    return elem.has_tensor_type() ? elem.tensor_type().elem_type() : ContainedElemType(elem);
  }
  return -1;
}

// The runner hands over tensors only. A sequence graph output becomes a value whose declared type
// onnxruntime still checks, read into the tensor outputs "<name>_length" (SequenceLength) and
// "<name>_stacked" (its elements stacked along a new first axis, declared with the element type
// the output declares); a sequence graph input is built by SequenceConstruct from `count` tensor
// inputs "<name>_<k>" of its element type.
onnx::ModelProto WithTensorEdges(onnx::ModelProto model, int count) {
  onnx::GraphProto* g = model.mutable_graph();
  onnx::GraphProto probed = *g;
  probed.clear_input();
  probed.clear_output();
  probed.clear_node();
  for (const auto& input : g->input()) {
    if (!IsSequenceType(input.type())) {
      *probed.add_input() = input;
      continue;
    }
    *probed.add_value_info() = input;
    std::vector<std::string> parts;
    for (int k = 0; k < count; ++k) {
      parts.push_back(input.name() + "_" + std::to_string(k));
      *probed.add_input() = AnyShape(parts.back(), SequenceElemType(input.type()));
    }
    AddNode(&probed, "SequenceConstruct", parts, {input.name()}, input.name() + "_feed");
  }
  for (const auto& node : g->node()) *probed.add_node() = node;
  for (const auto& output : g->output()) {
    if (!IsSequenceType(output.type())) {
      *probed.add_output() = output;
      continue;
    }
    *probed.add_value_info() = output;
    const std::string& s = output.name();
    AddNode(&probed, "SequenceLength", {s}, {s + "_length"}, s + "_probe_length");
    auto* stack = AddNode(&probed, "ConcatFromSequence", {s}, {s + "_stacked"}, s + "_probe_stack");
    SetInt(stack, "axis", 0);
    SetInt(stack, "new_axis", 1);
    *probed.add_output() = AnyShape(s + "_length", TensorProto::INT64);
    *probed.add_output() = AnyShape(s + "_stacked", SequenceElemType(output.type()));
  }
  *g = std::move(probed);
  return model;
}

// Every sequence and optional value of every graph keeps FLOAT elements; graph inputs and outputs
// keep their declared types.
void ExpectSequencesKeepFloat(const onnx::GraphProto& before, const onnx::GraphProto& after) {
  std::function<void(const onnx::GraphProto&)> check = [&check](const onnx::GraphProto& g) {
    for (const auto* list : {&g.input(), &g.output(), &g.value_info()})
      for (const auto& vi : *list)
        if (ContainedElemType(vi.type()) != -1)
          EXPECT_EQ(ContainedElemType(vi.type()), TensorProto::FLOAT)
              << g.name() << ": " << vi.name();
    for (const auto& node : g.node())
      for (const auto& attr : node.attribute()) {
        if (attr.has_g()) check(attr.g());
        for (const auto& sub : attr.graphs()) check(sub);
      }
  };
  check(after);
  // Shape inference may add shapes; the element types stay.
  auto elem_type = [](const onnx::ValueInfoProto& vi) {
    return vi.type().has_tensor_type() ? vi.type().tensor_type().elem_type()
                                       : ContainedElemType(vi.type());
  };
  ASSERT_EQ(after.input_size(), before.input_size());
  for (int i = 0; i < before.input_size(); ++i) {
    EXPECT_EQ(after.input(i).name(), before.input(i).name());
    EXPECT_EQ(after.input(i).type().value_case(), before.input(i).type().value_case());
    EXPECT_EQ(elem_type(after.input(i)), elem_type(before.input(i))) << before.input(i).name();
  }
  ASSERT_EQ(after.output_size(), before.output_size());
  for (int i = 0; i < before.output_size(); ++i) {
    EXPECT_EQ(after.output(i).name(), before.output(i).name());
    EXPECT_EQ(after.output(i).type().value_case(), before.output(i).type().value_case());
    EXPECT_EQ(elem_type(after.output(i)), elem_type(before.output(i))) << before.output(i).name();
  }
}

struct SequenceCase {
  std::string what;
  onnx::ModelProto model;
  testutil::TensorMap inputs;
};

// x[2,3] -> Mul(w) -> a; Relu(a) -> r; seq(r, a, x) -> erase the middle one -> take the last one
// -> Add(w) -> y; the length of the shortened sequence -> n.
SequenceCase ConstructEraseAt() {
  onnx::ModelProto m = NewModel();
  auto* g = m.mutable_graph();
  AddInput(g, "x", {2, 3});
  AddOutput(g, "y", {2, 3});
  AddOutput(g, "n", {}, TensorProto::INT64);
  AddInitializer(g, FloatTensor("w", {3}, {0.5f, -1.25f, 2}));
  AddNode(g, "Mul", {"x", "w"}, {"a"}, "mul");
  AddNode(g, "Relu", {"a"}, {"r"}, "relu");
  AddNode(g, "SequenceConstruct", {"r", "a", "x"}, {"s"}, "construct");
  Int64Constant(g, "middle", {}, {1});
  Int64Constant(g, "last", {}, {-1});
  AddNode(g, "SequenceErase", {"s", "middle"}, {"s2"}, "erase");
  AddNode(g, "SequenceAt", {"s2", "last"}, {"t"}, "at");
  AddNode(g, "SequenceLength", {"s2"}, {"n"}, "length");
  AddNode(g, "Add", {"t", "w"}, {"y"}, "add");
  return {"SequenceConstruct, SequenceErase, SequenceAt",
          m,
          {{"x", F32({2, 3}, RandomValues(6, -2, 2, 21))}}};
}

// An empty sequence (dtype given or left to its FLOAT default) gets two inserts, the second one
// in front, and is concatenated along the rows: y[4,3] = Tanh(concat(b, a)).
SequenceCase EmptyInsert(bool explicit_dtype) {
  onnx::ModelProto m = NewModel();
  auto* g = m.mutable_graph();
  AddInput(g, "x", {2, 3});
  AddOutput(g, "y", {4, 3});
  AddInitializer(g, FloatTensor("w", {2, 3}, {1, 2, 3, -1, -2, -3}));
  auto* empty = AddNode(g, "SequenceEmpty", {}, {"s0"}, "empty");
  if (explicit_dtype) SetInt(empty, "dtype", TensorProto::FLOAT);
  AddNode(g, "Sigmoid", {"x"}, {"a"}, "sigmoid");
  AddNode(g, "Sub", {"x", "w"}, {"b"}, "sub");
  AddNode(g, "SequenceInsert", {"s0", "a"}, {"s1"}, "insert_a");
  Int64Constant(g, "front", {}, {0});
  AddNode(g, "SequenceInsert", {"s1", "b", "front"}, {"s2"}, "insert_b");
  SetInt(AddNode(g, "ConcatFromSequence", {"s2"}, {"c"}, "concat"), "axis", 0);
  AddNode(g, "Tanh", {"c"}, {"y"}, "tanh");
  return {std::string("SequenceEmpty") + (explicit_dtype ? " (dtype FLOAT)" : "") +
              ", SequenceInsert, ConcatFromSequence",
          m,
          {{"x", F32({2, 3}, RandomValues(6, -2, 2, 22))}}};
}

// A small CNN head that splits its channels into a sequence, treats the pieces apart and joins
// them again: Conv -> SplitToSequence([1, 3] channels) -> Relu(first), Sigmoid(second) ->
// SequenceConstruct -> ConcatFromSequence(channels) -> y; and the pieces of the same split with
// keepdims 0 stacked back along a new axis -> z.
SequenceCase SplitConcatHead() {
  onnx::ModelProto m = NewModel();
  auto* g = m.mutable_graph();
  AddInput(g, "x", {1, 2, 4, 4});
  AddOutput(g, "y", {1, 4, 4, 4});
  AddOutput(g, "z", {1, 4, 4, 4});
  AddInitializer(g, FloatTensor("W", {4, 2, 3, 3}, [] {
                   std::vector<float> v;
                   for (double d : RandomValues(72, -0.5, 0.5, 23)) v.push_back(float(d));
                   return v;
                 }()));
  auto* conv = AddNode(g, "Conv", {"x", "W"}, {"c"}, "conv");
  SetInts(conv, "pads", {1, 1, 1, 1});
  Int64Constant(g, "split", {2}, {1, 3});
  SetInt(AddNode(g, "SplitToSequence", {"c", "split"}, {"parts"}, "split_parts"), "axis", 1);
  Int64Constant(g, "first", {}, {0});
  Int64Constant(g, "second", {}, {1});
  AddNode(g, "SequenceAt", {"parts", "first"}, {"p0"}, "at0");
  AddNode(g, "SequenceAt", {"parts", "second"}, {"p1"}, "at1");
  AddNode(g, "Relu", {"p0"}, {"q0"}, "relu");
  AddNode(g, "Sigmoid", {"p1"}, {"q1"}, "sigmoid");
  AddNode(g, "SequenceConstruct", {"q0", "q1"}, {"joined"}, "join");
  SetInt(AddNode(g, "ConcatFromSequence", {"joined"}, {"y"}, "concat"), "axis", 1);
  auto* channels = AddNode(g, "SplitToSequence", {"c"}, {"channels"}, "split_channels");
  SetInt(channels, "axis", 1);
  SetInt(channels, "keepdims", 0);
  auto* stack = AddNode(g, "ConcatFromSequence", {"channels"}, {"z"}, "stack");
  SetInt(stack, "axis", 1);
  SetInt(stack, "new_axis", 1);
  return {"SplitToSequence, ConcatFromSequence",
          m,
          {{"x", F32({1, 2, 4, 4}, RandomValues(32, -1, 1, 24))}}};
}

// Sequences as graph output and input: s = seq(Relu(x * w), w) is an output; the input seq
// "feats" is concatenated and added to x -> y.
SequenceCase SequenceGraphEdges() {
  onnx::ModelProto m = NewModel();
  auto* g = m.mutable_graph();
  AddInput(g, "x", {2, 3});
  *g->add_input() = SequenceInfo("feats");
  *g->add_output() = SequenceInfo("s");
  AddOutput(g, "y", {2, 3});
  AddInitializer(g, FloatTensor("w", {2, 3}, {0.5f, 1, 1.5f, -2, 2.5f, -3}));
  AddNode(g, "Mul", {"x", "w"}, {"a"}, "mul");
  AddNode(g, "Relu", {"a"}, {"r"}, "relu");
  AddNode(g, "SequenceConstruct", {"r", "w"}, {"s"}, "construct");
  SetInt(AddNode(g, "ConcatFromSequence", {"feats"}, {"f"}, "concat"), "axis", 0);
  AddNode(g, "Add", {"x", "f"}, {"y"}, "add");
  return {"sequence graph output and input",
          m,
          {{"x", F32({2, 3}, RandomValues(6, -2, 2, 25))},
           {"feats_0", F32({1, 3}, {0.25, -0.5, 1})},
           {"feats_1", F32({1, 3}, {2, -4, 8})}}};
}

// A Loop that carries a sequence: each of three trips multiplies the carried v by a (= x * w, read
// from the main graph) and appends the product; the sequence is concatenated -> y[6].
SequenceCase LoopCarryingASequence() {
  onnx::GraphProto body;
  body.set_name("body");
  AddInput(&body, "i", {}, TensorProto::INT64);
  AddInput(&body, "c_in", {}, TensorProto::BOOL);
  *body.add_input() = SequenceInfo("s_in");
  AddInput(&body, "v", {2});
  AddNode(&body, "Mul", {"v", "a"}, {"v_next"}, "body_mul");
  AddNode(&body, "SequenceInsert", {"s_in", "v_next"}, {"s_out"}, "body_insert");
  AddNode(&body, "Identity", {"c_in"}, {"c_out"}, "body_cond");
  AddOutput(&body, "c_out", {}, TensorProto::BOOL);
  *body.add_output() = SequenceInfo("s_out");
  AddOutput(&body, "v_next", {2});

  onnx::ModelProto m = NewModel();
  auto* g = m.mutable_graph();
  AddInput(g, "x", {2});
  AddOutput(g, "y", {6});
  AddOutput(g, "v_last", {2});
  AddInitializer(g, Int64Tensor("trips", {}, {3}));
  AddInitializer(g, FloatTensor("w", {2}, {1.5f, -0.75f}));
  AddNode(g, "Mul", {"x", "w"}, {"a"}, "mul");
  SetInt(AddNode(g, "SequenceEmpty", {}, {"s0"}, "empty"), "dtype", TensorProto::FLOAT);
  SetGraph(AddNode(g, "Loop", {"trips", "", "s0", "x"}, {"s_last", "v_last"}, "loop"), "body",
           body);
  SetInt(AddNode(g, "ConcatFromSequence", {"s_last"}, {"y"}, "concat"), "axis", 0);
  return {"Loop carrying a sequence", m, {{"x", F32({2}, {0.5, -1.25})}}};
}

// An If whose branches give sequences of different lengths: then seq(a, x), else x split into
// its rows; y = concat of the chosen sequence, n = its length.
SequenceCase IfGivingASequence(bool then_branch) {
  onnx::GraphProto then_g;
  then_g.set_name("then");
  AddNode(&then_g, "SequenceConstruct", {"a", "x"}, {"st"}, "then_construct");
  *then_g.add_output() = SequenceInfo("st");
  onnx::GraphProto else_g;
  else_g.set_name("else");
  SetInt(AddNode(&else_g, "SplitToSequence", {"x"}, {"se"}, "else_split"), "axis", 0);
  *else_g.add_output() = SequenceInfo("se");

  onnx::ModelProto m = NewModel();
  auto* g = m.mutable_graph();
  AddInput(g, "x", {2, 3});
  AddInput(g, "cond", {}, TensorProto::BOOL);
  AddOutput(g, "y", {-1, 3});
  AddOutput(g, "n", {}, TensorProto::INT64);
  AddInitializer(g, FloatTensor("w", {3}, {2, -0.5f, 0.25f}));
  AddNode(g, "Mul", {"x", "w"}, {"a"}, "mul");
  auto* branch = AddNode(g, "If", {"cond"}, {"s"}, "if");
  SetGraph(branch, "then_branch", then_g);
  SetGraph(branch, "else_branch", else_g);
  SetInt(AddNode(g, "ConcatFromSequence", {"s"}, {"y"}, "concat"), "axis", 0);
  AddNode(g, "SequenceLength", {"s"}, {"n"}, "length");
  return {std::string("If giving a sequence (") + (then_branch ? "then" : "else") + ")",
          m,
          {{"x", F32({2, 3}, RandomValues(6, -2, 2, 26))},
           {"cond", testutil::Bool({}, {then_branch ? 1.0 : 0.0})}}};
}

// Optionals: o = Optional(a), a = x * w; has = OptionalHasElement(o); y = -OptionalGetElement(o);
// an empty optional of FLOAT tensors -> none.
SequenceCase Optionals() {
  onnx::ModelProto m = NewModel(15);
  auto* g = m.mutable_graph();
  AddInput(g, "x", {2, 3});
  AddOutput(g, "y", {2, 3});
  AddOutput(g, "has", {}, TensorProto::BOOL);
  AddOutput(g, "none", {}, TensorProto::BOOL);
  AddInitializer(g, FloatTensor("w", {3}, {1.5f, -2, 0.5f}));
  AddNode(g, "Mul", {"x", "w"}, {"a"}, "mul");
  AddNode(g, "Optional", {"a"}, {"o"}, "wrap");
  AddNode(g, "OptionalHasElement", {"o"}, {"has"}, "has_element");
  AddNode(g, "OptionalGetElement", {"o"}, {"b"}, "unwrap");
  AddNode(g, "Neg", {"b"}, {"y"}, "neg");
  auto* empty = AddNode(g, "Optional", {}, {"e"}, "empty");
  auto* type = empty->add_attribute();
  type->set_name("type");
  type->set_type(onnx::AttributeProto::TYPE_PROTO);
  type->mutable_tp()->mutable_tensor_type()->set_elem_type(TensorProto::FLOAT);
  AddNode(g, "OptionalHasElement", {"e"}, {"none"}, "has_none");
  return {"Optional, OptionalHasElement, OptionalGetElement",
          m,
          {{"x", F32({2, 3}, RandomValues(6, -2, 2, 27))}}};
}

// SequenceMap adds the tensor b[2,3] (= x * w) to each row of x, broadcast:
// y[4,3] = concat(row_k + b).
SequenceCase SequenceMapWithATensorOperand() {
  onnx::GraphProto body;
  body.set_name("map_body");
  *body.add_input() = AnyShape("row");
  *body.add_input() = AnyShape("bias");
  AddNode(&body, "Add", {"row", "bias"}, {"sum"}, "map_add");
  *body.add_output() = AnyShape("sum");

  onnx::ModelProto m = NewModel(17);
  auto* g = m.mutable_graph();
  AddInput(g, "x", {2, 3});
  AddOutput(g, "y", {4, 3});
  AddInitializer(g, FloatTensor("w", {3}, {0.5f, -1, 2}));
  AddNode(g, "Mul", {"x", "w"}, {"b"}, "mul");
  SetInt(AddNode(g, "SplitToSequence", {"x"}, {"rows"}, "split"), "axis", 0);
  SetGraph(AddNode(g, "SequenceMap", {"rows", "b"}, {"sums"}, "map"), "body", body);
  SetInt(AddNode(g, "ConcatFromSequence", {"sums"}, {"y"}, "concat"), "axis", 0);
  return {"SequenceMap with a tensor operand", m, {{"x", F32({2, 3}, RandomValues(6, -2, 2, 28))}}};
}

std::vector<SequenceCase> AllCases() {
  return {ConstructEraseAt(),
          EmptyInsert(true),
          EmptyInsert(false),
          SplitConcatHead(),
          SequenceGraphEdges(),
          LoopCarryingASequence(),
          IfGivingASequence(true),
          IfGivingASequence(false),
          Optionals(),
          SequenceMapWithATensorOperand()};
}

const onnx::NodeProto* Producer(const onnx::GraphProto& g, const std::string& value) {
  for (const auto& n : g.node())
    for (const auto& out : n.output())
      if (out == value) return &n;
  return nullptr;
}

}  // namespace

TEST(Fp16ConverterSequences, ConvertedModelsRunAndGiveTheFloat32Outputs) {
  for (const SequenceCase& c : AllCases()) {
    SCOPED_TRACE(c.what);
    const onnx::ModelProto out = Converted(c.model);
    ExpectSequencesKeepFloat(c.model.graph(), out.graph());
    ExpectSameOutputs(WithTensorEdges(c.model, 2), WithTensorEdges(out, 2), c.inputs);
  }
}

TEST(Fp16ConverterSequences, SequenceOperatorsReadAndWriteFloatThroughCasts) {
  const onnx::ModelProto out = Converted(ConstructEraseAt().model);
  const auto& g = out.graph();
  // The tensors entering the sequence come back to FLOAT; the one taken out goes on as FLOAT16.
  const auto* construct = FindNode(g, "construct");
  ASSERT_NE(construct, nullptr);
  for (const auto& input : construct->input()) {
    const auto* cast = Producer(g, input);
    ASSERT_NE(cast, nullptr) << input;
    EXPECT_EQ(cast->op_type(), "Cast") << input;
    EXPECT_EQ(CastTo(*cast), TensorProto::FLOAT) << input;
    EXPECT_EQ(ElemType(g, input), TensorProto::FLOAT) << input;
  }
  const auto* at = FindNode(g, "at");
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(ElemType(g, at->output(0)), TensorProto::FLOAT);
  EXPECT_EQ(ElemType(g, "t"), TensorProto::FLOAT16);
  const auto* back = Producer(g, "t");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->op_type(), "Cast");
  EXPECT_EQ(CastTo(*back), TensorProto::FLOAT16);
  EXPECT_EQ(back->input(0), at->output(0));
  // Positions and lengths are integers and need no Cast.
  EXPECT_EQ(FindNode(g, "erase")->input(1), "middle");
  EXPECT_EQ(FindNode(g, "length")->output(0), "n");
  // The tensor arithmetic around the sequence is converted.
  EXPECT_EQ(ElemType(g, "a"), TensorProto::FLOAT16);
  for (const auto& init : g.initializer()) EXPECT_EQ(init.data_type(), TensorProto::FLOAT16);
}

TEST(Fp16ConverterSequences, WeightsReadOnlyBySequenceOperatorsStayFloat) {
  // s = seq(x * m, w) is a graph output. When "w" also feeds the Mul (m = w), it is narrowed and
  // enters the sequence through a Cast to FLOAT, rounded to float16; a weight that only enters the
  // sequence keeps its float32 values, which the caller gets exactly.
  const std::vector<float> w = {0.1f, 1e-9f, 3.14159f, -2.5f};
  for (bool also_read_by_mul : {true, false}) {
    SCOPED_TRACE(also_read_by_mul ? "w read by Mul too" : "w read by SequenceConstruct only");
    onnx::ModelProto model = NewModel();
    auto* g = model.mutable_graph();
    AddInput(g, "x", {2, 2});
    *g->add_output() = SequenceInfo("s");
    AddInitializer(g, FloatTensor("w", {2, 2}, w));
    AddNode(g, "Mul", {"x", also_read_by_mul ? "w" : "x"}, {"a"}, "mul");
    AddNode(g, "SequenceConstruct", {"a", "w"}, {"s"}, "construct");
    const onnx::ModelProto out = Converted(model);
    const auto& og = out.graph();
    ASSERT_EQ(og.initializer_size(), 1);
    EXPECT_EQ(og.initializer(0).data_type(),
              also_read_by_mul ? TensorProto::FLOAT16 : TensorProto::FLOAT);
    EXPECT_EQ(FindNode(og, "construct")->input(1) == "w", !also_read_by_mul);

    const testutil::TensorMap inputs{{"x", F32({2, 2}, {1, -2, 0.5, 4})}};
    ExpectSameOutputs(WithTensorEdges(model, 0), WithTensorEdges(out, 0), inputs);
    std::string error;
    const testutil::TensorMap got = testutil::RunOrt(WithTensorEdges(out, 0), inputs, &error);
    ASSERT_EQ(got.count("s_stacked"), 1u) << error;
    const testutil::Tensor& stacked = got.at("s_stacked");
    ASSERT_EQ(stacked.dims, (std::vector<int64_t>{2, 2, 2}));
    bool exact = true;
    for (size_t i = 0; i < w.size(); ++i) exact &= stacked.values[4 + i] == double(w[i]);
    EXPECT_EQ(exact, !also_read_by_mul);
  }
}
