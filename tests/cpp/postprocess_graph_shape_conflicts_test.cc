// New input shapes checked against models from outside (FindShapeConflict, through
// OptimizeOnnxFile): what only the new shapes make fail is a conflict, what fails with the
// declared shapes too is the model's own, and nodes the ONNX library would infer with an older
// schema stay out of the check. The parking of weight data for the check's copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/logger.h"
#include "onnx_build_util.h"
#include "postprocess/graph/onnx_file_driver.h"
#include "postprocess/graph/pass_list.h"
#include "postprocess/graph/shape_conflicts.h"

namespace fs = std::filesystem;
using obu::ModelBuilder;
using Shapes = std::map<std::string, std::vector<int32_t>>;

namespace {

const char kPrefix[] = "The new input shapes do not fit the model: ";

struct Outcome {
  bool fatal = false;
  bool written = false;
  std::string message;  // of the fatal error
  onnx::ModelProto model;
};

// OptimizeOnnxFile inside a fatal scope (as inside an entry point), on a fresh directory.
Outcome Optimize(const onnx::ModelProto& model, const Shapes& shapes) {
  char name[] = "/tmp/shape_conflicts_XXXXXX";
  const fs::path dir = mkdtemp(name);
  const std::string in = (dir / "in.onnx").string(), out = (dir / "out.onnx").string();
  std::ofstream(in, std::ios::binary) << model.SerializeAsString();
  Outcome outcome;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    tarvel2onnx::FatalScope scope;
    tarvel2onnx::OptimizeOnnxFile(in, out, shapes, tarvel2onnx::MakeDefaultPassList());
  } catch (const tarvel2onnx::FatalError& e) {
    outcome.fatal = true;
    outcome.message = e.message();
  }
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  if (outcome.fatal) EXPECT_EQ(err, "[ERROR] " + outcome.message + "\n");
  outcome.written = fs::exists(out);
  if (outcome.written) {
    std::ifstream file(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(outcome.model.ParseFromString(bytes));
  }
  fs::remove_all(dir);
  return outcome;
}

// x [N, 4] -> MatMul with a [4, 2] weight -> y: the weight a Constant node, at `opset`.
ModelBuilder MatMulModel(int opset) {
  ModelBuilder b(opset);
  b.Input("x", {-1, 4}).Output("y");
  b.Constant("w", obu::FloatTensor({4, 2}, obu::Ramp({4, 2})));
  b.Node("MatMul", {"x", "w"}, {"y"});
  return b;
}

}  // namespace

