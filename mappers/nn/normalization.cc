// Normalisation layers: "batch_norm", "instance_norm", "group_norm", "data_norm",
// "affine_channel" and "norm".

#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {
// Largest channel count for which a per-channel constant is built: the dims come from the model
// file, and a constant of more elements would not fit into an ONNX model anyway.
constexpr int64_t kMaxConstantChannels = int64_t{1} << 24;
}  // namespace

// Emits one BatchNormalization node with a single output. That is ONNX's inference form, so Y is
// computed from the stored Mean and Variance and momentum has no effect on it.
class BatchNormMapper : public Mapper {
 public:
  BatchNormMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("epsilon", &epsilon_);
    GetAttr("momentum", &momentum_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> scale = GetInput("Scale");
    std::vector<TensorMeta> bias = GetInput("Bias");
    std::vector<TensorMeta> mean = GetInput("Mean");
    std::vector<TensorMeta> variance = GetInput("Variance");
    std::vector<TensorMeta> y = GetOutput("Y");
    // The framework keeps the statistics of a float16 model in float32. Below opset 15 the node
    // takes one element type for all inputs; from 15 on scale and bias share one float type and
    // mean and variance another. Parameters that do not fit are cast to the data's type.
    const int32_t data_type = x[0].data_type;
    // Only these three codes can take the mixed-type route. Data or parameters of another type
    // fall back to the cast of each parameter below.
    const auto is_float = [](int32_t t) { return t == kFp16 || t == kFp32 || t == kFp64; };
    // The pairs must agree internally, not with X: at opset 15 a float16 X with four float32
    // parameters passes unchanged, while at opset 14 all four are cast to float16. If scale and
    // bias differ from each other, the mixed form is off for mean and variance too.
    const bool takes_mixed_types =
        _export_opset >= 15 && is_float(data_type) && is_float(scale[0].data_type) &&
        scale[0].data_type == bias[0].data_type && is_float(mean[0].data_type) &&
        mean[0].data_type == variance[0].data_type;
    std::vector<std::string> inputs = {x[0].tensor_name};
    // ONNX reads these inputs by position, so the order scale, bias, mean, variance must stay as
    // it is.
    for (const TensorMeta* param : {&scale[0], &bias[0], &mean[0], &variance[0]}) {
      if (takes_mixed_types || param->data_type == data_type) {
        inputs.push_back(param->tensor_name);
      } else {
        inputs.push_back(_onnx_helper->AutoCast(param->tensor_name, param->data_type, data_type));
      }
    }
    auto node = _onnx_helper->NewNode("BatchNormalization", inputs, {y[0].tensor_name});
    // The "spatial" attribute exists in the opset 7 form of the operator and was removed in opset
    // 9, where setting it would make the node invalid.
    if (_export_opset < 9) SetNodeAttribute(node, "spatial", int64_t{1});
    SetNodeAttribute(node, "epsilon", epsilon_);
    SetNodeAttribute(node, "momentum", momentum_);
  }

 private:
  float epsilon_ = 1e-5f;
  float momentum_ = 0.9f;
};

// Maps to a single InstanceNormalization node. ONNX requires its scale and bias inputs, so a
// missing one is replaced by a constant with one neutral value per channel, which is why the
// channel count has to be known at conversion time.
class InstanceNormMapper : public Mapper {
 public:
  InstanceNormMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("epsilon", &epsilon_);
  }

  int32_t MinimumOpset(bool verbose) override {
    std::vector<TensorMeta> x = GetInput("X");
    // A rank below 2 has no channel dimension to read: as unknown as a dynamic one. So is a
    // negative extent whose low 32 bits happen to read as a positive count.
    if (x[0].dims.size() < 2 || x[0].dims[1] < 0 || static_cast<int32_t>(x[0].dims[1]) < 0) {
      ErrorStream() << "The dimension in axis=1 of input tensor must be known, but now it's "
                       "unknown."
                    << std::endl;
      return -1;
    }
    // Applies whether or not Scale and Bias are given: 16777216 channels are accepted, 16777217
    // are refused.
    if (x[0].dims[1] > kMaxConstantChannels) {
      ErrorStream() << "The dimension in axis=1 of input tensor is too large: " << x[0].dims[1]
                    << "." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetOutput("Y");
    // The narrowing loses nothing once MinimumOpset has accepted the operator, because the count
    // then lies between 0 and 2^24.
    const int32_t channels = static_cast<int32_t>(x[0].dims[1]);
    const int32_t dtype = GetOnnxDtype(x[0].data_type);
    std::string scale;
    std::string bias;
    if (HasInput("Scale")) {
      scale = GetInput("Scale")[0].tensor_name;
    } else {
      // Multiplying by one leaves the normalised values as they are. The constant takes X's
      // element type, as the node expects one type for its inputs.
      scale = _onnx_helper->Constant(dtype, std::vector<float>(channels, 1.0f));
    }
    if (HasInput("Bias")) {
      bias = GetInput("Bias")[0].tensor_name;
    } else {
      bias = _onnx_helper->Constant(dtype, std::vector<float>(channels, 0.0f));
    }
    auto node = _onnx_helper->NewNode("InstanceNormalization", {x[0].tensor_name, scale, bias},
                                      {y[0].tensor_name});
    SetNodeAttribute(node, "epsilon", epsilon_);
  }

 private:
  float epsilon_ = 1e-5f;
};

