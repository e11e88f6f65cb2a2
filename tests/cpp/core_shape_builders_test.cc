// Shape builders of OnnxHelper: every builder at low and high opsets, run in onnxruntime against
// reference values, plus the structure callers can see (attribute order, input order, names).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/mapper.h"
#include "core_test_util.h"
#include "helper_model.h"
#include "ort_run.h"

using namespace tarvel2onnx;
using coretest::ExportOpset;
using coretest::FatalLine;
using onnx::TensorProto;

namespace {

using Index = std::vector<int64_t>;

// Values of a tensor of dims, element at each row-major index given by f.
std::vector<double> Make(const Index& dims, const std::function<double(const Index&)>& f) {
  // Starting at 1 gives a scalar, whose dims are empty, its single element, while a dimension of 0
  // gives no elements.
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  std::vector<double> out;
  Index idx(dims.size(), 0);
  for (int64_t n = 0; n < count; ++n) {
    out.push_back(f(idx));
    // Advances the index like an odometer, last axis fastest. With dims {2, 3}, index [0, 2] runs
    // over on axis 1, is reset to 0 there and carries into axis 0, giving [1, 0].
    for (int64_t a = static_cast<int64_t>(dims.size()) - 1; a >= 0; --a) {
      if (++idx[a] < dims[a]) break;
      idx[a] = 0;
    }
  }
  return out;
}

// The main input: x[i][j][k] = 12 i + 4 j + k - 10, dims [2, 3, 4].
double X(int64_t i, int64_t j, int64_t k) { return 12 * i + 4 * j + k - 10; }

struct Expected {
  Index dims;
  std::vector<double> values;
};

std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

// Finds the node that produces a given tensor, or nullptr if no node does, as for a graph input.
// Callers below use the result unchecked, so they must pass a name that a builder really produced.
// The pointer is borrowed from the helper's list.
const onnx::NodeProto* FindNode(const OnnxHelper& helper, const std::string& output) {
  for (const auto& node : helper._node_list) {
    for (const auto& out : node->output()) {
      if (out == output) return node.get();
    }
  }
  return nullptr;
}

// Keeps the order of insertion, because the tests compare the order of the attributes too.
std::vector<std::string> AttributeNames(const onnx::NodeProto& node) {
  std::vector<std::string> names;
  for (const auto& a : node.attribute()) names.push_back(a.name());
  return names;
}

}  // namespace

