// The standard passes of the optimisation layer, each run in onnxruntime before and after.
#include <gtest/gtest.h>
#include <onnx/checker.h>

#include "onnx_build_util.h"
#include "optimizer/pass_registry.h"

namespace opt = onnx::optimization;
using obu::ModelBuilder;

namespace {

// then: Identity(x) -> t, Add(t, s) -> then_out, Relu(x) -> dead (unread)
// else: Neg(outer) -> else_out
// main: Sigmoid(x) -> outer (read only inside the else branch), If(cond) -> y
ModelBuilder IfModel() {
  // The main graph's nodes must stay in this order: Sigmoid writes "outer" before the If whose
  // else branch reads it, and the If is the last node added, which a test below relies on to find
  // it by index.
  ModelBuilder b;
  b.Input("cond", {}, onnx::TensorProto::BOOL).Input("x", {2, 3}).OutputShaped("y", {2, 3});
  b.Initializer("s", obu::FloatTensor({2, 3}, obu::Ramp({2, 3})));
  onnx::GraphProto then_g;
  then_g.set_name("then");
  // The branches declare no inputs of their own. An ONNX branch reads values of the enclosing
  // graph by name, so "x" and "s" here and "outer" in the else branch are captures that a pass has
  // to follow when it counts readers or renames a value.
  ModelBuilder::AddNode(&then_g, "Identity", {"x"}, {"t"});
  ModelBuilder::AddNode(&then_g, "Add", {"t", "s"}, {"then_out"});
  ModelBuilder::AddNode(&then_g, "Relu", {"x"}, {"dead"});
  auto* to = then_g.add_output();
  to->set_name("then_out");
  std::vector<int64_t> dims{2, 3};
  obu::SetTensorType(to, onnx::TensorProto::FLOAT, &dims);
  onnx::GraphProto else_g;
  else_g.set_name("else");
  ModelBuilder::AddNode(&else_g, "Neg", {"outer"}, {"else_out"});
  auto* eo = else_g.add_output();
  eo->set_name("else_out");
  obu::SetTensorType(eo, onnx::TensorProto::FLOAT, &dims);
  b.Node("Sigmoid", {"x"}, {"outer"});
  auto* n = b.Node("If", {"cond"}, {"y"});
  obu::Graph(n, "then_branch", then_g);
  obu::Graph(n, "else_branch", else_g);
  return b;
}

// Needs a model whose main graph holds an If with an attribute called name. The result is a
// reference, so the tests call this on a model held in a local variable and not on a temporary.
const onnx::GraphProto& Branch(const onnx::ModelProto& m, const std::string& name) {
  const onnx::NodeProto* n = obu::FindOp(m.graph(), "If");
  return obu::FindAttr(*n, name)->g();
}

void ExpectIfModelSame(const onnx::ModelProto& before, const onnx::ModelProto& after) {
  // A condition of 0 runs the else branch and 1 runs the then branch. With one value alone, damage
  // to the other branch would go unseen, because an If evaluates just the branch it picks.
  for (double c : {0.0, 1.0}) {
    obu::ExpectSameOutputs(before, after,
                           {{"cond", testutil::Bool({}, {c})}, {"x", obu::RandomInput({2, 3})}});
  }
}

}  // namespace

// The main graph becomes If -> y -> i1 -> i2 -> Abs -> i3 -> z, with Identity nodes on both sides
// of the Abs. The two before it form a chain, so the Abs input has to be traced from i2 through i1
// to y, and the one after it writes a graph output.
TEST(OptimizerPasses, EliminateIdentityRemovesChainsAndWorksInsideBranches) {
  ModelBuilder b = IfModel();
  b.Node("Identity", {"y"}, {"i1"});
  b.Node("Identity", {"i1"}, {"i2"});
  b.Node("Abs", {"i2"}, {"i3"});
  b.Node("Identity", {"i3"}, {"z"});
  b.OutputShaped("z", {2, 3});
  onnx::ModelProto out = opt::Optimize(b.model, {"eliminate_identity"});
  EXPECT_EQ(obu::CountOps(out, "Identity"), 0);
  EXPECT_EQ(obu::CountOps(Branch(out, "then_branch"), "Identity"), 0);
  // "z" is a graph output and its name must survive. Removing the last Identity therefore renames
  // the result of Abs from i3 to z, where an inner Identity is removed by redirecting its readers
  // instead.
  EXPECT_EQ(obu::FindOp(out.graph(), "Abs")->output(0), "z");
  EXPECT_EQ(obu::FindOp(out.graph(), "Abs")->input(0), "y");
  ExpectIfModelSame(b.model, out);
}