// A conflict is named by its node and the library's reason, also inside a branch of an If; a
// Reshape whose input the new shapes give another element count is one as well.
TEST(ShapeConflicts, WhatOnlyTheNewShapesMakeFailIsRefused) {
  struct Case {
    const char* what;
    std::function<ModelBuilder()> build;
    Shapes shapes;
    std::string reason;
  };
  const Case cases[] = {
      {"MatMul",
       [] { return MatMulModel(13); },
       {{"x", {2, 5}}},
       "at the node MatMul_y (MatMul): [ShapeInferenceError] Incompatible dimensions for matrix "
       "multiplication"},
      {"MatMul at opset 19, whose Constant changed in types only",
       [] { return MatMulModel(19); },
       {{"x", {2, 5}}},
       "at the node MatMul_y (MatMul): [ShapeInferenceError] Incompatible dimensions for matrix "
       "multiplication"},
      {"MatMul inside a branch",
       [] {
         ModelBuilder b(13);
         b.Input("x", {-1, 4}).Input("c", {}, onnx::TensorProto::BOOL).Output("y");
         b.Constant("w", obu::FloatTensor({4, 2}, obu::Ramp({4, 2})));
         auto branch = [](const std::string& op) {
           ModelBuilder g(13);
           g.Output("r");
           ModelBuilder::AddNode(g.graph(), op, {"x", "w"}, {"r"})->set_name("branch_" + op);
           return *g.graph();
         };
         onnx::NodeProto* node = b.Node("If", {"c"}, {"y"});
         obu::Graph(node, "then_branch", branch("MatMul"));
         obu::Graph(node, "else_branch", branch("MatMul"));
         return b;
       },
       {{"x", {3, 6}}},
       "at the node branch_MatMul (MatMul): [ShapeInferenceError] Incompatible dimensions for "
       "matrix multiplication"},
      {"Reshape to a constant shape",
       [] {
         ModelBuilder b(13);
         b.Input("x", {-1, 6}).Output("y");
         b.Constant("s", obu::Int64Tensor({3}, {1, 2, 3}));
         b.Node("Reshape", {"x", "s"}, {"y"});
         return b;
       },
       {{"x", {2, 6}}},
       "at the node Reshape_y (Reshape): its input [2, 6] holds 12 elements, but its target "
       "shape [1, 2, 3] holds 6"},
      {"Concat without a name",
       [] {
         ModelBuilder b(13);
         b.Input("x", {1, -1}).Output("y");
         b.Constant("c", obu::FloatTensor({1, 3}, {1, 2, 3}));
         b.Node("Concat", {"x", "c"}, {"y"})->clear_name();
         obu::Int(b.graph()->mutable_node(1), "axis", 0);
         return b;
       },
       {{"x", {1, 4}}},
       "at the Concat node that writes y: [ShapeInferenceError] Can't merge shape info. Both "
       "source and target dimension have values but they differ. Source=3 Target=4 "
       "Dimension=1"},
      // The guards' refusal of a Conv whose data and weight differ in rank: the data had no
      // shape before, so any rank was taken.
      {"Conv given data of another rank than its weight",
       [] {
         ModelBuilder b(13);
         b.Input("x", {1, 2, 5, 5}).Output("y");
         b.model.mutable_graph()
             ->mutable_input(0)
             ->mutable_type()
             ->mutable_tensor_type()
             ->clear_shape();
         b.Constant("w", obu::FloatTensor({4, 2, 3, 3}, obu::Ramp({4, 2, 3, 3})));
         b.Node("Conv", {"x", "w"}, {"y"});
         return b;
       },
       {{"x", {1, 2, 5}}},
       "at the node Conv_y (Conv): [ShapeInferenceError] the weight (input 1) has rank 4 but the "
       "data (input 0) has rank 3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome = Optimize(c.build().model, c.shapes);
    EXPECT_TRUE(outcome.fatal);
    EXPECT_EQ(outcome.message, kPrefix + c.reason);
    EXPECT_FALSE(outcome.written);
  }
}

// Shapes that fit are written; a Reshape that keeps the element count fits.
TEST(ShapeConflicts, FittingShapesAreWrittenAndRun) {
  ModelBuilder b(13);
  b.Input("x", {-1, 6}).Output("y");
  b.Constant("s", obu::Int64Tensor({3}, {-1, 2, 3}));
  b.Node("Reshape", {"x", "s"}, {"r"});
  b.Constant("w", obu::FloatTensor({3, 2}, {1, 0, 0, 1, 1, 1}));
  b.Node("MatMul", {"r", "w"}, {"y"});
  Outcome outcome = Optimize(b.model, {{"x", {2, 6}}});
  ASSERT_FALSE(outcome.fatal) << outcome.message;
  ASSERT_TRUE(outcome.written);
  std::vector<double> x = testutil::RandomValues(12);
  auto got = testutil::RunOrt(outcome.model, {{"x", testutil::F32({2, 6}, x)}});
  ASSERT_EQ(got.count("y"), 1u);
  EXPECT_EQ(got["y"].dims, (std::vector<int64_t>{2, 2, 2}));
  for (size_t row = 0; row < 4; ++row) {  // [a, b, c] -> [a + c, b + c]
    EXPECT_NEAR(got["y"].values[2 * row], x[3 * row] + x[3 * row + 2], 1e-5);
    EXPECT_NEAR(got["y"].values[2 * row + 1], x[3 * row + 1] + x[3 * row + 2], 1e-5);
  }
}

// What fails with the declared shapes as well is no conflict of the new ones: the model is
// written as before (a MatMul whose declared shapes already disagree, a Conv the guards refuse
// for its zero strides, an Add behind a node of another domain that inference cannot follow).
TEST(ShapeConflicts, FailuresOfTheDeclaredShapesAreTheModelsOwn) {
  struct Case {
    const char* what;
    std::function<ModelBuilder()> build;
    Shapes shapes;
  };
  const Case cases[] = {
      {"MatMul that never fit",
       [] {
         ModelBuilder b = MatMulModel(13);
         b.model.mutable_graph()
             ->mutable_input(0)
             ->mutable_type()
             ->mutable_tensor_type()
             ->mutable_shape()
             ->mutable_dim(1)
             ->set_dim_value(5);
         return b;
       },
       {{"x", {3, 5}}}},
      {"Conv with zero strides",
       [] {
         ModelBuilder b(13);
         b.Input("x", {-1, 2, 5, 5}).Output("y");
         b.Constant("w", obu::FloatTensor({4, 2, 3, 3}, obu::Ramp({4, 2, 3, 3})));
         obu::Ints(b.Node("Conv", {"x", "w"}, {"y"}), "strides", {0, 0});
         return b;
       },
       {{"x", {2, 2, 5, 5}}}},
      {"Add behind a custom node",
       [] {
         ModelBuilder b(13);
         b.model.add_opset_import()->set_domain("Tarvel");
         b.model.mutable_opset_import(1)->set_version(1);
         b.Input("x", {-1, 4}).Output("y");
         b.Node("Mystery", {"x"}, {"m"})->set_domain("Tarvel");
         b.Node("Add", {"m", "x"}, {"y"});
         return b;
       },
       {{"x", {2, 4}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome = Optimize(c.build().model, c.shapes);
    EXPECT_FALSE(outcome.fatal) << outcome.message;
    EXPECT_TRUE(outcome.written);
  }
}

// Opset-18 and -19 nodes whose operator changed after the library's newest opset: the library
// would infer them with its older schema (Split without "num_outputs" needs equal parts,
// AveragePool without "dilations" gives a 7x7 output where the dilated kernel gives 6x6). The
// new shapes fit, the models are written and run as the operators say.
TEST(ShapeConflicts, NodesTheLibraryInfersWithAnOlderSchemaStayOutOfTheCheck) {
  // x [2, N] split into three parts: 10 columns give 4, 4 and 2.
  ModelBuilder split(18);
  split.Input("x", {2, -1}).Output("a").Output("b").Output("c");
  onnx::NodeProto* node = split.Node("Split", {"x"}, {"a", "b", "c"});
  obu::Int(node, "axis", 1);
  obu::Int(node, "num_outputs", 3);
  Outcome outcome = Optimize(split.model, {{"x", {2, 10}}});
  ASSERT_FALSE(outcome.fatal) << outcome.message;
  ASSERT_TRUE(outcome.written);
  std::vector<double> x = testutil::RandomValues(20);
  auto parts = testutil::RunOrt(outcome.model, {{"x", testutil::F32({2, 10}, x)}});
  const std::vector<std::pair<std::string, std::pair<int, int>>> columns = {
      {"a", {0, 4}}, {"b", {4, 8}}, {"c", {8, 10}}};
  for (const auto& part : columns) {
    SCOPED_TRACE(part.first);
    const int width = part.second.second - part.second.first;
    ASSERT_EQ(parts[part.first].dims, (std::vector<int64_t>{2, width}));
    for (int row = 0; row < 2; ++row) {
      for (int col = 0; col < width; ++col) {
        EXPECT_EQ(parts[part.first].values[row * width + col],
                  static_cast<double>(static_cast<float>(x[row * 10 + part.second.first + col])));
      }
    }
  }

  // x [1, 1, N, N], 2x2 average with dilations 2 (a 3x3 reach), plus a [1, 1, 6, 6] bias.
  ModelBuilder pool(19);
  pool.Input("x", {1, 1, -1, -1}).Output("y");
  node = pool.Node("AveragePool", {"x"}, {"p"});
  obu::Ints(node, "kernel_shape", {2, 2});
  obu::Ints(node, "dilations", {2, 2});
  pool.Constant("bias", obu::FloatTensor({1, 1, 6, 6}, obu::Ramp({1, 1, 6, 6})));
  pool.Node("Add", {"p", "bias"}, {"y"});
  outcome = Optimize(pool.model, {{"x", {1, 1, 8, 8}}});
  ASSERT_FALSE(outcome.fatal) << outcome.message;
  ASSERT_TRUE(outcome.written);
  x = testutil::RandomValues(64);
  auto y = testutil::RunOrt(outcome.model, {{"x", testutil::F32({1, 1, 8, 8}, x)}})["y"];
  ASSERT_EQ(y.dims, (std::vector<int64_t>{1, 1, 6, 6}));
  const std::vector<float> bias = obu::Ramp({1, 1, 6, 6});
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      const double mean =
          (x[i * 8 + j] + x[i * 8 + j + 2] + x[(i + 2) * 8 + j] + x[(i + 2) * 8 + j + 2]) / 4;
      EXPECT_NEAR(y.values[i * 6 + j], mean + bias[i * 6 + j], 1e-5);
    }
  }
}

// FindShapeConflict on its own: nothing to compare with when the declared shapes make the
// inference throw; the same model twice has no conflict.
TEST(ShapeConflicts, FindShapeConflictCompares) {
  onnx::ModelProto fits = MatMulModel(13).model;
  EXPECT_EQ(tarvel2onnx::FindShapeConflict(fits, fits), "");
  // Two nodes write one name with different element types: the inference throws.
  ModelBuilder twice = MatMulModel(13);
  onnx::NodeProto* cast = twice.Node("Cast", {"x"}, {"y"});
  obu::Int(cast, "to", onnx::TensorProto::INT64);
  onnx::ModelProto reshaped = twice.model;
  reshaped.mutable_graph()
      ->mutable_input(0)
      ->mutable_type()
      ->mutable_tensor_type()
      ->mutable_shape()
      ->mutable_dim(1)
      ->set_dim_value(5);
  EXPECT_EQ(tarvel2onnx::FindShapeConflict(twice.model, reshaped), "");
}

// Raw data of large floating-point tensors leaves the model for the parking's lifetime, in
// every graph; small ones and integer ones stay, and everything is back afterwards.
TEST(ShapeConflicts, ParkedWeightDataComesBack) {
  ModelBuilder b(13);
  b.Input("x", {-1, 4}).Input("c", {}, onnx::TensorProto::BOOL).Output("y");
  b.Initializer("big_init", obu::FloatTensor({32, 40}, obu::Ramp({32, 40}), true));
  b.Constant("small", obu::FloatTensor({4}, {1, 2, 3, 4}, true));
  std::vector<int64_t> ids(1000, 7);
  b.Constant("ints", obu::Int64Tensor({1000}, ids, true));
  ModelBuilder branch(13);
  branch.Output("r");
  branch.Constant("big_const", obu::FloatTensor({2000}, obu::Ramp({2000}), true));
  ModelBuilder::AddNode(branch.graph(), "Identity", {"big_const"}, {"r"});
  onnx::NodeProto* node = b.Node("If", {"c"}, {"y"});
  obu::Graph(node, "then_branch", *branch.graph());
  obu::Graph(node, "else_branch", *branch.graph());
  const std::string before = b.model.SerializeAsString();
  {
    tarvel2onnx::ParkedWeightData parked(&b.model);
    const onnx::GraphProto& g = b.model.graph();
    EXPECT_EQ(g.initializer(0).raw_data(), "");
    EXPECT_EQ(g.initializer(0).data_location(), onnx::TensorProto::EXTERNAL);
    EXPECT_EQ(g.initializer(0).dims_size(), 2);
    EXPECT_EQ(g.node(0).attribute(0).t().raw_data().size(), 16u);    // small
    EXPECT_EQ(g.node(1).attribute(0).t().raw_data().size(), 8000u);  // integers
    for (const auto& attribute : g.node(2).attribute()) {
      EXPECT_EQ(attribute.g().node(0).attribute(0).t().raw_data(), "") << attribute.name();
      EXPECT_EQ(attribute.g().node(0).attribute(0).t().data_location(),
                onnx::TensorProto::EXTERNAL);
      EXPECT_EQ(attribute.g().node(0).attribute(0).t().dims(0), 2000);
    }
  }
  EXPECT_EQ(b.model.SerializeAsString(), before);
}