// Puts the results of many builder calls into one graph for each opset and runs it once. The
// opsets lie on both sides of the changes in operator form: Slice at 10, Clip at 11, Split and the
// axes operators at 13, Reshape at 14 and Split again at 18. The expected values don't depend on
// the opset.
TEST(OnnxHelperShapeBuilders, EveryBuilderRunsWithTheExpectedValuesAtLowAndHighOpsets) {
  for (int32_t opset : {9, 10, 11, 12, 13, 14, 17, 18, 19}) {
    SCOPED_TRACE("opset " + std::to_string(opset));
    ExportOpset scope(opset);
    OnnxHelper h;
    std::map<std::string, Expected> expected;
    std::map<std::string, int32_t> types;
    // Stores the type and the reference values under the name the builder returned. The types
    // later become the list of graph outputs, and the values are compared by the same name after
    // the run.
    auto expect = [&](const std::string& name, int32_t type, Index dims,
                      const std::function<double(const Index&)>& f) {
      types[name] = type;
      expected[name] = {dims, Make(dims, f)};
    };
    const auto x3 = [](const Index& i) { return X(i[0], i[1], i[2]); };

    // The input runs from -10 to 13, so both limits take effect.
    expect(h.Clip("x", "clip_f", -3.0f, 5.0f, 5), TensorProto::FLOAT, {2, 3, 4},
           [&](const Index& i) { return std::min(5.0, std::max(-3.0, x3(i))); });
    // The last argument is the framework type of the input, here INT64. The input -5, -2, 1, 4, 7
    // becomes -1, -1, 1, 2, 2.
    expect(h.Clip("xi", "clip_i", -1.0f, 2.0f, 3), TensorProto::INT64, {5},
           [](const Index& i) { return std::min(2.0, std::max(-1.0, double(i[0] * 3 - 5))); });
    expect(h.Clip("x", 0.0f, 1.0f, 5), TensorProto::FLOAT, {2, 3, 4},
           [&](const Index& i) { return std::min(1.0, std::max(0.0, x3(i))); });
    // Joining x to itself on axis 1 gives 3 + 3 = 6 rows; the modulo maps rows 3 to 5 back to rows
    // 0 to 2.
    expect(h.Concat({"x", "x"}, "concat", 1), TensorProto::FLOAT, {2, 6, 4},
           [](const Index& i) { return X(i[0], i[1] % 3, i[2]); });
    expect(h.Concat({"x", "x"}, 2), TensorProto::FLOAT, {2, 3, 8},
           [](const Index& i) { return X(i[0], i[1], i[2] % 4); });
    // The -1 is worked out from the rest: 24 elements / 4 = 6.
    expect(h.Reshape("x", "reshape", {4, -1}), TensorProto::FLOAT, {4, 6},
           [](const Index& i) { return double(i[0] * 6 + i[1] - 10); });
    // The 0 copies the first input dimension, 2. From opset 14 this relies on allowzero being 0.
    expect(h.Reshape("x", {0, 12}), TensorProto::FLOAT, {2, 12},
           [](const Index& i) { return double(i[0] * 12 + i[1] - 10); });
    expect(h.Flatten("x"), TensorProto::FLOAT, {24},
           [](const Index& i) { return double(i[0] - 10); });
    // The lists are axes, starts and ends, with the ends excluded. Axis 1 keeps rows 0 and 1, and
    // axis 2 keeps columns 1 and 2, which is why the reference reads column k + 1.
    expect(h.Slice("x", "slice", {1, 2}, {0, 1}, {2, 3}), TensorProto::FLOAT, {2, 2, 2},
           [](const Index& i) { return X(i[0], i[1], i[2] + 1); });
    // Negative starts count from the end and ends beyond the size are clamped: on the last axis of
    // size 4, -2 means 2 and 1000 means 4, so columns 2 and 3 remain.
    expect(h.Slice("x", {0, 2}, {1, -2}, {2, 1000}), TensorProto::FLOAT, {1, 3, 2},
           [](const Index& i) { return X(1, i[1], i[2] + 2); });
    const auto parts = h.Split("x", {"s0", "s1"}, {1, 2}, 1);
    EXPECT_EQ(parts, (std::vector<std::string>{"s0", "s1"}));
    expect("s0", TensorProto::FLOAT, {2, 1, 4}, [](const Index& i) { return X(i[0], 0, i[2]); });
    expect("s1", TensorProto::FLOAT, {2, 2, 4},
           [](const Index& i) { return X(i[0], i[1] + 1, i[2]); });
    // Without sizes, the number of output names decides how the axis is divided: 4 columns over
    // two outputs give 2 each.
    h.Split("x", {"e0", "e1"}, {}, 2);
    expect("e0", TensorProto::FLOAT, {2, 3, 2}, [](const Index& i) { return X(i[0], i[1], i[2]); });
    expect("e1", TensorProto::FLOAT, {2, 3, 2},
           [](const Index& i) { return X(i[0], i[1], i[2] + 2); });
    // This form makes up the output names itself, one for each size in the list.
    const auto short_parts = h.Split("x", {1, 1}, 0);
    ASSERT_EQ(short_parts.size(), 2u);
    expect(short_parts[0], TensorProto::FLOAT, {1, 3, 4},
           [](const Index& i) { return X(0, i[1], i[2]); });
    expect(short_parts[1], TensorProto::FLOAT, {1, 3, 4},
           [](const Index& i) { return X(1, i[1], i[2]); });
    // The axes refer to the result and not to the input: positions 0 and 4 of a rank 5 tensor give
    // {1, 2, 3, 4, 1}. Axis 4 wouldn't exist in the rank 3 input.
    const std::string u = h.Unsqueeze("x", "u", {0, 4});
    expect(u, TensorProto::FLOAT, {1, 2, 3, 4, 1},
           [](const Index& i) { return X(i[1], i[2], i[3]); });
    // Naming axis 0 leaves the trailing dimension of size 1 in place; the empty list in the next
    // call removes both.
    expect(h.Squeeze(u, "sq", {0}), TensorProto::FLOAT, {2, 3, 4, 1},
           [](const Index& i) { return X(i[0], i[1], i[2]); });
    expect(h.Squeeze(u, {}), TensorProto::FLOAT, {2, 3, 4}, x3);
    expect(h.Unsqueeze("x", {1}), TensorProto::FLOAT, {2, 1, 3, 4},
           [](const Index& i) { return X(i[0], i[2], i[3]); });
    expect(h.Squeeze(h.Unsqueeze("x", {3}), {3}), TensorProto::FLOAT, {2, 3, 4}, x3);
    // Output axis n takes its size from input axis perm[n], so {2, 0, 1} gives {4, 2, 3}, and
    // output index i reads the input at (i[1], i[2], i[0]).
    expect(h.Transpose("x", "tr", {2, 0, 1}), TensorProto::FLOAT, {4, 2, 3},
           [](const Index& i) { return X(i[1], i[2], i[0]); });
    expect(h.Transpose("x", {1, 0, 2}), TensorProto::FLOAT, {3, 2, 4},
           [](const Index& i) { return X(i[1], i[0], i[2]); });
    // The parts differ in type and rank: an INT32 scalar, an INT64 vector and an INT64 matrix of
    // one element. They have to become one-dimensional INT64 tensors before they can be joined
    // into {-4, 9, 12}.
    const std::string cti =
        h.ConcatToInt64({TensorMeta{"s", {}, 2, false}, TensorMeta{"t", {1}, 3, false},
                         TensorMeta{"t2", {1, 1}, 3, false}});
    expect(cti, TensorProto::INT64, {3}, [](const Index& i) {
      return std::vector<double>{-4, 9, 12}[i[0]];
    });

    std::vector<testutil::GraphIo> outputs;
    // Declares the recorded tensors as graph outputs, including u, which also feeds two Squeeze
    // nodes, so intermediate results are compared too.
    for (const auto& [name, type] : types) outputs.push_back({name, type, {}});
    auto model = testutil::HelperModel(h, opset,
                                       {{"x", TensorProto::FLOAT, {2, 3, 4}},
                                        {"xi", TensorProto::INT64, {5}},
                                        {"s", TensorProto::INT32, {}},
                                        {"t", TensorProto::INT64, {1}},
                                        {"t2", TensorProto::INT64, {1, 1}}},
                                       outputs);
    std::string error;
    auto out = testutil::RunOrt(model,
                                {{"x", testutil::F32({2, 3, 4}, Make({2, 3, 4}, x3))},
                                 {"xi", testutil::I64({5}, {-5, -2, 1, 4, 7})},
                                 {"s", testutil::I32({}, {-4})},
                                 {"t", testutil::I64({1}, {9})},
                                 {"t2", testutil::I64({1, 1}, {12})}},
                                &error);
    // Stops here if the model doesn't yield the expected outputs, with the runtime's error text in
    // the message. The loop below would otherwise compare against default entries created by the
    // map lookup.
    ASSERT_EQ(out.size(), expected.size()) << error;
    for (const auto& [name, e] : expected) {
      SCOPED_TRACE(name);
      EXPECT_EQ(out[name].dims, e.dims);
      // Exact comparison works because the values are small integers, which float and double both
      // hold without rounding.
      EXPECT_EQ(out[name].values, e.values);
    }
  }
}

