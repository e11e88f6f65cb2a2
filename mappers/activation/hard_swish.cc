// hard_swish: y = x * min(max(x + offset, 0), threshold) / scale. ONNX HardSwish (opset 14)
// is this function for offset 3, scale 6 and threshold 6; other values are decomposed into
// Add, a clip, Mul and Div.

#include <cmath>
#include <string>
#include <vector>

#include "core/mapper.h"

namespace tarvel2onnx {

class HardSwishMapper : public Mapper {
 public:
  HardSwishMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("scale", &scale_);
    GetAttr("offset", &offset_);
    GetAttr("threshold", &threshold_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override { return 14; }

  void Opset14() override {
    // A NaN fails every test and so takes the decomposition.
    if (!(std::fabs(offset_ - 3.0f) < 0.00001f)) {
      Logger() << "offset != 3.0, using Opset7()" << std::endl;
      Opset7();
      return;
    }
    if (!(std::fabs(scale_ - 6.0f) < 0.00001f)) {
      Logger() << "scale_ != 6.0, using Opset7()" << std::endl;
      Opset7();
      return;
    }
    if (!(std::fabs(threshold_ - 6.0f) < 0.00001f)) {
      Logger() << "threshold_ != 6.0, using Opset7()" << std::endl;
      Opset7();
      return;
    }
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    _onnx_helper->NewNode("HardSwish", {x[0].tensor_name}, {out[0].tensor_name});
  }

  // The decomposition; reached only from Opset14, as the minimum opset is 14.
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int32_t dtype = GetOnnxDtype(x[0].data_type);
    std::string scale = _onnx_helper->Constant({}, dtype, scale_);
    std::string offset = _onnx_helper->Constant({}, dtype, offset_);
    auto add = _onnx_helper->NewNode("Add", {x[0].tensor_name, offset}, 1);
    std::string clipped = _onnx_helper->Clip(add->output(0), 0.0f, threshold_, x[0].data_type);
    auto mul = _onnx_helper->NewNode("Mul", {x[0].tensor_name, clipped}, 1);
    _onnx_helper->NewNode("Div", {mul->output(0), scale}, {out[0].tensor_name});
  }

  ~HardSwishMapper() override = default;

 private:
  // The framework's defaults, kept when an attribute holds a variable.
  float scale_ = 6.0f;
  float offset_ = 3.0f;
  float threshold_ = 6.0f;
};

REGISTER_MAPPER(hard_swish, HardSwishMapper)

}  // namespace tarvel2onnx
