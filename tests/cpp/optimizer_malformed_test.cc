// Malformed models through every pass: a clear exception or an unchanged/valid result, never a
// crash (this file also runs under ASan+UBSan). "Unchanged": every node of the result is a node
// of the model as it was (passes may drop dead nodes); only the well-formed nodes a case names may
// be rewritten.
#include <gtest/gtest.h>

#include <exception>
#include <set>
#include <string>
#include <utility>

#include "onnx_build_util.h"
#include "optimizer/pass_registry.h"
#include "postprocess/graph/pass_list.h"

namespace opt = onnx::optimization;
using obu::ModelBuilder;

namespace {

std::vector<std::string> EveryPass() {
  std::vector<std::string> names = tarvel2onnx::MakeDefaultPassList();
  for (const char* extra :
       {"fuse_constant_cast", "fuse_unsqueeze_conv2d_squeeze", "eliminate_unused_initializer"}) {
    names.push_back(extra);
  }
  return names;
}

onnx::AttributeProto* Attr(onnx::NodeProto* n, const std::string& name,
                           onnx::AttributeProto::AttributeType type) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(type);
  return a;
}

}  // namespace

TEST(OptimizerMalformed, OddModelsNeverCrashThePasses) {
  struct Case {
    const char* what;
    onnx::ModelProto model;
    std::set<std::string> rewritten = {};  // well-formed node types a pass may rewrite
  };
  std::vector<Case> cases;
  {
    ModelBuilder b;  // nodes reading their own outputs
    b.Input("x", {2}).Output("y");
    b.Node("Identity", {"y"}, {"y"});
    obu::Ints(b.Node("Transpose", {"t"}, {"t"}), "perm", {0});
    b.Node("Add", {"m", "t"}, {"a"});
    b.Node("MatMul", {"a", "x"}, {"m"});
    cases.push_back(Case{"cycles", b.model});
  }
  {
    ModelBuilder b;  // attributes of the wrong kind
    b.Input("x", {2, 3}).Output("y");
    Attr(b.Node("Transpose", {"x"}, {"t"}), "perm", onnx::AttributeProto::FLOAT)->set_f(1);
    auto* c = b.Node("Constant", {}, {"c"});
    Attr(c, "value", onnx::AttributeProto::INTS)->add_ints(3);
    auto* r = b.Node("Reshape", {"c", "c"}, {"r"});
    Attr(r, "allowzero", onnx::AttributeProto::STRING)->set_s("yes");
    Attr(b.Node("Cast", {"c"}, {"k"}), "to", onnx::AttributeProto::FLOATS)->add_floats(1);
    auto* u = b.Node("Unsqueeze", {"c"}, {"u"});
    Attr(u, "axes", onnx::AttributeProto::FLOAT)->set_f(0);
    b.Node("Add", {"t", "r"}, {"a"});
    b.Node("Mul", {"a", "u"}, {"y"});
    cases.push_back(Case{"wrong attribute kinds", b.model});
  }
  {
    ModelBuilder b;  // broken tensors: raw bytes not a multiple of 8, huge dims, many axes
    b.Input("x", {1}).Output("y");
    onnx::TensorProto shape = obu::Int64Tensor({1}, {});
    shape.set_raw_data("1234567");
    b.Constant("shape", shape);
    b.Constant("data", obu::FloatTensor({INT64_MAX / 2, 4}, {}));
    b.Node("Reshape", {"data", "shape"}, {"r"});
    b.Constant("big", obu::FloatTensor({3}, {1, 2, 3}));
    b.Constant("axes", obu::Int64Tensor({6}, {INT64_MIN, INT64_MAX, -1, 0, 1, 2}));
    b.Node("Unsqueeze", {"big", "axes"}, {"u"});
    b.Constant("huge", obu::Int64Tensor({2}, {INT64_MAX, INT64_MAX}));
    b.Constant("d2", obu::FloatTensor({2, 2}, {1, 2, 3, 4}));
    b.Node("Reshape", {"d2", "huge"}, {"r2"});
    b.Node("Add", {"r", "u"}, {"a"});
    b.Node("Add", {"a", "r2"}, {"y"});
    cases.push_back(Case{"broken tensors", b.model});
  }
  {
    ModelBuilder b;  // nodes without inputs or outputs where the passes expect them
    b.Input("x", {2}).Output("y");
    b.Node("Identity", {}, {"i"});
    b.Node("Transpose", {}, {});
    b.Node("Add", {"x"}, {"a"});
    b.Node("Squeeze", {"c"}, {"s"});
    b.Node("Conv", {}, {"c"});
    b.Node("Mul", {"", "x"}, {"m"});
    b.Node("Add", {"i", "s"}, {"y"});
    cases.push_back(Case{"missing inputs and outputs", b.model});
  }
  {
    ModelBuilder b;  // duplicate names and an initializer shadowed by a node output
    b.Input("x", {2}).Output("y").Output("y");
    b.Initializer("w", obu::FloatTensor({2}, {1, 2}));
    b.Initializer("w", obu::FloatTensor({2}, {3, 4}));
    b.Node("Relu", {"x"}, {"w"});
    b.Node("Identity", {"w"}, {"y"});
    b.Node("Identity", {"w"}, {"y"});
    // The Identity elimination gives the Relu the graph output's name.
    cases.push_back(Case{"duplicate names", b.model, {"Relu"}});
  }
  {
    ModelBuilder b;  // a sub-graph that captures values and outputs an outer value directly
    b.Input("c", {}, onnx::TensorProto::BOOL).Input("x", {2}).Output("y");
    onnx::GraphProto branch;
    auto* o = branch.add_output();
    o->set_name("x");
    ModelBuilder::AddNode(&branch, "Identity", {"x"}, {"unused"});
    auto* n = b.Node("If", {"c"}, {"y"});
    obu::Graph(n, "then_branch", branch);
    obu::Graph(n, "else_branch", branch);
    // The dead-end elimination empties the branches of their unused Identity.
    cases.push_back(Case{"captured outputs", b.model, {"If"}});
  }
  tarvel2onnx::RegisterOwnPasses();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    onnx::ModelProto out;
    try {
      out = opt::Optimize(c.model, EveryPass());
    } catch (const std::exception& e) {
      // A clear exception: one that says what went wrong.
      EXPECT_STRNE(e.what(), "");
      continue;
    }
    std::set<std::string> before;
    for (const auto& n : c.model.graph().node()) before.insert(n.SerializeAsString());
    EXPECT_LE(out.graph().node_size(), c.model.graph().node_size());
    for (const auto& n : out.graph().node()) {
      if (c.rewritten.count(n.op_type())) continue;
      EXPECT_EQ(before.count(n.SerializeAsString()), 1u) << "changed: " << n.ShortDebugString();
    }
  }
}
