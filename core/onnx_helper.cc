// OnnxHelper state, node and value-info factories, attribute setters, data-type mapping, casts.
#include "core/onnx_helper.h"

#include "core/dtype_codes.h"
#include "core/mapper.h"
#include "core/registry.h"
#include "common/logger.h"

namespace tarvel2onnx {

// Both names are plain strings, so swapped arguments would still compile. The initialisers follow
// the members' declaration order, in which the zero-point name precedes the scale name.
QuantParams::QuantParams(const std::vector<float>& scales_,
                         const std::vector<int64_t>& zero_points_, const std::string& scale_name_,
                         const std::string& zero_point_name_, const int64_t& axis_)
    : scales(scales_),
      zero_points(zero_points_),
      zero_point_name(zero_point_name_),
      scale_name(scale_name_),
      axis(axis_) {}

int32_t GetOnnxDtype(int32_t dtype) {
  switch (dtype) {
    case kBool: return onnx::TensorProto::BOOL;
    case kInt16: return onnx::TensorProto::INT16;
    case kInt32: return onnx::TensorProto::INT32;
    case kInt64: return onnx::TensorProto::INT64;
    case kFp16: return onnx::TensorProto::FLOAT16;
    case kFp32: return onnx::TensorProto::FLOAT;
    case kFp64: return onnx::TensorProto::DOUBLE;
    case kUint8: return onnx::TensorProto::UINT8;
    case kInt8: return onnx::TensorProto::INT8;
    default: break;
  }
  // Fatal ends the process, which is why no return follows; a new framework type needs its own
  // case above.
  Fatal("Unknow tarvel data type: " + std::to_string(dtype) + " While call GetOnnxDtype.");
}

namespace {

// Shared by the free NewValueInfo, which hands the result to its caller only, and by
// OnnxHelper::NewValueInfo, which also stores it.
void FillValueInfo(onnx::ValueInfoProto* info, const std::string& name, int32_t data_type,
                   const std::vector<int64_t>& shape) {
  info->set_name(name);
  auto* tensor_type = info->mutable_type()->mutable_tensor_type();
  tensor_type->set_elem_type(GetOnnxDtype(data_type));
  // The shape is always present, so an empty shape means rank 0 rather than unknown rank.
  auto* out_shape = tensor_type->mutable_shape();
  // A dimension of 0 counts as known and is written as a literal 0; only negative ones become
  // symbolic.
  for (int64_t d : shape) {
    auto* dim = out_shape->add_dim();
    if (d >= 0) {
      dim->set_dim_value(d);
    } else {
      // Each unknown dimension draws its own name, because a repeated name would declare two
      // dimensions equal. With fresh counters, {-1, 3, -1} becomes DynamicDimension.0, 3,
      // DynamicDimension.1.
      dim->set_dim_param(MapperRegistry::Instance()->UniqueName("DynamicDimension"));
    }
  }
}

// First attribute of that name, or null.
onnx::AttributeProto* FindAttribute(onnx::NodeProto* node, const std::string& name) {
  for (int i = 0; i < node->attribute_size(); ++i) {
    if (node->attribute(i).name() == name) return node->mutable_attribute(i);
  }
  return nullptr;
}

// Does not look for an existing attribute of that name; setters that replace call FindAttribute
// first. The node owns the returned attribute.
onnx::AttributeProto* AppendAttribute(onnx::NodeProto* node, const std::string& name,
                                      onnx::AttributeProto::AttributeType type) {
  onnx::AttributeProto* attr = node->add_attribute();
  attr->set_name(name);
  attr->set_type(type);
  return attr;
}

}  // namespace

std::shared_ptr<onnx::ValueInfoProto> NewValueInfo(const TensorMeta& tensor) {
  auto info = std::make_shared<onnx::ValueInfoProto>();
  FillValueInfo(info.get(), tensor.tensor_name, tensor.data_type, tensor.dims);
  return info;
}

std::shared_ptr<onnx::NodeProto> WeightToConstantNode(const std::string& name,
                                                      const Weight& weight) {
  auto node = std::make_shared<onnx::NodeProto>();
  node->set_op_type("Constant");
  node->add_output(name);
  onnx::AttributeProto* attr = AppendAttribute(node.get(), "value", onnx::AttributeProto::TENSOR);
  onnx::TensorProto* tensor = attr->mutable_t();
  tensor->set_name(name);
  tensor->set_data_type(GetOnnxDtype(weight.data_type));
  for (int32_t d : weight.dims) tensor->add_dims(static_cast<int64_t>(d));
  // The bytes are copied as they are, with no conversion or length check, so they must already
  // match the element type and dims set above.
  tensor->set_raw_data(weight.raw_bytes);
  return node;
}

void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const std::string& value) {
  AppendAttribute(node.get(), name, onnx::AttributeProto::STRING)->set_s(value);
}

// Searches before appending, so repeated calls leave one attribute holding the last value.
void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const float& value) {
  onnx::AttributeProto* attr = FindAttribute(node.get(), name);
  if (attr == nullptr) attr = AppendAttribute(node.get(), name, onnx::AttributeProto::FLOAT);
  // The attribute found may have been stored with another type, so the type is set again; readers
  // use it to pick the field that holds the value.
  attr->set_type(onnx::AttributeProto::FLOAT);
  attr->set_f(value);
}

void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const std::vector<float>& values) {
  // The type is set before any value is added, so an empty list still yields a FLOATS attribute
  // with zero entries.
  onnx::AttributeProto* attr = AppendAttribute(node.get(), name, onnx::AttributeProto::FLOATS);
  for (float v : values) attr->add_floats(v);
}

