// The optimisation layer: registry, Optimize, rewiring refusal, model-level fields, import
// failures, external data, the large tensors kept out of the graph.
#include <gtest/gtest.h>
#include <onnx/checker.h>

#include <algorithm>
#include <stdexcept>

#include "onnx_build_util.h"
#include "optimizer/pass_registry.h"
#include "optimizer/standard_passes.h"
#include "optimizer/tensor_keeper.h"

namespace opt = onnx::optimization;
using obu::ModelBuilder;

namespace {

// Counts exact matches, so that a name listed twice can be told from one listed once.
size_t CountName(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

}  // namespace

// The test registers nothing itself: the passes must already be in the global registry when it
// starts. An unknown name has to give null from find rather than an exception.
TEST(OptimizerRegistry, StandardPassesAreRegisteredAtLoad) {
  auto& registry = opt::GetGlobalPassRegistry();
  for (const char* name : {"eliminate_identity", "eliminate_deadend", "fuse_consecutive_transposes",
                           "fuse_matmul_add_bias_into_gemm", "eliminate_unused_initializer"}) {
    ASSERT_NE(registry.find(name), nullptr) << name;
    EXPECT_EQ(registry.find(name)->getPassName(), name);
    EXPECT_GE(CountName(registry.GetAvailablePasses(), name), 1u) << name;
  }
  EXPECT_EQ(registry.find("no_such_pass"), nullptr);
}

// Works on the global registry that other tests in the process share. Registering the same pass
// type again leaves an equivalent pass under the name, so those tests still find it.
TEST(OptimizerRegistry, RegisteringAgainReplacesTheObjectAndKeepsTheNameListedOnce) {
  auto& registry = opt::GetGlobalPassRegistry();
  auto before = registry.find("eliminate_identity");
  const std::vector<std::string> names = registry.pass_names;
  size_t objects = registry.passes.size();
  // Registering twice shows that replacing an already replaced pass adds no entry either.
  registry.registerPass<opt::EliminateIdentity>();
  registry.registerPass<opt::EliminateIdentity>();
  EXPECT_NE(registry.find("eliminate_identity"), before);
  EXPECT_EQ(CountName(registry.pass_names, "eliminate_identity"), 1u);
  // Comparing the whole list also checks that the order of the names is unchanged.
  EXPECT_EQ(registry.pass_names, names);
  EXPECT_EQ(registry.passes.size(), objects);
}

TEST(OptimizerOptimize, UnknownPassNameIsAnErrorNamingIt) {
  ModelBuilder b;
  b.Input("x", {2}).Output("y");
  b.Node("Identity", {"x"}, {"t"});
  b.Node("Relu", {"t"}, {"y"});
  try {
    // A valid name comes first, so the error has to pick out the second one.
    opt::Optimize(b.model, {"eliminate_identity", "eliminate_everything"});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The quotes are part of the searched text: the message must contain the name in double
    // quotes.
    EXPECT_NE(std::string(e.what()).find("\"eliminate_everything\""), std::string::npos)
        << e.what();
  }
}

TEST(OptimizerOptimize, ModelLevelFieldsSurvive) {
  // IR version 7 differs from the builder's default of 8, so falling back to a default would show
  // up below.
  ModelBuilder b(13, 7);
  b.model.set_producer_name("tarvel2onnx");
  b.model.set_producer_version("1.0");
  b.model.set_doc_string("model doc");
  b.model.set_model_version(5);
  // A second opset import with its own domain checks that the list is carried over whole and in
  // order, not just its default entry.
  auto* custom = b.model.add_opset_import();
  custom->set_domain("Tarvel");
  custom->set_version(1);
  auto* meta = b.model.add_metadata_props();
  meta->set_key("k");
  meta->set_value("v");
  b.model.add_functions()->set_name("f");
  b.model.mutable_functions(0)->set_domain("Tarvel");
  b.graph()->set_doc_string("graph doc");
  b.Input("x", {2}).Output("y");
  b.Node("Identity", {"x"}, {"t"});
  b.Node("Relu", {"t"}, {"y"});

  onnx::ModelProto out = opt::Optimize(b.model, {"eliminate_identity"});
  EXPECT_EQ(out.ir_version(), 7);
  EXPECT_EQ(out.producer_name(), "tarvel2onnx");
  EXPECT_EQ(out.producer_version(), "1.0");
  EXPECT_EQ(out.doc_string(), "model doc");
  EXPECT_EQ(out.model_version(), 5);
  ASSERT_EQ(out.opset_import_size(), 2);
  EXPECT_EQ(out.opset_import(0).version(), 13);
  EXPECT_EQ(out.opset_import(1).domain(), "Tarvel");
  ASSERT_EQ(out.metadata_props_size(), 1);
  EXPECT_EQ(out.metadata_props(0).value(), "v");
  ASSERT_EQ(out.functions_size(), 1);
  EXPECT_EQ(out.functions(0).name(), "f");
  EXPECT_EQ(out.graph().name(), "test_graph");
  EXPECT_EQ(out.graph().doc_string(), "graph doc");
  // Only the Relu is left, which proves that the pass did run and that the fields above survived a
  // real rewrite.
  EXPECT_EQ(out.graph().node_size(), 1);
}

// Each case breaks one thing in an otherwise tiny model, and each must end in
// std::invalid_argument rather than a result.
TEST(OptimizerOptimize, ModelsTheImportRefusesAreClearErrors) {
  struct Case {
    const char* what;
    onnx::ModelProto model;
  };
  std::vector<Case> cases;
  {
    ModelBuilder b;
    b.Input("x", {2}).Output("y");
    // "nowhere" is neither a graph input, an initializer nor the output of a node.
    b.Node("Relu", {"nowhere"}, {"y"});
    cases.push_back({"undefined input", b.model});
  }
  {
    ModelBuilder b;
    b.model.clear_ir_version();
    // The graph has no nodes and passes x straight through, which leaves the cleared IR version as
    // the point of the case.
    b.Input("x", {2}).Output("x");
    cases.push_back({"no IR version", b.model});
  }
  {
    ModelBuilder b;
    b.Input("x", {2}).Output("y");
    b.Node("Relu", {"x"}, {"y"});
    // A default TensorProto has the data type UNDEFINED. The initializer is not read by any node,
    // yet the import must still reject it.
    b.Initializer("w", onnx::TensorProto());
    cases.push_back({"undefined tensor type", b.model});
  }
  {
    ModelBuilder b;
    b.Input("x", {2}).Output("y");
    auto* n = b.Node("Relu", {"x"}, {"y"});
    auto* a = n->add_attribute();
    a->set_name("s");
    a->set_type(onnx::AttributeProto::SPARSE_TENSOR);
    cases.push_back({"sparse attribute", b.model});
  }
  for (auto& c : cases) {
    EXPECT_THROW(opt::Optimize(c.model, {"eliminate_identity"}), std::invalid_argument) << c.what;
  }
}

TEST(OptimizerRewire, RefusedBetweenGraphInputsAndOutputs) {
  // Identity from a graph input straight to a graph output, and from an initializer to an
  // output: both stay. Identity of a node output to a graph output goes and the producer's
  // output takes the graph output's name.
  ModelBuilder b;
  b.Input("x", {2, 3})
      .OutputShaped("y", {2, 3})
      .OutputShaped("z", {2, 3})
      .OutputShaped("w", {2, 3});
  b.Initializer("init", obu::FloatTensor({2, 3}, obu::Ramp({2, 3})));
  // The names x and y are both fixed by the graph's interface, so neither can be renamed to the
  // other and the Identity is what links them. The same holds for init and z in the next node.
  b.Node("Identity", {"x"}, {"y"});
  b.Node("Identity", {"init"}, {"z"});
  b.Node("Relu", {"x"}, {"r"});
  b.Node("Identity", {"r"}, {"w"});
  onnx::ModelProto out = opt::Optimize(b.model, {"eliminate_identity"});
  EXPECT_EQ(obu::CountOps(out, "Identity"), 2);
  const auto* relu = obu::FindOp(out.graph(), "Relu");
  ASSERT_NE(relu, nullptr);
  // The Relu first wrote r. Once the Identity behind it is gone, it has to write w directly, or
  // the graph output would have no producer.
  EXPECT_EQ(relu->output(0), "w");
  EXPECT_NO_THROW(onnx::checker::check_model(out));
  obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({2, 3})}});
}

