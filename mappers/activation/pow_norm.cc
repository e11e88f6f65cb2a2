// pow (x ** factor; a "FactorTensor" input, when given, holds the exponent), dist (the p-norm of
// X - Y over all elements, shape [1]) and p_norm (the p-norm of X along one axis). The zero norm
// counts non-zero entries, the +/- infinity norms take the largest / smallest absolute value.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

constexpr int32_t kOnnxFloat = onnx::TensorProto::FLOAT;
constexpr int32_t kOnnxInt64 = onnx::TensorProto::INT64;

// The order below which a norm counts as the zero norm.
constexpr double kZeroOrder = 0.000001;

bool IsZeroOrder(float p) { return std::fabs(static_cast<double>(p)) < kZeroOrder; }
bool IsPlusInf(float p) { return p == std::numeric_limits<float>::infinity(); }
bool IsMinusInf(float p) { return p == -std::numeric_limits<float>::infinity(); }

}  // namespace

class PowMapper : public Mapper {
 public:
  PowMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("factor", &factor_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string exponent;
    if (HasInput("FactorTensor")) {
      // The "FactorTensor" input has priority over the "factor" attribute.
      exponent = ScalarExponent(GetInput("FactorTensor")[0]);
    } else if (IsAttrVar("factor")) {
      exponent =
          ScalarExponent(_program_parser->GetAttrVarTensors(_block_index, _op_index, "factor")[0]);
    } else {
      exponent = _onnx_helper->Constant({}, kOnnxFloat, factor_);
    }
    if (x[0].data_type == kFp32) {
      _onnx_helper->NewNode("Pow", {x[0].tensor_name, exponent}, {out[0].tensor_name});
      return;
    }
    std::string xf = _onnx_helper->AutoCast(x[0].tensor_name, x[0].data_type, kFp32);
    auto pow = _onnx_helper->NewNode("Pow", {xf, exponent}, 1);
    _onnx_helper->AutoCast(pow->output(0), out[0].tensor_name, kFp32, x[0].data_type);
  }

  ~PowMapper() override = default;

 private:
  // An exponent held by a tensor of the program: a float32 scalar made from its one element.
  std::string ScalarExponent(const TensorMeta& factor) {
    std::string exponent = _onnx_helper->AutoCast(factor.tensor_name, factor.data_type, kFp32);
    if (!factor.dims.empty()) exponent = _onnx_helper->Squeeze(exponent, std::vector<int64_t>{});
    return exponent;
  }

  float factor_ = 1.0f;  // the framework's default; a variable "factor" is read as a tensor
};

class DistMapper : public Mapper {
 public:
  DistMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("p", &p_);
  }

  // The zero norm counts non-zero entries with Sign, an operator of opset 9.
  int32_t MinimumOpset(bool verbose) override {
    if (!IsZeroOrder(p_)) return 7;
    return RequireOpset(verbose, 9);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetInput("Y");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int32_t t = x[0].data_type;
    auto sub = _onnx_helper->NewNode("Sub", {x[0].tensor_name, y[0].tensor_name}, 1);
    auto abs = _onnx_helper->NewNode("Abs", {sub->output(0)}, 1);
    // Reduces over every axis to a scalar, reshaped to [1] and cast to the output's type.
    auto reduce_all = [&](const std::string& reduce_type, const std::string& input) {
      auto reduce = _onnx_helper->NewNode(reduce_type, {input}, 1);
      SetNodeAttribute(reduce, "keepdims", int64_t{0});
      std::string flat = _onnx_helper->Reshape(reduce->output(0), std::vector<int64_t>{-1});
      _onnx_helper->AutoCast(flat, out[0].tensor_name, t, out[0].data_type);
    };
    if (IsZeroOrder(p_)) {
      auto sign = _onnx_helper->NewNode("Sign", {abs->output(0)}, 1);
      reduce_all("ReduceSum", sign->output(0));
      return;
    }
    if (IsPlusInf(p_)) {
      reduce_all("ReduceMax", abs->output(0));
      return;
    }
    if (IsMinusInf(p_)) {
      reduce_all("ReduceMin", abs->output(0));
      return;
    }
    std::string order = _onnx_helper->Constant({1}, GetOnnxDtype(t), p_);
    auto pow = _onnx_helper->NewNode("Pow", {abs->output(0), order}, 1);
    auto sum = _onnx_helper->NewNode("ReduceSum", {pow->output(0)}, 1);
    SetNodeAttribute(sum, "keepdims", int64_t{0});
    std::string flat = _onnx_helper->Reshape(sum->output(0), std::vector<int64_t>{-1});
    auto inverse = _onnx_helper->NewNode("Reciprocal", {order}, 1);
    _onnx_helper->NewNode("Pow", {flat, inverse->output(0)}, {out[0].tensor_name});
  }

  ~DistMapper() override = default;

 private:
  float p_ = 2.0f;  // the framework's default, kept when the attribute holds a variable
};

