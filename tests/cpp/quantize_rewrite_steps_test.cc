// The shared rewrite steps: marking, the graph-output test, the clean-up of Identity nodes and
// of quantize/dequantize pairs, and the insertion of QuantizeLinear/DequantizeLinear nodes.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "quantize/base_processor.h"
#include "quantize_test_util.h"

namespace {

using coretest::FatalLine;
using quanttest::Graph;
using tarvel2onnx::BaseQuantizeProcessor;
using Wiring = std::vector<std::string>;

using Bound = quanttest::Bound<BaseQuantizeProcessor>;

// Copies the raw bytes into int32 values in host byte order. The byte count has to be a multiple
// of four, since the vector is sized by the quotient while the copy takes every byte. An empty
// weight skips memcpy, whose pointers could then be null.
std::vector<int32_t> Int32Values(const tarvel2onnx::Weight& w) {
  std::vector<int32_t> values(w.raw_bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), w.raw_bytes.data(), w.raw_bytes.size());
  return values;
}

TEST(QuantizeRewriteSteps, MarkTensorListsEachNameOncePerFlag) {
  BaseQuantizeProcessor p;
  p.MarkTensor("a", false);
  p.MarkTensor("a", false);
  p.MarkTensor("b", true);
  p.MarkTensor("a", true);
  // The second identical mark of "a" is dropped, but the two lists are independent: marking "a"
  // again with true also puts it in the other list, after "b", in marking order.
  EXPECT_EQ(p._qdq_tensors, (std::vector<std::string>{"a"}));
  EXPECT_EQ(p._dq_only_tensors, (std::vector<std::string>{"b", "a"}));
}

TEST(QuantizeRewriteSteps, ConnectToOutputNeedsRecordsAndChecksOnlyThePositions) {
  coretest::ExportOpset opset(13);
  Bound b;
  b.g.Node("Relu", {"a"}, {"b"});
  b.g.Node("Relu", {"b"}, {"c"});
  b.g.Output("b");
  for (const char* name : {"a", "b", "c"}) b.g.Record(name, {1.0f});
  // The nodes were added after Bound had bound the processor, so the index has to be rebuilt to
  // know them.
  b.p.RebuildConsumerIndex();
  testing::internal::CaptureStdout();
  // Position -1 counts from the end and picks the last name. That is c here, which is no graph
  // output, and b in the next call, which is one and gives the single log line.
  EXPECT_TRUE(b.p.ConnectToOutput({"a", "b", "c"}, {-1}));  // b is an output, but not checked
  EXPECT_FALSE(b.p.ConnectToOutput({"a", "c", "b"}, {-1}));
  EXPECT_FALSE(b.p.ConnectToOutput({"a", "missing", "c"}, {-1}));  // silently
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Tarvel2ONNX] ConnectToOutput: b\n");
}

TEST(QuantizeRewriteSteps, FoldIdentityNodesPassesRecordsAcrossIdentities) {
  coretest::ExportOpset opset(13);
  struct Case {
    bool y_is_output;
    bool y_has_record;
    Wiring wiring;
  };
  // The Identity goes only if Y is neither a graph output nor the holder of its own record. In the
  // first case the Conv is rewired to X; in the other two Y has to survive under its name.
  const Case cases[] = {
      {false, false, {"Conv(X,w->out)"}},
      {true, false, {"Identity(X->Y)", "Conv(Y,w->out)"}},
      {false, true, {"Identity(X->Y)", "Conv(Y,w->out)"}},
  };
  for (const Case& c : cases) {
    Bound b;
    b.g.Node("Identity", {"X"}, {"Y"});
    b.g.Node("Conv", {"Y", "w"}, {"out"});
    b.g.Record("X", {0.5f});
    if (c.y_has_record) b.g.Record("Y", {0.25f});
    if (c.y_is_output) b.g.Output("Y");
    b.p.FoldIdentityNodes();
    EXPECT_EQ(b.g.Wiring(), c.wiring);
    // Stops here if the record is missing, because operator[] below would insert an empty one and
    // scales[0] would read past its end.
    ASSERT_EQ(b.g.helper._quant_params.count("Y"), 1u);
    // Y ends up with a record in each case: a copy of X's 0.5, unless it had its own 0.25, which
    // is not overwritten.
    EXPECT_EQ(b.g.helper._quant_params["Y"].scales[0], c.y_has_record ? 0.25f : 0.5f);
  }
}

