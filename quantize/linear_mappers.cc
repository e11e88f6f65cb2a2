// "quantize_linear" and "dequantize_linear": the quantisation points of a quantised program.
//
// Both emit QuantizeLinear/DequantizeLinear nodes and record a QuantParams entry (scales =
// "Scale" / 127, zero points 0) for the quantised tensor. A "dequantize_linear" of a constant
// (a quantised weight) also stores the dequantised float values as an extra weight, which
// replaces the parameter of that name in the exported graph. The deploy backend's processor
// later rewrites the pairs built here.

#include <limits>

#include "common/text.h"
#include "core/dtype_codes.h"
#include "core/mapper.h"
#include "quantize/base_processor.h"

namespace tarvel2onnx {

namespace {

constexpr float kInt8Range = 127.0f;

// The layout of a constant dequantised per channel: element i takes the scale of channel
// (i / inner) % extent. Two- and four-dimensional constants read every "quant_axis" but 0 as
// axis 1; constants of other ranks take "quant_axis" as it is (-1 already reads as 1).
struct ChannelLayout {
  bool has_axis = false;  // the axis indexes the dims
  int64_t axis = 0;
  int64_t extent = 1;
  int64_t inner = 1;
};

ChannelLayout LayoutOf(const std::vector<int64_t>& dims, int64_t quant_axis) {
  ChannelLayout layout;
  const int64_t rank = static_cast<int64_t>(dims.size());
  layout.axis = (rank == 2 || rank == 4) ? (quant_axis == 0 ? 0 : 1) : quant_axis;
  if (layout.axis < 0 || layout.axis >= rank) return layout;
  layout.has_axis = true;
  layout.extent = dims[layout.axis];
  for (int64_t i = layout.axis + 1; i < rank; ++i) layout.inner *= dims[i];
  return layout;
}

// Why the constant cannot be dequantised with these scales, or "" when it can: its dims must
// describe its values, fit in 32 bits, and a "Scale" of more than one value must hold one value
// per channel of the dequantised axis.
std::string ConstantProblem(const std::vector<int64_t>& dims, size_t value_count,
                            size_t scale_count, int64_t quant_axis) {
  uint64_t count = 1;
  for (int64_t d : dims) {
    if (d < 0 || d > std::numeric_limits<int32_t>::max() ||
        (d > 0 && count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) /
                              static_cast<uint64_t>(d))) {
      return "The dims " + DimsText(dims) + " of the constant X cannot describe its values.";
    }
    count *= static_cast<uint64_t>(d);
  }
  if (count != value_count) {
    return "The constant X holds " + std::to_string(value_count) + " values, but its dims " +
           DimsText(dims) + " describe " + std::to_string(count) + ".";
  }
  if (scale_count == 1) return "";
  const ChannelLayout layout = LayoutOf(dims, quant_axis);
  if (!layout.has_axis) {
    return "Scale holds " + std::to_string(scale_count) + " values, but the constant X of dims " +
           DimsText(dims) + " has no axis " + std::to_string(layout.axis) + ".";
  }
  if (scale_count != static_cast<uint64_t>(layout.extent)) {
    return "Scale holds " + std::to_string(scale_count) + " values, but the constant X of dims " +
           DimsText(dims) + " has " + std::to_string(layout.extent) + " channels along axis " +
           std::to_string(layout.axis) + ".";
  }
  return "";
}

// Reading shared by both operators: the channel axis and the required "bit_length".
class LinearQuantMapperBase : public Mapper {
 public:
  LinearQuantMapperBase(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("quant_axis", &_quant_axis);
    if (_quant_axis == -1) _quant_axis = 1;
    int64_t bit_length = 8;  // required, though the conversion does not depend on it
    GetAttr("bit_length", &bit_length);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    std::vector<float> scale;
    if (ReadScale(&scale) && scale.empty()) {
      ErrorStream() << "Scale holds no value." << std::endl;
      return -1;
    }
    return 13;
  }

  int64_t _quant_axis = 1;

 protected:
  bool ReadScale(std::vector<float>* scale) const {
    const std::vector<TensorMeta> scales = GetInput("Scale");
    return _program_parser->TryGetTensorValue(_block_index, scales[0].tensor_name, scale);
  }