void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const std::vector<int64_t>& values) {
  onnx::AttributeProto* attr = AppendAttribute(node.get(), name, onnx::AttributeProto::INTS);
  for (int64_t v : values) attr->add_ints(v);
}

// The graph is deep-copied into the attribute, so later changes to the caller's graph do not reach
// the node.
void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const onnx::GraphProto& graph) {
  *AppendAttribute(node.get(), name, onnx::AttributeProto::GRAPH)->mutable_g() = graph;
}

void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      const int64_t& value) {
  onnx::AttributeProto* attr = FindAttribute(node.get(), name);
  if (attr == nullptr) attr = AppendAttribute(node.get(), name, onnx::AttributeProto::INT);
  // As in the float form, this turns an attribute of another type into an INT one.
  attr->set_type(onnx::AttributeProto::INT);
  attr->set_i(value);
}

void SetNodeAttribute(const std::shared_ptr<onnx::NodeProto>& node, const std::string& name,
                      int32_t value) {
  AppendAttribute(node.get(), name, onnx::AttributeProto::INT)->set_i(static_cast<int64_t>(value));
}

std::shared_ptr<onnx::NodeProto> OnnxHelper::NewNode(const std::string& op_type,
                                                     const std::vector<std::string>& inputs,
                                                     const std::vector<std::string>& outputs) {
  auto node = std::make_shared<onnx::NodeProto>();
  // Drawn even though the outputs are already named, so each call advances the counter for
  // op_type.
  node->set_name(MapperRegistry::Instance()->UniqueName(op_type));
  node->set_op_type(op_type);
  for (const auto& in : inputs) node->add_input(in);
  for (const auto& out : outputs) node->add_output(out);
  if (op_type == "Reshape" && _export_opset >= 14) {
    // Zero keeps the rule that a 0 in the target shape copies the input's dimension. The attribute
    // exists only from opset 14, hence the check. The int64_t{0} selects the replacing setter.
    SetNodeAttribute(node, "allowzero", int64_t{0});
  }
  // The list and the caller share one node, so attributes set after the return still end up in the
  // graph. Nodes are kept in call order, so create producers before their consumers.
  _node_list.push_back(node);
  return node;
}

std::shared_ptr<onnx::NodeProto> OnnxHelper::NewNode(const std::string& op_type,
                                                     const std::vector<std::string>& inputs,
                                                     int32_t output_count) {
  auto node = std::make_shared<onnx::NodeProto>();
  MapperRegistry* registry = MapperRegistry::Instance();
  node->set_name(registry->UniqueName(op_type));
  node->set_op_type(op_type);
  for (const auto& in : inputs) node->add_input(in);
  // Outputs draw from the same counter as the node name, so the two never coincide. A count of
  // zero or less adds no outputs.
  for (int32_t i = 0; i < output_count; ++i) node->add_output(registry->UniqueName(op_type));
  if (op_type == "Reshape" && _export_opset >= 14) {
    SetNodeAttribute(node, "allowzero", int64_t{0});
  }
  _node_list.push_back(node);
  return node;
}

std::shared_ptr<onnx::ValueInfoProto> OnnxHelper::NewValueInfo(const std::string& name,
                                                               const int32_t& data_type,
                                                               const std::vector<int64_t>& shape) {
  auto info = std::make_shared<onnx::ValueInfoProto>();
  FillValueInfo(info.get(), name, data_type, shape);
  _value_info_list.push_back(info);
  return info;
}

std::string OnnxHelper::AutoCast(const std::string& input, const std::string& output,
                                 int32_t from_type, int32_t to_type) {
  if (from_type == to_type) {
    // Equal types still need a node, because consumers will read the tensor under the output name.
    NewNode("Identity", {input}, {output});
  } else {
    auto node = NewNode("Cast", {input}, {output});
    // GetOnnxDtype returns int32_t, so this picks the appending setter; the node is new, so "to"
    // appears once.
    SetNodeAttribute(node, "to", GetOnnxDtype(to_type));
  }
  return output;
}

std::string OnnxHelper::AutoCast(const std::string& input, int32_t from_type, int32_t to_type) {
  // The output name is drawn before the inner call names its node; swapping the two steps could
  // change the generated numbers where prefixes coincide.
  const std::string output = MapperRegistry::Instance()->UniqueName("auto.cast");
  return AutoCast(input, output, from_type, to_type);
}

std::vector<std::string> OnnxHelper::DtypeAlignment(const std::vector<TensorMeta>& inputs,
                                                    int32_t* out_type) {
  // This must come before inputs[0] is read, since an empty list has no first element.
  if (inputs.empty()) Fatal("OnnxHelper::DtypeAlignment requires the size of input info > 0.");
  int32_t target = inputs[0].data_type;
  for (const auto& in : inputs) {
    // Compares the framework codes themselves. For INT32, FP32 and INT64 the codes are 2, 5 and 3,
    // so the target is 5, FP32.
    if (in.data_type > target) target = in.data_type;
  }
  *out_type = target;
  std::vector<std::string> names;
  names.reserve(inputs.size());
  // Inputs already of the target type also go through AutoCast and get an Identity, so each
  // returned name is a new one, at the same index as its input. In the example above the nodes are
  // Cast, Identity, Cast.
  for (const auto& in : inputs) names.push_back(AutoCast(in.tensor_name, in.data_type, target));
  return names;
}

}  // namespace tarvel2onnx