TEST(QuantizeRewriteSteps, StripQuantizeDequantizePairs) {
  coretest::ExportOpset opset(13);
  struct Case {
    const char* what;
    std::function<void(Graph*)> build;
    Wiring wiring;
  };
  const Case cases[] = {
      {"two back-to-back pairs",
       [](Graph* g) {
         g->Node("Relu", {"in"}, {"x"});
         g->Pair("x", "q1", "y1");
         // The second pair reads the output of the first, so the reader of y2 has to be followed
         // back through y1 to x.
         g->Pair("y1", "q2", "y2");
         g->Node("Relu", {"y2"}, {"out"});
         g->Output("out");
       },
       {"Relu(in->x)", "Relu(x->out)"}},
      {"a pair feeding a graph output",
       [](Graph* g) {
         g->Node("Relu", {"in"}, {"x"});
         g->Pair("x", "q", "y");
         // The graph output must keep its name y, so the Relu that produced x now writes y
         // directly.
         g->Output("y");
       },
       {"Relu(in->y)"}},
      {"a QuantizeLinear read by a Relu first",
       [](Graph* g) {
         // The first reader of q is the Relu and not the DequantizeLinear, so nothing is matched
         // as a pair and the graph stays as built.
         g->Node("QuantizeLinear", {"x", "s", "z"}, {"q"});
         g->Node("Relu", {"q"}, {"r"});
         g->Node("DequantizeLinear", {"q", "s", "z"}, {"y"});
       },
       {"QuantizeLinear(x,s,z->q)", "Relu(q->r)", "DequantizeLinear(q,s,z->y)"}},
      {"a pair with two readers of its quantised tensor stays",
       [](Graph* g) {
         g->Pair("x", "q", "y");
         // The Cast needs the quantised values in q, so removing the QuantizeLinear would leave it
         // without input.
         g->Node("Cast", {"q"}, {"c"});
         g->Node("Relu", {"y"}, {"r"});
       },
       {"QuantizeLinear(x,x@s,x@zp->q)", "DequantizeLinear(q,x@s,x@zp->y)", "Cast(q->c)",
        "Relu(y->r)"}},
      {"two readers of the dequantised tensor both follow",
       [](Graph* g) {
         g->Pair("x", "q", "y");
         g->Node("Relu", {"y"}, {"r"});
         g->Node("Sigmoid", {"y"}, {"s"});
       },
       {"Relu(x->r)", "Sigmoid(x->s)"}},
      {"a graph output whose input has other readers goes through an Identity",
       [](Graph* g) {
         g->Node("Relu", {"in"}, {"x"});
         g->Pair("x", "q", "y");
         // The Sigmoid still reads x, so the Relu cannot simply be renamed to write y; an Identity
         // supplies the output name instead.
         g->Node("Sigmoid", {"x"}, {"s"});
         g->Output("y");
       },
       {"Relu(in->x)", "Identity(x->y)", "Sigmoid(x->s)"}},
      {"a graph output of a graph input goes through an Identity",
       [](Graph* g) {
         // No node produces "in", so there is no output to rename to y.
         g->Pair("in", "q", "y");
         g->Output("y");
       },
       {"Identity(in->y)"}},
      {"a fetched quantised tensor keeps its QuantizeLinear",
       [](Graph* g) {
         g->Node("Relu", {"in"}, {"x"});
         g->Pair("x", "q", "y");
         g->Node("Relu", {"y"}, {"r"});
         // Only the DequantizeLinear goes: the Relu reads x directly, while q is still computed
         // for whoever fetches it.
         g->Output("q");
       },
       {"Relu(in->x)", "QuantizeLinear(x,x@s,x@zp->q)", "Relu(x->r)"}},
      {"one declared FLOAT gets it through a Cast",
       [](Graph* g) {
         g->Node("Relu", {"in"}, {"x"});
         g->Pair("x", "q", "y");
         g->Output("q");
         // outputs.back() is q only until y is added below, so the type has to be set here. A
         // QuantizeLinear yields integers, so its result moves to a new name and a Cast produces
         // the FLOAT q. As x is still read by the QuantizeLinear, y comes from an Identity.
         g->outputs.back()->mutable_type()->mutable_tensor_type()->set_elem_type(
             onnx::TensorProto::FLOAT);
         g->Output("y");
       },
       {"Relu(in->x)", "QuantizeLinear(x,x@s,x@zp->QuantizeLinear.1)", "Cast(QuantizeLinear.1->q)",
        "Identity(x->y)"}},
  };
  for (const Case& c : cases) {
    coretest::ExportOpset fresh(13);
    Bound b;
    c.build(&b.g);
    b.p.StripQuantizeDequantizePairs();
    EXPECT_EQ(b.g.Wiring(), c.wiring) << c.what;
  }
}

