/*
 * Builds small ONNX graphs in memory, reads back single facts about them, and compares two models
 * by running them. A test starts with NewModel, fills its graph through the Add helpers, and sets
 * attributes through the node pointer that AddNode returns. After conversion the Find helpers,
 * ElemType, CastTo and Halves inspect the result. ExpectSameOutputs then runs the models before
 * and after on the same inputs. Nothing here validates a graph while it is being built, so names,
 * dims and value counts must agree by the caller's care.
 */
#pragma once
// Small builders of float32 ONNX models for the float16 converter tests, and a runner that
// compares a model's outputs before and after conversion in onnxruntime.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ort_run.h"

namespace fp16test {

// The opset import leaves its domain unset, which ONNX reads as the default operator domain.
inline onnx::ModelProto NewModel(int opset = 13) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(opset);
  model.mutable_graph()->set_name("main");
  return model;
}

// A negative extent becomes a symbolic dim named after the tensor and its position: "x" with {-1,
// 3} gets x_dim0 and 3. Because the name holds the tensor's own name, unknown extents of two
// differently named tensors are not declared equal. Zero is kept as a real extent.
inline onnx::ValueInfoProto TensorInfo(const std::string& name, int elem_type,
                                       std::vector<int64_t> dims) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* t = vi.mutable_type()->mutable_tensor_type();
  t->set_elem_type(elem_type);
  auto* shape = t->mutable_shape();
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] >= 0) shape->add_dim()->set_dim_value(dims[i]);
    else shape->add_dim()->set_dim_param(name + "_dim" + std::to_string(i));  // unknown extent
  }
  return vi;
}

inline void AddInput(onnx::GraphProto* g, const std::string& name, std::vector<int64_t> dims,
                     int elem_type = onnx::TensorProto::FLOAT) {
  *g->add_input() = TensorInfo(name, elem_type, dims);
}

inline void AddOutput(onnx::GraphProto* g, const std::string& name, std::vector<int64_t> dims,
                      int elem_type = onnx::TensorProto::FLOAT) {
  *g->add_output() = TensorInfo(name, elem_type, dims);
}

// The graph owns the returned node; the pointer is there for adding attributes. Nodes are stored
// in call order, and ONNX wants them sorted so that producers come before consumers.
inline onnx::NodeProto* AddNode(onnx::GraphProto* g, const std::string& op,
                                std::vector<std::string> inputs, std::vector<std::string> outputs,
                                const std::string& name = "") {
  onnx::NodeProto* n = g->add_node();
  n->set_op_type(op);
  n->set_name(name);
  for (auto& i : inputs) n->add_input(i);
  for (auto& o : outputs) n->add_output(o);
  return n;
}

// The type has to be set along with the value, because ONNX readers use it to decide which field
// of the attribute holds the data.
inline void SetInt(onnx::NodeProto* n, const std::string& name, int64_t v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}

inline void SetInts(onnx::NodeProto* n, const std::string& name, std::vector<int64_t> v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (auto x : v) a->add_ints(x);
}

inline void SetString(onnx::NodeProto* n, const std::string& name, const std::string& v) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(v);
}

// The subgraph is copied into the attribute, so changes made to g afterwards do not reach the
// node.
inline void SetGraph(onnx::NodeProto* n, const std::string& name, const onnx::GraphProto& g) {
  auto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::GRAPH);
  *a->mutable_g() = g;
}

// A FLOAT tensor holding its values as raw little-endian data.
inline onnx::TensorProto FloatTensor(const std::string& name, std::vector<int64_t> dims,
                                     std::vector<float> v) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (auto d : dims) t.add_dims(d);
  // The byte count comes from v, not from dims, so the caller must pass matching sizes: dims {2,
  // 3} need six values, giving 24 bytes.
  t.set_raw_data(std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
  return t;
}

inline onnx::TensorProto Int64Tensor(const std::string& name, std::vector<int64_t> dims,
                                     std::vector<int64_t> v) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::INT64);
  for (auto d : dims) t.add_dims(d);
  t.set_raw_data(std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(int64_t)));
  return t;
}

