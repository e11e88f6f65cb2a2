// select_input over values written by "fill_constant": the If branch holds the fill node, moved out
// of the enclosing graph, or copied under a fresh name while other operators still read the value.
// Models come from tests/cpp/converter_control_fixtures.py. "fill_constant" is served by a test
// mapper registered only inside forked children (when the library has no mapper of its own), so
// the registry of the test process stays as the library made it.

#include <gtest/gtest.h>
#include <onnx/checker.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/export.h"
#include "core/mapper.h"
#include "core/registry.h"
#include "fixture_dir.h"
#include "mapper_generator.h"
#include "ort_run.h"

namespace {

class FixtureFiles {
 public:
  static const std::string& Dir() {
    static FixtureDir files("converter_control_fixtures");
    return files.dir();
  }
};

// fill_constant: a FLOAT Constant of the attribute "shape" filled with "value".
class FillMapper : public tarvel2onnx::Mapper {
 public:
  FillMapper(const tarvel2onnx::ProgramParser* p, tarvel2onnx::OnnxHelper* helper, int32_t block,
             int32_t op)
      : Mapper(p, helper, block, op) {
    GetAttr("shape", &_shape);
    GetAttr("value", &_value);
  }
  void Opset7() override {
    _onnx_helper->Constant(GetOutput("Out")[0].tensor_name, _shape, onnx::TensorProto::FLOAT,
                           _value);
  }

 private:
  std::vector<int64_t> _shape;
  float _value = 0.0f;
};

void RegisterFillMapper() {
  static MapperGenerator<FillMapper> generator("FillMapper");
  auto* registry = tarvel2onnx::MapperRegistry::Instance();
  if (!registry->Contains("fill_constant")) registry->Register("fill_constant", &generator);
}

// Converts a fixture (opset 11, raised as needed; experimental operators allowed); an empty model
// on failure.
onnx::ModelProto ExportFixture(const std::string& name) {
  const std::string model_path = FixtureFiles::Dir() + "/" + name + ".tvmodel";
  const std::string params_path = FixtureFiles::Dir() + "/" + name + ".tvparams";
  char* bytes = nullptr;
  int size = 0;
  onnx::ModelProto model;
  if (tarvel2onnx::Export(model_path.c_str(), params_path.c_str(), &bytes, &size, 11, true, false,
                          false, true, false, nullptr, 0, "onnxruntime", nullptr, nullptr, "",
                          nullptr, false, nullptr, 0)) {
    model.ParseFromArray(bytes, size);
  }
  delete[] bytes;
  return model;
}

const onnx::NodeProto* FindNode(const onnx::GraphProto& graph, const std::string& type) {
  for (const auto& node : graph.node()) {
    if (node.op_type() == type) return &node;
  }
  return nullptr;
}

bool Produces(const onnx::GraphProto& graph, const std::string& name) {
  for (const auto& node : graph.node()) {
    for (const auto& out : node.output()) {
      if (out == name) return true;
    }
  }
  return false;
}

// Runs the model for mask 0 and 1 and compares "out" with want(mask, x) (and "z" = x + 2.5 when
// the model has a second output). Returns an empty text on success.
std::string RunBothMasks(const onnx::ModelProto& model,
                         const std::function<double(int, double)>& want) {
  const std::vector<double> x = {-1.5, 0.0, 2.0};
  for (int mask : {0, 1}) {
    std::string error;
    testutil::TensorMap out = testutil::RunOrt(
        model, {{"x", testutil::F32({3}, x)}, {"mask", testutil::I32({1}, {double(mask)})}},
        &error);
    if (out.empty()) return "onnxruntime failed: " + error;
    const auto& got = out.at(model.graph().output(0).name()).values;
    for (size_t k = 0; k < x.size(); ++k) {
      if (got.at(k) != want(mask, x[k])) {
        return "mask " + std::to_string(mask) + ": out[" + std::to_string(k) +
               "] = " + std::to_string(got[k]);
      }
    }
    if (model.graph().output_size() > 1) {
      const auto& z = out.at(model.graph().output(1).name()).values;
      for (size_t k = 0; k < x.size(); ++k) {
        if (z.at(k) != x[k] + 2.5) return "z[" + std::to_string(k) + "] = " + std::to_string(z[k]);
      }
    }
  }
  return "";
}

std::string Check(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

// Runs body in a forked child with the fill mapper registered; the child exits 0 when body
// returns an empty text, else prints it and exits 1.
#define EXPECT_CHILD_PASSES(body)                          \
  EXPECT_EXIT(                                             \
      {                                                    \
        RegisterFillMapper();                              \
        std::string failure;                               \
        try {                                              \
          failure = (body)();                              \
        } catch (const std::exception& e) {                \
          failure = std::string("exception: ") + e.what(); \
        }                                                  \
        std::fputs(failure.c_str(), stderr);               \
        std::fflush(stderr);                               \
        _exit(failure.empty() ? 0 : 1);                    \
      },                                                   \
      ::testing::ExitedWithCode(0), "")

double Relu(double v) { return v > 0 ? v : 0; }

}  // namespace

TEST(ControlFillConstant, NodeMovesIntoTheBranch) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  struct Case {
    const char* fixture;
    bool fill_is_else;
  };
  for (const Case& c : {Case{"fill_else", true}, Case{"fill_then", false}}) {
    SCOPED_TRACE(c.fixture);
    EXPECT_CHILD_PASSES([&]() -> std::string {
      onnx::ModelProto model = ExportFixture(c.fixture);
      if (!model.has_graph()) return "conversion failed";
      onnx::checker::check_model(model);
      const onnx::NodeProto* if_node = FindNode(model.graph(), "If");
      if (if_node == nullptr || if_node->attribute_size() != 2) return "no If node";
      const onnx::GraphProto& fill = if_node->attribute(c.fill_is_else ? 0 : 1).g();
      std::string failure;
      failure +=
          Check(fill.name() == "TarvelTarvel fill_constant Graph 2", "branch " + fill.name());
      failure += Check(fill.node_size() == 1 && fill.node(0).op_type() == "Constant" &&
                           fill.node(0).output(0) == "a",
                       "the branch holds the fill node");
      failure += Check(fill.output_size() == 1 && fill.output(0).name() == "a", "branch output");
      failure += Check(!Produces(model.graph(), "a"), "the enclosing graph lost the fill node");
      if (!failure.empty()) return failure;
      return RunBothMasks(
          model, [&](int mask, double x) { return (mask == 1) == c.fill_is_else ? Relu(x) : 2.5; });
    });
  }
}