// NewNode itself adds allowzero to a Reshape, so the builder must not append a second one. ONNX
// attribute names have to be unique within a node.
TEST(OnnxHelperShapeBuilders, ReshapeCarriesAllowzeroOnceFromOpset14) {
  for (int32_t opset : {7, 13, 14, 19}) {
    ExportOpset scope(opset);
    OnnxHelper h;
    EXPECT_EQ(h.Reshape("x", {-1}), "helper.reshape.0");
    // The constant with the target shape comes before the Reshape, as ONNX requires the producer
    // of a tensor to precede its consumers.
    ASSERT_EQ(h._node_list.size(), 2u);
    const auto& shape = *h._node_list[0];
    EXPECT_EQ(shape.output(0), "helper.constant.0");
    const auto& node = *h._node_list[1];
    EXPECT_EQ(node.name(), "Reshape.0");
    EXPECT_EQ(Strings(node.input()), (std::vector<std::string>{"x", "helper.constant.0"}));
    if (opset < 14) {
      EXPECT_EQ(node.attribute_size(), 0);
    } else {
      ASSERT_EQ(node.attribute_size(), 1);
      EXPECT_EQ(node.attribute(0).name(), "allowzero");
      EXPECT_EQ(node.attribute(0).i(), 0);
    }
  }
}

