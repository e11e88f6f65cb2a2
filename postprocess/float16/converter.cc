#include "postprocess/float16/converter.h"

#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <set>

#include "common/logger.h"
#include "postprocess/float16/graph_util.h"
#include "postprocess/safe_shape_inference.h"
#include "postprocess/float16/narrowing.h"

namespace tarvel2onnx {
namespace {

// Sequence and optional values answer false even when their elements are FLOAT, so graph inputs
// and outputs of those kinds get no boundary Cast.
bool IsFloatTensor(const onnx::ValueInfoProto& vi) {
  return vi.type().has_tensor_type() &&
         vi.type().tensor_type().elem_type() == onnx::TensorProto::FLOAT;
}

bool HasIntAttribute(const onnx::NodeProto& node, int32_t value) {
  for (const auto& attr : node.attribute())
    if (attr.type() == onnx::AttributeProto::INT && attr.i() == value) return true;
  return false;
}

}  // namespace

Fp16Converter::Fp16Converter(float smallest_positive, float largest_finite,
                             std::vector<std::string> blocked_op_types)
    : _smallest_positive(smallest_positive),
      _largest_finite(largest_finite),
      _blocked_op_types(std::move(blocked_op_types)) {}

Fp16Converter::~Fp16Converter() = default;

// Keeps only the map's values. Call it before Convert, which copies the list into
// _blocked_op_types; later changes do not reach that copy.
void Fp16Converter::AddCustomOpTypes(const std::map<std::string, std::string>& custom_op_types) {
  if (custom_op_types.empty()) return;
  _custom_op_types.clear();
  for (const auto& entry : custom_op_types) _custom_op_types.push_back(entry.second);
}

void Fp16Converter::Convert(onnx::ModelProto* model) {
  // The defaults are added to the caller's list, so constructing with an empty list still blocks
  // them.
  _blocked_op_types.insert(_blocked_op_types.end(), _default_blocked_op_types.begin(),
                           _default_blocked_op_types.end());
  if (!_custom_op_types.empty())
    _blocked_op_types.insert(_blocked_op_types.end(), _custom_op_types.begin(),
                             _custom_op_types.end());

  // Shape inference trusts the model; a malformed one is refused before it runs.
  InferShapesSafely(model);
  // Only shape inference has run on the model when this returns early; no Casts are added and no
  // tensors are narrowed.
  if (HasFloat16Markers(*model)) {
    Logger() << "[Info] The input ONNX Model is a FP16 model." << std::endl;
    return;
  }
  InsertGraphIoCasts(model);
  ConvertGraphs(model);
  OrderNodesTopologically(model);
}

// Matches by substring on the names of main-graph Cast nodes. InsertGraphIoCasts names its nodes
// like "graph_input_cast0", which contains a marker, so a change to those names must be made here
// too.
bool Fp16Converter::HasFloat16Markers(const onnx::ModelProto& model) const {
  static const char* const kMarkers[] = {"_output_cast", "_input_cast", "graph_output_cast",
                                         "graph_input_cast"};
  for (const auto& node : model.graph().node()) {
    if (node.op_type() != "Cast") continue;
    for (const char* marker : kMarkers)
      if (node.name().find(marker) != std::string::npos) return true;
  }
  return false;
}

// Node and value names differ by one underscore. Float input x at position 0 feeds node
// graph_input_cast0, which writes value graph_input_cast_0; float output y at position 0 is
// written by node graph_output_cast0 from value graph_output_cast_0.
void Fp16Converter::InsertGraphIoCasts(onnx::ModelProto* model) {
  onnx::GraphProto* graph = model->mutable_graph();
  std::set<std::string> input_names;
  for (const auto& input : graph->input()) input_names.insert(input.name());
  // Inputs that only declare an initializer (older models list them all) are weights, not inputs
  // of the caller: they follow their initializer.
  std::set<std::string> initializer_names;
  for (const auto& init : graph->initializer()) initializer_names.insert(init.name());

  const int input_count = graph->input_size();
  for (int i = 0; i < input_count; ++i) {
    const onnx::ValueInfoProto& input = graph->input(i);
    if (!IsFloatTensor(input) || initializer_names.count(input.name())) continue;
    const std::string name = input.name();
    // Recorded before the skip below, so an input that needs no new Cast is still listed as
    // staying FLOAT.
    _kept_io_names.push_back(name);
    // Read by Casts to FLOAT16 only: those Casts already are its way into the graph.
    if (FindCastConsuming(name, *graph, onnx::TensorProto::FLOAT16) &&
        OnlyReadByCastsTo(*graph, name, onnx::TensorProto::FLOAT16))
      continue;
    // The suffix is the position among all inputs, so numbers can have gaps: FLOAT, INT64, FLOAT
    // inputs give suffixes 0 and 2.
    const std::string cast_output = "graph_input_cast_" + std::to_string(i);
    _io_cast_names[name] = cast_output;
    onnx::ValueInfoProto* vi = graph->add_value_info();
    *vi = input;
    vi->set_name(cast_output);
    vi->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT16);
    const std::string node_name = "graph_input_cast" + std::to_string(i);
    *graph->add_node() = NewCastNode(node_name, {name}, {cast_output}, onnx::TensorProto::FLOAT16);
    // Storing the pointer works because protobuf keeps repeated message elements in place while
    // the field grows. Removing value infos would leave it dangling.
    _converted_value_infos.push_back(vi);
    _io_cast_node_names.push_back(node_name);
  }