TEST(OptimizerPasses, EliminateDeadEndKeepsWhatOutputsAndSubgraphsRead) {
  ModelBuilder b = IfModel();
  b.Node("Relu", {"x"}, {"unused1"});
  // Exp is read by the Neg below it, whose result nobody reads. It becomes dead once that Neg is
  // gone, so the pass has to carry on from a removed node to the producers of its inputs.
  b.Node("Exp", {"x"}, {"e"});
  b.Node("Neg", {"e"}, {"unused2"});
  onnx::ModelProto out = opt::Optimize(b.model, {"eliminate_deadend"});
  EXPECT_EQ(obu::CountOps(out, "Relu"), 0);
  EXPECT_EQ(obu::CountOps(out, "Exp"), 0);
  // The else branch keeps its live Neg, so this zero is a count of the main graph alone. That is
  // why the then branch is counted separately below.
  EXPECT_EQ(obu::CountOps(out, "Neg"), 0);
  EXPECT_EQ(obu::CountOps(out, "Sigmoid"), 1);  // read only by the else branch
  EXPECT_EQ(obu::CountOps(out, "If"), 1);
  EXPECT_EQ(obu::CountOps(Branch(out, "then_branch"), "Relu"), 0);
  EXPECT_EQ(obu::CountOps(Branch(out, "then_branch"), "Add"), 1);
  EXPECT_NO_THROW(onnx::checker::check_model(out));
  ExpectIfModelSame(b.model, out);
}

TEST(OptimizerPasses, FuseConsecutiveTransposes) {
  struct Case {
    // The fused permutation is fused[i] = p1[p2[i]]. In the first case p1 = {1, 0, 2} and p2 = {0,
    // 2, 1} give p1[0], p1[2], p1[1] = {1, 2, 0}.
    std::vector<int64_t> p1, p2, fused;
    // When set, an Abs also reads t1. The first Transpose must then stay, so two remain and the
    // empty fused list is never compared.
    bool first_read_twice;
    int transposes_after;
  };
  const Case cases[] = {
      {{1, 0, 2}, {0, 2, 1}, {1, 2, 0}, false, 1},
      {{2, 0, 1}, {1, 2, 0}, {0, 1, 2}, false, 1},  // identity result stays a Transpose here
      {{1, 0, 2}, {0, 2, 1}, {}, true, 2},
  };
  for (const auto& c : cases) {
    ModelBuilder b;
    // The three sizes differ, so a permutation composed in the wrong order shows up as a wrong
    // output shape as well as wrong values.
    b.Input("x", {2, 3, 4}).Output("y");
    obu::Ints(b.Node("Transpose", {"x"}, {"t1"}), "perm", c.p1);
    obu::Ints(b.Node("Transpose", {"t1"}, {"t2"}), "perm", c.p2);
    // The Relu keeps t2 an inner value. The longer chain in the next test covers a Transpose that
    // writes the graph output itself.
    b.Node("Relu", {"t2"}, {"y"});
    if (c.first_read_twice) {
      b.Node("Abs", {"t1"}, {"z"});
      b.Output("z");
    }
    onnx::ModelProto out = opt::Optimize(b.model, {"fuse_consecutive_transposes"});
    EXPECT_EQ(obu::CountOps(out, "Transpose"), c.transposes_after);
    if (c.transposes_after == 1)
      EXPECT_EQ(obu::AttrInts(*obu::FindOp(out.graph(), "Transpose"), "perm"), c.fused);
    obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({2, 3, 4})}});
  }
}

