// sum -> Sum of every input computed in FP32; all-FP64 inputs are summed in double and all-INT32
// or all-INT64 inputs by a chain of Add in their type (ONNX Sum takes floating types only); a
// single input is only cast to the result's type;
// atan2 -> Div, Atan and a correction by plus or minus pi in the left half-plane, in FP32 (the
// origin gives 0); with an FP64 input that angle is refined in double (see Atan2Mapper);
// bitwise_and / bitwise_not / bitwise_or / bitwise_xor -> the ONNX bitwise operators (opset 18)
// for integer tensors and the logical operators And / Not / Or / Xor for BOOL tensors.
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"
#include "mappers/tensor/exact_sum.h"

namespace tarvel2onnx {

namespace {

// The float nearest to pi (bit pattern 0x40490FDB).
constexpr float kPi = 3.14159274f;

}  // namespace

class AddNMapper : public Mapper {
 public:
  using Mapper::Mapper;

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (x.size() == 1) {
      _onnx_helper->AutoCast(x[0].tensor_name, out[0].tensor_name, x[0].data_type,
                             out[0].data_type);
      return;
    }
    const int32_t type = ExactCommonType(x);
    std::vector<std::string> inputs;
    inputs.reserve(x.size());
    for (const auto& t : x)
      inputs.push_back(_onnx_helper->AutoCast(t.tensor_name, t.data_type, type));
    const std::string sum = SumInType(_onnx_helper, inputs, type);
    _onnx_helper->AutoCast(sum, out[0].tensor_name, type, out[0].data_type);
  }
};