TEST(QuantizeRewriteSteps, StripCopiesTheDequantisedRecordToTheInput) {
  coretest::ExportOpset opset(13);
  Bound b;
  b.g.Pair("x", "q", "y");
  b.g.Node("Relu", {"y"}, {"r"});
  // The record sits on y, a name that vanishes with the pair. It has to move to x, which the Relu
  // reads afterwards, or the scale would be lost.
  b.g.Record("y", {0.5f});
  b.p.StripQuantizeDequantizePairs();
  ASSERT_EQ(b.g.helper._quant_params.count("x"), 1u);
  EXPECT_EQ(b.g.helper._quant_params["x"].scales, std::vector<float>{0.5f});
}

TEST(QuantizeRewriteSteps, RemoveInnerIdentityNodesKeepsThoseFeedingOutputs) {
  coretest::ExportOpset opset(13);
  Bound b;
  b.g.Node("Identity", {"a"}, {"b"});
  b.g.Node("Identity", {"b"}, {"c"});
  b.g.Node("Relu", {"c"}, {"d"});
  b.g.Node("Identity", {"d"}, {"e"});
  b.g.Output("e");
  // The record is two Identities away from a, so it has to travel over b as well before both nodes
  // are dropped.
  b.g.Record("c", {2.0f});
  b.p.RemoveInnerIdentityNodes();
  EXPECT_EQ(b.g.Wiring(), (Wiring{"Relu(a->d)", "Identity(d->e)"}));
  EXPECT_EQ(b.g.helper._quant_params.count("a"), 1u);
}

TEST(QuantizeRewriteSteps, InsertQuantizePairsKeepsReadersOutsideTheQuantisableTypes) {
  struct Case {
    std::vector<std::string> readers;
    std::vector<bool> read_dequantised;
  };
  // If at least one reader has a quantisable type, the others keep the float tensor: the Conv
  // reads the dequantised t and the Concat stays on t. If none has, as with Concat and Reshape,
  // all of them read the dequantised tensor.
  const Case cases[] = {
      {{"Conv", "Concat"}, {true, false}},
      {{"Concat", "Reshape"}, {true, true}},
      {{"Concat"}, {true}},
  };
  for (const Case& c : cases) {
    coretest::ExportOpset opset(13);
    Bound b;
    // Replaces the list of types, so the table depends on these two names alone.
    b.p._quantizable_op_types = {"Conv", "Relu"};
    for (size_t i = 0; i < c.readers.size(); ++i) {
      b.g.Node(c.readers[i], {"t"}, {"r" + std::to_string(i)});
    }
    b.g.Record("t", {0.5f}, 1);
    b.p.MarkTensor("t", false);
    b.p.RebuildConsumerIndex();
    b.p.InsertQuantizePairs();
    const auto& nodes = b.g.helper._node_list;
    // The pair is appended behind the readers, so it is found at the index readers.size() and the
    // one after. The nodes are therefore not in execution order at this point.
    ASSERT_EQ(nodes.size(), c.readers.size() + 2);
    const auto& q = nodes[c.readers.size()];
    const auto& d = nodes[c.readers.size() + 1];
    EXPECT_EQ(q->op_type(), "QuantizeLinear");
    EXPECT_EQ(q->name(), "QuantizeLinear.0");
    EXPECT_EQ(q->output(0), "QuantizeLinear.1");
    EXPECT_EQ(std::vector<std::string>(q->input().begin(), q->input().end()),
              (std::vector<std::string>{"t", "t@scale", "t@zero_point"}));
    EXPECT_EQ(d->op_type(), "DequantizeLinear");
    EXPECT_EQ(d->input(0), q->output(0));
    ASSERT_EQ(q->attribute_size(), 1);
    EXPECT_EQ(q->attribute(0).name(), "axis");
    // The axis comes from the record of t, which was made with axis 1 instead of the helper's
    // default 0.
    EXPECT_EQ(q->attribute(0).i(), 1);
    for (size_t i = 0; i < c.readers.size(); ++i) {
      EXPECT_EQ(nodes[i]->input(0), c.read_dequantised[i] ? d->output(0) : "t") << c.readers[i];
    }
    // The new tensor gets a record too, so a lookup by its name succeeds.
    EXPECT_EQ(b.g.helper._quant_params.count(d->output(0)), 1u);
  }
}

