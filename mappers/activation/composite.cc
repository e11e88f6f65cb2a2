// Activations spelled out as a short fixed chain of elementary ONNX nodes, the same chain at every
// export opset: gelu, mish, silu, swish, logsigmoid, log1p, log2, log10, rsqrt, square and
// tanh_shrink. Only gelu and mish compute in float32 whatever the input type; the others work in
// the input's own type, with their constants in that type.

#include <cmath>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {
constexpr int32_t kOnnxFloat = onnx::TensorProto::FLOAT;
}  // namespace

// y = 0.5 * x * (1 + erf(x / sqrt(2))), or with "approximate" the tanh form
// y = 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3))); computed in float32 and cast back
// to the input's type.
class GeluMapper : public Mapper {
 public:
  GeluMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    if (HasAttr("approximate")) GetAttr("approximate", &approximate_);
  }
  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }
  void Opset9() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string half;
    std::string mul;  // x * (1 + erf(...)) or x * (1 + tanh(...))
    if (approximate_) {
      std::string cubic = _onnx_helper->Constant({}, kOnnxFloat, 0.044715);
      std::string sqrt_2_pi = _onnx_helper->Constant({}, kOnnxFloat, 0.7978845608028654);
      half = _onnx_helper->Constant({}, kOnnxFloat, 0.5);
      std::string one = _onnx_helper->Constant({}, kOnnxFloat, 1.0);
      std::string xf = _onnx_helper->AutoCast(x[0].tensor_name, x[0].data_type, kFp32);
      auto square = _onnx_helper->NewNode("Mul", {xf, xf}, 1);
      auto cube = _onnx_helper->NewNode("Mul", {square->output(0), xf}, 1);
      auto scaled = _onnx_helper->NewNode("Mul", {cube->output(0), cubic}, 1);
      auto inner = _onnx_helper->NewNode("Add", {xf, scaled->output(0)}, 1);
      auto arg = _onnx_helper->NewNode("Mul", {inner->output(0), sqrt_2_pi}, 1);
      auto tanh = _onnx_helper->NewNode("Tanh", {arg->output(0)}, 1);
      auto add = _onnx_helper->NewNode("Add", {tanh->output(0), one}, 1);
      mul = _onnx_helper->NewNode("Mul", {xf, add->output(0)}, 1)->output(0);
    } else {
      std::string sqrt2 = _onnx_helper->Constant({}, kOnnxFloat, 1.4142135623730951);
      half = _onnx_helper->Constant({}, kOnnxFloat, 0.5);
      std::string one = _onnx_helper->Constant({}, kOnnxFloat, 1.0);
      std::string xf = _onnx_helper->AutoCast(x[0].tensor_name, x[0].data_type, kFp32);
      auto div = _onnx_helper->NewNode("Div", {xf, sqrt2}, 1);
      auto erf = _onnx_helper->NewNode("Erf", {div->output(0)}, 1);
      auto add = _onnx_helper->NewNode("Add", {erf->output(0), one}, 1);
      mul = _onnx_helper->NewNode("Mul", {xf, add->output(0)}, 1)->output(0);
    }
    if (x[0].data_type == kFp32) {
      _onnx_helper->NewNode("Mul", {mul, half}, {out[0].tensor_name});
      return;
    }
    auto halved = _onnx_helper->NewNode("Mul", {mul, half}, 1);
    auto cast = _onnx_helper->NewNode("Cast", {halved->output(0)}, {out[0].tensor_name});
    SetNodeAttribute(cast, "to", GetOnnxDtype(x[0].data_type));
  }

 private:
  bool approximate_ = false;  // the framework's default, also for programs without the attribute
};

// y = x * tanh(softplus(x)); ONNX Softplus has no threshold, so only the framework's default
// threshold of 20 converts.
class MishMapper : public Mapper {
 public:
  MishMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("threshold", &threshold_);
  }
  int32_t MinimumOpset(bool /*verbose*/) override {
    if (std::fabs(static_cast<double>(threshold_) - 20.0) > 0.00001) {
      ErrorStream() << "Only support threshold = 20.0." << std::endl;
      return -1;
    }
    return 7;
  }
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string xf = _onnx_helper->AutoCast(x[0].tensor_name, x[0].data_type, kFp32);
    auto softplus = _onnx_helper->NewNode("Softplus", {xf}, 1);
    auto tanh = _onnx_helper->NewNode("Tanh", {softplus->output(0)}, 1);
    auto mul = _onnx_helper->NewNode("Mul", {xf, tanh->output(0)}, 1);
    _onnx_helper->AutoCast(mul->output(0), out[0].tensor_name, kFp32, out[0].data_type);
  }
  ~MishMapper() override = default;

 private:
  float threshold_ = 20.0f;  // the framework's default, kept when the attribute holds a variable
};