// Normalises each group of channels as one instance: [N, K, H, W] -> [N, G, K*H*W/G],
// InstanceNormalization, back to [N, K, H, W], then the per-channel Scale and Bias (each applied
// when the operator has it).
class GroupNormMapper : public Mapper {
 public:
  GroupNormMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("groups", &groups_);
    GetAttr("epsilon", &epsilon_);
  }

  int32_t MinimumOpset(bool verbose) override {
    std::vector<TensorMeta> x = GetInput("X");
    if (x[0].dims.size() != 4) {
      ErrorStream() << "Only support 4D-Tensor as input for GroupNorm" << std::endl;
      return -1;
    }
    // The groups must split the channels evenly (and bound the constants built from them).
    const int64_t channels = x[0].dims[1];
    // An extent of 0 counts as unknown here, just like -1, so divisibility is not tested for it.
    const bool known = channels > 0;
    // The test for groups below 1 comes first and keeps the modulo from dividing by zero. With 6
    // channels, 3 groups pass and 4 are refused because 2 channels would be left over. With
    // unknown channels only the upper bound on groups can be checked.
    if (groups_ < 1 || (known && channels % groups_ != 0) ||
        (!known && groups_ > kMaxConstantChannels)) {
      ErrorStream() << "groups " << groups_ << " cannot split " << channels
                    << " channels into equal groups." << std::endl;
      return -1;
    }
    return 7;
  }

  // For X of [2, 6, 4, 4] and 3 groups, the first Reshape gives [2, 3, 32], since 2 channels of 16
  // cells fall into each group. Each run of 32 values is normalised on its own, and the result is
  // reshaped to [2, 6, 4, 4]. Whichever branch is taken, exactly one final node writes Y.
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetOutput("Y");
    const int32_t dtype = GetOnnxDtype(x[0].data_type);
    std::string shape = MapperRegistry::Instance()->UniqueName("helper.constant");
    // In an ONNX Reshape, 0 copies the batch extent from the input and -1 infers the rest, so
    // neither the batch size nor the height and width must be known.
    _onnx_helper->Constant(shape, onnx::TensorProto::INT64, std::vector<int64_t>{0, groups_, -1});
    auto grouped = _onnx_helper->NewNode("Reshape", {x[0].tensor_name, shape}, 1);
    // The length is the number of groups, not of channels, because the groups are the channel axis
    // of the reshaped tensor. Ones and zeros make this step neutral; the operator's own Scale and
    // Bias are per channel and can only be applied after the shape is restored.
    std::string ones =
        _onnx_helper->Constant(dtype, std::vector<float>(static_cast<size_t>(groups_), 1.0f));
    std::string zeros =
        _onnx_helper->Constant(dtype, std::vector<float>(static_cast<size_t>(groups_), 0.0f));
    auto normed =
        _onnx_helper->NewNode("InstanceNormalization", {grouped->output(0), ones, zeros}, 1);
    SetNodeAttribute(normed, "epsilon", epsilon_);
    // The shape is read from X when the model runs, so dynamic extents are restored exactly.
    auto x_shape = _onnx_helper->NewNode("Shape", {x[0].tensor_name}, 1);

    const bool has_scale = HasInput("Scale");
    const bool has_bias = HasInput("Bias");
    if (!has_scale && !has_bias) {
      _onnx_helper->NewNode("Reshape", {normed->output(0), x_shape->output(0)}, {y[0].tensor_name});
      return;
    }
    auto restored = _onnx_helper->NewNode("Reshape", {normed->output(0), x_shape->output(0)}, 1);
    std::string scale;
    std::string bias;
    // A Scale or Bias of shape [C] becomes [C, 1, 1]. ONNX broadcasting aligns shapes from the
    // right, so without the two added axes C would be matched against the width instead of the
    // channels.
    if (has_scale) scale = _onnx_helper->Unsqueeze(GetInput("Scale")[0].tensor_name, {1, 2});
    if (has_bias) bias = _onnx_helper->Unsqueeze(GetInput("Bias")[0].tensor_name, {1, 2});
    std::string result = restored->output(0);
    // With both parameters the product stays an intermediate tensor for the Add below. With Scale
    // alone the Mul writes Y itself and the method must return, as there is no bias name to add.
    if (has_scale) {
      if (has_bias) {
        result = _onnx_helper->NewNode("Mul", {result, scale}, 1)->output(0);
      } else {
        _onnx_helper->NewNode("Mul", {result, scale}, {y[0].tensor_name});
        return;
      }
    }
    _onnx_helper->NewNode("Add", {result, bias}, {y[0].tensor_name});
  }

 private:
  int64_t groups_ = 1;
  float epsilon_ = 1e-5f;
};