// Fusing one pair of three still leaves two Transposes, so the pass has to continue until no pair
// is left. The first pair composes to {3, 2, 0, 1}, and adding the last gives {3, 0, 1, 2}.
TEST(OptimizerPasses, FuseConsecutiveTransposesFoldsALongerChainToOne) {
  ModelBuilder b;
  b.Input("x", {2, 3, 4, 5}).OutputShaped("y", {5, 3, 2, 4});
  obu::Ints(b.Node("Transpose", {"x"}, {"t1"}), "perm", {1, 0, 2, 3});
  obu::Ints(b.Node("Transpose", {"t1"}, {"t2"}), "perm", {3, 2, 1, 0});
  obu::Ints(b.Node("Transpose", {"t2"}, {"y"}), "perm", {0, 2, 3, 1});
  onnx::ModelProto out = opt::Optimize(b.model, {"fuse_consecutive_transposes"});
  // This is an ASSERT because the next line takes node 0 to be the single remaining Transpose,
  // which must have taken over the name of the graph output.
  ASSERT_EQ(obu::CountOps(out, "Transpose"), 1);
  EXPECT_EQ(out.graph().node(0).output(0), "y");
  EXPECT_NO_THROW(onnx::checker::check_model(out));
  obu::ExpectSameOutputs(b.model, out, {{"x", obu::RandomInput({2, 3, 4, 5})}});
}

