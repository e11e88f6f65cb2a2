// ModelConverter steps that need no framework model: unique tensor names, merging extra
// constants, serialisation, IR versions; the CustomOp record; the Python import check.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/export.h"
#include "converter/model_converter.h"
#include "core/mapper.h"
#include "core/registry.h"
#include "python/version_check.h"

using tarvel2onnx::ModelConverter;
using tarvel2onnx::NodeList;
using tarvel2onnx::OnnxHelper;
using tarvel2onnx::QuantParams;
using tarvel2onnx::ValueInfoList;
using tarvel2onnx::Weight;

namespace {

// Calls single steps of ModelConverter, and a few small helpers around it, on graphs built by
// hand, and compares names, bytes and messages exactly. The renaming tests pass parameters,
// inputs, outputs and a helper holding the nodes to MakeTensorNamesUnique, which changes them in
// place. Fresh names depend on counters in the shared MapperRegistry, so the UniqueNames fixture
// resets these before each test. The names already used are kept in the converter, which is why
// the tests create a new one for each scenario.
std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<std::string>& names) {
  return {names.begin(), names.end()};
}

// The renaming tests look only at the name; the type and the shape are there to make a complete
// record.
std::shared_ptr<onnx::ValueInfoProto> Info(const std::string& name) {
  tarvel2onnx::TensorMeta meta;
  meta.tensor_name = name;
  meta.data_type = 5;
  meta.dims = {2};
  return tarvel2onnx::NewValueInfo(meta);
}

// A Weight stores plain bytes, so its shape and its byte count must agree: 32 values give dims
// {32} and 128 raw bytes.
Weight FloatWeight(std::vector<float> values) {
  Weight w;
  w.data_type = 5;
  w.dims = {static_cast<int32_t>(values.size())};
  w.raw_bytes.resize(values.size() * sizeof(float));
  std::memcpy(w.raw_bytes.data(), values.data(), w.raw_bytes.size());
  return w;
}

// The counters outlive a single test. Without the reset, a name expected as "y.0" could come out
// with a higher number, depending on which tests ran before.
class UniqueNames : public ::testing::Test {
 protected:
  void SetUp() override { tarvel2onnx::MapperRegistry::Instance()->ResetNameCounters(); }
};

}  // namespace

TEST_F(UniqueNames, LaterWritersGetFreshNamesAndReadersFollow) {
  ModelConverter converter;
  OnnxHelper helper;
  NodeList params{tarvel2onnx::WeightToConstantNode("w", FloatWeight({1, 2}))};
  ValueInfoList inputs{Info("x")};
  ValueInfoList outputs{Info("y"), Info("w")};
  auto n0 = helper.NewNode("Relu", {"x"}, {"y"});
  // Inputs are resolved before the node's own output is renamed, so Add still reads the old y and
  // writes y.0. The other way round, the node would read its own result.
  auto n1 = helper.NewNode("Add", {"y", "w"}, {"y"});  // reads and writes y
  auto n2 = helper.NewNode("Abs", {"y"}, {"y"});
  auto n3 = helper.NewNode("Neg", {"y"}, {"z"});
  helper._quant_params["y"] = QuantParams({0.5f}, {0}, "s", "zp", 0);
  converter.MakeTensorNamesUnique(&params, &inputs, &outputs, &helper, &helper._quant_params,
                                  false);

  EXPECT_EQ(Names(n0->output()), std::vector<std::string>{"y"});
  EXPECT_EQ(Names(n1->input()), (std::vector<std::string>{"y", "w"}));
  // A new name is built from the current name, not from the original one: y becomes y.0, and the
  // next writer turns that into y.0.0 rather than y.1.
  EXPECT_EQ(Names(n1->output()), std::vector<std::string>{"y.0"});
  EXPECT_EQ(Names(n2->input()), std::vector<std::string>{"y.0"});
  EXPECT_EQ(Names(n2->output()), std::vector<std::string>{"y.0.0"});
  EXPECT_EQ(Names(n3->input()), std::vector<std::string>{"y.0.0"});
  // A graph output follows the last writer of its name. Nothing writes w again, so the second
  // output keeps its name.
  EXPECT_EQ(outputs[0]->name(), "y.0.0");
  EXPECT_EQ(outputs[1]->name(), "w");
  // The quantisation record follows the first renaming; the original stays.
  EXPECT_EQ(helper._quant_params.count("y"), 1u);
  ASSERT_EQ(helper._quant_params.count("y.0"), 1u);
  EXPECT_EQ(helper._quant_params["y.0"].scale_name, "s");
  // Parameters, graph inputs and node outputs are all recorded, with both the original and the
  // drawn names. A later graph handled by the same converter must avoid every one of them.
  EXPECT_EQ(converter._used_tensor_names,
            (std::set<std::string>{"w", "x", "y", "y.0", "y.0.0", "z"}));
}

