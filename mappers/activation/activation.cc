// Table-driven unary activations: one framework operator -> one ONNX node of the table's type
// (erf goes through float32; round is a chain that rounds halves away from zero).

#include <cmath>
#include <map>
#include <string>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class ActivationMapper : public Mapper {
 public:
  ActivationMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    op_mapper["relu"] = "Relu";
    op_mapper["tanh"] = "Tanh";
    op_mapper["log"] = "Log";
    op_mapper["sqrt"] = "Sqrt";
    op_mapper["softplus"] = "Softplus";
    op_mapper["exp"] = "Exp";
    op_mapper["floor"] = "Floor";
    op_mapper["cos"] = "Cos";
    op_mapper["sin"] = "Sin";
    op_mapper["round"] = "Round";
    op_mapper["abs"] = "Abs";
    op_mapper["acos"] = "Acos";
    op_mapper["asin"] = "Asin";
    op_mapper["atan"] = "Atan";
    op_mapper["tan"] = "Tan";
    op_mapper["ceil"] = "Ceil";
    op_mapper["erf"] = "Erf";
    op_mapper["softsign"] = "Softsign";
    op_mapper["reciprocal"] = "Reciprocal";
  }

  int32_t MinimumOpset(bool verbose) override {
    const std::string& type = GetOpDesc().type();
    if (!op_mapper.count(type)) {
      // "sel" is registered here but has no ONNX counterpart in the table.
      ErrorStream() << "Cannot find " << type << " in activation op_mapper." << std::endl;
      return -1;
    }
    if (GetInput("X").empty() || GetOutput("Out").empty()) {
      ErrorStream() << "Needs one argument in its input X and in its output Out." << std::endl;
      return -1;
    }
    if (type == "softplus") {
      // ONNX Softplus is log(1 + exp(x)): only the framework's default beta and threshold match.
      float beta = 0.0f;
      float threshold = 20.0f;
      GetAttr("beta", &beta);
      GetAttr("threshold", &threshold);
      const double beta_gap = static_cast<double>(beta) - 1.0;
      const double threshold_gap = static_cast<double>(threshold) - 20.0;
      if (beta_gap > 1e-6 || beta_gap < -1e-6 || threshold_gap > 1e-6 || threshold_gap < -1e-6) {
        ErrorStream() << "Only support softplus with beta == 1.0 and threshold == 20.0."
                      << std::endl;
        return -1;
      }
    }
    if (type == "round") {
      return RequireOpset(verbose, 11);
    }
    if (type == "erf") {
      return RequireOpset(verbose, 9);
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const std::string& type = GetOpDesc().type();
    auto row = op_mapper.find(type);
    CheckOrAbort(row != op_mapper.end(), "Cannot find " + type + " in activation op_mapper.");
    // MinimumOpset has refused an operator without arguments; never index past the end.
    CheckOrAbort(!x.empty() && !out.empty(),
                 "Operator " + type + " needs one argument in its input X and its output Out.");
    if (type == "erf") {
      // ONNX Erf is computed in float32 here whatever the tensor type.
      std::string input = _onnx_helper->AutoCast(x[0].tensor_name, x[0].data_type, kFp32);
      auto node = _onnx_helper->NewNode("Erf", {input}, 1);
      _onnx_helper->AutoCast(node->output(0), out[0].tensor_name, kFp32, out[0].data_type);
      return;
    }
    if (type == "round") {
      RoundHalfAwayFromZero(x[0], out[0]);
      return;
    }
    _onnx_helper->NewNode(row->second, {x[0].tensor_name}, {out[0].tensor_name});
  }

  std::map<std::string, std::string> op_mapper;

 private:
  // The framework rounds halves away from zero, ONNX Round to even (2.5 gives 2, not 3). Round,
  // then take x + sign(x) / 2 where x lies exactly half-way, i.e. where |x - Round(x)| is 0.5. The
  // difference is exact, and infinities and NaN never count as halves. The constant 0.5 is built
  // as FLOAT and cast to the tensor's type (the constant builder takes no FLOAT16).
  void RoundHalfAwayFromZero(const TensorMeta& x, const TensorMeta& out) {
    auto rounded = _onnx_helper->NewNode("Round", {x.tensor_name}, 1);
    auto diff = _onnx_helper->NewNode("Sub", {x.tensor_name, rounded->output(0)}, 1);
    auto distance = _onnx_helper->NewNode("Abs", {diff->output(0)}, 1);
    std::string half = _onnx_helper->Constant({}, onnx::TensorProto::FLOAT, 0.5f);
    half = _onnx_helper->AutoCast(half, kFp32, x.data_type);
    auto tie = _onnx_helper->NewNode("Equal", {distance->output(0), half}, 1);
    auto sign = _onnx_helper->NewNode("Sign", {x.tensor_name}, 1);
    auto step = _onnx_helper->NewNode("Mul", {sign->output(0), half}, 1);
    auto away = _onnx_helper->NewNode("Add", {x.tensor_name, step->output(0)}, 1);
    _onnx_helper->NewNode("Where", {tie->output(0), away->output(0), rounded->output(0)},
                          {out.tensor_name});
  }
};

REGISTER_MAPPER(relu, ActivationMapper)
REGISTER_MAPPER(tanh, ActivationMapper)
REGISTER_MAPPER(log, ActivationMapper)
REGISTER_MAPPER(sqrt, ActivationMapper)
REGISTER_MAPPER(softplus, ActivationMapper)
REGISTER_MAPPER(exp, ActivationMapper)
REGISTER_MAPPER(floor, ActivationMapper)
REGISTER_MAPPER(cos, ActivationMapper)
REGISTER_MAPPER(sin, ActivationMapper)
REGISTER_MAPPER(round, ActivationMapper)
REGISTER_MAPPER(abs, ActivationMapper)
REGISTER_MAPPER(acos, ActivationMapper)
REGISTER_MAPPER(asin, ActivationMapper)
REGISTER_MAPPER(atan, ActivationMapper)
REGISTER_MAPPER(tan, ActivationMapper)
REGISTER_MAPPER(ceil, ActivationMapper)
REGISTER_MAPPER(erf, ActivationMapper)
REGISTER_MAPPER(softsign, ActivationMapper)
REGISTER_MAPPER(reciprocal, ActivationMapper)
REGISTER_MAPPER(sel, ActivationMapper)

}  // namespace tarvel2onnx
