// External data of the finishing stages: the moved tensors load from beside the saved model.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "converter/model_converter.h"
#include "onnx_build_util.h"
#include "ort_run.h"

namespace {

using tarvel2onnx::ModelConverter;

// Builds a small ONNX model whose weights sit in Constant nodes, has MoveWeightsToExternalData
// move the larger ones into a data file, then checks the model's references and the file against
// each other. The tests start from SmallModel and find tensors by node index, so the order in
// which it adds nodes matters. Its two moved tensors take 129 + 160 = 289 bytes, a sum the
// expected messages, offsets and file sizes depend on. Each test works in a temporary folder of
// its own and removes it at the end.
onnx::NodeProto* AddNode(onnx::GraphProto* graph, const std::string& type,
                         std::vector<std::string> inputs, std::vector<std::string> outputs) {
  onnx::NodeProto* node = graph->add_node();
  node->set_op_type(type);
  for (auto& i : inputs) node->add_input(i);
  for (auto& o : outputs) node->add_output(o);
  return node;
}

// The tensor becomes attribute 0 of the node, which is where the tests look for it with
// attribute(0).t(). The given name is that of the node's output, the one other nodes read.
void AddConstant(onnx::GraphProto* graph, const std::string& name, const onnx::TensorProto& t) {
  onnx::AttributeProto* attr = AddNode(graph, "Constant", {}, {name})->add_attribute();
  attr->set_name("value");
  attr->set_type(onnx::AttributeProto::TENSOR);
  *attr->mutable_t() = t;
}

onnx::TensorProto Uint8Tensor(size_t count) {
  onnx::TensorProto t;
  t.add_dims(static_cast<int64_t>(count));
  t.set_data_type(onnx::TensorProto::UINT8);
  std::string raw(count, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with blocks of a
  // power-of-two size: a block written twice or in the wrong place changes the bytes. For example,
  // byte 7 is 259 % 251 = 8.
  for (size_t i = 0; i < count; ++i) raw[i] = static_cast<char>((i * 37) % 251);
  t.set_raw_data(raw);
  return t;
}

void AddIo(onnx::ValueInfoProto* vi, const std::string& name, int64_t size) {
  vi->set_name(name);
  std::vector<int64_t> dims{size};
  // Graph inputs and outputs are declared as one-dimensional floats here, which is why the uint8
  // tensor b goes through a Cast before it becomes output z.
  obu::SetTensorType(vi, onnx::TensorProto::FLOAT, &dims);
}

// x[32] + a (32 floats: 128 bytes, inline), Cast(b) (129 uint8: moves first),
// x * c[:32] where c is 40 floats (160 bytes: moves second), plus a typed-field tensor and an
// initializer that stay whatever their size.
onnx::ModelProto SmallModel() {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto* g = model.mutable_graph();
  g->set_name("g");
  AddIo(g->add_input(), "x", 32);
  // The four constants a, b, c and typed are nodes 0 to 3. A node added before them would shift
  // the indices used in the tests.
  AddConstant(g, "a", obu::FloatTensor({32}, obu::Ramp({32}), true));
  AddConstant(g, "b", Uint8Tensor(129));
  AddConstant(g, "c", obu::FloatTensor({40}, obu::Ramp({40}), true));
  // 64 floats make 256 bytes, well above the limit. The tensor stays because its values are in
  // float_data rather than raw_data, not because it is small.
  AddConstant(g, "typed", obu::FloatTensor({64}, obu::Ramp({64}), false));
  // From opset 10 on, Slice takes its bounds as input tensors instead of attributes. At 8 bytes
  // each, these two stay inline.
  AddConstant(g, "starts", obu::Int64Tensor({1}, {0}, true));
  AddConstant(g, "ends", obu::Int64Tensor({1}, {32}, true));
  *g->add_initializer() = obu::FloatTensor({64}, obu::Ramp({64}), true);
  g->mutable_initializer(0)->set_name("init");
  // Every stored tensor feeds some output: a feeds y, b feeds z, c feeds w, and typed and init
  // feed v. A tensor loaded with wrong bytes therefore shows up in the output it belongs to.
  AddNode(g, "Add", {"x", "a"}, {"y"});
  onnx::NodeProto* cast = AddNode(g, "Cast", {"b"}, {"z"});
  onnx::AttributeProto* to = cast->add_attribute();
  to->set_name("to");
  to->set_type(onnx::AttributeProto::INT);
  to->set_i(onnx::TensorProto::FLOAT);
  // Without axes, Slice works on the leading axis, so the 40 floats become the 32 that Mul needs
  // to match x.
  AddNode(g, "Slice", {"c", "starts", "ends"}, {"c32"});
  AddNode(g, "Mul", {"x", "c32"}, {"w"});
  AddNode(g, "Add", {"typed", "init"}, {"v"});
  AddIo(g->add_output(), "y", 32);
  AddIo(g->add_output(), "z", 129);
  AddIo(g->add_output(), "w", 32);
  AddIo(g->add_output(), "v", 64);
  return model;
}

// The file order of the entries is kept, so a comparison also fixes the sequence location, offset,
// length.
std::vector<std::pair<std::string, std::string>> Entries(const onnx::TensorProto& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : t.external_data()) out.emplace_back(e.key(), e.value());
  return out;
}

TEST(FinishingExternalData, MovedTensorsLoadFromBesideTheSavedModel) {
  // mkdtemp writes the final name into this array, so it has to be a writable buffer and not a
  // pointer to a literal.
  char pattern[] = "/tmp/finishing_external_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string data_path = dir + "/weights.bin";

  const onnx::ModelProto inline_model = SmallModel();
  // The move empties raw_data in the graph it is given. It works on a copy so that inline_model
  // still holds all weights for the reference run.
  onnx::ModelProto model = inline_model;
  bool written = false;
  testing::internal::CaptureStdout();
  ModelConverter().MoveWeightsToExternalData(model.mutable_graph(), data_path, &written);
  // The size in the first sentence is fixed text: it is printed for this tiny model too, as the
  // call moves tensors without weighing the whole model.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Tarvel2ONNX] The exported ONNX model is bigger than 2G, external data will save to "
            "file: " +
                data_path + "\n[Tarvel2ONNX] External data (289 bytes) written to: " + data_path +
                "; keep it beside the ONNX model file, which refers to it as "
                "\"weights.bin\".\n");
  EXPECT_TRUE(written);

