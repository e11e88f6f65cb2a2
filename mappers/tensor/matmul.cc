// Matrix products: matmul (optional transposes and a scale alpha), matmul_v2 (optional
// transposes), bmm and mv, all onto ONNX MatMul.
//
// MatMul is fed FP16, FP32, INT32 and INT64 directly when both operands share the type. Any other
// combination is computed in FP32: both operands are cast to FLOAT, the product (and alpha) are
// FLOAT, and the result is cast to Out's type, so no node ever mixes element types.
#include <cmath>
#include <unordered_set>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

// Exchanges the last two axes of a tensor of the given declared rank. A rank-1 operand has no
// second axis and is used as it is (the framework does not transpose vectors).
std::string TransposeLastTwoAxes(OnnxHelper* helper, const std::string& name, size_t rank) {
  if (rank == 1) return name;
  std::vector<int64_t> perm = arrange(0, static_cast<int64_t>(rank));
  std::swap(perm[rank - 1], perm[rank - 2]);
  auto node = helper->NewNode("Transpose", {name}, 1);
  SetNodeAttribute(node, "perm", perm);
  return node->output(0);
}

// The MatMul operand for one input: cast to FLOAT first on the FP32 road, then transposed.
std::string Operand(OnnxHelper* helper, const TensorMeta& t, bool transpose, bool fp32_road) {
  std::string name = t.tensor_name;
  if (fp32_road && t.data_type != kFp32) name = helper->AutoCast(name, t.data_type, kFp32);
  if (transpose) name = TransposeLastTwoAxes(helper, name, t.dims.size());
  return name;
}

const std::unordered_set<int32_t>& DirectTypes() {
  static const std::unordered_set<int32_t> types = {4, 5, 2, 3};  // FP16, FP32, INT32, INT64
  return types;
}

}  // namespace

class MatmulMapper : public Mapper {
 public:
  MatmulMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id), supported_dtypes_(DirectTypes()) {
    GetAttr("transpose_X", &transpose_X_);
    GetAttr("transpose_Y", &transpose_Y_);
    GetAttr("alpha", &alpha_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetInput("Y");
    std::vector<TensorMeta> out = GetOutput("Out");
    const bool direct = supported_dtypes_.count(x[0].data_type) > 0 &&
                        x[0].data_type == y[0].data_type;
    const std::string xn = Operand(_onnx_helper, x[0], transpose_X_, !direct);
    const std::string yn = Operand(_onnx_helper, y[0], transpose_Y_, !direct);
    // NaN compares false, so a NaN alpha counts as a scale.
    const bool alpha_is_one = std::fabs(static_cast<double>(alpha_) - 1.0) < 1e-6;

    if (direct) {
      if (alpha_is_one) {
        _onnx_helper->NewNode("MatMul", {xn, yn}, {out[0].tensor_name});
        return;
      }
      auto mm = _onnx_helper->NewNode("MatMul", {xn, yn}, 1);
      const std::string c = _onnx_helper->Constant({1}, GetOnnxDtype(x[0].data_type), alpha_);
      _onnx_helper->NewNode("Mul", {mm->output(0), c}, {out[0].tensor_name});
      return;
    }
    auto mm = _onnx_helper->NewNode("MatMul", {xn, yn}, 1);
    std::string result = mm->output(0);
    if (!alpha_is_one) {
      const std::string c = _onnx_helper->Constant({1}, onnx::TensorProto::FLOAT, alpha_);
      result = _onnx_helper->NewNode("Mul", {result, c}, 1)->output(0);
    }
    _onnx_helper->AutoCast(result, out[0].tensor_name, kFp32, out[0].data_type);
  }

 private:
  std::unordered_set<int32_t> supported_dtypes_;
  bool transpose_X_ = false;
  bool transpose_Y_ = false;
  float alpha_ = 1.0f;
};

class MatmulV2Mapper : public Mapper {
 public:
  MatmulV2Mapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id), supported_dtypes_(DirectTypes()) {
    GetAttr("trans_x", &trans_x_);
    GetAttr("trans_y", &trans_y_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetInput("Y");
    std::vector<TensorMeta> out = GetOutput("Out");
    const bool direct = supported_dtypes_.count(y[0].data_type) > 0 &&
                        x[0].data_type == y[0].data_type;
    const std::string xn = Operand(_onnx_helper, x[0], trans_x_, !direct);
    const std::string yn = Operand(_onnx_helper, y[0], trans_y_, !direct);
    if (direct) {
      _onnx_helper->NewNode("MatMul", {xn, yn}, {out[0].tensor_name});
      return;
    }
    auto mm = _onnx_helper->NewNode("MatMul", {xn, yn}, 1);
    _onnx_helper->AutoCast(mm->output(0), out[0].tensor_name, kFp32, out[0].data_type);
  }

 private:
  std::unordered_set<int32_t> supported_dtypes_;
  bool trans_x_ = false;
  bool trans_y_ = false;
};

// Batched product; Y is brought to X's type.
class BmmMapper : public Mapper {
 public:
  using Mapper::Mapper;

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetInput("Y");
    std::vector<TensorMeta> out = GetOutput("Out");
    const std::string yn = _onnx_helper->AutoCast(y[0].tensor_name, y[0].data_type, x[0].data_type);
    _onnx_helper->NewNode("MatMul", {x[0].tensor_name, yn}, {out[0].tensor_name});
  }
};

// Matrix times vector.
class MVMapper : public Mapper {
 public:
  using Mapper::Mapper;

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> vec = GetInput("Vec");
    std::vector<TensorMeta> out = GetOutput("Out");
    _onnx_helper->NewNode("MatMul", {x[0].tensor_name, vec[0].tensor_name}, {out[0].tensor_name});
  }
};

REGISTER_MAPPER(matmul, MatmulMapper)
REGISTER_MAPPER(matmul_v2, MatmulV2Mapper)
REGISTER_MAPPER(bmm, BmmMapper)
REGISTER_MAPPER(mv, MVMapper)

}  // namespace tarvel2onnx