TEST_F(UniqueNames, DrawnNameNeverClashesWithANameInUse) {
  ModelConverter converter;
  OnnxHelper helper;
  NodeList params;
  ValueInfoList inputs{Info("x")};
  // "y.0" is a real variable of the graph and "y.1" was taken by an earlier graph of the run.
  ValueInfoList outputs{Info("y"), Info("y.0")};
  // The set stays in the converter between calls, so filling it by hand stands for a graph that
  // was handled earlier.
  converter._used_tensor_names.insert("y.1");
  auto n0 = helper.NewNode("Relu", {"x"}, {"y"});
  auto n1 = helper.NewNode("Exp", {"y"}, {"y"});
  // This node comes after the one that needs a fresh name. Its y.0 must be known before the first
  // name is drawn, or Exp would take it.
  auto n2 = helper.NewNode("Neg", {"x"}, {"y.0"});
  converter.MakeTensorNamesUnique(&params, &inputs, &outputs, &helper, &helper._quant_params,
                                  false);

  // Candidates are tried in turn: y.0 belongs to the graph, y.1 was used before, y.2 is free.
  EXPECT_EQ(Names(n1->output()), std::vector<std::string>{"y.2"});
  EXPECT_EQ(Names(n2->output()), std::vector<std::string>{"y.0"});
  EXPECT_EQ(outputs[0]->name(), "y.2");
  EXPECT_EQ(outputs[1]->name(), "y.0");
}

TEST_F(UniqueNames, ParameterNameTakenTwiceWarnsAndKeepsItsName) {
  ModelConverter converter;
  // Marks w as used before the call, so the parameter of that name counts as a second one.
  converter._used_tensor_names.insert("w");
  OnnxHelper helper;
  NodeList params{tarvel2onnx::WeightToConstantNode("w", FloatWeight({1}))};
  ValueInfoList inputs, outputs;
  testing::internal::CaptureStdout();
  converter.MakeTensorNamesUnique(&params, &inputs, &outputs, &helper, &helper._quant_params,
                                  false);
  // The text is compared in full, so any change to the message has to be made here as well. The
  // clash is only reported: conversion goes on and the parameter is not renamed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Tarvel2ONNX] [WARNING] There's dumplicate names in exported parameters.\n");
  EXPECT_EQ(params[0]->output(0), "w");
}

TEST_F(UniqueNames, LoopNamesAreKeptOnlyWhenAsked) {
  for (bool keep : {false, true}) {
    // SetUp runs once for the whole test, not for each pass of this loop, so the second pass would
    // otherwise start from counters the first has advanced.
    tarvel2onnx::MapperRegistry::Instance()->ResetNameCounters();
    ModelConverter converter;
    OnnxHelper helper;
    NodeList params;
    ValueInfoList inputs{Info("c")};
    ValueInfoList outputs{Info("c")};
    // The graph input c counts as the first writer of its name, which makes the Loop output c a
    // second one that would normally be renamed.
    auto loop = helper.NewNode("Loop", {"trip", "c"}, {"c"});
    converter.MakeTensorNamesUnique(&params, &inputs, &outputs, &helper, &helper._quant_params,
                                    keep);
    EXPECT_EQ(loop->output(0), keep ? "c" : "c.0") << "keep_loop_names " << keep;
    // The names of a Loop are collected in both settings, and as they were before renaming: c is
    // in the set, c.0 is not.
    EXPECT_EQ(converter._loop_tensor_names, (std::set<std::string>{"c", "trip"}));
  }
}