class PNormMapper : public Mapper {
 public:
  PNormMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("keepdim", &keepdim_);
    GetAttr("axis", &axis_);
    GetAttr("porder", &porder_);
    if (HasAttr("asvector")) GetAttr("asvector", &asvector_);
  }

  int32_t MinimumOpset(bool verbose) override {
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    if (rank > 0 && (axis_ < -rank || axis_ >= rank)) {
      ErrorStream() << "The axis " << axis_ << " is out of range for a tensor of rank " << rank
                    << "." << std::endl;
      return -1;
    }
    // The zero norm counts non-zero entries with Sign, an operator of opset 9.
    if (IsZeroOrder(porder_)) {
      return RequireOpset(verbose, 9);
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int32_t dtype = GetOnnxDtype(x[0].data_type);
    // "asvector" takes the norm of the whole tensor: the reduction gets no axes, so it runs over
    // every axis; without kept axes the result is a 1-D tensor of one element.
    const std::vector<int64_t> axes =
        asvector_ ? std::vector<int64_t>{} : std::vector<int64_t>{axis_};
    const bool flatten_result = asvector_ && !keepdim_;
    const std::string result_name = flatten_result ? "" : out[0].tensor_name;
    std::string result;
    // The zero and infinite orders reduce |x| directly; the power chain would give inf or NaN.
    if (IsZeroOrder(porder_) || IsPlusInf(porder_) || IsMinusInf(porder_)) {
      auto abs = _onnx_helper->NewNode("Abs", {x[0].tensor_name}, 1);
      std::string input = abs->output(0);
      std::string reduce_type = IsPlusInf(porder_) ? "ReduceMax" : "ReduceMin";
      if (IsZeroOrder(porder_)) {
        input = _onnx_helper->NewNode("Sign", {input}, 1)->output(0);
        reduce_type = "ReduceSum";
      }
      // ReduceSum takes its axes as an input from opset 13, ReduceMax and ReduceMin from 18.
      const int32_t axes_input_opset = reduce_type == "ReduceSum" ? 13 : 18;
      result = Reduce(reduce_type, input, axes, axes_input_opset, result_name);
    } else {
      std::string order = _onnx_helper->Constant({1}, dtype, porder_);
      auto abs = _onnx_helper->NewNode("Abs", {x[0].tensor_name}, 1);
      auto pow = _onnx_helper->NewNode("Pow", {abs->output(0), order}, 1);
      std::string sum = Reduce("ReduceSum", pow->output(0), axes, 13, "");
      std::string inverse = _onnx_helper->Constant({1}, dtype, 1.0 / static_cast<double>(porder_));
      auto root = result_name.empty() ? _onnx_helper->NewNode("Pow", {sum, inverse}, 1)
                                      : _onnx_helper->NewNode("Pow", {sum, inverse}, {result_name});
      result = root->output(0);
    }
    if (flatten_result) _onnx_helper->Reshape(result, out[0].tensor_name, {-1});
  }

  ~PNormMapper() override = default;

 private:
  // One reduction along axes with "keepdims" from keepdim_: the axes as an INT64 constant input
  // from axes_input_opset on, else as the attribute "axes"; no axes reduce over every axis. An
  // empty output gets a generated name.
  std::string Reduce(const std::string& type, const std::string& input,
                     const std::vector<int64_t>& axes, int32_t axes_input_opset,
                     const std::string& output) {
    std::vector<std::string> inputs = {input};
    const bool axes_as_input = !axes.empty() && _export_opset >= axes_input_opset;
    if (axes_as_input) inputs.push_back(_onnx_helper->Constant(kOnnxInt64, axes));
    auto node = output.empty() ? _onnx_helper->NewNode(type, inputs, 1)
                               : _onnx_helper->NewNode(type, inputs, {output});
    if (!axes.empty() && !axes_as_input) SetNodeAttribute(node, "axes", axes);
    SetNodeAttribute(node, "keepdims", int64_t{keepdim_ ? 1 : 0});
    return node->output(0);
  }

  // The framework's defaults, kept when an attribute holds a variable.
  bool keepdim_ = false;
  int64_t axis_ = -1;
  float porder_ = 2.0f;
  bool asvector_ = false;
};

REGISTER_MAPPER(pow, PowMapper)
REGISTER_MAPPER(dist, DistMapper)
REGISTER_MAPPER(p_norm, PNormMapper)

}  // namespace tarvel2onnx