TEST(QuantizeRewriteSteps, InsertQuantizePairsSkipsGraphOutputsAndOmitsAxisBelowOpset13) {
  coretest::ExportOpset opset(12);
  Bound b;
  b.g.Node("Relu", {"x"}, {"t"});
  b.g.Node("Relu", {"x"}, {"u"});
  b.g.Node("Relu", {"u"}, {"v"});
  b.g.Output("t");
  b.g.Record("t", {0.5f});
  b.g.Record("u", {0.5f});
  b.p.MarkTensor("t", false);
  b.p.MarkTensor("u", false);
  // This name has no node, record or value. The mark must neither add a node nor stop the run.
  b.p.MarkTensor("only_dq", true);
  b.p.RebuildConsumerIndex();
  b.p.InsertQuantizePairs();
  EXPECT_EQ(b.g.Types(), (std::vector<std::string>{"Relu", "Relu", "Relu", "QuantizeLinear",
                                                   "DequantizeLinear"}));
  // The one pair belongs to u; t is marked and has a record as well, but is a graph output.
  EXPECT_EQ(b.g.helper._node_list[3]->input(0), "u");
  // The axis attribute of both operators came with opset 13, so a model for opset 12 must not
  // carry it.
  EXPECT_EQ(b.g.helper._node_list[3]->attribute_size(), 0);
  EXPECT_EQ(b.g.helper._node_list[4]->attribute_size(), 0);
}

TEST(QuantizeRewriteSteps, InsertQuantizePairsStoresBiasesAsSaturatedInt32) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    std::vector<float> values;
    std::vector<float> scales;
    std::vector<int32_t> expected;
  };
  // Each value is divided by its scale and rounded. With one scale per value, 1.0 / 0.1 gives 10
  // and 1.0 / 0.2 gives 5; a single scale serves all values. A quotient of 1e10 exceeds 2147483647
  // and is clamped. With scale zero the sign decides between the two limits, and 0.0 stays 0.
  const Case cases[] = {
      {{0.5f, -0.5f, 1.5f, 2.5f}, {1.0f}, {0, 0, 2, 2}},  // halves to even
      {{1.0f, 1.0f}, {0.1f, 0.2f}, {10, 5}},
      {{1e10f, -1e10f}, {1.0f}, {kMax, kMin}},         // saturates
      {{1.0f, -1.0f, 0.0f}, {0.0f}, {kMax, kMin, 0}},  // a zero scale is not divided by
  };
  for (const Case& c : cases) {
    coretest::ExportOpset opset(13);
    Bound b;
    b.g.Node("Conv", {"x", "w", "bias"}, {"y"});
    b.g.ExtraWeight("bias", c.values, {static_cast<int32_t>(c.values.size())});
    b.g.Record("bias", c.scales);
    // Marked both ways on purpose: the result must still be one DequantizeLinear and no
    // QuantizeLinear, since the stored bias is already quantised.
    b.p.MarkTensor("bias", true);
    b.p.MarkTensor("bias", false);
    b.p.RebuildConsumerIndex();
    b.p.InsertQuantizePairs();
    const tarvel2onnx::Weight& w = b.g.helper._extra_weights["bias"];
    // ExtraWeight stored the values as type 5, float. The type has to change together with the
    // bytes, while the dims stay.
    EXPECT_EQ(w.data_type, 2);
    EXPECT_EQ(w.dims, std::vector<int32_t>{static_cast<int32_t>(c.values.size())});
    EXPECT_EQ(Int32Values(w), c.expected);
    EXPECT_EQ(b.g.Wiring(), (Wiring{"Conv(x,w,DequantizeLinear.1->y)",
                                    "DequantizeLinear(bias,bias@scale,bias@zero_point->"
                                    "DequantizeLinear.1)"}));
  }
}

TEST(QuantizeRewriteStepsDeathTest, InsertQuantizePairsNeedsRecordsAndBiasValues) {
  coretest::ExportOpset opset(13);
  Bound b;
  b.g.Node("Relu", {"t"}, {"y"});
  b.p.MarkTensor("t", false);
  // EXPECT_DEATH runs the call in a child process, so the marks and records of b are unchanged
  // here and each later step adds just what the previous message asked for.
  EXPECT_DEATH(b.p.InsertQuantizePairs(),
               FatalLine("[BaseQuantizeProcessor] Can not find quantize info for tensor: t"));
  b.g.Record("t", {1.0f});
  b.p.MarkTensor("t", true);
  EXPECT_DEATH(b.p.InsertQuantizePairs(),
               FatalLine("[BaseQuantizeProcessor] Can not find bias value: t"));
  b.g.ExtraWeight("t", {1.0f, 2.0f, 3.0f}, {3});
  // Three values fit one scale or three; two scales cannot be matched to them.
  b.g.Record("t", {1.0f, 2.0f});
  EXPECT_DEATH(b.p.InsertQuantizePairs(),
               FatalLine("[BaseQuantizeProcessor] The bias t holds 3 values, but its quantize "
                         "info has 2 scales."));
}

}  // namespace
