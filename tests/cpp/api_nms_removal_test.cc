// RemoveMultiClassNMS: the inputs of the first "MultiClassNMS" node become the outputs, the tail
// is pruned, and the result runs in onnxruntime.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/nms_removal.h"
#include "onnx_build_util.h"
#include "ort_run.h"

namespace {

onnx::NodeProto* AddNode(onnx::GraphProto* graph, const std::string& type,
                         std::vector<std::string> inputs, std::vector<std::string> outputs,
                         const std::string& domain = "") {
  // The returned pointer refers to the node inside the graph, so a caller can go on to add
  // attributes to it. An empty domain means the standard ONNX operators.
  onnx::NodeProto* node = graph->add_node();
  node->set_op_type(type);
  node->set_domain(domain);
  for (auto& i : inputs) node->add_input(i);
  for (auto& o : outputs) node->add_output(o);
  return node;
}

void SetIo(onnx::ValueInfoProto* vi, const std::string& name, std::vector<int64_t> dims) {
  vi->set_name(name);
  obu::SetTensorType(vi, onnx::TensorProto::FLOAT, &dims);
}

// boxes = raw_boxes * 2, scores = Sigmoid(raw_scores); a detection tail (NMS node of type
// `nms_type`, a second NMS node, a Relu only feeding an old output) follows.
onnx::ModelProto DetectionModel(const std::string& nms_type = "MultiClassNMS") {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  // The detection nodes below belong to the domain "Tarvel", and ONNX wants an import for each
  // domain a model uses.
  auto* custom = model.add_opset_import();
  custom->set_domain("Tarvel");
  custom->set_version(1);
  onnx::GraphProto* g = model.mutable_graph();
  g->set_name("detector");
  SetIo(g->add_input(), "raw_boxes", {1, 5, 4});
  SetIo(g->add_input(), "raw_scores", {1, 3, 5});
  // A scalar constant (no dimensions) that Mul broadcasts over the [1, 5, 4] boxes.
  onnx::AttributeProto* value = AddNode(g, "Constant", {}, {"two"})->add_attribute();
  value->set_name("value");
  value->set_type(onnx::AttributeProto::TENSOR);
  *value->mutable_t() = obu::FloatTensor({}, {2.0f}, true);
  // Other tests pick nodes by index, so the order counts: 0 Constant, 1 Mul, 2 Identity, 3
  // Sigmoid, 4 the first NMS node, 5 Relu, 6 the second NMS node.
  AddNode(g, "Mul", {"raw_boxes", "two"}, {"boxes"});
  AddNode(g, "Identity", {"raw_scores"}, {"scores_in"});
  AddNode(g, "Sigmoid", {"scores_in"}, {"scores"});
  AddNode(g, nms_type, {"boxes", "scores"}, {"det", "num"}, "Tarvel");
  AddNode(g, "Relu", {"raw_boxes"}, {"side"});
  // Takes the same two tensors in the opposite order, so the order of the new outputs shows which
  // NMS node was used.
  AddNode(g, "MultiClassNMS", {"scores", "boxes"}, {"det2", "num2"}, "Tarvel");
  // These outputs get names but no types, so the types found after the removal cannot have been
  // copied from them.
  for (const char* out : {"det", "num", "side", "det2"}) {
    g->add_output()->set_name(out);
  }
  return model;
}

// Outcome of one call. The model is filled in on success; on failure buffer and size keep their
// marker values, which the tests compare.
struct Result {
  bool ok = false;
  onnx::ModelProto model;
  std::unique_ptr<char[]> owner;
  char* buffer = reinterpret_cast<char*>(0x1);  // untouched unless handed over
  int32_t size = -7;
};

Result Remove(const std::string& bytes, int32_t size_override = -100) {
  Result r;
  // -100 stands for "use the real size"; any other value, such as -1, is passed on as given.
  const int32_t size = size_override == -100 ? static_cast<int32_t>(bytes.size()) : size_override;
  r.ok = tarvel2onnx::RemoveMultiClassNMS(bytes.data(), size, &r.buffer, &r.size);
  if (r.ok) {
    // Ownership is taken after a success only: on failure the buffer still holds the marker 0x1,
    // which must not reach delete[].
    r.owner.reset(r.buffer);
    // EXPECT, because the ASSERT macros return without a value and so cannot be used in a function
    // that returns a Result.
    EXPECT_TRUE(r.model.ParseFromArray(r.buffer, r.size));
  }
  return r;
}

TEST(ApiNmsRemoval, InputsOfTheFirstNmsNodeBecomeTheOutputsAndTheTailIsPruned) {
  testing::internal::CaptureStdout();
  Result r = Remove(DetectionModel().SerializeAsString());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok);
  const onnx::GraphProto& g = r.model.graph();
  // The assertion stops the test before the loop below would index outputs that do not exist.
  ASSERT_EQ(g.output_size(), 2);
  const std::vector<std::pair<std::string, std::vector<int64_t>>> want = {{"boxes", {1, 5, 4}},
                                                                          {"scores", {1, 3, 5}}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(g.output(i).name(), want[i].first);
    const auto& tensor = g.output(i).type().tensor_type();
    EXPECT_EQ(tensor.elem_type(), onnx::TensorProto::FLOAT);
    ASSERT_EQ(tensor.shape().dim_size(), 3);  // re-inferred from the kept graph
    for (int k = 0; k < 3; ++k) EXPECT_EQ(tensor.shape().dim(k).dim_value(), want[i].second[k]);
  }
  // Relu is gone although it fed the old output "side", and Identity is gone too, so Sigmoid has
  // to read raw_scores directly. The run below confirms that the rewired graph still computes the
  // same values.
  std::vector<std::string> types;
  for (const auto& node : g.node()) types.push_back(node.op_type());
  EXPECT_EQ(types, (std::vector<std::string>{"Constant", "Mul", "Sigmoid"}));