TEST(OptimizerExternalData, ReferencesSurviveOptimize) {
  ModelBuilder b;
  b.Input("x", {4}).Output("y");
  // The tensor has dims but no inline values: 4 floats take 16 bytes, which is the "length" below.
  // The second tensor therefore starts at offset 16 of the same file.
  onnx::TensorProto w = obu::FloatTensor({4}, {});
  // Set by hand because w is added to the graph directly, without the builder's Initializer, which
  // would name it.
  w.set_name("w");
  w.set_data_location(onnx::TensorProto::EXTERNAL);
  auto add_entry = [](onnx::TensorProto* t, const char* k, const char* v) {
    auto* e = t->add_external_data();
    e->set_key(k);
    e->set_value(v);
  };
  add_entry(&w, "location", "weights.bin");
  add_entry(&w, "offset", "0");
  add_entry(&w, "length", "16");
  *b.graph()->add_initializer() = w;
  onnx::TensorProto c = obu::FloatTensor({4}, {});
  c.set_data_location(onnx::TensorProto::EXTERNAL);
  add_entry(&c, "location", "weights.bin");
  add_entry(&c, "offset", "16");
  add_entry(&c, "length", "16");
  b.Constant("c", c);
  b.Node("Identity", {"x"}, {"t"});
  b.Node("Add", {"t", "w"}, {"s"});
  b.Node("Mul", {"s", "c"}, {"y"});

  // The test creates no weights.bin and runs neither model; it compares the references, not the
  // weights behind them.
  onnx::ModelProto out = opt::Optimize(b.model, {"eliminate_identity", "eliminate_deadend"});
  EXPECT_EQ(obu::CountOps(out, "Identity"), 0);
  ASSERT_EQ(out.graph().initializer_size(), 1);
  // Comparing serialized bytes covers the name, dims, data location and all external_data entries
  // at once.
  EXPECT_EQ(out.graph().initializer(0).SerializeAsString(), w.SerializeAsString());
  const onnx::TensorProto* kept = obu::ConstantValue(out.graph(), "c");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->SerializeAsString(), c.SerializeAsString());
}