TEST(MergeWeightConstants, ReplacesTheParameterOfTheSameNameAndAppends) {
  ModelConverter converter;
  NodeList params{tarvel2onnx::WeightToConstantNode("a", FloatWeight({1})),
                  tarvel2onnx::WeightToConstantNode("b", FloatWeight({2})),
                  tarvel2onnx::WeightToConstantNode("c", FloatWeight({3}))};
  std::map<std::string, Weight> extra{{"b", FloatWeight({20})}, {"z", FloatWeight({9})}};
  converter.MergeWeightConstants(extra, &params);
  std::vector<std::string> order;
  for (const auto& n : params) order.push_back(n->output(0));
  // A replaced parameter does not keep its place. The old b is dropped, leaving a and c, and then
  // the extra weights are appended in the key order of the map: b, z.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b", "z"}));
  float value = 0;
  // Position 2 is the new b. Its value shows that the extra weight won: 20, not the 2 it had
  // before.
  std::memcpy(&value, params[2]->attribute(0).t().raw_data().data(), sizeof(float));
  EXPECT_EQ(value, 20.0f);
}

TEST(SerializeReleasing, GivesTheBytesOfTheLibrarySerialiser) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.set_producer_name("p");
  model.set_doc_string("d");
  auto* op = model.add_opset_import();
  op->set_version(17);
  op = model.add_opset_import();
  op->set_domain("Tarvel");
  op->set_version(1);
  auto* meta = model.add_metadata_props();
  meta->set_key("k");
  meta->set_value("v");
  auto* graph = model.mutable_graph();
  graph->set_name("g");
  // The three tensors hold 1200, 2400 and 3600 bytes. Lengths above 127 take more than one byte in
  // the protobuf encoding, so the length prefixes written by hand are tested beyond the simplest
  // case.
  for (int i = 0; i < 3; ++i) {
    auto node = tarvel2onnx::WeightToConstantNode(
        "w" + std::to_string(i), FloatWeight(std::vector<float>(300 * (i + 1), 1.5f)));
    *graph->add_node() = *node;
  }
  auto* relu = graph->add_node();
  relu->set_op_type("Relu");
  relu->add_input("w0");
  relu->add_output("y");
  *graph->add_input() = *Info("x");
  *graph->add_output() = *Info("y");
  *graph->add_value_info() = *Info("v");
  // The graph also has inputs, outputs, value info and an initializer, so the bytes match only if
  // the nodes are placed correctly among the other fields.
  auto* init = graph->add_initializer();
  init->set_name("i");
  init->set_data_type(1);
  init->add_float_data(1.0f);

  std::string expected;
  // The expected bytes must be taken first, because SerializeReleasing empties the node list of
  // the model it writes.
  ASSERT_TRUE(model.SerializeToString(&expected));
  std::string got;
  ASSERT_TRUE(ModelConverter::SerializeReleasing(&model, &got));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(model.graph().node_size(), 0);  // the nodes were released as they were written
  EXPECT_EQ(model.opset_import_size(), 2);  // everything else is given back
  EXPECT_EQ(model.graph().input(0).name(), "x");

  // A model without a graph must not gain an empty one: a graph that is set but empty would still
  // add a tag and a zero length to the output.
  onnx::ModelProto no_graph;
  no_graph.set_ir_version(3);
  ASSERT_TRUE(no_graph.SerializeToString(&expected));
  // got still holds the bytes of the first model, so this also checks that the result replaces the
  // string instead of being appended to it.
  ASSERT_TRUE(ModelConverter::SerializeReleasing(&no_graph, &got));
  EXPECT_EQ(got, expected);
}

