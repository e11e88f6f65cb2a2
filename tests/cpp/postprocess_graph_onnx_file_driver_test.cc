// The pass lists, the own-pass registration and the ONNX file drivers.
#include <gtest/gtest.h>
#include <onnx/checker.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "api/optimize_entry.h"
#include "common/logger.h"
#include "onnx_build_util.h"
#include "optimizer/pass_registry.h"
#include "postprocess/graph/onnx_file_driver.h"
#include "postprocess/graph/pass_list.h"

namespace fs = std::filesystem;
namespace opt = onnx::optimization;
using obu::ModelBuilder;

namespace {

// Exercises the optimizer through files: a model is written to a scratch directory, a driver turns
// it into an output file, and the result is read back to check its nodes, shapes and computed
// values. Failure tests take the same path but compare the printed text and the directory listing,
// since a refused run must leave no output file. A few tests call the pass lists, the loader or
// the dead-node pruning directly. The pass registry is global, so runs within one process share
// it.
const char* const kOwnNames[] = {"fuse_constant_reshape",   "fuse_constant_unsqueeze",
                                 "fuse_tarvel_conv_bias",   "fuse_unsqueeze_conv2d_squeeze",
                                 "eliminate_non_transpose", "fuse_constant_cast",
                                 "replace_mul_to_identity", "replace_add_to_identity"};

// Owns a fresh directory and deletes it with its contents at the end of the scope. Cases that
// create their own TempDir therefore start without files from earlier cases, which the exact
// listings from Entries() rely on.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/passes_driver_XXXXXX";
    _path = mkdtemp(name);
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(_path, ec);
  }
  std::string operator/(const std::string& leaf) const { return (_path / leaf).string(); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(_path))
      names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting lets the tests compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path _path;
};

// Replaces a file that already exists, so a test can swap in.onnx between runs. The stream closes
// on return, which flushes the bytes before a driver opens the file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// An unreadable path yields no bytes, and protobuf accepts those as an empty model, so callers
// assert the driver's result before reading its output.
onnx::ModelProto ReadModel(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this line from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  onnx::ModelProto m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

// Conv + [1, c, 1, 1] Add, identity Transpose, Identity chains, Reshape of a Constant feeding a
// MatMul + Add, Mul by one.
onnx::ModelProto CraftedModel() {
  ModelBuilder b(13);
  b.Input("x", {1, 3, 8, 8}).OutputShaped("y", {1, 2});
  b.Constant("W", obu::FloatTensor({4, 3, 3, 3}, obu::Ramp({4, 3, 3, 3})));
  b.Constant("B", obu::FloatTensor({1, 4, 1, 1}, {0.5f, -1.0f, 0.25f, 2.0f}));
  obu::Ints(b.Node("Conv", {"x", "W"}, {"c"}), "pads", {1, 1, 1, 1});
  b.Node("Add", {"c", "B"}, {"d"});
  obu::Ints(b.Node("Transpose", {"d"}, {"e"}), "perm", {0, 1, 2, 3});
  b.Node("Identity", {"e"}, {"f"});
  // The Conv keeps 8 x 8 with pads of 1 and has 4 channels, so 4 * 8 * 8 = 256 values are
  // flattened.
  b.Constant("shape", obu::Int64Tensor({2}, {1, 256}));
  b.Node("Reshape", {"f", "shape"}, {"g"});
  // Gemm multiplies 2-D matrices; the recorded shape states that g is one.
  b.ValueInfo("g", {1, 256});
  // The 512 values become a [256, 2] matrix. Both inputs of this Reshape are constants, so it can
  // be computed during optimization, unlike the Reshape of f.
  b.Constant("wflat", obu::FloatTensor({512}, obu::Ramp({512})));
  b.Constant("shape2", obu::Int64Tensor({2}, {256, 2}));
  b.Node("Reshape", {"wflat", "shape2"}, {"wm"});
  b.Node("MatMul", {"g", "wm"}, {"h"});
  b.Constant("bm", obu::FloatTensor({2}, {0.1f, -0.2f}));
  b.Node("Add", {"h", "bm"}, {"i"});
  b.Constant("one", obu::FloatTensor({}, {1.0f}));
  b.Node("Mul", {"i", "one"}, {"j"});
  b.Node("Identity", {"j"}, {"k"});
  // The chain ends on the graph output, so removing its tail means an earlier node has to take
  // over the name y.
  b.Node("Identity", {"k"}, {"y"});
  return b.model;
}

// Returns what the driver printed and hands its success back through result. It expects a normal
// return: an exception would skip the call that ends the capture.
std::string CaptureOptimize(const std::string& in, const std::string& out,
                            const std::map<std::string, std::vector<int32_t>>& shapes,
                            bool* result) {
  testing::internal::CaptureStdout();
  *result = tarvel2onnx::OptimizeOnnxFile(in, out, shapes, tarvel2onnx::MakeDefaultPassList());
  return testing::internal::GetCapturedStdout();
}

// Gives -1 for a dimension without a number, whether symbolic or unset. A missing shape gives an
// empty list, just like a scalar.
std::vector<int64_t> ShapeOf(const onnx::ValueInfoProto& vi) {
  std::vector<int64_t> dims;
  for (const auto& d : vi.type().tensor_type().shape().dim())
    dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
  return dims;
}

}  // namespace

