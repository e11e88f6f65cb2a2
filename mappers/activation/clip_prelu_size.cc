// brelu and relu6 (a clip between two bounds), prelu (parametric ReLU with a slope that is
// reshaped to broadcast along axis 1) and size (the element count of a tensor).

#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class BReluMapper : public Mapper {
 public:
  BReluMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("t_min", &t_min_);
    GetAttr("t_max", &t_max_);
  }
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    _onnx_helper->Clip(x[0].tensor_name, out[0].tensor_name, t_min_, t_max_, x[0].data_type);
  }
  ~BReluMapper() override = default;

 private:
  // The framework's defaults, kept when an attribute holds a variable.
  float t_min_ = 0.0f;
  float t_max_ = 24.0f;
};

class Relu6Mapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    float min = 0.0f;
    float max = 6.0f;  // kept when "threshold" is absent or holds a variable
    if (HasAttr("threshold")) GetAttr("threshold", &max);
    _onnx_helper->Clip(x[0].tensor_name, out[0].tensor_name, min, max, x[0].data_type);
  }
};

class PReluMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool /*verbose*/) override {
    const size_t x_rank = GetInput("X")[0].dims.size();
    const size_t alpha_rank = GetInput("Alpha")[0].dims.size();
    if (x_rank != alpha_rank) {
      if (alpha_rank > 1) {
        ErrorStream() << "Only support rank of alpha <=1 while Rank(alpha) != Rank(input)."
                      << std::endl;
        return -1;
      }
      // The slope is lined up with axis 1, which a tensor of rank 0 or 1 does not have.
      if (x_rank < 2) {
        ErrorStream() << "Only support rank of input >= 2 while Rank(alpha) != Rank(input)."
                      << std::endl;
        return -1;
      }
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> alpha = GetInput("Alpha");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string slope = alpha[0].tensor_name;
    if (alpha[0].data_type == kFp64) slope = _onnx_helper->AutoCast(slope, kFp64, kFp32);
    const size_t x_rank = x[0].dims.size();
    const size_t alpha_rank = alpha[0].dims.size();
    if (alpha_rank != x_rank) {
      CheckOrAbort(alpha_rank <= 1,
                   "Tarvel2ONNX: Only support rank of alpha <= 1 while rank of alpha is not equal "
                   "with rank of input for operator prelu.");
      CheckOrAbort(x_rank >= 2,
                   "Tarvel2ONNX: Rank of input should greater than 2 for operator prelu.");
      // [-1, 1, ..., 1] of rank(X) - 1 entries: a per-channel slope lines up with axis 1.
      std::vector<int64_t> shape(x_rank - 1, 1);
      shape[0] = -1;
      slope = _onnx_helper->Reshape(slope, shape);
    }
    if (x[0].data_type == kFp64) {
      std::string input = _onnx_helper->AutoCast(x[0].tensor_name, kFp64, kFp32);
      auto node = _onnx_helper->NewNode("PRelu", {input, slope}, 1);
      _onnx_helper->AutoCast(node->output(0), out[0].tensor_name, kFp32, kFp64);
      return;
    }
    _onnx_helper->NewNode("PRelu", {x[0].tensor_name, slope}, {out[0].tensor_name});
  }
};

class SizeMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    std::vector<TensorMeta> out = GetOutput("Out");
    std::vector<TensorMeta> in = GetInput("Input");
    auto node = _onnx_helper->NewNode("Size", {in[0].tensor_name}, 1);
    _onnx_helper->AutoCast(node->output(0), out[0].tensor_name, kInt64, out[0].data_type);
  }
};

REGISTER_MAPPER(brelu, BReluMapper)
REGISTER_MAPPER(relu6, Relu6Mapper)
REGISTER_MAPPER(prelu, PReluMapper)
REGISTER_MAPPER(size, SizeMapper)

}  // namespace tarvel2onnx