  // Scale and zero-point Constants, the record fields of this operator.
  QuantParams MakeQuantParams() {
    GetInput("X");
    std::vector<float> scale;
    if (!ReadScale(&scale)) Fatal("Failed to read tensor value of `Scale`.");
    QuantParams params;
    // A range of 0 (a tensor or channel of zeros) gets the smallest scale instead of 0.
    for (float s : scale) params.scales.push_back(s == 0.0f ? kSmallestQuantScale : s / kInt8Range);
    params.zero_points.assign(params.scales.size(), 0);
    if (params.scales.size() == 1) {
      params.scale_name = _onnx_helper->Constant(std::vector<int64_t>{}, onnx::TensorProto::FLOAT,
                                                 params.scales[0]);
      params.zero_point_name =
          _onnx_helper->Constant(std::vector<int64_t>{}, onnx::TensorProto::INT8, int64_t{0});
    } else {
      params.scale_name = _onnx_helper->Constant(onnx::TensorProto::FLOAT, params.scales);
      params.zero_point_name = _onnx_helper->Constant(onnx::TensorProto::INT8, params.zero_points);
    }
    params.axis = _quant_axis;
    return params;
  }

  std::shared_ptr<onnx::NodeProto> WithAxis(std::shared_ptr<onnx::NodeProto> node) const {
    if (_export_opset >= 13) SetNodeAttribute(node, "axis", _quant_axis);
    return node;
  }
};

}  // namespace

class QuantizeLinearMapper : public LinearQuantMapperBase {
 public:
  using LinearQuantMapperBase::LinearQuantMapperBase;

  void Opset10() override {
    const QuantParams params = MakeQuantParams();
    const std::string x = GetInput("X")[0].tensor_name;
    const std::string y = GetOutput("Y")[0].tensor_name;
    WithAxis(_onnx_helper->NewNode("QuantizeLinear", {x, params.scale_name, params.zero_point_name},
                                   {y}));
    _onnx_helper->_quant_params[x] = params;
  }
};

class DequantizeLinearMapper : public LinearQuantMapperBase {
 public:
  using LinearQuantMapperBase::LinearQuantMapperBase;

  int32_t MinimumOpset(bool verbose) override {
    const int32_t minimum = LinearQuantMapperBase::MinimumOpset(verbose);
    if (minimum < 0) return minimum;
    const TensorMeta x = GetInput("X")[0];
    std::vector<float> values;
    std::vector<float> scale;
    if (!_program_parser->TryGetTensorValue(_block_index, x.tensor_name, &values) ||
        values.empty() || !ReadScale(&scale)) {
      return minimum;
    }
    const std::string problem = ConstantProblem(x.dims, values.size(), scale.size(), _quant_axis);
    if (!problem.empty()) {
      ErrorStream() << problem << std::endl;
      return -1;
    }
    return minimum;
  }

  void Opset10() override {
    const QuantParams params = MakeQuantParams();
    const TensorMeta x = GetInput("X")[0];
    const std::string y = GetOutput("Y")[0].tensor_name;
    std::vector<float> values;
    _program_parser->TryGetTensorValue(_block_index, x.tensor_name, &values);
    if (values.empty()) {
      WithAxis(_onnx_helper->NewNode(
          "DequantizeLinear", {x.tensor_name, params.scale_name, params.zero_point_name}, {y}));
      _onnx_helper->_quant_params[y] = params;
      return;
    }

    // A quantised weight: its dequantised values replace the parameter.
    const std::string problem =
        ConstantProblem(x.dims, values.size(), params.scales.size(), _quant_axis);
    if (!problem.empty()) Fatal(problem);
    // One scale covers the whole constant; more go along the channel axis.
    const ChannelLayout layout = LayoutOf(x.dims, _quant_axis);
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t channel =
          params.scales.size() == 1
              ? 0
              : static_cast<size_t>((static_cast<int64_t>(i) / layout.inner) % layout.extent);
      values[i] *= params.scales[channel];
    }
    _onnx_helper->_quant_params[x.tensor_name] = params;

    _onnx_helper->_extra_weights[x.tensor_name] = FloatWeight(values, x.dims);

    auto quantize = WithAxis(_onnx_helper->NewNode(
        "QuantizeLinear", {x.tensor_name, params.scale_name, params.zero_point_name}, 1));
    WithAxis(_onnx_helper->NewNode(
        "DequantizeLinear", {quantize->output(0), params.scale_name, params.zero_point_name}, {y}));
  }
};

REGISTER_MAPPER(quantize_linear, QuantizeLinearMapper)
REGISTER_MAPPER(dequantize_linear, DequantizeLinearMapper)

}  // namespace tarvel2onnx