// Pins both lists exactly, with order and repeats. The Mul and Add replacements leave the bypassed
// node behind, so a dead-end pass has to come after them. The converter list leaves those two
// replacements out and ends by dropping unused initializers.
TEST(PassesDriver, PassLists) {
  const std::vector<std::string> expected_default = {
      "eliminate_identity",      "eliminate_deadend",
      "fuse_constant_reshape",   "fuse_constant_unsqueeze",
      "fuse_tarvel_conv_bias",   "fuse_consecutive_transposes",
      "eliminate_non_transpose", "replace_mul_to_identity",
      "replace_add_to_identity", "fuse_matmul_add_bias_into_gemm",
      "eliminate_identity",      "eliminate_deadend"};
  EXPECT_EQ(tarvel2onnx::MakeDefaultPassList(), expected_default);
  const std::vector<std::string> expected_converter = {
      "eliminate_identity",          "eliminate_deadend",       "eliminate_deadend",
      "fuse_constant_reshape",       "fuse_constant_unsqueeze", "fuse_tarvel_conv_bias",
      "fuse_consecutive_transposes", "eliminate_non_transpose", "fuse_matmul_add_bias_into_gemm",
      "eliminate_identity",          "eliminate_deadend",       "eliminate_unused_initializer"};
  EXPECT_EQ(tarvel2onnx::MakeConverterPassList(), expected_converter);
}

TEST(PassesDriver, OptimizesACraftedFileWithTheDefaultList) {
  TempDir dir;
  onnx::ModelProto model = CraftedModel();
  WriteFile(dir / "in.onnx", model.SerializeAsString());
  bool ok = false;
  std::string log = CaptureOptimize(dir / "in.onnx", dir / "out.onnx", {}, &ok);
  ASSERT_TRUE(ok) << log;
  // A successful run prints nothing.
  EXPECT_EQ(log, "");
  onnx::ModelProto out = ReadModel(dir / "out.onnx");
  // Five constants remain (the Conv weight, its bias, the target shape of the Reshape, the folded
  // [256, 2] matrix and the Gemm bias) beside Conv, Reshape and Gemm, which makes eight.
  EXPECT_EQ(out.graph().node_size(), 8) << out.graph().DebugString();
  for (const char* gone : {"Transpose", "Identity", "MatMul", "Mul", "Add"})
    EXPECT_EQ(obu::CountOps(out, gone), 0) << gone;
  EXPECT_EQ(obu::CountOps(out, "Gemm"), 1);
  EXPECT_EQ(obu::CountOps(out, "Reshape"), 1);
  ASSERT_NE(obu::FindOp(out.graph(), "Conv"), nullptr);
  EXPECT_EQ(obu::FindOp(out.graph(), "Conv")->input_size(), 3);
  // Gemm stands in for MatMul, Add, Mul and the two Identity nodes, and so has to produce y
  // itself.
  EXPECT_EQ(obu::FindOp(out.graph(), "Gemm")->output(0), "y");
  EXPECT_NO_THROW(onnx::checker::check_model(out));
  obu::ExpectSameOutputs(model, out, {{"x", obu::RandomInput({1, 3, 8, 8})}}, 1e-4);
  // The exact listing also shows that no temporary file stays behind.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.onnx", "out.onnx"}));
}

