// scale -> Out = X * scale + bias (bias_after_scale) or (X + bias) * scale. An FP64 X is computed
// in double; an INT32/INT64 X whose scale and bias are integral (and fit its type) in its own
// type, as the framework does; everything else in FP32. A scale of 1 and a bias of 0 (within
// 1e-6) are left out; a "ScaleTensor" input replaces the "scale" attribute.
#include <cmath>
#include <limits>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

// value is a whole number that the integer type (framework code) holds.
bool FitsIntegerType(float value, int32_t type) {
  const double v = static_cast<double>(value);
  if (!std::isfinite(v) || std::floor(v) != v) return false;
  // -2^(n-1) and 2^(n-1) are exact doubles.
  const double lo = type == kInt64 ? static_cast<double>(std::numeric_limits<int64_t>::min())
                                   : static_cast<double>(std::numeric_limits<int32_t>::min());
  return v >= lo && v < -lo;
}

}  // namespace

class ScaleMapper : public Mapper {
 public:
  ScaleMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("scale", &scale_);
    GetAttr("bias", &bias_);
    GetAttrOr("bias_after_scale", &bias_after_scale_, true);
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
    const bool multiply = has_scale_tensor || !scale_is_one;
    const int32_t type = ComputeType(x[0].data_type, multiply, !bias_is_zero, has_scale_tensor);
    const int32_t onnx_type = GetOnnxDtype(type);
    std::string current = _onnx_helper->AutoCast(x[0].tensor_name, x[0].data_type, type);
    auto scale_step = [&]() {
      if (!multiply) return;
      std::string factor;
      if (has_scale_tensor) {
        const auto tensor = GetInput("ScaleTensor");
        factor = _onnx_helper->AutoCast(tensor[0].tensor_name, tensor[0].data_type, type);
      } else {
        factor = _onnx_helper->Constant({}, onnx_type, scale_);
      }
      current = _onnx_helper->NewNode("Mul", {current, factor}, 1)->output(0);
    };
    auto bias_step = [&]() {
      if (bias_is_zero) return;
      const std::string b = _onnx_helper->Constant({}, onnx_type, bias_);
      current = _onnx_helper->NewNode("Add", {current, b}, 1)->output(0);
    };
    if (bias_after_scale_) {
      scale_step();
      bias_step();
    } else {
      bias_step();
      scale_step();
    }
    _onnx_helper->AutoCast(current, out[0].tensor_name, type, out[0].data_type);
  }

 private:
  // The type the arithmetic runs in. FP32 holds integers exactly only up to 2^24, so an integer
  // input keeps its type unless a factor in use is fractional (or comes at run time).
  int32_t ComputeType(int32_t x_type, bool multiply, bool add, bool has_scale_tensor) const {
    if (x_type == kFp64) return kFp64;
    if (x_type != kInt32 && x_type != kInt64) return kFp32;
    if (multiply && (has_scale_tensor || !FitsIntegerType(scale_, x_type))) return kFp32;
    if (add && !FitsIntegerType(bias_, x_type)) return kFp32;
    return x_type;
  }

  float scale_ = 1.0f;
  float bias_ = 0.0f;
  bool bias_after_scale_ = true;
};

REGISTER_MAPPER(scale, ScaleMapper)

}  // namespace tarvel2onnx