class Atan2Mapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override {
    const int32_t t1 = GetInput("X1")[0].data_type;
    const int32_t t2 = GetInput("X2")[0].data_type;
    if (t1 == kInt32 || t2 == kInt32 || t1 == kInt64 || t2 == kInt64) {
      ErrorStream() << "The input dtype should be float32 or float64. " << std::endl;
      return -1;
    }
    return RequireOpset(verbose, 9);
  }

  void Opset9() override {
    TensorMeta in1 = GetInput("X1")[0];
    TensorMeta in2 = GetInput("X2")[0];
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string x1 = in1.tensor_name;
    std::string x2 = in2.tensor_name;
    // FP64 inputs: the point, in double, is first scaled by the larger of |x1| and |x2| (1 at
    // the origin), which keeps its angle and brings it into the range of FLOAT.
    const bool wide = in1.data_type == kFp64 || in2.data_type == kFp64;
    std::string ordinate;
    std::string abscissa_d;
    std::string one_d;
    if (wide) {
      ordinate = _onnx_helper->AutoCast(x1, in1.data_type, kFp64);
      abscissa_d = _onnx_helper->AutoCast(x2, in2.data_type, kFp64);
      auto abs_o = _onnx_helper->NewNode("Abs", {ordinate}, 1);
      auto abs_a = _onnx_helper->NewNode("Abs", {abscissa_d}, 1);
      auto larger = _onnx_helper->NewNode("Max", {abs_o->output(0), abs_a->output(0)}, 1);
      const std::string tiny_d =
          _onnx_helper->Constant(onnx::TensorProto::DOUBLE,
                                 std::vector<double>{std::numeric_limits<double>::denorm_min()});
      auto at_origin = _onnx_helper->NewNode("Less", {larger->output(0), tiny_d}, 1);
      one_d = _onnx_helper->Constant(onnx::TensorProto::DOUBLE, std::vector<double>{1.0});
      auto scale =
          _onnx_helper->NewNode("Where", {at_origin->output(0), one_d, larger->output(0)}, 1);
      ordinate = _onnx_helper->NewNode("Div", {ordinate, scale->output(0)}, 1)->output(0);
      abscissa_d = _onnx_helper->NewNode("Div", {abscissa_d, scale->output(0)}, 1)->output(0);
      x1 = _onnx_helper->AutoCast(ordinate, kFp64, kFp32);
      x2 = _onnx_helper->AutoCast(abscissa_d, kFp64, kFp32);
    } else if (in1.data_type != kFp32 || in2.data_type != kFp32) {
      // The correction constants are FLOAT: any input of another type (FP16, small integers) is
      // computed in FP32 together with the other one.
      x1 = _onnx_helper->AutoCast(x1, in1.data_type, kFp32);
      x2 = _onnx_helper->AutoCast(x2, in2.data_type, kFp32);
    }
    // At the origin the quotient would be 0 / 0: there the abscissa is replaced by 1, so the
    // angle is 0. Zeros are told apart from NaN by |x| < the smallest positive float.
    const std::string tiny = _onnx_helper->Constant(
        onnx::TensorProto::FLOAT, std::vector<float>{std::numeric_limits<float>::denorm_min()});
    auto abs1 = _onnx_helper->NewNode("Abs", {x1}, 1);
    auto zero1 = _onnx_helper->NewNode("Less", {abs1->output(0), tiny}, 1);
    auto abs2 = _onnx_helper->NewNode("Abs", {x2}, 1);
    auto zero2 = _onnx_helper->NewNode("Less", {abs2->output(0), tiny}, 1);
    auto origin = _onnx_helper->NewNode("And", {zero1->output(0), zero2->output(0)}, 1);
    const std::string one =
        _onnx_helper->Constant(onnx::TensorProto::FLOAT, std::vector<float>{1.0f});
    auto abscissa = _onnx_helper->NewNode("Where", {origin->output(0), one, x2}, 1);
    auto div = _onnx_helper->NewNode("Div", {x1, abscissa->output(0)}, 1);
    auto atan = _onnx_helper->NewNode("Atan", {div->output(0)}, 1);
    const std::string zero =
        _onnx_helper->Constant(onnx::TensorProto::FLOAT, std::vector<float>{0.0f});
    // (An FP64 point is asked before its narrowing, which turns tiny negatives into -0.)
    std::shared_ptr<onnx::NodeProto> left;
    std::string zero_d;
    if (wide) {
      zero_d = _onnx_helper->Constant(onnx::TensorProto::DOUBLE, std::vector<double>{0.0});
      left = _onnx_helper->NewNode("Less", {abscissa_d, zero_d}, 1);
    } else {
      left = _onnx_helper->NewNode("Less", {x2, zero}, 1);
    }
    const std::string left_half = _onnx_helper->AutoCast(left->output(0), kFp32, kBool);
    const std::string pi =
        _onnx_helper->Constant(onnx::TensorProto::FLOAT, std::vector<float>{kPi});
    // The correction is +pi on and above the negative abscissa (an ordinate of 0 included, so
    // atan2(0, x < 0) is pi) and -pi below it; NaN ordinates stay NaN through the Atan.
    std::shared_ptr<onnx::NodeProto> below;
    if (wide) {
      below = _onnx_helper->NewNode("Less", {ordinate, zero_d}, 1);
    } else {
      below = _onnx_helper->NewNode("Less", {x1, zero}, 1);
    }
    const std::string minus_pi =
        _onnx_helper->Constant(onnx::TensorProto::FLOAT, std::vector<float>{-kPi});
    auto signed_pi = _onnx_helper->NewNode("Where", {below->output(0), minus_pi, pi}, 1);
    auto correction = _onnx_helper->NewNode("Where", {left_half, signed_pi->output(0), zero}, 1);
    auto add = _onnx_helper->NewNode("Add", {atan->output(0), correction->output(0)}, 1);
    if (!wide) {
      _onnx_helper->AutoCast(add->output(0), out[0].tensor_name, kFp32, out[0].data_type);
      return;
    }
    // The FLOAT angle t is within a few float steps of the true one. Turning the point by -t
    // leaves it at the small angle d = atan(o' / a'), o' = o cos t - a sin t and
    // a' = a cos t + o sin t, and |d| ~ 1e-7 makes atan(d) = d to double precision: the angle is
    // t + o' / a' in double (onnxruntime runs no Atan of DOUBLE). At the origin a' is 0 (and o'
    // too): it is replaced by 1, so the angle stays 0.
    const std::string angle = _onnx_helper->AutoCast(add->output(0), kFp32, kFp64);
    auto cos_t = _onnx_helper->NewNode("Cos", {angle}, 1);
    auto sin_t = _onnx_helper->NewNode("Sin", {angle}, 1);
    auto o_cos = _onnx_helper->NewNode("Mul", {ordinate, cos_t->output(0)}, 1);
    auto a_sin = _onnx_helper->NewNode("Mul", {abscissa_d, sin_t->output(0)}, 1);
    auto turned_o = _onnx_helper->NewNode("Sub", {o_cos->output(0), a_sin->output(0)}, 1);
    auto a_cos = _onnx_helper->NewNode("Mul", {abscissa_d, cos_t->output(0)}, 1);
    auto o_sin = _onnx_helper->NewNode("Mul", {ordinate, sin_t->output(0)}, 1);
    auto turned_a = _onnx_helper->NewNode("Add", {a_cos->output(0), o_sin->output(0)}, 1);
    auto divisor =
        _onnx_helper->NewNode("Where", {origin->output(0), one_d, turned_a->output(0)}, 1);
    auto rest = _onnx_helper->NewNode("Div", {turned_o->output(0), divisor->output(0)}, 1);
    auto refined = _onnx_helper->NewNode("Add", {angle, rest->output(0)}, 1);
    _onnx_helper->AutoCast(refined->output(0), out[0].tensor_name, kFp64, out[0].data_type);
  }
};

