/*
 * Builds small ONNX graphs for optimizer tests, looks things up in the results and checks that two
 * models compute the same outputs. A test typically fills a ModelBuilder, adds attributes through
 * the node pointers it returns, passes the public model to the code under test, then inspects the
 * outcome with the finders or runs both versions through ExpectSameOutputs. The builders do not
 * validate what they are given, which lets tests assemble broken models on purpose. The finders
 * return pointers into the graph they search, so that graph must outlive them.
 */
#pragma once
// Small builders of ONNX test models on the protobuf API, and a before/after comparison in
// onnxruntime.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ort_run.h"

namespace obu {

// The number of values is not compared with dims, so an empty list gives a tensor with a shape and
// no data, as used for external data. With raw set, the floats are stored as bytes in the host's
// order, 4 per element, instead of in float_data.
inline onnx::TensorProto FloatTensor(std::vector<int64_t> dims, std::vector<float> values,
                                     bool raw = false) {
  onnx::TensorProto t;
  for (int64_t d : dims) t.add_dims(d);
  t.set_data_type(onnx::TensorProto::FLOAT);
  if (raw) {
    t.set_raw_data(
        std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
  } else {
    for (float v : values) t.add_float_data(v);
  }
  return t;
}

// Works like FloatTensor with 8 bytes per element in raw form, so 128 values fill 1024 bytes.
inline onnx::TensorProto Int64Tensor(std::vector<int64_t> dims, std::vector<int64_t> values,
                                     bool raw = false) {
  onnx::TensorProto t;
  for (int64_t d : dims) t.add_dims(d);
  t.set_data_type(onnx::TensorProto::INT64);
  if (raw) {
    t.set_raw_data(
        std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(int64_t)));
  } else {
    for (int64_t v : values) t.add_int64_data(v);
  }
  return t;
}

// Deterministic values 0.1 * ((i * 7) % 13 - 6) for a tensor of the dims.
inline std::vector<float> Ramp(std::vector<int64_t> dims) {
  // Starting from 1 makes empty dims yield one value, as a scalar needs; a zero dim yields an
  // empty vector.
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  std::vector<float> v(static_cast<size_t>(n));
  // i = 0, 1, 2 give -0.6, 0.1 and -0.5. The values stay within -0.6 to 0.6 and repeat after 13
  // elements.
  for (int64_t i = 0; i < n; ++i) v[i] = 0.1f * static_cast<float>((i * 7) % 13 - 6);
  return v;
}

inline void SetTensorType(onnx::ValueInfoProto* vi, int elem_type,
                          const std::vector<int64_t>* dims) {
  auto* tt = vi->mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem_type);
  // A null dims leaves the shape field unset, meaning unknown rank, while an empty vector still
  // creates the shape and so declares a scalar.
  if (dims != nullptr) {
    auto* shape = tt->mutable_shape();
    for (int64_t d : *dims) {
      if (d >= 0) {
        shape->add_dim()->set_dim_value(d);
      } else {
        // Every negative dim gets the same symbol, so two of them in one model are declared to be
        // equal.
        shape->add_dim()->set_dim_param("N");
      }
    }
  }
}

// Wraps one ModelProto that stays open for direct edits. Calls append in order and nothing sorts
// the nodes, so a valid graph needs producers added before their consumers. Copying the builder
// copies the whole model.
class ModelBuilder {
 public:
  explicit ModelBuilder(int opset = 13, int ir_version = 8) {
    model.set_ir_version(ir_version);
    // The domain is left unset, which in ONNX means the default operator set.
    model.add_opset_import()->set_version(opset);
    model.mutable_graph()->set_name("test_graph");
  }

  onnx::GraphProto* graph() { return model.mutable_graph(); }

  // Dims below 0 are the symbolic dim "N".
  ModelBuilder& Input(const std::string& name, std::vector<int64_t> dims,
                      int elem = onnx::TensorProto::FLOAT) {
    SetTensorType(graph()->add_input(), elem, &dims);
    graph()->mutable_input()->rbegin()->set_name(name);
    return *this;
  }
  ModelBuilder& Output(const std::string& name, int elem = onnx::TensorProto::FLOAT) {
    auto* vi = graph()->add_output();
    vi->set_name(name);
    // The output carries an element type but no shape; OutputShaped is the variant that declares
    // one.
    SetTensorType(vi, elem, nullptr);
    return *this;
  }
  ModelBuilder& OutputShaped(const std::string& name, std::vector<int64_t> dims,
                             int elem = onnx::TensorProto::FLOAT) {
    auto* vi = graph()->add_output();
    vi->set_name(name);
    SetTensorType(vi, elem, &dims);
    return *this;
  }
  ModelBuilder& ValueInfo(const std::string& name, std::vector<int64_t> dims,
                          int elem = onnx::TensorProto::FLOAT) {
    auto* vi = graph()->add_value_info();
    vi->set_name(name);
    SetTensorType(vi, elem, &dims);
    return *this;
  }
  // Returns the node rather than the builder so that attributes can be added to it. The graph owns
  // the node.
  onnx::NodeProto* Node(const std::string& op, std::vector<std::string> inputs,
                        std::vector<std::string> outputs) {
    return AddNode(graph(), op, inputs, outputs);
  }
  onnx::NodeProto* Constant(const std::string& output, onnx::TensorProto value) {
    return AddConstant(graph(), output, std::move(value));
  }
  ModelBuilder& Initializer(const std::string& name, onnx::TensorProto value) {
    // The tensor was taken by value, so this overwrites the name on the builder's copy and leaves
    // the caller's tensor alone.
    value.set_name(name);
    *graph()->add_initializer() = std::move(value);
    return *this;
  }