// y = x * sigmoid(x)
class SiluMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    auto sigmoid = _onnx_helper->NewNode("Sigmoid", {x[0].tensor_name}, 1);
    _onnx_helper->NewNode("Mul", {x[0].tensor_name, sigmoid->output(0)}, {out[0].tensor_name});
  }
};

// y = x * sigmoid(beta * x); the product with beta is written whenever the attribute exists.
class SwishMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string gate_input = x[0].tensor_name;
    if (HasAttr("beta")) {
      float beta = 1.0f;  // kept when the attribute holds a variable
      GetAttr("beta", &beta);
      std::string beta_name = _onnx_helper->Constant({}, GetOnnxDtype(x[0].data_type), beta);
      gate_input = _onnx_helper->NewNode("Mul", {x[0].tensor_name, beta_name}, 1)->output(0);
    }
    auto sigmoid = _onnx_helper->NewNode("Sigmoid", {gate_input}, 1);
    _onnx_helper->NewNode("Mul", {x[0].tensor_name, sigmoid->output(0)}, {out[0].tensor_name});
  }
};

// y = log(sigmoid(x))
class LogSigmoidMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    auto sigmoid = _onnx_helper->NewNode("Sigmoid", {x[0].tensor_name}, 1);
    _onnx_helper->NewNode("Log", {sigmoid->output(0)}, {out[0].tensor_name});
  }
};

// y = log(x + 1)
class Log1PMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string one = _onnx_helper->Constant({}, GetOnnxDtype(x[0].data_type), 1.0f);
    auto add = _onnx_helper->NewNode("Add", {x[0].tensor_name, one}, 1);
    _onnx_helper->NewNode("Log", {add->output(0)}, {out[0].tensor_name});
  }
};

namespace {
// y = log(x) / ln_base, the divisor held in the input's own type.
void EmitLogOfBase(OnnxHelper* helper, const TensorMeta& x, const TensorMeta& out, double ln_base) {
  std::string divisor = helper->Constant({}, GetOnnxDtype(x.data_type), ln_base);
  auto log = helper->NewNode("Log", {x.tensor_name}, 1);
  helper->NewNode("Div", {log->output(0), divisor}, {out.tensor_name});
}
}  // namespace

class Log2Mapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    EmitLogOfBase(_onnx_helper, GetInput("X")[0], GetOutput("Out")[0], 0.6931471805599453);
  }
};

class Log10Mapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    EmitLogOfBase(_onnx_helper, GetInput("X")[0], GetOutput("Out")[0], 2.302585092994046);
  }
};

// y = 1 / sqrt(x)
class RsqrtMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    auto sqrt = _onnx_helper->NewNode("Sqrt", {x[0].tensor_name}, 1);
    _onnx_helper->NewNode("Reciprocal", {sqrt->output(0)}, {out[0].tensor_name});
  }
};

// y = x * x, one node reading the input twice.
class SquareMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    _onnx_helper->NewNode("Mul", {x[0].tensor_name, x[0].tensor_name}, {out[0].tensor_name});
  }
};

// y = x - tanh(x)
class TanhShrinkMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    auto tanh = _onnx_helper->NewNode("Tanh", {x[0].tensor_name}, 1);
    _onnx_helper->NewNode("Sub", {x[0].tensor_name, tanh->output(0)}, {out[0].tensor_name});
  }
};

REGISTER_MAPPER(gelu, GeluMapper)
REGISTER_MAPPER(mish, MishMapper)
REGISTER_MAPPER(silu, SiluMapper)
REGISTER_MAPPER(swish, SwishMapper)
REGISTER_MAPPER(logsigmoid, LogSigmoidMapper)
REGISTER_MAPPER(log1p, Log1PMapper)
REGISTER_MAPPER(log2, Log2Mapper)
REGISTER_MAPPER(log10, Log10Mapper)
REGISTER_MAPPER(rsqrt, RsqrtMapper)
REGISTER_MAPPER(square, SquareMapper)
REGISTER_MAPPER(tanh_shrink, TanhShrinkMapper)

}  // namespace tarvel2onnx
