// Opset-dependent shape patterns of OnnxHelper: Clip, Concat, ConcatToInt64, Flatten, Reshape,
// Slice, Split, Squeeze, Transpose, Unsqueeze.
#include "core/dtype_codes.h"
#include "core/mapper.h"
#include "core/onnx_helper.h"
#include "core/registry.h"
#include "common/logger.h"

namespace tarvel2onnx {

namespace {

// The counter for a prefix lives in the process-wide registry and runs on across calls, so a
// second draw of "helper.slice" gives "helper.slice.1" instead of clashing with the first. Adding
// or dropping a draw therefore renumbers the later names of that prefix.
std::string Draw(const std::string& prefix) {
  return MapperRegistry::Instance()->UniqueName(prefix);
}

}  // namespace

// The bounds are floats, so the input is brought from dtype to FP32 before the Clip node and the
// result is brought back to dtype afterwards. From opset 11 ONNX takes min and max as inputs,
// given here as scalar constants; before that they are attributes. Callers should go on with the
// returned name.
std::string OnnxHelper::Clip(const std::string& input, const std::string& output, const float& min,
                             const float& max, const int32_t& dtype) {
  const std::string cast = AutoCast(input, dtype, kFp32);
  std::shared_ptr<onnx::NodeProto> node;
  if (_export_opset >= 11) {
    const std::string min_name = Constant({}, onnx::TensorProto::FLOAT, min);
    const std::string max_name = Constant({}, onnx::TensorProto::FLOAT, max);
    node = NewNode("Clip", {cast, min_name, max_name}, 1);
  } else {
    node = NewNode("Clip", {cast}, 1);
    SetNodeAttribute(node, "max", max);
    SetNodeAttribute(node, "min", min);
  }
  return AutoCast(node->output(0), output, kFp32, dtype);
}

std::string OnnxHelper::Clip(const std::string& input, const float& min, const float& max,
                             const int32_t& dtype) {
  const std::string output = Draw("helper.clip");
  return Clip(input, output, min, max, dtype);
}

std::string OnnxHelper::Concat(const std::vector<std::string>& inputs, const std::string& output,
                               int64_t axis) {
  auto node = NewNode("Concat", inputs, {output});
  SetNodeAttribute(node, "axis", axis);
  return output;
}

std::string OnnxHelper::Concat(const std::vector<std::string>& inputs, int64_t axis) {
  const std::string output = Draw("helper.concat");
  return Concat(inputs, output, axis);
}

// ONNX Concat needs inputs of equal rank and type, so the parts are first made 1-D and INT64 and
// then joined along axis 0. With INT64 parts of dims {} and {2}, the first is reshaped to {1}, the
// second is kept, and the result has 3 elements.
std::string OnnxHelper::ConcatToInt64(const std::vector<TensorMeta>& parts) {
  if (parts.empty()) Fatal("OnnxHelper::ConcatToInt64 requires the size of parts > 0.");
  std::vector<std::string> names;
  names.reserve(parts.size());
  for (const auto& part : parts) {
    // The target shape {1} holds exactly one element, so a part of any rank other than 1 must be a
    // single value: dims {} or {1, 1} fit, {2, 2} do not.
    if (part.dims.size() != 1) {
      names.push_back(Reshape(part.tensor_name, Draw("helper.reshape"), {1}));
    } else {
      names.push_back(part.tensor_name);
    }
  }
  // The loop above pushed one name per part, so names[i] still belongs to parts[i]. Checking the
  // part's own type is enough because a reshape does not change it.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].data_type != kInt64) {
      auto cast = NewNode("Cast", {names[i]}, 1);
      SetNodeAttribute(cast, "to", int32_t{onnx::TensorProto::INT64});
      names[i] = cast->output(0);
    }
  }
  // A lone part needs no Concat. If it was already 1-D INT64, the name returned is the caller's
  // own tensor and no node was added.
  if (names.size() == 1) return names[0];
  return Concat(names, Draw("helper.concat"), 0);
}

// With -1 Reshape works out the size itself, so dims {2, 3} become {6}. The result is 1-D, unlike
// that of the ONNX Flatten operator, which is 2-D.
std::string OnnxHelper::Flatten(const std::string& input) {
  return Reshape(input, Draw("helper.flatten"), {-1});
}

std::string OnnxHelper::Reshape(const std::string& input, const std::string& output,
                                const std::vector<int64_t>& shape) {
  const std::string shape_name = Constant(onnx::TensorProto::INT64, shape);
  auto node = NewNode("Reshape", {input, shape_name}, {output});
  // With allowzero 0, a 0 in shape copies the input's dimension at that position, as it did before
  // opset 14: {0, -1} on dims {2, 3, 4} gives {2, 12}.
  if (_export_opset >= 14) SetNodeAttribute(node, "allowzero", int64_t{0});
  return output;
}

std::string OnnxHelper::Reshape(const std::string& input, const std::vector<int64_t>& shape) {
  const std::string output = Draw("helper.reshape");
  return Reshape(input, output, shape);
}