TEST(ControlFillConstant, ValueReadElsewhereIsCopiedIntoTheBranch) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  EXPECT_CHILD_PASSES([]() -> std::string {
    onnx::ModelProto model = ExportFixture("fill_read_again");
    if (!model.has_graph()) return "conversion failed";
    onnx::checker::check_model(model);
    const onnx::NodeProto* if_node = FindNode(model.graph(), "If");
    if (if_node == nullptr) return "no If node";
    const onnx::GraphProto& fill = if_node->attribute(0).g();
    std::string failure;
    failure += Check(Produces(model.graph(), "a"), "the enclosing graph keeps the fill node");
    failure += Check(fill.node_size() == 1 && fill.node(0).output(0) != "a" &&
                         fill.output(0).name() == fill.node(0).output(0),
                     "the branch computes a copy under its own name");
    if (!failure.empty()) return failure;
    return RunBothMasks(model, [](int mask, double x) { return mask ? Relu(x) : 2.5; });
  });
}

TEST(ControlFillConstant, TwoFillBranches) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  struct Case {
    const char* fixture;
    double else_value;
    double then_value;
  };
  // fill_twice selects one fill_constant for both branches: each branch holds a copy.
  for (const Case& c : {Case{"fill_both", 2.5, -1.0}, Case{"fill_twice", 2.5, 2.5}}) {
    SCOPED_TRACE(c.fixture);
    EXPECT_CHILD_PASSES([&]() -> std::string {
      onnx::ModelProto model = ExportFixture(c.fixture);
      if (!model.has_graph()) return "conversion failed";
      onnx::checker::check_model(model);
      const onnx::NodeProto* if_node = FindNode(model.graph(), "If");
      if (if_node == nullptr) return "no If node";
      for (int k = 0; k < 2; ++k) {
        if (if_node->attribute(k).g().node_size() != 1) return "a branch without its node";
      }
      return RunBothMasks(model,
                          [&](int mask, double) { return mask ? c.then_value : c.else_value; });
    });
  }
}

TEST(ControlFillConstant, FillOfTheEnclosingGraphSelectedInsideALoop) {
  ASSERT_FALSE(FixtureFiles::Dir().empty());
  EXPECT_CHILD_PASSES([]() -> std::string {
    onnx::ModelProto model = ExportFixture("fill_outside_the_loop");
    if (!model.has_graph()) return "conversion failed";
    onnx::checker::check_model(model);
    return RunBothMasks(model, [](int mask, double x) { return mask ? Relu(x) : 2.5; });
  });
}