inline void AddInitializer(onnx::GraphProto* g, const onnx::TensorProto& t) {
  *g->add_initializer() = t;
}

// The tensor's name doubles as the node's output name, so consumers refer to the constant by
// t.name() just as they would to an initializer.
inline onnx::NodeProto* AddConstant(onnx::GraphProto* g, const onnx::TensorProto& t,
                                    const std::string& name = "") {
  onnx::NodeProto* n = AddNode(g, "Constant", {}, {t.name()}, name);
  auto* a = n->add_attribute();
  a->set_name("value");
  a->set_type(onnx::AttributeProto::TENSOR);
  *a->mutable_t() = t;
  return n;
}

// The 16-bit values of a FLOAT16 tensor's raw data.
inline std::vector<uint16_t> Halves(const onnx::TensorProto& t) {
  // Reads raw_data alone: a tensor that keeps its values in a typed field gives an empty vector.
  std::vector<uint16_t> h(t.raw_data().size() / 2);
  std::memcpy(h.data(), t.raw_data().data(), h.size() * 2);
  return h;
}

// The pointer leads into g and is valid only while g lives and its nodes are left alone. With
// duplicate names the first node wins, and null means no match.
inline const onnx::NodeProto* FindNode(const onnx::GraphProto& g, const std::string& name) {
  for (const auto& n : g.node())
    if (n.name() == name) return &n;
  return nullptr;
}

// Intermediate values are searched before graph inputs and outputs, and the first match is
// returned. Initializers are not searched, so a name found only there gives null.
inline const onnx::ValueInfoProto* FindValueInfo(const onnx::GraphProto& g,
                                                 const std::string& name) {
  for (const auto* list : {&g.value_info(), &g.input(), &g.output()})
    for (const auto& vi : *list)
      if (vi.name() == name) return &vi;
  return nullptr;
}

// Returns -1 for a name without a value info, which cannot be mistaken for an ONNX element type,
// as those start at 0.
inline int ElemType(const onnx::GraphProto& g, const std::string& name) {
  const auto* vi = FindValueInfo(g, name);
  return vi ? vi->type().tensor_type().elem_type() : -1;
}

inline int64_t CastTo(const onnx::NodeProto& n) {
  for (const auto& a : n.attribute())
    if (a.name() == "to") return a.i();
  return -1;
}

// Runs both models on the inputs and expects the same output names, the same element types and
// values within float16 tolerance.
inline void ExpectSameOutputs(const onnx::ModelProto& before, const onnx::ModelProto& after,
                              const testutil::TensorMap& inputs, double tolerance = 1e-2) {
  // An empty result map is taken as a failed run, with the reason in error. The ASSERT macros
  // leave only this function, so the calling test goes on after a failure here.
  std::string error;
  const testutil::TensorMap want = testutil::RunOrt(before, inputs, &error);
  ASSERT_FALSE(want.empty()) << "float32 model: " << error;
  const testutil::TensorMap got = testutil::RunOrt(after, inputs, &error);
  ASSERT_FALSE(got.empty()) << "float16 model: " << error;
  ASSERT_EQ(got.size(), want.size());
  // Equal map sizes together with each wanted name being found prove that the two sets of output
  // names are the same.
  for (const auto& [name, w] : want) {
    ASSERT_EQ(got.count(name), 1u) << name;
    const testutil::Tensor& g = got.at(name);
    EXPECT_EQ(g.type, w.type) << name;
    ASSERT_EQ(g.dims, w.dims) << name;
    ASSERT_EQ(g.values.size(), w.values.size()) << name;
    // The allowed difference grows with the expected value: at the default tolerance it is 0.01
    // around 0 and 0.04 around 3. The added 1 keeps values near zero from needing an almost exact
    // match.
    for (size_t i = 0; i < w.values.size(); ++i)
      EXPECT_NEAR(g.values[i], w.values[i], tolerance * (1 + std::fabs(w.values[i])))
          << name << "[" << i << "]";
  }
}

}  // namespace fp16test