TEST(IrVersionForOpset, FollowsTheTableAndEndsOutsideIt) {
  const std::vector<std::pair<int, int>> table = {{7, 3},  {8, 3},  {9, 4},  {10, 5}, {11, 6},
                                                  {12, 7}, {13, 7}, {14, 7}, {15, 8}, {16, 8},
                                                  {17, 8}, {18, 8}, {19, 9}, {20, 9}, {21, 10}};
  for (const auto& [opset, ir] : table) {
    ModelConverter converter;
    // Set by hand because no conversion runs here to choose the opset.
    converter._opset_version = opset;
    EXPECT_EQ(converter.IrVersionForOpset(), ir) << "opset " << opset;
  }
  // The nearest values on either side of the table, which covers opsets 7 to 21.
  for (int opset : {6, 22}) {
    // The call ends the process, so EXPECT_DEATH runs it in a child process and matches what that
    // wrote to stderr. The anchors in the pattern allow no other output around the message.
    EXPECT_DEATH(
        {
          ModelConverter converter;
          converter._opset_version = opset;
          converter._verbose_log = true;
          converter.IrVersionForOpset();
        },
        "^\\[ERROR\\] Due to opset version, the model exporting is aborted\\.\n$");
  }
}

TEST(CustomOpRecord, DefaultsAndAssignmentsCopyBothFieldsWhole) {
  tarvel2onnx::CustomOp record;
  EXPECT_STREQ(record.source_op, "null");
  EXPECT_STREQ(record.target_op, "tarvel2onnx_null");
  // "null" fills 4 characters and "tarvel2onnx_null" 16. Everything behind them must be zero, not
  // just the terminator.
  for (size_t i = 4; i < sizeof(record.source_op); ++i) ASSERT_EQ(record.source_op[i], 0);
  for (size_t i = 16; i < sizeof(record.target_op); ++i) ASSERT_EQ(record.target_op[i], 0);

  tarvel2onnx::CustomOp source;
  // Both arrays are filled to the last byte with no terminator, so a copy that works on C strings
  // instead of whole arrays would not pass.
  std::memset(source.source_op, 'a', sizeof(source.source_op));
  std::memset(source.target_op, 'b', sizeof(source.target_op));
  tarvel2onnx::CustomOp copy;
  copy = source;
  EXPECT_EQ(std::memcmp(&copy, &source, sizeof(source)), 0);
  tarvel2onnx::CustomOp moved;
  moved = std::move(source);
  EXPECT_EQ(std::memcmp(&moved, &copy, sizeof(copy)), 0);
  EXPECT_EQ(std::memcmp(&source, &copy, sizeof(copy)), 0);  // the source is left unchanged
}

TEST(PythonImportCheck, AcceptsOnlyTheBuildVersionFollowedByANonDigit) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"3.11.2 (main, Mar 13 2023) [GCC 12.2.0]", true},
      {"3.11", true},
      {"3.11+", true},
      {"3.110", false},
      {"3.12.0", false},
      {"3.1", false},
      {"2.7.18", false}};
  for (const auto& [runtime, ok] : cases) {
    // The build version has to be a prefix that ends at a number boundary. "3.11+" passes, "3.110"
    // fails because a digit follows, and "3.1" fails because it is shorter than "3.11".
    EXPECT_EQ(tarvel2onnx::PythonVersionMatches("3.11", runtime), ok) << runtime;
  }
  // The build version comes first and the interpreter's second, the latter with its patch number
  // as passed in.
  EXPECT_EQ(tarvel2onnx::PythonVersionMismatchText("3.8", "3.9.1"),
            "Python version mismatch: module was compiled for Python 3.8, but the interpreter "
            "version is incompatible: 3.9.1.");
}