  // Static, so that nodes can also be put into a sub-graph that no builder holds, such as a branch
  // of an If.
  static onnx::NodeProto* AddNode(onnx::GraphProto* g, const std::string& op,
                                  const std::vector<std::string>& inputs,
                                  const std::vector<std::string>& outputs) {
    auto* n = g->add_node();
    n->set_op_type(op);
    for (const auto& i : inputs) n->add_input(i);
    for (const auto& o : outputs) n->add_output(o);
    // The name joins the operator type and the first output: Relu writing y becomes "Relu_y".
    // Without outputs the suffix is "x".
    n->set_name(op + "_" + (outputs.empty() ? std::string("x") : outputs[0]));
    return n;
  }
  static onnx::NodeProto* AddConstant(onnx::GraphProto* g, const std::string& output,
                                      onnx::TensorProto value) {
    auto* n = AddNode(g, "Constant", {}, {output});
    auto* a = n->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    *a->mutable_t() = std::move(value);
    return n;
  }

  onnx::ModelProto model;
};

// Like the Int and Graph helpers below, this appends an attribute and does not replace an existing
// one of the same name.
inline void Ints(onnx::NodeProto* n, const std::string& name, std::vector<int64_t> values) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values) a->add_ints(v);
}
inline void Int(onnx::NodeProto* n, const std::string& name, int64_t value) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}
inline void Graph(onnx::NodeProto* n, const std::string& name, onnx::GraphProto g) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::GRAPH);
  *a->mutable_g() = std::move(g);
}

// Counts nodes of this graph alone; those inside sub-graph attributes are not visited.
inline int CountOps(const onnx::GraphProto& g, const std::string& op) {
  int n = 0;
  for (const auto& node : g.node()) n += node.op_type() == op;
  return n;
}
inline int CountOps(const onnx::ModelProto& m, const std::string& op) {
  return CountOps(m.graph(), op);
}

// Returns the first match in node order, or null when there is none.
inline const onnx::NodeProto* FindOp(const onnx::GraphProto& g, const std::string& op) {
  for (const auto& node : g.node()) {
    if (node.op_type() == op) return &node;
  }
  return nullptr;
}

inline const onnx::AttributeProto* FindAttr(const onnx::NodeProto& n, const std::string& name) {
  for (const auto& a : n.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

// A missing attribute and an empty list both come back as an empty vector.
inline std::vector<int64_t> AttrInts(const onnx::NodeProto& n, const std::string& name) {
  const auto* a = FindAttr(n, name);
  return a ? std::vector<int64_t>(a->ints().begin(), a->ints().end()) : std::vector<int64_t>{};
}

// The "value" tensor of the Constant that produces `output`, or null.
inline const onnx::TensorProto* ConstantValue(const onnx::GraphProto& g,
                                              const std::string& output) {
  for (const auto& node : g.node()) {
    if (node.op_type() == "Constant" && node.output_size() == 1 && node.output(0) == output) {
      const auto* a = FindAttr(node, "value");
      return a ? &a->t() : nullptr;
    }
  }
  return nullptr;
}

inline std::vector<int64_t> Dims(const onnx::TensorProto& t) {
  return {t.dims().begin(), t.dims().end()};
}

// Float inputs of the given dims with deterministic pseudo-random values.
inline testutil::Tensor RandomInput(std::vector<int64_t> dims, uint32_t seed = 1) {
  // The fixed default seed makes repeated calls with the same dims return the same values, here
  // drawn between -1 and 1.
  size_t n = 1;
  for (int64_t d : dims) n *= static_cast<size_t>(d);
  return testutil::F32(dims, testutil::RandomValues(n, -1.0, 1.0, seed));
}

// Runs both models on the inputs and expects equal outputs (same names, element types, dims and
// values within tol).
inline void ExpectSameOutputs(const onnx::ModelProto& before, const onnx::ModelProto& after,
                              const testutil::TensorMap& inputs, double tol = 1e-5) {
  std::string error;
  testutil::TensorMap a = testutil::RunOrt(before, inputs, &error);
  // An empty result map counts as a failed run. A failing ASSERT leaves this helper but not the
  // calling test, which carries on with its next statement.
  ASSERT_FALSE(a.empty()) << "before: " << error;
  testutil::TensorMap b = testutil::RunOrt(after, inputs, &error);
  ASSERT_FALSE(b.empty()) << "after: " << error;
  // Equal sizes, together with finding every name of a in b, show that both runs have the same set
  // of outputs.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& entry : a) {
    auto it = b.find(entry.first);
    ASSERT_NE(it, b.end()) << "output " << entry.first << " missing after";
    EXPECT_EQ(entry.second.type, it->second.type) << "element type of " << entry.first;
    EXPECT_EQ(entry.second.dims, it->second.dims) << entry.first;
    // Must stop here on a mismatch, because the loop below indexes both value lists with the same
    // i.
    ASSERT_EQ(entry.second.values.size(), it->second.values.size()) << entry.first;
    for (size_t i = 0; i < entry.second.values.size(); ++i) {
      ASSERT_NEAR(entry.second.values[i], it->second.values[i], tol)
          << entry.first << "[" << i << "]";
    }
  }
}

}  // namespace obu