// From certain opsets on, ONNX takes operands as inputs that used to be attributes, and a model
// with the wrong form is invalid. The test reads the form from the nodes, without running them.
TEST(OnnxHelperShapeBuilders, OperandFormsAndOrderByOpset) {
  // A true flag means that the operand has moved to an input or, for num_outputs, that an even
  // Split has to state its number of parts.
  struct Row {
    int32_t opset;
    bool slice_inputs, clip_inputs, split_input, axes_input, num_outputs;
  };
  // The rows hold the opset directly before and the one at each change: 9 and 10 for Slice, 10 and
  // 11 for Clip, 12 and 13 for Split and the axes, 17 and 18 for num_outputs.
  const Row rows[] = {
      {9, false, false, false, false, false}, {10, true, false, false, false, false},
      {11, true, true, false, false, false},  {12, true, true, false, false, false},
      {13, true, true, true, true, false},    {17, true, true, true, true, false},
      {18, true, true, true, true, true},     {19, true, true, true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("opset " + std::to_string(r.opset));
    ExportOpset scope(r.opset);
    OnnxHelper h;
    // The six numbers differ, so the values read back below show which constant holds which
    // operand.
    h.Slice("x", "sl", {0, 1}, {2, 3}, {4, 5});
    const onnx::NodeProto* slice = FindNode(h, "sl");
    if (r.slice_inputs) {
      // Constants are made in the order axes, starts, ends; the inputs are data, starts, ends, axes.
      EXPECT_EQ(Strings(slice->input()),
                (std::vector<std::string>{"x", "helper.constant.1", "helper.constant.2",
                                          "helper.constant.0"}));
      std::vector<int64_t> axes;
      // Reads the constant back through the name of its output, which ties helper.constant.0 to
      // the axes and not to the starts or ends.
      ASSERT_TRUE(h.TryGetTensorValue("helper.constant.0", &axes));
      EXPECT_EQ(axes, (std::vector<int64_t>{0, 1}));
      EXPECT_EQ(slice->attribute_size(), 0);
    } else {
      EXPECT_EQ(slice->input_size(), 1);
      EXPECT_EQ(AttributeNames(*slice), (std::vector<std::string>{"axes", "starts", "ends"}));
    }

    h.Clip("x", "cl", -1.0f, 1.0f, 5);
    // The node that yields "cl" is the conversion back to the input type, so the Clip node is one
    // step further up, behind that node's first input.
    const onnx::NodeProto* clip = FindNode(h, FindNode(h, "cl")->input(0));
    EXPECT_EQ(clip->op_type(), "Clip");
    if (r.clip_inputs) {
      // Positions matter here: input 1 is the minimum and input 2 the maximum, while the older
      // attribute form below writes max before min.
      ASSERT_EQ(clip->input_size(), 3);
      std::vector<float> lo, hi;
      ASSERT_TRUE(h.TryGetTensorValue(clip->input(1), &lo));
      ASSERT_TRUE(h.TryGetTensorValue(clip->input(2), &hi));
      EXPECT_EQ(lo, (std::vector<float>{-1.0f}));
      EXPECT_EQ(hi, (std::vector<float>{1.0f}));
      EXPECT_EQ(FindNode(h, clip->input(1))->attribute(0).t().dims_size(), 0);  // scalars
    } else {
      EXPECT_EQ(clip->input_size(), 1);
      EXPECT_EQ(AttributeNames(*clip), (std::vector<std::string>{"max", "min"}));
      EXPECT_EQ(clip->attribute(0).f(), 1.0f);
      EXPECT_EQ(clip->attribute(1).f(), -1.0f);
    }

    h.Split("x", {"a", "b"}, {1, 2}, 1);
    const onnx::NodeProto* split = FindNode(h, "a");
    // Explicit sizes are a second input from opset 13 and the "split" attribute before. The axis
    // remains an attribute in both forms.
    EXPECT_EQ(split->input_size(), r.split_input ? 2 : 1);
    const std::vector<std::string> split_attrs = r.split_input
                                                     ? std::vector<std::string>{"axis"}
                                                     : std::vector<std::string>{"axis", "split"};
    EXPECT_EQ(AttributeNames(*split), split_attrs);
    // With no sizes given, the input and the attribute have to be left out; an empty list would
    // not mean an even split.
    h.Split("x", {"c", "d"}, {}, 2);
    const onnx::NodeProto* even = FindNode(h, "c");
    EXPECT_EQ(even->input_size(), 1);
    const std::vector<std::string> even_attrs =
        r.num_outputs ? std::vector<std::string>{"axis", "num_outputs"}
                      : std::vector<std::string>{"axis"};
    EXPECT_EQ(AttributeNames(*even), even_attrs);
    // From opset 18, ONNX requires either sizes or num_outputs, so the count of two names has to
    // be written out.
    if (r.num_outputs) EXPECT_EQ(even->attribute(1).i(), 2);

    // Both operators follow the same rule: the axes are one attribute before opset 13 and a second
    // input from then on.
    for (const char* op : {"Squeeze", "Unsqueeze"}) {
      const std::string out =
          std::string(op) == "Squeeze" ? h.Squeeze("x", "q", {0}) : h.Unsqueeze("x", "uq", {0});
      const onnx::NodeProto* node = FindNode(h, out);
      EXPECT_EQ(node->op_type(), op);
      EXPECT_EQ(node->input_size(), r.axes_input ? 2 : 1);
      EXPECT_EQ(node->attribute_size(), r.axes_input ? 0 : 1);
    }
    // No axes means that the operand is left out in both forms, which ONNX reads as removing the
    // dimensions of size 1.
    const onnx::NodeProto* all = FindNode(h, h.Squeeze("x", "q_all", {}));
    EXPECT_EQ(all->input_size(), 1);
    EXPECT_EQ(all->attribute_size(), 0);
  }
}

// Pins the exact sequence of nodes and the names drawn for them. A builder that makes its nodes in
// another order or draws an extra name fails here, even if its model computes the same values.
TEST(OnnxHelperShapeBuilders, NodesAndNamesComeInTheDocumentedOrder) {
  struct NodeRow {
    std::string op_type, name;
    std::vector<std::string> inputs, outputs;
  };
  // The size check guards the indexing in the loop. An ASSERT inside a lambda leaves just the
  // lambda, so the rest of the test goes on after a mismatch.
  auto expect_nodes = [](const OnnxHelper& h, const std::vector<NodeRow>& rows) {
    ASSERT_EQ(h._node_list.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(h._node_list[i]->op_type(), rows[i].op_type);
      EXPECT_EQ(h._node_list[i]->name(), rows[i].name);
      EXPECT_EQ(Strings(h._node_list[i]->input()), rows[i].inputs);
      EXPECT_EQ(Strings(h._node_list[i]->output()), rows[i].outputs);
    }
  };
  {
    // Each block has a scope and a helper of its own, and its expected names start again at .0.
    ExportOpset scope(10);
    OnnxHelper h;
    // Clip is enclosed by two conversions. The input is already FLOAT, so both are Identity nodes.
    // Clip.0 is the node and Clip.1 its counted output; helper.clip.0 is the name of the final
    // result.
    EXPECT_EQ(h.Clip("x", 0.0f, 6.0f, 5), "helper.clip.0");
    expect_nodes(h, {{"Identity", "Identity.0", {"x"}, {"auto.cast.0"}},
                     {"Clip", "Clip.0", {"auto.cast.0"}, {"Clip.1"}},
                     {"Identity", "Identity.1", {"Clip.1"}, {"helper.clip.0"}}});
  }
  {
    ExportOpset scope(11);
    OnnxHelper h;
    // An INT64 input is cast to FLOAT, clipped and cast back, so the result keeps the type of the
    // input. The limits become two constants directly before the Clip that uses them, minimum
    // first.
    EXPECT_EQ(h.Clip("x", "y", 0.0f, 6.0f, 3), "y");
    expect_nodes(
        h,
        {{"Cast", "Cast.0", {"x"}, {"auto.cast.0"}},
         {"Constant", "", {}, {"helper.constant.0"}},
         {"Constant", "", {}, {"helper.constant.1"}},
         {"Clip", "Clip.0", {"auto.cast.0", "helper.constant.0", "helper.constant.1"}, {"Clip.1"}},
         {"Cast", "Cast.1", {"Clip.1"}, {"y"}}});
    EXPECT_EQ(h._node_list[0]->attribute(0).i(), TensorProto::FLOAT);
    EXPECT_EQ(h._node_list[4]->attribute(0).i(), TensorProto::INT64);
  }
  {
    ExportOpset scope(13);
    OnnxHelper h;
    // A single INT64 part of one dimension is returned as it is.
    EXPECT_EQ(h.ConcatToInt64({TensorMeta{"t", {1}, 3, false}}), "t");
    // Callers may get back the name they passed in, so they can't count on a new node. The
    // counters haven't moved either, which is why the next call on the same helper starts at .0.
    EXPECT_TRUE(h._node_list.empty());
    // Reshapes first, then casts, then the Concat.
    EXPECT_EQ(h.ConcatToInt64({TensorMeta{"s", {}, 2, false}, TensorMeta{"t", {1}, 3, false}}),
              "helper.concat.0");
    expect_nodes(h, {{"Constant", "", {}, {"helper.constant.0"}},
                     {"Reshape", "Reshape.0", {"s", "helper.constant.0"}, {"helper.reshape.0"}},
                     {"Cast", "Cast.0", {"helper.reshape.0"}, {"Cast.1"}},
                     {"Concat", "Concat.0", {"Cast.1", "t"}, {"helper.concat.0"}}});
    EXPECT_EQ(AttributeNames(*h._node_list[3]), (std::vector<std::string>{"axis"}));
    EXPECT_EQ(h._node_list[3]->attribute(0).i(), 0);
  }
  {
    ExportOpset scope(13);
    OnnxHelper h;
    // Flatten is a Reshape to {-1} whose result gets a helper.flatten name, so it counts as
    // Reshape.0. The three builders here draw their constants from one shared counter, in call
    // order.
    EXPECT_EQ(h.Flatten("x"), "helper.flatten.0");
    EXPECT_EQ(h.Split("x", {2, 3}, 0),
              (std::vector<std::string>{"helper.split.0", "helper.split.1"}));
    EXPECT_EQ(h.Unsqueeze("x", {0}), "helper.unsqueeze.0");
    expect_nodes(
        h, {{"Constant", "", {}, {"helper.constant.0"}},
            {"Reshape", "Reshape.0", {"x", "helper.constant.0"}, {"helper.flatten.0"}},
            {"Constant", "", {}, {"helper.constant.1"}},
            {"Split", "Split.0", {"x", "helper.constant.1"}, {"helper.split.0", "helper.split.1"}},
            {"Constant", "", {}, {"helper.constant.2"}},
            {"Unsqueeze", "Unsqueeze.0", {"x", "helper.constant.2"}, {"helper.unsqueeze.0"}}});
    std::vector<int64_t> v;
    ASSERT_TRUE(h.TryGetTensorValue("helper.constant.0", &v));
    EXPECT_EQ(v, (std::vector<int64_t>{-1}));
  }
}

// Invalid arguments must end the process with a clear message instead of producing a model that
// fails to load later.
TEST(OnnxHelperShapeBuildersDeathTest, SplitAndUnsqueezeRefuseBadArguments) {
  struct Case {
    std::function<void(OnnxHelper&)> build;
    std::string message;
  };
  // Shared by two cases: two names with three sizes, and no names with two sizes. In the second,
  // the empty name list is not filled in from the sizes.
  const std::string same =
      "OnnxHelper::Split While size of outputs and the size of split both > 0, their size must be same.";
  // The empty lists are written with their element type because a bare {} doesn't show which form
  // of Split is meant.
  const Case cases[] = {
      {[](OnnxHelper& h) { h.Split("x", std::vector<std::string>{}, {}, 0); },
       "OnnxHelper::Split requires the size of outputs or the size of split > 0."},
      {[](OnnxHelper& h) {
         h.Split("x", {"a", "b"}, {1, 1, 1}, 0);
       },
       same},
      {[](OnnxHelper& h) {
         h.Split("x", std::vector<std::string>{}, {1, 1}, 0);
       },
       same},
      {[](OnnxHelper& h) { h.Split("x", std::vector<int64_t>{}, 0); },
       "OnnxHelper::Split requires the size of parameter split > 0."},
      {[](OnnxHelper& h) { h.Unsqueeze("x", "y", {}); },
       "OnnxHelper::Unsqueeze Size of axes should > 0"},
      {[](OnnxHelper& h) { h.Unsqueeze("x", {}); },
       "OnnxHelper::Unsqueeze Size of axes should > 0"},
      {[](OnnxHelper& h) {
         // One negative element is enough to refuse the list, although 0 on its own would be
         // accepted.
         h.Unsqueeze("x", "y", {0, -1});
       },
       "OnnxHelper::Unsqueeze All the elements in axes should >= 0"},
      {[](OnnxHelper& h) { h.ConcatToInt64({}); },
       "OnnxHelper::ConcatToInt64 requires the size of parts > 0."},
  };
  for (const Case& c : cases) {
    // Opset 11 writes the operands as attributes and 13 as inputs, so the checks have to hold on
    // both paths.
    for (int32_t opset : {11, 13}) {
      // The scope and the helper are created inside the statement, so the opset is set in the
      // child process and the parent keeps its own setting.
      EXPECT_DEATH(
          {
            ExportOpset scope(opset);
            OnnxHelper helper;
            c.build(helper);
          },
          FatalLine(c.message));
    }
  }
}