// Y = (X - BatchSum / BatchSize) * sqrt(BatchSize / BatchSquareSum).
class DataNormMapper : public Mapper {
 public:
  DataNormMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttrOr("data_layout", &data_layout_, "NCHW");
    GetAttr("epsilon", &epsilon_);
    // When the attribute is absent the field keeps -1, which passes the checks on slot_dim.
    if (HasAttr("slot_dim")) GetAttr("slot_dim", &slot_dim_);
  }

  int32_t MinimumOpset(bool verbose) override {
    if (slot_dim_ > 0) {
      ErrorStream() << "slot_dim > 0 is not supported." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    // Repeats the condition of MinimumOpset, so that no graph is built for an unsupported slot_dim
    // even if that method was not consulted.
    CheckOrAbort(slot_dim_ <= 0, "slot_dim > 0 is not supported.");
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> batch_size = GetInput("BatchSize");
    std::vector<TensorMeta> batch_sum = GetInput("BatchSum");
    std::vector<TensorMeta> batch_square_sum = GetInput("BatchSquareSum");
    std::vector<TensorMeta> y = GetOutput("Y");
    // The statistics are combined by graph nodes rather than folded here. With BatchSize 4,
    // BatchSum 8 and BatchSquareSum 16, the mean is 2 and the scale is sqrt(4 / 16) = 0.5, so an X
    // of 5 becomes (5 - 2) * 0.5 = 1.5.
    auto means =
        _onnx_helper->NewNode("Div", {batch_sum[0].tensor_name, batch_size[0].tensor_name}, 1);
    auto ratio = _onnx_helper->NewNode(
        "Div", {batch_size[0].tensor_name, batch_square_sum[0].tensor_name}, 1);
    auto scales = _onnx_helper->NewNode("Sqrt", {ratio->output(0)}, 1);
    auto centred = _onnx_helper->NewNode("Sub", {x[0].tensor_name, means->output(0)}, 1);
    _onnx_helper->NewNode("Mul", {centred->output(0), scales->output(0)}, {y[0].tensor_name});
  }

 private:
  std::string data_layout_ = "NCHW";
  float epsilon_ = 1e-4f;
  int64_t slot_dim_ = -1;
};

// Computes Out = X * Scale + Bias per channel with a Mul and an Add, relying on broadcasting along
// axis 1 of an NCHW tensor.
class AffineChannelMapper : public Mapper {
 public:
  AffineChannelMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttrOr("data_layout", &data_layout_, "NCHW");
  }

  int32_t MinimumOpset(bool verbose) override {
    if (data_layout_ == "NHWC") {
      ErrorStream() << "Data format NHWC is not supported." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> scale = GetInput("Scale");
    std::vector<TensorMeta> bias = GetInput("Bias");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string scale_name = scale[0].tensor_name;
    std::string bias_name = bias[0].tensor_name;
    // Three scale values become [1, 3, 1, 1] and so line up with the channels of [N, 3, H, W]. The
    // rank of Scale decides for both tensors, so Bias is expected to have the same layout. Higher
    // ranks are passed on unchanged and must already broadcast against X.
    if (scale[0].dims.size() <= 1) {
      scale_name = _onnx_helper->Reshape(scale_name, {1, -1, 1, 1});
      bias_name = _onnx_helper->Reshape(bias_name, {1, -1, 1, 1});
    }
    auto product = _onnx_helper->NewNode("Mul", {x[0].tensor_name, scale_name}, 1);
    _onnx_helper->NewNode("Add", {product->output(0), bias_name}, {out[0].tensor_name});
  }

 private:
  std::string data_layout_ = "NCHW";
};

// Divides X by its L2 norm along one axis: the node's "p" attribute is left unset, and ONNX
// defaults it to 2.
class NormMapper : public Mapper {
 public:
  NormMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axis", &axis_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    auto node = _onnx_helper->NewNode("LpNormalization", {x[0].tensor_name}, {out[0].tensor_name});
    SetNodeAttribute(node, "axis", axis_);
  }

 private:
  // A negative axis counts from the end, so -1 is the last one.
  int64_t axis_ = -1;
};

REGISTER_MAPPER(batch_norm, BatchNormMapper)
REGISTER_MAPPER(instance_norm, InstanceNormMapper)
REGISTER_MAPPER(group_norm, GroupNormMapper)
REGISTER_MAPPER(data_norm, DataNormMapper)
REGISTER_MAPPER(affine_channel, AffineChannelMapper)
REGISTER_MAPPER(norm, NormMapper)

}  // namespace tarvel2onnx