TEST(ExternalData, MovesConstantTensorsAbove128BytesIntoOneFile) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/sub\\ext.bin";  // a backslash splits the location
  auto make_graph = [] {
    onnx::GraphProto graph;
    // The first size lies exactly on the limit and stays inline; the second is one float above it
    // and moves.
    for (size_t floats : {32u, 33u, 40u}) {  // 128, 132 and 160 bytes
      *graph.add_node() = *tarvel2onnx::WeightToConstantNode(
          "c" + std::to_string(floats), FloatWeight(std::vector<float>(floats, 2.0f)));
    }
    // A node without attributes has no tensor to look at and must be passed over.
    auto* relu = graph.add_node();
    relu->set_op_type("Relu");
    return graph;
  };
  for (int run = 0; run < 2; ++run) {  // the second run empties the file first
    // The graph is built again for each run because the move leaves its tensors empty. If the file
    // were appended to instead of emptied, the second run would end with 584 bytes, not 292.
    onnx::GraphProto graph = make_graph();
    bool written = false;
    testing::internal::CaptureStdout();
    ModelConverter().MoveWeightsToExternalData(&graph, path, &written);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Tarvel2ONNX] The exported ONNX model is bigger than 2G, external data will save to "
              "file: " +
                  path + "\n[Tarvel2ONNX] External data (292 bytes) written to: " + path +
                  "; keep it beside the ONNX model file, which refers to it as \"ext.bin\".\n");
    EXPECT_TRUE(written);
    const onnx::TensorProto& kept = graph.node(0).attribute(0).t();
    EXPECT_EQ(kept.raw_data().size(), 128u);
    EXPECT_EQ(kept.external_data_size(), 0);
    std::vector<std::pair<std::string, std::string>> entries;
    for (int n : {1, 2}) {
      const onnx::TensorProto& moved = graph.node(n).attribute(0).t();
      EXPECT_EQ(moved.data_location(), onnx::TensorProto::EXTERNAL);
      EXPECT_TRUE(moved.raw_data().empty());
      // The entries of both tensors go into one list, in node order, so the check below also shows
      // that the second offset equals the first length.
      for (const auto& e : moved.external_data()) entries.emplace_back(e.key(), e.value());
    }
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"location", "ext.bin"},
                                                                         {"offset", "0"},
                                                                         {"length", "132"},
                                                                         {"location", "ext.bin"},
                                                                         {"offset", "132"},
                                                                         {"length", "160"}}));
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so the read position is its size: 132 + 160.
    EXPECT_EQ(static_cast<int64_t>(file.tellg()), 292);
  }
  std::remove(path.c_str());
  // Folders on the way to the data file are not created; failing to open it ends the process with
  // a message that names the path.
  EXPECT_DEATH(
      {
        onnx::GraphProto graph = make_graph();
        ModelConverter().MoveWeightsToExternalData(&graph, dir + "/no/such/dir/x", nullptr);
      },
      "\\[ERROR\\] Failed to open: .*/no/such/dir/x file to save external data\n$");
}

TEST_F(UniqueNames, OmittedOptionalInputsAndOutputsStayEmpty) {
  ModelConverter converter;
  OnnxHelper helper;
  NodeList params;
  ValueInfoList inputs{Info("x")};
  ValueInfoList outputs{Info("y")};
  // An empty name marks an optional output that is left out. Both Dropout nodes have one, and if
  // it counted as a tensor name, the second would look like a repeated writer and be renamed.
  auto first = helper.NewNode("Dropout", {"x"}, {"a", ""});
  auto second = helper.NewNode("Dropout", {"a"}, {"b", ""});
  // Inputs are told apart by position, so the gap has to remain for "scales" to stay the third
  // input.
  auto resize = helper.NewNode("Resize", {"b", "", "scales"}, {"y"});
  converter.MakeTensorNamesUnique(&params, &inputs, &outputs, &helper, &helper._quant_params,
                                  false);
  EXPECT_EQ(Names(first->output()), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(Names(second->output()), (std::vector<std::string>{"b", ""}));
  EXPECT_EQ(Names(resize->input()), (std::vector<std::string>{"b", "", "scales"}));
  // The empty name is not recorded as used either, so it cannot cause a clash in a later graph.
  EXPECT_EQ(converter._used_tensor_names.count(""), 0u);
}
