// Matrix products: matmul (optional transposes and a scale alpha), matmul_v2 (optional
// transposes), bmm and mv, all onto ONNX MatMul.
//
// MatMul is fed FP16, FP32, FP64, INT32 and INT64 directly when both operands share the type (an
// FP16 alpha is built as FLOAT and cast, as no FLOAT16 constant is built here). Any other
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
  static const std::unordered_set<int32_t> types = {kFp16, kFp32, kFp64, kInt32, kInt64};
  return types;
}

// out = alpha * (x @ y), each operand transposed on its flag: directly when both operands share
// one of DirectTypes(), else on the FP32 road. An alpha within 1e-6 of 1 adds no Mul (a NaN
// alpha counts as a scale).
void EmitMatMul(OnnxHelper* helper, const TensorMeta& x, const TensorMeta& y, const TensorMeta& out,
                bool transpose_x, bool transpose_y, float alpha) {
  const bool direct = DirectTypes().count(x.data_type) > 0 && x.data_type == y.data_type;
  const std::string xn = Operand(helper, x, transpose_x, !direct);
  const std::string yn = Operand(helper, y, transpose_y, !direct);
  const bool alpha_is_one = std::fabs(static_cast<double>(alpha) - 1.0) < 1e-6;

  if (direct) {
    if (alpha_is_one) {
      helper->NewNode("MatMul", {xn, yn}, {out.tensor_name});
      return;
    }
    auto mm = helper->NewNode("MatMul", {xn, yn}, 1);
    const std::string c = helper->FilledConstant("", {1}, GetOnnxDtype(x.data_type), alpha);
    helper->NewNode("Mul", {mm->output(0), c}, {out.tensor_name});
    return;
  }
  auto mm = helper->NewNode("MatMul", {xn, yn}, 1);
  std::string result = mm->output(0);
  if (!alpha_is_one) {
    const std::string c = helper->Constant({1}, onnx::TensorProto::FLOAT, alpha);
    result = helper->NewNode("Mul", {result, c}, 1)->output(0);
  }
  helper->AutoCast(result, out.tensor_name, kFp32, out.data_type);
}

}  // namespace

class MatmulMapper : public Mapper {
 public:
  MatmulMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("transpose_X", &transpose_X_);
    GetAttr("transpose_Y", &transpose_Y_);
    GetAttr("alpha", &alpha_);
  }

  void Opset7() override {
    EmitMatMul(_onnx_helper, GetInput("X")[0], GetInput("Y")[0], GetOutput("Out")[0], transpose_X_,
               transpose_Y_, alpha_);
  }

 private:
  bool transpose_X_ = false;
  bool transpose_Y_ = false;
  float alpha_ = 1.0f;
};

class MatmulV2Mapper : public Mapper {
 public:
  MatmulV2Mapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("trans_x", &trans_x_);
    GetAttr("trans_y", &trans_y_);
  }

  void Opset7() override {
    EmitMatMul(_onnx_helper, GetInput("X")[0], GetInput("Y")[0], GetOutput("Out")[0], trans_x_,
               trans_y_, 1.0f);
  }

 private:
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
