// Activations that become one ONNX node of the same meaning, with the framework's float
// attributes carried over as FLOAT attributes: elu, leaky_relu, selu, thresholded_relu,
// softshrink, hard_shrink, hard_sigmoid, sigmoid, cosh, sinh and sign.
//
// Every attribute member starts at the framework's default, which it keeps when the attribute
// holds a variable (the getter then leaves it alone); an absent attribute ends the conversion in
// the getter.

#include <string>
#include <utility>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

using FloatAttrs = std::vector<std::pair<std::string, float>>;

// One node of onnx_type from the first argument of "X" to the first argument of "Out", with the
// FLOAT attributes in the order given.
void EmitSingleNode(Mapper* mapper, const std::vector<TensorMeta>& x,
                    const std::vector<TensorMeta>& out, const std::string& onnx_type,
                    const FloatAttrs& attrs) {
  // Both vectors are indexed at 0 without a test, so callers must pass at least one input and one
  // output. Naming the output here makes the node write straight to the operator's own result
  // tensor, with no cast in between: the tensor's type has to be one that onnx_type accepts.
  auto node = mapper->_onnx_helper->NewNode(onnx_type, {x[0].tensor_name}, {out[0].tensor_name});
  // An empty list adds nothing, which is how the attribute-free operators below share this helper.
  // Names must be spelled as ONNX spells them, not as the framework does.
  for (const auto& attr : attrs) SetNodeAttribute(node, attr.first, attr.second);
}

}  // namespace

// For x below zero Elu gives alpha * (exp(x) - 1), otherwise x. With alpha 1.0, -1 becomes about
// -0.632 and 2 stays 2.
class EluMapper : public Mapper {
 public:
  EluMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    // Member initializers run before the constructor body, so alpha_ already holds its default if
    // the getter leaves it untouched. The other mappers with attributes rely on the same order.
    GetAttr("alpha", &alpha_);
  }
  void Opset7() override {
    EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "Elu", {{"alpha", alpha_}});
  }
  ~EluMapper() override = default;

 private:
  float alpha_ = 1.0f;
};

class LeakyReluMapper : public Mapper {
 public:
  LeakyReluMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    // The fallback repeats the initial value of alpha_, so the two must be changed together.
    // ONNX's own LeakyRelu default is 0.01, which is why the attribute is written out even when it
    // holds the default.
    GetAttrOr("alpha", &alpha_, 0.02f);
  }
  void Opset7() override {
    EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "LeakyRelu", {{"alpha", alpha_}});
  }
  ~LeakyReluMapper() override = default;

 private:
  float alpha_ = 0.02f;
};

class SeluMapper : public Mapper {
 public:
  SeluMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("alpha", &alpha_);
    GetAttr("scale", &scale_);
  }
  void Opset7() override {
    // The framework's scale is called gamma in ONNX: it multiplies both branches, so with the
    // defaults an input of 2 gives about 2.101.
    EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "Selu",
                   {{"alpha", alpha_}, {"gamma", scale_}});
  }
  ~SeluMapper() override = default;

 private:
  float alpha_ = 1.6732632423543772f;
  float scale_ = 1.0507009873554805f;
};

class ThresholdedReluMapper : public Mapper {
 public:
  ThresholdedReluMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("threshold", &threshold_);
  }
  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 10); }
  void Opset10() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    // Float32 needs no casts and stays a single node. Every other type, float16 and float64
    // included, takes the path through float32 below.
    if (x[0].data_type == kFp32) {
      EmitSingleNode(this, x, out, "ThresholdedRelu", {{"alpha", threshold_}});
      return;
    }
    // ThresholdedRelu takes floating tensors only: compute in float32 and cast back.
    std::string input = _onnx_helper->AutoCast(x[0].tensor_name, x[0].data_type, kFp32);
    // The node gets a generated output name because the operator's own output name is reserved for
    // the final cast.
    auto node = _onnx_helper->NewNode("ThresholdedRelu", {input}, 1);
    SetNodeAttribute(node, "alpha", threshold_);
    _onnx_helper->AutoCast(node->output(0), out[0].tensor_name, kFp32, out[0].data_type);
  }
  ~ThresholdedReluMapper() override = default;

 private:
  float threshold_ = 1.0f;
};

// ONNX Shrink gives x - bias above lambd, x + bias below -lambd and 0 in between. Soft shrinking
// passes lambda as both: with 0.5, 2 becomes 1.5, -2 becomes -1.5 and 0.3 becomes 0. The bias must
// be written, since ONNX defaults it to 0.
class SoftShrinkMapper : public Mapper {
 public:
  SoftShrinkMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("lambda", &lambda_);
  }
  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }
  void Opset9() override {
    EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "Shrink",
                   {{"lambd", lambda_}, {"bias", lambda_}});
  }
  ~SoftShrinkMapper() override = default;

 private:
  float lambda_ = 0.5f;
};

// Uses the same Shrink node as softshrink, but a bias of 0 keeps the surviving values unchanged:
// with threshold 0.5, 2 stays 2 and 0.3 becomes 0.
class HardShrinkMapper : public Mapper {
 public:
  HardShrinkMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("threshold", &threshold_);
  }
  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }
  void Opset9() override {
    EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "Shrink",
                   {{"lambd", threshold_}, {"bias", 0.0f}});
  }
  ~HardShrinkMapper() override = default;

 private:
  float threshold_ = 0.5f;
};

// Computes slope * x + offset clamped to [0, 1]. With 0.2 and 0.5, an input of 1 gives 0.7, while
// 3 gives 1.1 and is cut to 1.
class HardSigmoidMapper : public Mapper {
 public:
  HardSigmoidMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("slope", &alpha_);
    GetAttr("offset", &beta_);
  }
  void Opset7() override {
    EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "HardSigmoid",
                   {{"alpha", alpha_}, {"beta", beta_}});
  }
  ~HardSigmoidMapper() override = default;

 private:
  float alpha_ = 0.2f;  // "slope"
  float beta_ = 0.5f;   // "offset"
};

class SigmoidMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override { EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "Sigmoid", {}); }
};

// Cosh, Sinh and Sign exist in ONNX from opset 9.
class CoshMapper : public Mapper {
 public:
  using Mapper::Mapper;
  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }
  void Opset9() override { EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "Cosh", {}); }
};

class SinhMapper : public Mapper {
 public:
  using Mapper::Mapper;
  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }
  void Opset9() override { EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "Sinh", {}); }
};

class SignMapper : public Mapper {
 public:
  using Mapper::Mapper;
  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }
  void Opset9() override { EmitSingleNode(this, GetInput("X"), GetOutput("Out"), "Sign", {}); }
};

// The first name is the framework's operator type, which need not resemble the ONNX one:
// softshrink and hard_shrink both end up as Shrink.
REGISTER_MAPPER(elu, EluMapper)
REGISTER_MAPPER(leaky_relu, LeakyReluMapper)
REGISTER_MAPPER(selu, SeluMapper)
REGISTER_MAPPER(thresholded_relu, ThresholdedReluMapper)
REGISTER_MAPPER(softshrink, SoftShrinkMapper)
REGISTER_MAPPER(hard_shrink, HardShrinkMapper)
REGISTER_MAPPER(hard_sigmoid, HardSigmoidMapper)
REGISTER_MAPPER(sigmoid, SigmoidMapper)
REGISTER_MAPPER(cosh, CoshMapper)
REGISTER_MAPPER(sinh, SinhMapper)
REGISTER_MAPPER(sign, SignMapper)

}  // namespace tarvel2onnx