namespace {

// x -> Identity -> Add(big) -> Mul(big_dup) -> Reshape(shape) -> y, with a 4 KiB float constant,
// a second one nothing reads, and an INT64 shape of 1 KiB.
ModelBuilder LargeConstantsModel() {
  ModelBuilder b;
  b.Input("x", {1024}).Output("y");
  // The order of these calls matters to the tests below, which reach constants by position: big is
  // node 0, unused is node 1 and shape is node 2. All three use raw data, since the tests look at
  // raw_data.
  b.Constant("big", obu::FloatTensor({1024}, obu::Ramp({1024}), true));
  b.Constant("unused", obu::FloatTensor({512}, obu::Ramp({512}), true));
  // The shape is 1024 followed by 127 ones. Its product is still 1024, so the Reshape fits, while
  // the list itself grows to 128 * 8 = 1024 bytes.
  std::vector<int64_t> shape(128, 1);
  shape[0] = 1024;
  b.Constant("shape", obu::Int64Tensor({128}, shape, true));
  b.Node("Identity", {"x"}, {"t"});
  b.Node("Add", {"t", "big"}, {"s"});
  b.Node("Reshape", {"s", "shape"}, {"y"});
  return b;
}

}  // namespace

TEST(OptimizerKeptTensors, GivingUpTheModelGivesTheSameResultWithoutCopies) {
  const ModelBuilder b = LargeConstantsModel();
  const std::vector<std::string> passes = {"eliminate_identity", "eliminate_deadend"};
  // The lvalue call leaves b.model intact, so its result serves as the reference for the call that
  // gives its model up.
  const onnx::ModelProto want = opt::Optimize(b.model, passes);
  onnx::ModelProto given = b.model;
  // given is read again after the move on purpose: its nodes are expected to be still there, and
  // the checks below tell which payloads were taken out of them.
  const onnx::ModelProto got = opt::Optimize(std::move(given), passes);
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
  // The float weights went into the result; the INT64 list, whose values passes read, was copied.
  EXPECT_TRUE(obu::ConstantValue(given.graph(), "big")->raw_data().empty());
  EXPECT_EQ(obu::ConstantValue(given.graph(), "shape")->raw_data().size(), 1024u);
  // 1024 floats of 4 bytes each, now held by the result.
  EXPECT_EQ(obu::ConstantValue(got.graph(), "big")->raw_data().size(), 4096u);
}

TEST(OptimizerKeptTensors, ADuplicatedPlaceholderGetsACopyAndChangedDims) {
  const ModelBuilder b = LargeConstantsModel();
  onnx::ModelProto model = b.model;
  opt::TensorKeeper keeper(opt::TensorKeeper::Choice::kLargeInline);
  ASSERT_TRUE(keeper.Strip(&model));
  // Node 0 is the big constant. After Strip it keeps its dims, but its bytes are held by the
  // keeper.
  const onnx::TensorProto& placeholder = model.graph().node(0).attribute(0).t();
  EXPECT_FALSE(placeholder.has_raw_data());
  EXPECT_EQ(obu::Dims(placeholder), std::vector<int64_t>{1024});
  // As a pass might: the constant copied under another output, with other dims.
  onnx::NodeProto copy = model.graph().node(0);
  copy.set_output(0, "big2");
  // 32 * 32 is again 1024 elements, so the same 4096 bytes fit the new dims.
  copy.mutable_attribute(0)->mutable_t()->clear_dims();
  copy.mutable_attribute(0)->mutable_t()->add_dims(32);
  copy.mutable_attribute(0)->mutable_t()->add_dims(32);
  *model.mutable_graph()->add_node() = copy;
  // Two nodes now stem from one kept tensor, so its bytes have to reach both; handing them to the
  // first alone would leave the other empty.
  keeper.Restore(&model);
  const onnx::TensorProto& original = b.model.graph().node(0).attribute(0).t();
  EXPECT_EQ(model.graph().node(0).attribute(0).t().SerializeAsString(),
            original.SerializeAsString());
  // The expected copy is the original with new dims, so every other field must match, while the
  // dims set on the placeholder must win over the kept ones.
  onnx::TensorProto reshaped = original;
  reshaped.clear_dims();
  reshaped.add_dims(32);
  reshaped.add_dims(32);
  // The copy was appended after all the other nodes, which makes it the last one.
  const onnx::TensorProto& restored_copy =
      model.graph().node(model.graph().node_size() - 1).attribute(0).t();
  EXPECT_EQ(restored_copy.SerializeAsString(), reshaped.SerializeAsString());
  // The 2 KiB constant nothing reads came back as well; the INT64 list was never taken.
  EXPECT_EQ(model.graph().node(1).attribute(0).t().SerializeAsString(),
            b.model.graph().node(1).attribute(0).t().SerializeAsString());
}