  const onnx::GraphProto& g = model.graph();
  EXPECT_EQ(g.node(0).attribute(0).t().raw_data().size(), 128u);  // a: exactly 128 bytes
  EXPECT_EQ(g.node(0).attribute(0).t().external_data_size(), 0);
  using Entry = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Entries(g.node(1).attribute(0).t()),
            (Entry{{"location", "weights.bin"}, {"offset", "0"}, {"length", "129"}}));
  // c starts right where b ends, at 0 + 129, with no padding for alignment.
  EXPECT_EQ(Entries(g.node(2).attribute(0).t()),
            (Entry{{"location", "weights.bin"}, {"offset", "129"}, {"length", "160"}}));
  for (int n : {1, 2}) {
    EXPECT_EQ(g.node(n).attribute(0).t().data_location(), onnx::TensorProto::EXTERNAL);
    EXPECT_TRUE(g.node(n).attribute(0).t().raw_data().empty());
  }
  EXPECT_EQ(g.node(3).attribute(0).t().float_data_size(), 64);  // typed fields stay
  EXPECT_EQ(g.node(3).attribute(0).t().external_data_size(), 0);
  EXPECT_EQ(g.initializer(0).raw_data().size(), 256u);  // initializers stay
  // 129 + 160 bytes, so nothing but the two moved tensors is in the file.
  EXPECT_EQ(std::filesystem::file_size(data_path), 289u);

  // Saved in the same folder, the model finds its data by the location alone, whatever the
  // working directory.
  const std::string model_path = dir + "/model.onnx";
  { std::ofstream(model_path, std::ios::binary) << model.SerializeAsString(); }
  const testutil::TensorMap inputs{{"x", testutil::F32({32}, testutil::RandomValues(32))}};
  std::string error;
  const testutil::TensorMap want = testutil::RunOrt(inline_model, inputs, &error);
  ASSERT_FALSE(want.empty()) << error;
  // This run starts from a path rather than from a model in memory, because a relative location is
  // resolved against the folder of the model file.
  const testutil::TensorMap got = testutil::RunOrtFile(model_path, inputs, &error);
  ASSERT_FALSE(got.empty()) << error;
  for (const char* name : {"y", "z", "w", "v"}) {
    // The values must be equal exactly, since both runs use the same inputs and should see
    // identical weights.
    EXPECT_EQ(got.at(name).values, want.at(name).values) << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(FinishingExternalData, LocationIsTheFileNameWhicheverSeparator) {
  char pattern[] = "/tmp/finishing_location_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "/plain.bin", "plain.bin"},
      {dir + "/odd\\name.bin", "name.bin"},  // a backslash is a separator too
      {"relative_external.bin", "relative_external.bin"},
  };
  for (const auto& [path, location] : cases) {
    onnx::ModelProto model = SmallModel();
    testing::internal::CaptureStdout();
    // The flag that reports a written file is optional; null is accepted.
    ModelConverter().MoveWeightsToExternalData(model.mutable_graph(), path, nullptr);
    testing::internal::GetCapturedStdout();
    // Node 1 holds b, the first tensor to move, and entry 0 is its location. Only this entry is
    // cut down to the file name; the file itself is created under the full path, as the next check
    // shows.
    EXPECT_EQ(model.graph().node(1).attribute(0).t().external_data(0).value(), location) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    // The relative case writes to the working directory, which removing the temporary folder would
    // not cover.
    std::remove(path.c_str());
  }
  std::filesystem::remove_all(dir);
}

// A tensor larger than the slices the file is written in (and whose pages are given back as
// they are written) arrives whole, behind the tensors before it.
TEST(FinishingExternalData, ATensorOfManySlicesArrivesWhole) {
  char pattern[] = "/tmp/finishing_slices_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string data_path = dir + "/weights.bin";
  onnx::ModelProto model = SmallModel();
  // 136314887 bytes. The odd 7 at the end leaves a last piece that is shorter than a full slice.
  const size_t big_size = (size_t{130} << 20) + 7;
  onnx::TensorProto big = Uint8Tensor(big_size);
  const std::string want = big.raw_data();
  AddConstant(model.mutable_graph(), "big", big);
  testing::internal::CaptureStdout();
  ModelConverter().MoveWeightsToExternalData(model.mutable_graph(), data_path, nullptr);
  testing::internal::GetCapturedStdout();
  // The big tensor was appended after SmallModel's nodes, so it is the last node and is written
  // last, at offset 129 + 160 = 289.
  const onnx::TensorProto& moved =
      model.graph().node(model.graph().node_size() - 1).attribute(0).t();
  using Entry = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Entries(moved), (Entry{{"location", "weights.bin"},
                                   {"offset", "289"},
                                   {"length", std::to_string(big_size)}}));
  std::ifstream file(data_path, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), 289 + big_size);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 130 MiB.
  EXPECT_TRUE(got.compare(289, big_size, want) == 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