class BitWiseMapper : public Mapper {
 public:
  BitWiseMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    op_mapper["bitwise_and"] = "BitwiseAnd";
    op_mapper["bitwise_not"] = "BitwiseNot";
    op_mapper["bitwise_or"] = "BitwiseOr";
    op_mapper["bitwise_xor"] = "BitwiseXor";
    op_type_ = GetOpDesc().type();
    auto found = op_mapper.find(op_type_);
    CheckOrAbort(found != op_mapper.end(), op_type_ + " is not a bitwise operator.");
    onnx_bitwise_op_ = found->second;
    onnx_logical_op_ = onnx_bitwise_op_.substr(7);
  }

  int32_t MinimumOpset(bool verbose) override {
    const int32_t level = GetInput("X")[0].data_type == kBool ? 7 : 18;
    InfoStream(verbose, level) << MinimalOpsetText(level) << std::endl;
    return level;
  }

  void Opset18() override {
    const bool is_bool = GetInput("X")[0].data_type == kBool;
    Convert(is_bool ? onnx_logical_op_ : onnx_bitwise_op_);
  }

  void Opset7() override { Convert(onnx_logical_op_); }

 private:
  void Convert(const std::string& onnx_op) {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::vector<std::string> inputs = {x[0].tensor_name};
    if (op_type_ != "bitwise_not") inputs.push_back(GetInput("Y")[0].tensor_name);
    _onnx_helper->NewNode(onnx_op, inputs, {out[0].tensor_name});
  }

  std::map<std::string, std::string> op_mapper;
  std::string onnx_bitwise_op_;
  std::string onnx_logical_op_;
  std::string op_type_;
};

REGISTER_MAPPER(sum, AddNMapper)
REGISTER_MAPPER(atan2, Atan2Mapper)
REGISTER_MAPPER(bitwise_and, BitWiseMapper)
REGISTER_MAPPER(bitwise_not, BitWiseMapper)
REGISTER_MAPPER(bitwise_or, BitWiseMapper)
REGISTER_MAPPER(bitwise_xor, BitWiseMapper)

}  // namespace tarvel2onnx