std::string OnnxHelper::Slice(const std::string& input, const std::string& output,
                              const std::vector<int64_t>& axes, const std::vector<int64_t>& starts,
                              const std::vector<int64_t>& ends) {
  // From opset 10 the ranges are inputs instead of attributes. Inputs are matched by position, so
  // the order must stay data, starts, ends, axes, which differs from the parameter order of this
  // method.
  if (_export_opset >= 10) {
    const std::string axes_name = Constant(onnx::TensorProto::INT64, axes);
    const std::string starts_name = Constant(onnx::TensorProto::INT64, starts);
    const std::string ends_name = Constant(onnx::TensorProto::INT64, ends);
    NewNode("Slice", {input, starts_name, ends_name, axes_name}, {output});
  } else {
    auto node = NewNode("Slice", {input}, {output});
    SetNodeAttribute(node, "axes", axes);
    SetNodeAttribute(node, "starts", starts);
    SetNodeAttribute(node, "ends", ends);
  }
  return output;
}

std::string OnnxHelper::Slice(const std::string& input, const std::vector<int64_t>& axes,
                              const std::vector<int64_t>& starts,
                              const std::vector<int64_t>& ends) {
  const std::string output = Draw("helper.slice");
  return Slice(input, output, axes, starts, ends);
}

std::vector<std::string> OnnxHelper::Split(const std::string& input,
                                           const std::vector<std::string>& outputs,
                                           const std::vector<int64_t>& split, int64_t axis) {
  if (outputs.empty() && split.empty()) {
    Fatal("OnnxHelper::Split requires the size of outputs or the size of split > 0.");
  }
  auto node = std::make_shared<onnx::NodeProto>();
  node->set_name(Draw("Split"));
  node->set_op_type("Split");
  node->add_input(input);
  for (const auto& out : outputs) node->add_output(out);
  SetNodeAttribute(node, "axis", axis);
  // An empty split asks for equal parts, one per output. A non-empty one gives the size of each
  // part, such as {2, 3} for two outputs over an axis of length 5, so outputs must then be filled
  // too, although the first check lets an empty list pass.
  if (!split.empty()) {
    if (split.size() != outputs.size()) {
      Fatal(
          "OnnxHelper::Split While size of outputs and the size of split both > 0, their size "
          "must be same.");
    }
    if (_export_opset >= 13) {
      node->add_input(Constant(onnx::TensorProto::INT64, split));
    } else {
      SetNodeAttribute(node, "split", split);
    }
  } else if (_export_opset >= 18) {
    // From opset 18 an even split must state the number of parts.
    SetNodeAttribute(node, "num_outputs", static_cast<int64_t>(outputs.size()));
  }
  // ONNX wants nodes in topological order, so the node joins the list only after the Constant call
  // that supplies its sizes.
  _node_list.push_back(node);
  return outputs;
}

// One output name is drawn per entry of split, which satisfies the equal-size check of the
// overload called at the end.
std::vector<std::string> OnnxHelper::Split(const std::string& input,
                                           const std::vector<int64_t>& split, int64_t axis) {
  if (split.empty()) Fatal("OnnxHelper::Split requires the size of parameter split > 0.");
  std::vector<std::string> outputs;
  outputs.reserve(split.size());
  for (size_t i = 0; i < split.size(); ++i) outputs.push_back(Draw("helper.split"));
  return Split(input, outputs, split, axis);
}

std::string OnnxHelper::Squeeze(const std::string& input, const std::string& output,
                                const std::vector<int64_t>& axes) {
  // Without axes ONNX drops every dimension of size 1: {1, 3, 1} becomes {3}.
  if (axes.empty()) {
    NewNode("Squeeze", {input}, {output});
  } else if (_export_opset >= 13) {
    const std::string axes_name = Constant(onnx::TensorProto::INT64, axes);
    NewNode("Squeeze", {input, axes_name}, {output});
  } else {
    auto node = NewNode("Squeeze", {input}, {output});
    SetNodeAttribute(node, "axes", axes);
  }
  return output;
}

std::string OnnxHelper::Squeeze(const std::string& input, const std::vector<int64_t>& axes) {
  const std::string output = Draw("helper.squeeze");
  return Squeeze(input, output, axes);
}

// perm[i] is the input axis that becomes output axis i, so {0, 2, 3, 1} turns dims {1, 3, 8, 9}
// into {1, 8, 9, 3}.
std::string OnnxHelper::Transpose(const std::string& input, const std::string& output,
                                  const std::vector<int64_t>& perm) {
  auto node = NewNode("Transpose", {input}, {output});
  SetNodeAttribute(node, "perm", perm);
  return output;
}

std::string OnnxHelper::Transpose(const std::string& input, const std::vector<int64_t>& perm) {
  const std::string output = Draw("helper.transpose");
  return Transpose(input, output, perm);
}

std::string OnnxHelper::Unsqueeze(const std::string& input, const std::string& output,
                                  const std::vector<int64_t>& axes) {
  if (axes.empty()) Fatal("OnnxHelper::Unsqueeze Size of axes should > 0");
  // Axes are positions in the result, not in the input: {0, 3} on dims {4, 5} gives {1, 4, 5, 1}.
  // A caller holding a negative axis has to add the rank of the result first.
  for (int64_t a : axes) {
    if (a < 0) Fatal("OnnxHelper::Unsqueeze All the elements in axes should >= 0");
  }
  if (_export_opset >= 13) {
    const std::string axes_name = Constant(onnx::TensorProto::INT64, axes);
    NewNode("Unsqueeze", {input, axes_name}, {output});
  } else {
    auto node = NewNode("Unsqueeze", {input}, {output});
    SetNodeAttribute(node, "axes", axes);
  }
  return output;
}

std::string OnnxHelper::Unsqueeze(const std::string& input, const std::vector<int64_t>& axes) {
  const std::string output = Draw("helper.unsqueeze");
  return Unsqueeze(input, output, axes);
}

}  // namespace tarvel2onnx