  const int output_count = graph->output_size();
  for (int j = 0; j < output_count; ++j) {
    const onnx::ValueInfoProto& output = graph->output(j);
    if (!IsFloatTensor(output)) continue;
    const std::string name = output.name();
    _kept_io_names.push_back(name);
    // An output that a Cast to FLOAT writes and no node reads is already FLOAT; one that is a graph
    // input is passed through untouched (a Cast writing it would give the value a second producer).
    if (input_names.count(name) ||
        (FindCastProducing(name, *graph, onnx::TensorProto::FLOAT) && !IsReadInGraph(*graph, name)))
      continue;
    // No node writes this name yet. The map entry below lets the output's producer be switched to
    // it; without that switch the Cast would have no source and the output would have two
    // producers.
    const std::string cast_input = "graph_output_cast_" + std::to_string(j);
    _io_cast_names[name] = cast_input;
    onnx::ValueInfoProto* vi = graph->add_value_info();
    *vi = output;
    vi->set_name(cast_input);
    vi->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT16);
    const std::string node_name = "graph_output_cast" + std::to_string(j);
    *graph->add_node() = NewCastNode(node_name, {cast_input}, {name}, onnx::TensorProto::FLOAT);
    _converted_value_infos.push_back(vi);
    _io_cast_node_names.push_back(node_name);
  }
}

void Fp16Converter::NarrowTensor(onnx::TensorProto* tensor) {
  if (NarrowFloatTensor(tensor, _smallest_positive, _largest_finite)) ++_converted_tensor_count;
}

// The namespace qualifier is essential: the member hides the free function of the same name, so an
// unqualified call would recurse forever. ReadFloatValues below needs it for the same reason.
bool Fp16Converter::ExceedsFloat16Range(const onnx::NodeProto& node) const {
  return tarvel2onnx::ExceedsFloat16Range(node);
}

bool Fp16Converter::ReadFloatValues(const onnx::TensorProto& tensor,
                                    std::vector<float>* values) const {
  return tarvel2onnx::ReadFloatValues(tensor, values);
}

// Counts separately per base, starting at 0: two calls with "DynamicDimension" give
// "DynamicDimension0", then "DynamicDimension1".
std::string Fp16Converter::MakeUniqueName(const std::string& base) {
  int64_t& uses = _name_use_counts[base];
  return base + std::to_string(uses++);
}

onnx::NodeProto Fp16Converter::NewCastNode(const std::string& name,
                                           const std::vector<std::string>& inputs,
                                           const std::vector<std::string>& outputs, int32_t to) {
  onnx::NodeProto node;
  node.set_name(name);
  node.set_op_type("Cast");
  for (const auto& input : inputs) node.add_input(input);
  for (const auto& output : outputs) node.add_output(output);
  onnx::AttributeProto* attr = node.add_attribute();
  attr->set_name("to");
  // HasIntAttribute tests the type before the value, so without this line the FindCast functions
  // would not recognise the node.
  attr->set_type(onnx::AttributeProto::INT);
  attr->set_i(to);
  return node;
}

onnx::ValueInfoProto Fp16Converter::TensorToValueInfo(const onnx::TensorProto& tensor) {
  onnx::ValueInfoProto vi;
  vi.set_name(tensor.name());
  auto* type = vi.mutable_type()->mutable_tensor_type();
  type->set_elem_type(tensor.data_type());
  // Creating the shape even for a tensor without dims marks it as a scalar; an absent shape would
  // mean unknown rank.
  auto* shape = type->mutable_shape();
  for (int64_t d : tensor.dims()) {
    auto* dim = shape->add_dim();
    if (d >= 0) dim->set_dim_value(d);
    else dim->set_dim_param(MakeUniqueName("DynamicDimension"));
  }
  return vi;
}

// Scans only the nodes directly in this graph, not those in bodies held by node attributes. Like
// FindCastConsuming, it walks the whole node list on each call.
bool Fp16Converter::FindCastProducing(const std::string& name, const onnx::GraphProto& graph,
                                      int32_t to) {
  for (const auto& node : graph.node()) {
    if (node.op_type() != "Cast" || !HasIntAttribute(node, to)) continue;
    if (std::find(node.output().begin(), node.output().end(), name) != node.output().end())
      return true;
  }
  return false;
}

bool Fp16Converter::FindCastConsuming(const std::string& name, const onnx::GraphProto& graph,
                                      int32_t to) {
  for (const auto& node : graph.node()) {
    if (node.op_type() != "Cast" || !HasIntAttribute(node, to)) continue;
    if (std::find(node.input().begin(), node.input().end(), name) != node.input().end())
      return true;
  }
  return false;
}

}  // namespace tarvel2onnx
