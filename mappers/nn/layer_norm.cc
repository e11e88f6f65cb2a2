// layer_norm -> LayerNormalization from opset 17; below it the same computation spelled out in
// float32: mean and variance over the axes from begin_norm_axis on, then optional scale and bias.
#include <algorithm>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// Emits layer normalisation in one of two forms that share the axis handling. Opset17 builds a
// single LayerNormalization node in the input's own floating type, while Opset7 chains mean,
// variance, division and the optional scale and bias in float32, then casts to the output's type.
// Both resolve a negative begin_norm_axis through BeginAxis, which does no range check and so
// relies on MinimumOpset having accepted the axis. Scale and Bias are each optional and may appear
// independently.
class LayerNormMapper : public Mapper {
 public:
  LayerNormMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("begin_norm_axis", &begin_norm_axis_);
    GetAttr("epsilon", &epsilon_);
  }

  // The normalised axes must lie inside X; a negative begin_norm_axis counts from the end.
  int32_t MinimumOpset(bool /*verbose*/) override {
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    const int64_t axis = begin_norm_axis_ < 0 ? begin_norm_axis_ + rank : begin_norm_axis_;
    // For rank 3 the accepted values are -3 to 2. A rank of 0 rejects every axis.
    if (axis < 0 || axis >= rank) {
      ErrorStream() << "begin_norm_axis " << begin_norm_axis_
                    << " is out of the range of the input's rank " << rank << "." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset17() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetOutput("Y");
    const int64_t axis = BeginAxis(x[0]);
    // Half, single and double precision are kept; an input of another type is computed in float32.
    // Scale and Bias are brought to this same type.
    int32_t data_type = IsFloat(x[0].data_type) ? x[0].data_type : kFp32;
    std::string data = ToType(x[0], data_type);
    const bool has_bias = HasInput("Bias");
    const bool has_scale = HasInput("Scale");
    // Scale and Bias hold the normalised elements as one list; over several axes they are
    // reshaped to the normalised dims, which LayerNormalization requires.
    const bool several_axes = axis + 1 < static_cast<int64_t>(x[0].dims.size());
    std::string norm_shape;
    // With a single normalised axis the list already has the right shape and only its type may
    // change. Otherwise the target shape is built on first use and shared by Scale and Bias: X of
    // [2, 3, 4] with axis 1 turns 12 elements into [3, 4].
    auto prepare = [&](const TensorMeta& t) {
      std::string cast = ToType(t, data_type);
      if (!several_axes) return cast;
      if (norm_shape.empty()) norm_shape = NormShape(data, axis, x[0].dims.size());
      return _onnx_helper->NewNode("Reshape", {cast, norm_shape}, 1)->output(0);
    };
    std::string scale;
    std::string bias;
    if (has_scale) {
      scale = prepare(GetInput("Scale")[0]);
      if (has_bias) bias = prepare(GetInput("Bias")[0]);
    } else {
      if (has_bias) bias = prepare(GetInput("Bias")[0]);
      // The node requires a scale input although the operator does not, so ones stand in and leave
      // the result unchanged. A bias can simply be omitted.
      scale = Ones(x[0], data, axis, data_type);
    }
    std::vector<std::string> inputs = {data, scale};
    if (has_bias) inputs.push_back(bias);
    auto node = _onnx_helper->NewNode("LayerNormalization", inputs, {y[0].tensor_name});
    // The attribute is passed as stored, since ONNX also counts a negative axis from the end.
    SetNodeAttribute(node, "axis", begin_norm_axis_);
    SetNodeAttribute(node, "epsilon", epsilon_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x_meta = GetInput("X");
    std::vector<TensorMeta> y = GetOutput("Y");
    std::string x = _onnx_helper->AutoCast(x_meta[0].tensor_name, x_meta[0].data_type, kFp32);
    const int64_t rank = static_cast<int64_t>(x_meta[0].dims.size());
    const int64_t begin = BeginAxis(x_meta[0]);
    const bool last_axis = begin == rank - 1;
    std::vector<int64_t> axes = last_axis ? std::vector<int64_t>{-1} : arrange(begin, rank);

    std::string eps = _onnx_helper->Constant(std::vector<int64_t>{},
                                             ONNX_NAMESPACE::TensorProto::FLOAT, epsilon_);
    std::string two =
        _onnx_helper->Constant(std::vector<int64_t>{}, ONNX_NAMESPACE::TensorProto::FLOAT, 2.0f);
    // ReduceMean keeps reduced axes as extent 1 by default, and the Sub and Div below depend on
    // it: for X of [2, 3, 4] over the last two axes, the mean is [2, 1, 1] and broadcasts.
    auto mean = _onnx_helper->NewNode("ReduceMean", {x}, 1);
    SetNodeAttribute(mean, "axes", axes);
    auto centred = _onnx_helper->NewNode("Sub", {x, mean->output(0)}, 1);
    auto square = _onnx_helper->NewNode("Pow", {centred->output(0), two}, 1);
    // The squares are averaged over the full element count, not count minus one: values 1 and 3
    // have mean 2 and variance 1.
    auto variance = _onnx_helper->NewNode("ReduceMean", {square->output(0)}, 1);
    SetNodeAttribute(variance, "axes", axes);
    // Epsilon goes in before the root. Where all normalised elements are equal the variance is 0,
    // and the division is then 0 by sqrt(epsilon), giving 0 instead of NaN.
    auto shifted = _onnx_helper->NewNode("Add", {variance->output(0), eps}, 1);
    auto deviation = _onnx_helper->NewNode("Sqrt", {shifted->output(0)}, 1);
    auto shape = _onnx_helper->NewNode("Shape", {x}, 1);
    const int64_t naxes = static_cast<int64_t>(axes.size());
    // Taken from the run-time shape so that unknown extents work. Rank 3 with two normalised axes
    // slices from 1 to 3.
    std::string norm_shape = _onnx_helper->Slice(shape->output(0), {0}, {rank - naxes}, {rank});

    const bool has_bias = HasInput("Bias");
    const bool has_scale = HasInput("Scale");
    auto broadcastable = [&](const TensorMeta& t) {
      std::string cast = _onnx_helper->AutoCast(t.tensor_name, t.data_type, kFp32);
      // A flat list lines up with the last axis of X under broadcasting, so no shape lookup is
      // needed here.
      if (last_axis) return _onnx_helper->Reshape(cast, {-1});
      return _onnx_helper->NewNode("Reshape", {cast, norm_shape}, 1)->output(0);
    };
    std::string scale;
    std::string bias;
    if (has_scale) scale = broadcastable(GetInput("Scale")[0]);
    if (has_bias) bias = broadcastable(GetInput("Bias")[0]);

    std::string result =
        _onnx_helper->NewNode("Div", {centred->output(0), deviation->output(0)}, 1)->output(0);
    // Scale must come before bias, as the result is normalised * scale + bias.
    if (has_scale) result = _onnx_helper->NewNode("Mul", {result, scale}, 1)->output(0);
    if (has_bias) result = _onnx_helper->NewNode("Add", {result, bias}, 1)->output(0);
    _onnx_helper->AutoCast(result, y[0].tensor_name, kFp32, y[0].data_type);
  }

 private:
  static bool IsFloat(int32_t dtype) {
    static const std::vector<int32_t> kFloats = {kFp16, kFp32, kFp64};
    return std::find(kFloats.begin(), kFloats.end(), dtype) != kFloats.end();
  }

  int64_t BeginAxis(const TensorMeta& x) const {
    const int64_t rank = static_cast<int64_t>(x.dims.size());
    return begin_norm_axis_ < 0 ? begin_norm_axis_ + rank : begin_norm_axis_;
  }

  // The tensor in the node's element type: a Cast where the types differ, the name otherwise.
  std::string ToType(const TensorMeta& t, int32_t dtype) const {
    if (t.data_type == dtype) return t.tensor_name;
    return _onnx_helper->AutoCast(t.tensor_name, t.data_type, dtype);
  }

  // The run-time dims of data from axis on, as a 1-D INT64 tensor.
  std::string NormShape(const std::string& data, int64_t axis, size_t rank) const {
    auto shape = _onnx_helper->NewNode("Shape", {data}, 1);
    return _onnx_helper->Slice(shape->output(0), {0}, {axis}, {static_cast<int64_t>(rank)});
  }

  // Ones over the normalised dims, in the data's element type: a constant from the static dims,
  // or a ConstantOfShape on the runtime shape when one of them is unknown.
  std::string Ones(const TensorMeta& x, const std::string& data, int64_t axis,
                   int32_t dtype) const {
    // Only the extents from axis on matter: dims of [-1, 3, 4] with axis 1 still give a constant
    // of shape [3, 4], despite the unknown batch extent.
    std::vector<int64_t> dims(x.dims.begin() + axis, x.dims.end());
    const bool known = std::all_of(dims.begin(), dims.end(), [](int64_t d) { return d >= 0; });
    std::string ones;
    if (known) {
      ones = _onnx_helper->Constant(dims, ONNX_NAMESPACE::TensorProto::FLOAT, 1.0f);
    } else {
      ones = _onnx_helper->ConstOfShape(NormShape(data, axis, x.dims.size()),
                                        ONNX_NAMESPACE::TensorProto::FLOAT, 1.0f);
    }
    // Both branches produce float32 ones, so half and double precision need this cast to match the
    // data input.
    if (dtype == kFp32) return ones;
    return _onnx_helper->AutoCast(ones, kFp32, dtype);
  }

  int64_t begin_norm_axis_ = 1;
  float epsilon_ = 1e-5f;
};

REGISTER_MAPPER(layer_norm, LayerNormMapper)

}  // namespace tarvel2onnx