TEST(PassesDriver, InputShapesAreAppliedAndOutputsReinferred) {
  struct Case {
    const char* what;
    std::map<std::string, std::vector<int32_t>> shapes;
    std::vector<int64_t> input_dims;   // -1: symbolic
    std::vector<int64_t> output_dims;  // -1: no value
  };
  // With new shapes the output follows the input: 8 x 8 stays 8 x 8 through a 3 x 3 kernel with
  // pads of 1. Without them the declared output [1, 4, 5, 5] is kept, though the input's height
  // and width are symbolic.
  const Case cases[] = {
      {"fixed dims", {{"x", {1, 3, 8, 8}}}, {1, 3, 8, 8}, {1, 4, 8, 8}},
      {"negative entries", {{"x", {2, 3, -1, -5}}}, {2, 3, -1, -1}, {2, 4, -1, -1}},
      {"no shapes", {}, {1, 3, -1, -1}, {1, 4, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b(13);
    b.Input("x", {1, 3, -1, -1}).OutputShaped("y", {1, 4, 5, 5});
    b.Constant("W", obu::FloatTensor({4, 3, 3, 3}, obu::Ramp({4, 3, 3, 3})));
    obu::Ints(b.Node("Conv", {"x", "W"}, {"c"}), "pads", {1, 1, 1, 1});
    b.ValueInfo("c", {1, 4, 5, 5});  // stale once the input changes
    b.Node("Relu", {"c"}, {"y"});
    TempDir dir;
    WriteFile(dir / "in.onnx", b.model.SerializeAsString());
    bool ok = false;
    std::string log = CaptureOptimize(dir / "in.onnx", dir / "out.onnx", c.shapes, &ok);
    ASSERT_TRUE(ok) << log;
    onnx::ModelProto out = ReadModel(dir / "out.onnx");
    EXPECT_EQ(ShapeOf(out.graph().input(0)), c.input_dims);
    EXPECT_EQ(out.graph().input(0).type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
    // c.what is a char pointer; the std::string makes this compare text and not addresses.
    if (c.what == std::string("negative entries")) {
      // A negative entry becomes a symbolic dimension named after the input and the axis. Equal
      // names in ONNX mean equal sizes, so height and width need names of their own.
      EXPECT_EQ(out.graph().input(0).type().tensor_type().shape().dim(2).dim_param(), "x_dim2");
      EXPECT_EQ(out.graph().input(0).type().tensor_type().shape().dim(3).dim_param(), "x_dim3");
    }
    ASSERT_TRUE(out.graph().output(0).type().has_tensor_type());
    EXPECT_EQ(out.graph().output(0).type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
    EXPECT_EQ(ShapeOf(out.graph().output(0)), c.output_dims);
    if (c.what == std::string("fixed dims")) {
      EXPECT_NO_THROW(onnx::checker::check_model(out));
      obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({1, 3, 8, 8})}});
    }
  }
}

// A new shape that contradicts the input's initializer makes the library's inference throw, which
// the declared shapes do not: the new shapes do not fit, a fatal error (RuntimeError in Python,
// false from the native entry point) and nothing written. A model whose initializer already
// contradicts the declared shape fails to infer whatever the new shapes: false after the two lines.
TEST(PassesDriver, ShapeInferenceFailureReturnsFalseAndWritesNothing) {
  // The initializer has four values whatever the argument: model(4) agrees with itself, while
  // model(5) declares an input that contradicts its own initializer.
  auto model = [](int64_t declared) {
    ModelBuilder b(13, 3);
    b.Input("x", {4}).Input("w", {declared}).OutputShaped("y", {4});
    b.Initializer("w", obu::FloatTensor({4}, {1, 2, 3, 4}));
    b.Node("Add", {"x", "w"}, {"y"});
    return b.model;
  };
  TempDir dir;
  WriteFile(dir / "in.onnx", model(4).SerializeAsString());
  // The (4) comes from the initializer and the (7) from the requested shape.
  const std::string message =
      "The new input shapes do not fit the model: shape inference fails: [ShapeInferenceError] "
      "Inferred shape and existing shape differ in dimension 0: (4) vs (7)";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    // Within this scope the fatal error arrives as a FatalError that can be caught. Should the
    // driver return normally, ADD_FAILURE reports it.
    tarvel2onnx::FatalScope scope;
    tarvel2onnx::OptimizeOnnxFile(dir / "in.onnx", dir / "out.onnx", {{"w", {7}}},
                                  tarvel2onnx::MakeDefaultPassList());
    ADD_FAILURE() << "no fatal error";
  } catch (const tarvel2onnx::FatalError& e) {
    EXPECT_EQ(e.message(), message);
  }
  // The message goes to stderr even though the error is also thrown, and stdout stays empty.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] " + message + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.onnx"}));

  testing::internal::CaptureStderr();
  // The same request through the native entry point ends in false instead of an exception, with
  // the same text on stderr.
  EXPECT_FALSE(tarvel2onnx::OptimizeOnnxModelFile(dir / "in.onnx", dir / "out.onnx", {{"w", {7}}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] " + message + "\n");
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.onnx"}));

  // The requested shape for x equals the declared one, so the failure comes from the model itself.
  // This time the driver returns false and prints to stdout.
  WriteFile(dir / "in.onnx", model(5).SerializeAsString());
  bool ok = true;
  std::string log = CaptureOptimize(dir / "in.onnx", dir / "out.onnx", {{"x", {4}}}, &ok);
  EXPECT_FALSE(ok);
  // rfind with position 0 tests for a prefix. What follows the second tag is left open, and the
  // log is shown on a mismatch.
  EXPECT_EQ(
      log.rfind("[Tarvel2ONNX] [ERROR] Failed to reinfer shape for this model.\n[Tarvel2ONNX] ", 0),
      0u)
      << log;
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.onnx"}));
}

// Covers the stages at which a run can stop: reading, parsing and writing. Each row expects the
// complete printed text, so an additional line would fail it too.
TEST(PassesDriver, FailuresReturnFalseWithTheirLineAndWriteNothing) {
  TempDir dir;
  // Protobuf itself would accept zero bytes as an empty model, yet the driver has to report a load
  // failure.
  WriteFile(dir / "empty.onnx", "");
  WriteFile(dir / "garbage.onnx", std::string("\xff\xff\xff\xff garbage \x01\x02", 16));
  WriteFile(dir / "good.onnx", CraftedModel().SerializeAsString());
  // Serves as an input that cannot be read as a file and as an output path that cannot be written
  // as one.
  fs::create_directory(dir / "adir");
  struct Case {
    std::string input, output, line;
  };
  const std::string read_fail = ", please make sure your model file or file path is valid.\n";
  const Case cases[] = {
      {dir / "missing.onnx", dir / "out.onnx",
       "[Tarvel2ONNX] Failed to read model file: " + (dir / "missing.onnx") + read_fail},
      {dir / "adir", dir / "out.onnx",
       "[Tarvel2ONNX] Failed to read model file: " + (dir / "adir") + read_fail},
      {dir / "empty.onnx", dir / "out.onnx",
       "[Tarvel2ONNX] Failed to load ONNX model from file.\n"},
      {dir / "garbage.onnx", dir / "out.onnx",
       "[Tarvel2ONNX] Failed to load ONNX model from file.\n"},
      {dir / "good.onnx", dir / "no_dir/out.onnx",
       "[Tarvel2ONNX] Failed to write the optimized model to disk at " + (dir / "no_dir/out.onnx") +
           ".\n"},
      {dir / "good.onnx", dir / "adir",
       "[Tarvel2ONNX] Failed to write the optimized model to disk at " + (dir / "adir") + ".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    // Starts as the opposite of the expected value, so the check fails unless the driver's result
    // is stored.
    bool ok = true;
    std::string log;
    ASSERT_NO_THROW(log = CaptureOptimize(c.input, c.output, {}, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(log, c.line);
    // The directory is shared by the rows, so the same four entries must remain after each one.
    // This also shows that the missing no_dir is not created.
    EXPECT_EQ(dir.Entries(),
              (std::vector<std::string>{"adir", "empty.onnx", "garbage.onnx", "good.onnx"}));
    // The listing above does not look inside adir, where a misplaced output could end up.
    EXPECT_TRUE(fs::is_empty(dir / "adir"));
  }
}

// On failure the caller still gets a non-null model, with no field set and a serialized size of 0.
// The flag is what reports the failed read.
TEST(PassesDriver, LoaderAlwaysReturnsAModel) {
  testing::internal::CaptureStdout();
  bool ok = true;
  auto model = tarvel2onnx::LoadOnnxModelFile("/nonexistent/dir/model.onnx", &ok);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(model->ByteSizeLong(), 0u);
  EXPECT_EQ(
      log,
      "[Tarvel2ONNX] Failed to read model file: /nonexistent/dir/model.onnx, please make sure your model "
      "file or file path is valid.\n");
}

TEST(PassesDriver, EachRunRegistersTheOwnPassesAgainUnderTheirNames) {
  auto& registry = opt::GetGlobalPassRegistry();
  // Counts entries in the list of names, where registering a pass twice could leave a duplicate.
  auto count = [&](const std::string& name) {
    return std::count(registry.pass_names.begin(), registry.pass_names.end(), name);
  };
  TempDir dir;
  WriteFile(dir / "in.onnx", CraftedModel().SerializeAsString());
  // Holding the first object keeps it alive, so a later one cannot reuse its address and the
  // inequality below proves that a new pass was registered.
  std::shared_ptr<opt::Pass> first_object;
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(tarvel2onnx::OptimizeOnnxFile(dir / "in.onnx", dir / "out.onnx", {},
                                              tarvel2onnx::MakeDefaultPassList()));
    if (run == 0) first_object = registry.find("fuse_constant_reshape");
  }
  EXPECT_NE(registry.find("fuse_constant_reshape"), first_object);
  // Two of these names, fuse_unsqueeze_conv2d_squeeze and fuse_constant_cast, are not in the
  // default list, so registration must cover more than the passes requested.
  for (const char* name : kOwnNames) {
    EXPECT_EQ(count(name), 1) << name;
    EXPECT_EQ(registry.passes.count(name), 1u) << name;
    EXPECT_EQ(registry.find(name)->getPassName(), name);
  }
}

// Sigmoid and Neg follow the graph output r, so nothing needs them, and the Identity before it
// goes as well. The remaining Relu must produce r, and the declared int64 [9] gives way to the
// inferred float [2, 3].
TEST(PassesDriver, PruneDeadNodesDropsTheTailAndRetypesOutputs) {
  ModelBuilder b(13);
  b.Input("x", {2, 3}).OutputShaped("r", {9}, onnx::TensorProto::INT64);  // stale type
  b.Node("Relu", {"x"}, {"r0"});
  b.Node("Identity", {"r0"}, {"r"});
  b.Node("Sigmoid", {"r"}, {"s"});
  b.Node("Neg", {"s"}, {"t"});
  onnx::ModelProto out = tarvel2onnx::PruneDeadNodes(b.model);
  ASSERT_EQ(out.graph().node_size(), 1);
  EXPECT_EQ(out.graph().node(0).op_type(), "Relu");
  EXPECT_EQ(out.graph().output(0).type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
  EXPECT_EQ(ShapeOf(out.graph().output(0)), (std::vector<int64_t>{2, 3}));
  EXPECT_NO_THROW(onnx::checker::check_model(out));
  auto result = testutil::RunOrt(out, {{"x", testutil::F32({2, 3}, {-1, 2, -3, 4, 0, 6})}});
  EXPECT_EQ(result["r"].values, (std::vector<double>{0, 2, 0, 4, 0, 6}));
}

// Shape inference trusts the model (a node with too few inputs makes it read out of bounds), so
// both drivers refuse such a model before inferring, on the shape-inference failure road.
TEST(PassesDriver, ModelsShapeInferenceCannotTakeAreRefusedBeforeInferring) {
  ModelBuilder b(13);
  b.Input("x", {2, 3}).OutputShaped("y", {2, 3});
  b.Node("Relu", {"x"}, {"r"});
  b.Node("Add", {"r"}, {"y"});  // Add needs two inputs
  const std::string first = "[Tarvel2ONNX] [ERROR] Failed to reinfer shape for this model.\n";
  const std::string reason = "[Tarvel2ONNX] The ONNX model cannot be converted: the node ";

  TempDir dir;
  WriteFile(dir / "in.onnx", b.model.SerializeAsString());
  bool ok = true;
  // Asking for another shape for x brings the run to inference, where the incomplete Add has to
  // stop it.
  std::string log = CaptureOptimize(dir / "in.onnx", dir / "out.onnx", {{"x", {4, 3}}}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.rfind(first + reason, 0), 0u) << log;
  EXPECT_NE(log.find("(Add) does not fit its operator"), std::string::npos) << log;
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.onnx"}));

  testing::internal::CaptureStdout();
  // PruneDeadNodes returns a model and no success flag, so the refusal shows in the printed text
  // and in the result: both nodes stay, the Add still has its single input, and the output is left
  // without a tensor type.
  onnx::ModelProto pruned = tarvel2onnx::PruneDeadNodes(b.model);
  log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.rfind(first + reason, 0), 0u) << log;
  ASSERT_EQ(pruned.graph().node_size(), 2);
  EXPECT_EQ(pruned.graph().node(1).input_size(), 1);
  EXPECT_FALSE(pruned.graph().output(0).type().has_tensor_type());
}

// A shape for an input the model does not have, or of another rank than the input's (which would
// give a Conv's data another rank than its weight), is refused before anything changes: false,
// one line, no output file.
TEST(PassesDriver, InputShapesForMissingInputsOrOfAnotherRankAreRefused) {
  ModelBuilder b(13);
  b.Input("x", {1, 2, 5, 5}).OutputShaped("y", {1, 4, 5, 5});
  b.Constant("W", obu::FloatTensor({4, 2, 3, 3}, obu::Ramp({4, 2, 3, 3}), true));
  b.Node("Conv", {"x", "W"}, {"y"});
  struct Case {
    std::map<std::string, std::vector<int32_t>> shapes;
    std::string line;
  };
  // In the second row x is valid but y is a graph output, so one bad entry refuses the whole
  // request. The last row shows that an empty list means rank 0 and not "leave unchanged".
  const Case cases[] = {
      {{{"nope", {1}}},
       "[Tarvel2ONNX] [ERROR] The model has no input named nope, so no new shape can be given to "
       "it.\n"},
      {{{"x", {1, 2, 5, 5}}, {"y", {1, 4, 5, 5}}},
       "[Tarvel2ONNX] [ERROR] The model has no input named y, so no new shape can be given to "
       "it.\n"},
      {{{"x", {1, 3, -1}}},
       "[Tarvel2ONNX] [ERROR] The new shape of the input x has 3 dimensions, but the input has "
       "4.\n"},
      {{{"x", {}}},
       "[Tarvel2ONNX] [ERROR] The new shape of the input x has 0 dimensions, but the input has "
       "4.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    WriteFile(dir / "in.onnx", b.model.SerializeAsString());
    bool ok = true;
    EXPECT_EQ(CaptureOptimize(dir / "in.onnx", dir / "out.onnx", c.shapes, &ok), c.line);
    EXPECT_FALSE(ok);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.onnx"}));
  }
}

// An input declared without a shape takes a shape of any rank.
TEST(PassesDriver, AnInputWithoutAShapeTakesAnyRank) {
  ModelBuilder b(13);
  b.Input("x", {2, 3}).OutputShaped("y", {2, 3});
  b.Node("Relu", {"x"}, {"y"});
  // Clearing the field removes the shape but keeps the element type. That differs from a shape
  // with no dimensions, which would declare a scalar.
  b.model.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->clear_shape();
  TempDir dir;
  WriteFile(dir / "in.onnx", b.model.SerializeAsString());
  bool ok = false;
  std::string log = CaptureOptimize(dir / "in.onnx", dir / "out.onnx", {{"x", {4, 1, 3}}}, &ok);
  ASSERT_TRUE(ok) << log;
  onnx::ModelProto out = ReadModel(dir / "out.onnx");
  // The new rank 3 differs from the rank 2 still declared for y, so the output's shape has to be
  // inferred afresh.
  EXPECT_EQ(ShapeOf(out.graph().input(0)), (std::vector<int64_t>{4, 1, 3}));
  EXPECT_EQ(ShapeOf(out.graph().output(0)), (std::vector<int64_t>{4, 1, 3}));
}

// An output whose shape inference cannot tell keeps the type it had, so the model stays valid; one
// it can tell gets the new shape.
TEST(PassesDriver, OutputsShapeInferenceCannotTellKeepTheirTypes) {
  ModelBuilder b(13);
  // The length of this input is the rank of y, so with the length unknown, inference cannot tell
  // even how many dimensions y has.
  b.Input("x", {1, 3, -1, -1}).Input("shape", {-1}, onnx::TensorProto::INT64);
  b.OutputShaped("y", {-1, 12}).OutputShaped("z", {1, 3, -1, -1});
  // A Reshape to a shape of unknown length: inference knows the element type only.
  b.Node("Reshape", {"x", "shape"}, {"y"});
  b.Node("Relu", {"x"}, {"z"});
  TempDir dir;
  WriteFile(dir / "in.onnx", b.model.SerializeAsString());
  bool ok = false;
  std::string log = CaptureOptimize(dir / "in.onnx", dir / "out.onnx", {{"x", {1, 3, 2, 2}}}, &ok);
  ASSERT_TRUE(ok) << log;
  onnx::ModelProto out = ReadModel(dir / "out.onnx");
  ASSERT_EQ(out.graph().output_size(), 2);
  // The declared [-1, 12] survives and still fits the new input, which holds 1 * 3 * 2 * 2 = 12
  // values, while z takes the inferred shape.
  EXPECT_EQ(ShapeOf(out.graph().output(0)), (std::vector<int64_t>{-1, 12}));
  EXPECT_EQ(out.graph().output(0).type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
  EXPECT_EQ(ShapeOf(out.graph().output(1)), (std::vector<int64_t>{1, 3, 2, 2}));
  EXPECT_NO_THROW(onnx::checker::check_model(out));
}
