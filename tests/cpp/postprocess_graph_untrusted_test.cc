// ONNX models from users through the optimisation passes: a malformed node is left as it is.
#include <gtest/gtest.h>

#include <functional>

#include "onnx_build_util.h"
#include "optimizer/pass_registry.h"
#include "postprocess/graph/pass_list.h"

namespace opt = onnx::optimization;
using obu::ModelBuilder;

namespace {

// The values go in as raw bytes of four each, in the byte order of the host, and their count is
// not compared with the dims. Two values therefore fill eight bytes, exactly the size of one
// 64-bit integer.
onnx::TensorProto Int32Raw(std::vector<int64_t> dims, std::vector<int32_t> values) {
  onnx::TensorProto t;
  for (int64_t d : dims) t.add_dims(d);
  t.set_data_type(onnx::TensorProto::INT32);
  t.set_raw_data(
      std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(int32_t)));
  return t;
}

// One malformed node between x and y. The build callback must write y itself, and op must name an
// operator that occurs once in the graph it builds, since the test counts it.
struct Kept {
  const char* what;
  std::function<void(ModelBuilder&)> build;  // x [2, 3] -> ... -> y
  const char* op;                            // the node the passes must keep
};

}  // namespace

TEST(OnnxUntrusted, MalformedNodesAreLeftAlone) {
  const Kept cases[] = {
      // Read as 64-bit integers, the bytes of INT32 [6, 0] are the shape [6].
      {"Reshape shape of INT32",
       [](ModelBuilder& b) {
         b.Constant("c", obu::FloatTensor({2, 3}, {1, 2, 3, 4, 5, 6}, true));
         b.Constant("s", Int32Raw({2}, {6, 0}));
         b.Node("Reshape", {"c", "s"}, {"r"});
         b.Node("Identity", {"r"}, {"y"});
       },
       "Reshape"},
      {"Reshape shape of FLOAT",
       [](ModelBuilder& b) {
         // An empty shape is a legal target for one element, so the element type of s is all that
         // makes this node malformed.
         b.Constant("c", obu::FloatTensor({1}, {5}, true));
         b.Constant("s", obu::FloatTensor({0}, {}));
         b.Node("Reshape", {"c", "s"}, {"r"});
         b.Node("Add", {"x", "r"}, {"y"});
       },
       "Reshape"},
      {"Unsqueeze axes of INT32",
       [](ModelBuilder& b) {
         // As a 64-bit integer the eight bytes of [0, 0] read as the single axis 0. That would
         // turn [3] into [1, 3], which still broadcasts with x [2, 3], so the Add would not reveal
         // the mistake.
         b.Constant("c", obu::FloatTensor({3}, {1, 2, 3}, true));
         b.Constant("a", Int32Raw({2}, {0, 0}));
         b.Node("Unsqueeze", {"c", "a"}, {"u"});
         b.Node("Add", {"x", "u"}, {"y"});
       },
       "Unsqueeze"},
  };
  // Registration comes before the loop because the default list is handed to Optimize for each
  // case.
  tarvel2onnx::RegisterOwnPasses();
  for (const Kept& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b(13);
    b.Input("x", {2, 3}).Output("y");
    c.build(b);
    onnx::ModelProto out = opt::Optimize(b.model, tarvel2onnx::MakeDefaultPassList());
    EXPECT_EQ(obu::CountOps(out, c.op), 1) << out.graph().DebugString();
  }
}
