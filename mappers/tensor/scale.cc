// scale -> Out = X * scale + bias (bias_after_scale) or (X + bias) * scale, computed in FP32.
// A scale of 1 and a bias of 0 (within 1e-6) are left out; a "ScaleTensor" input replaces the
// "scale" attribute.
#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class ScaleMapper : public Mapper {
 public:
  ScaleMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("scale", &scale_);
    GetAttr("bias", &bias_);
    GetAttr("bias_after_scale", &bias_after_scale_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const double scale_diff = static_cast<double>(scale_) - 1.0;
    const double bias = static_cast<double>(bias_);
    const bool scale_is_one = scale_diff > -1e-6 && scale_diff < 1e-6;
    const bool bias_is_zero = bias > -1e-6 && bias < 1e-6;
    const bool has_scale_tensor = HasInput("ScaleTensor");

    if (!has_scale_tensor && scale_is_one && bias_is_zero) {
      _onnx_helper->NewNode("Identity", {x[0].tensor_name}, {out[0].tensor_name});
      return;
    }
    std::string current = _onnx_helper->AutoCast(x[0].tensor_name, x[0].data_type, kFp32);
    const bool multiply = has_scale_tensor || !scale_is_one;
    auto scale_step = [&]() {
      if (!multiply) return;
      std::string factor;
      if (has_scale_tensor) {
        const auto tensor = GetInput("ScaleTensor");
        factor = _onnx_helper->AutoCast(tensor[0].tensor_name, tensor[0].data_type, kFp32);
      } else {
        factor = _onnx_helper->Constant({}, onnx::TensorProto::FLOAT, scale_);
      }
      current = _onnx_helper->NewNode("Mul", {current, factor}, 1)->output(0);
    };
    auto bias_step = [&]() {
      if (bias_is_zero) return;
      const std::string b = _onnx_helper->Constant({}, onnx::TensorProto::FLOAT, bias_);
      current = _onnx_helper->NewNode("Add", {current, b}, 1)->output(0);
    };
    if (bias_after_scale_) {
      scale_step();
      bias_step();
    } else {
      bias_step();
      scale_step();
    }
    _onnx_helper->AutoCast(current, out[0].tensor_name, kFp32, out[0].data_type);
  }

 private:
  float scale_ = 1.0f;
  float bias_ = 0.0f;
  bool bias_after_scale_ = true;
};

REGISTER_MAPPER(scale, ScaleMapper)

}  // namespace tarvel2onnx