// Gemm computes A * B + C for matrices, where C must broadcast to the product's shape. With b
// fixed at {4, 5} the product of a {3, 4} input is {3, 5}, and the cases vary the bias, the rank,
// the readers of the product and what is known of its shape.
TEST(OptimizerPasses, FuseMatMulAddBiasIntoGemm) {
  struct Case {
    const char* what;
    // A dimension of -1 in a_dims stands for a symbolic size. A bias of {5} fits whatever the row
    // count is, but {3, 5} does not prove that there are 3 rows: with one row Add would broadcast
    // the product up to 3, which Gemm cannot do.
    std::vector<int64_t> a_dims, bias_dims;
    bool bias_first, product_read_twice;
    // False also covers a bias of {3, 1}, which the pass is expected to leave alone, and the 3-D
    // product, since Gemm takes matrices.
    bool fused;
  };
  const Case cases[] = {
      {"bias [N]", {3, 4}, {5}, false, false, true},
      {"bias [1, N]", {3, 4}, {1, 5}, false, false, true},
      {"bias [M, N]", {3, 4}, {3, 5}, false, false, true},
      {"bias first", {3, 4}, {5}, true, false, true},
      {"symbolic rows, bias [N]", {-1, 4}, {5}, false, false, true},
      {"bias [M, 1]", {3, 4}, {3, 1}, false, false, false},
      {"bias [M, N] with symbolic rows", {-1, 4}, {3, 5}, false, false, false},
      {"product read twice", {3, 4}, {5}, false, true, false},
      {"3-D product", {2, 3, 4}, {5}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b;
    b.Input("a", c.a_dims).Output("y");
    b.Initializer("b", obu::FloatTensor({4, 5}, obu::Ramp({4, 5})));
    b.Initializer("bias", obu::FloatTensor(c.bias_dims, obu::Ramp(c.bias_dims)));
    b.Node("MatMul", {"a", "b"}, {"p"});
    // Add gives the same result in either order, so the pass must recognise the product on both
    // sides. Gemm is not symmetric: the bias has to end up as its third input, as checked below.
    if (c.bias_first) {
      b.Node("Add", {"bias", "p"}, {"y"});
    } else {
      b.Node("Add", {"p", "bias"}, {"y"});
    }
    // A second reader of p rules out the fusion, because Gemm does not provide the bare product
    // that the Relu needs.
    if (c.product_read_twice) {
      b.Node("Relu", {"p"}, {"z"});
      b.Output("z");
    }
    onnx::ModelProto out = opt::Optimize(b.model, {"fuse_matmul_add_bias_into_gemm"});
    EXPECT_EQ(obu::CountOps(out, "Gemm"), c.fused ? 1 : 0);
    EXPECT_EQ(obu::CountOps(out, "MatMul"), c.fused ? 0 : 1);
    EXPECT_EQ(obu::CountOps(out, "Add"), c.fused ? 0 : 1);
    if (c.fused) {
      const auto* gemm = obu::FindOp(out.graph(), "Gemm");
      EXPECT_EQ(std::vector<std::string>(gemm->input().begin(), gemm->input().end()),
                (std::vector<std::string>{"a", "b", "bias"}));
      EXPECT_EQ(gemm->output(0), "y");
    }
    std::vector<int64_t> run_dims = c.a_dims;
    // Real input needs a concrete size, so {-1, 4} is run as {3, 4}. The value 3 matches the rows
    // of the {3, 5} bias used in one of the symbolic cases.
    for (auto& d : run_dims) d = d < 0 ? 3 : d;
    obu::ExpectSameOutputs(b.model, out, {{"a", obu::RandomInput(run_dims)}});
  }
}

TEST(OptimizerPasses, EliminateUnusedInitializer) {
  ModelBuilder b = IfModel();  // "s" is read only inside the then branch
  // The four initializers differ in who needs them: "w" is read by a main graph node, "u" is
  // unread but also declared as a graph input, "v" is unread, and "o" is read by no node but is a
  // graph output.
  b.Initializer("w", obu::FloatTensor({2, 3}, obu::Ramp({2, 3})));
  b.Initializer("u", obu::FloatTensor({2}, {1, 2}));
  b.Initializer("v", obu::FloatTensor({2}, {3, 4}));
  b.Initializer("o", obu::FloatTensor({2}, {5, 6}));
  obu::SetTensorType(b.graph()->add_input(), onnx::TensorProto::FLOAT, nullptr);
  b.graph()->mutable_input()->rbegin()->set_name("u");
  b.Node("Add", {"y", "w"}, {"z"});
  b.OutputShaped("z", {2, 3}).OutputShaped("o", {2});
  onnx::ModelProto out = opt::Optimize(b.model, {"eliminate_unused_initializer"});
  std::vector<std::string> names;
  for (const auto& t : out.graph().initializer()) names.push_back(t.name());
  // Comparing whole lists also checks that the survivors keep their order.
  EXPECT_EQ(names, (std::vector<std::string>{"s", "w", "o"}));
  std::vector<std::string> inputs;
  for (const auto& i : out.graph().input()) inputs.push_back(i.name());
  // The input entry of "u" has to go together with its initializer. An ONNX input without an
  // initializer has no default, so leaving it would make callers supply a value that nothing
  // reads.
  EXPECT_EQ(inputs, (std::vector<std::string>{"cond", "x"}));
  EXPECT_NO_THROW(onnx::checker::check_model(out));
  ExpectIfModelSame(b.model, out);
}

TEST(OptimizerPasses, RewiringAValueThatABranchCapturesRenamesTheCapture) {
  // The else branch reads "i", an Identity of "outer"; after the Identity goes the branch reads
  // "outer". A graph output fed by an Identity takes the producer's place in a graph with
  // sub-graphs as well.
  ModelBuilder b = IfModel();
  // IfModel adds the If last, so the last node is the If as long as nothing has been appended yet.
  auto* if_node = b.graph()->mutable_node(b.graph()->node_size() - 1);
  for (auto& attr : *if_node->mutable_attribute()) {
    if (attr.name() == "else_branch") attr.mutable_g()->mutable_node(0)->set_input(0, "i");
  }
  onnx::NodeProto identity;
  identity.set_op_type("Identity");
  identity.add_input("outer");
  identity.add_output("i");
  *b.graph()->add_node() = identity;
  // The Identity was appended after the If that now needs "i". Swapping the last two nodes gives
  // Sigmoid, Identity, If, the producer-before-reader order ONNX requires. It has to happen before
  // Exp is added, while these are still the last two.
  b.graph()->mutable_node()->SwapElements(b.graph()->node_size() - 1, b.graph()->node_size() - 2);
  b.Node("Exp", {"x"}, {"e"});
  b.Node("Identity", {"e"}, {"z"});
  b.OutputShaped("z", {2, 3});
  // Running both passes also checks that Sigmoid survives: once the Identity is gone, the capture
  // in the else branch is the one reader of "outer".
  onnx::ModelProto out = opt::Optimize(b.model, {"eliminate_identity", "eliminate_deadend"});
  EXPECT_EQ(obu::CountOps(out, "Identity"), 0);
  EXPECT_EQ(Branch(out, "else_branch").node(0).input(0), "outer");
  EXPECT_EQ(obu::FindOp(out.graph(), "Exp")->output(0), "z");
  EXPECT_NO_THROW(onnx::checker::check_model(out));
  ExpectIfModelSame(b.model, out);
}