  // 20 values fill [1, 5, 4] and 15 fill [1, 3, 5].
  const auto boxes = testutil::RandomValues(20, -1, 1, 3);
  const auto scores = testutil::RandomValues(15, -3, 3, 4);
  std::string error;
  const testutil::TensorMap out =
      testutil::RunOrt(r.model,
                       {{"raw_boxes", testutil::F32({1, 5, 4}, boxes)},
                        {"raw_scores", testutil::F32({1, 3, 5}, scores)}},
                       &error);
  ASSERT_FALSE(out.empty()) << error;
  ASSERT_EQ(out.at("boxes").values.size(), 20u);
  // Doubling a float32 is exact, while the Sigmoid below gets a tolerance.
  for (size_t i = 0; i < 20; ++i) EXPECT_FLOAT_EQ(out.at("boxes").values[i], 2 * boxes[i]);
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_NEAR(out.at("scores").values[i], 1.0 / (1.0 + std::exp(-scores[i])), 1e-6);
  }
}

TEST(ApiNmsRemoval, AnOutputThatInferenceCannotTypeKeepsTheFixedDescription) {
  onnx::ModelProto model = DetectionModel();
  // boxes now come from an operator shape inference does not know
  onnx::NodeProto* mul = model.mutable_graph()->mutable_node(1);
  // Node 1 is the Mul that produces "boxes". Its inputs and output stay connected; what is lost is
  // the inferred type and shape of "boxes".
  mul->set_op_type("BoxDecoder");
  mul->set_domain("Tarvel");
  testing::internal::CaptureStdout();
  Result r = Remove(model.SerializeAsString());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok);
  const auto& boxes = r.model.graph().output(0);
  EXPECT_EQ(boxes.name(), "boxes");
  EXPECT_EQ(boxes.type().tensor_type().elem_type(), onnx::TensorProto::FLOAT);
  ASSERT_EQ(boxes.type().tensor_type().shape().dim_size(), 3);
  // The fallback is float with three dimensions of -1, in place of the [1, 5, 4] that inference
  // finds in the test above.
  for (const auto& dim : boxes.type().tensor_type().shape().dim()) EXPECT_EQ(dim.dim_value(), -1);
  EXPECT_EQ(r.model.graph().node(1).op_type(), "BoxDecoder");
}

TEST(ApiNmsRemoval, ModelsWithoutTheNodeAreRefusedAndLeftAlone) {
  // Node 4 is the first NMS node. Node 6 still has inputs, yet the model is refused: the search
  // does not move on to a later NMS node.
  onnx::ModelProto no_inputs = DetectionModel();
  no_inputs.mutable_graph()->mutable_node(4)->clear_input();
  const std::string none =
      "[Tarvel2ONNX] RemoveMultiClassNMS: the model holds no MultiClassNMS node; "
      "nothing was changed.\n";
  // Pairs of model bytes and expected log; an empty log stands for the message in "none". Empty
  // bytes expect that message too, because protobuf parses them as a model with nothing in it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // the framework's name, or any other type, is not matched
      {DetectionModel("multiclass_nms3").SerializeAsString().substr(0), ""},
      {no_inputs.SerializeAsString(),
       "[Tarvel2ONNX] RemoveMultiClassNMS: the model holds no MultiClassNMS node with inputs; "
       "nothing was changed.\n"},
      {std::string(), none},
      {std::string("\xff\xff\xff\xff garbage"),
       "[Tarvel2ONNX] RemoveMultiClassNMS: the buffer (12 bytes) does not hold an ONNX model; "
       "nothing was changed.\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string bytes = cases[i].first;
    if (i == 0) {
      // only a node of exactly "MultiClassNMS" counts: drop the second, real one
      onnx::ModelProto m = DetectionModel("multiclass_nms3");
      // Takes off node 6, which DetectionModel adds as "MultiClassNMS" whatever type the first NMS
      // node gets.
      m.mutable_graph()->mutable_node()->RemoveLast();
      bytes = m.SerializeAsString();
    }
    testing::internal::CaptureStdout();
    Result r = Remove(bytes);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.ok) << i;
    EXPECT_EQ(log, cases[i].second.empty() ? none : cases[i].second) << i;
    // A refusal leaves both outputs at the markers set in Result.
    EXPECT_EQ(r.buffer, reinterpret_cast<char*>(0x1)) << i;
    EXPECT_EQ(r.size, -7) << i;
  }
  // A negative size and a null buffer must return false; their messages are not compared.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Remove("x", -1).ok);
  EXPECT_FALSE(tarvel2onnx::RemoveMultiClassNMS(nullptr, 5, nullptr, nullptr));
  testing::internal::GetCapturedStdout();
}

}  // namespace
