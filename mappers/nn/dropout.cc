// "dropout" for inference: "upscale_in_train" passes the input through, "downgrade_in_infer"
// scales it by one minus the drop probability.

#include <string>
#include <vector>

#include "core/mapper.h"

namespace tarvel2onnx {

// Rewrites a dropout operator as one ONNX node, Identity or Mul, depending on the implementation
// string read at construction. MinimumOpset screens the string and, where the probability arrives
// as a tensor, checks that its value can be read during conversion. Opset7 then reads the
// probability itself, since the check stores nothing, and folds it into a constant factor.
class DropoutMapper : public Mapper {
 public:
  DropoutMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    // An operator without this attribute is scaled, not passed through.
    GetAttrOr("dropout_implementation", &dropout_implementation_, "downgrade_in_infer");
  }

  int32_t MinimumOpset(bool verbose) override {
    if (dropout_implementation_ != "downgrade_in_infer" &&
        dropout_implementation_ != "upscale_in_train") {
      ErrorStream() << "Drop out type: " << dropout_implementation_ << " is not supported yet."
                    << std::endl;
      return -1;
    }
    // Only the scaling mode needs the probability, so "upscale_in_train" is accepted even when the
    // tensor has no constant value.
    if (dropout_implementation_ == "downgrade_in_infer" && IsAttrVar("dropout_prob")) {
      std::vector<TensorMeta> probs =
          _program_parser->GetAttrVarTensors(_block_index, _op_index, "dropout_prob");
      std::vector<float> value;
      // The probability must be readable now: a constant tensor with at least one value.
      if (probs.empty() || !_program_parser->IsConstantTensor(_block_index, probs[0].tensor_name) ||
          !_program_parser->TryGetTensorValue(_block_index, probs[0].tensor_name, &value) ||
          value.empty()) {
        ErrorStream() << "While Attribute(dropout_prob)'s type is Tensor, it's not supported "
                         "unless it's a constant tensor when dropout_implementation is "
                         "downgrade_in_infer."
                      << std::endl;
        return -1;
      }
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (dropout_implementation_ == "upscale_in_train") {
      _onnx_helper->NewNode("Identity", {x[0].tensor_name}, {out[0].tensor_name});
      return;
    }
    if (IsAttrVar("dropout_prob")) {
      std::vector<TensorMeta> probs =
          _program_parser->GetAttrVarTensors(_block_index, _op_index, "dropout_prob");
      std::vector<float> value;
      // The && chain tests for an empty list before probs[0] is touched, and for an empty value
      // before value[0] below.
      CheckOrAbort(
          !probs.empty() &&
              _program_parser->TryGetTensorValue(_block_index, probs[0].tensor_name, &value) &&
              !value.empty(),
          "The dropout_prob tensor of dropout has no constant value.");
      dropout_prob_ = value[0];
    } else {
      GetAttr("dropout_prob", &dropout_prob_);
    }
    // The factor has shape {1}, which broadcasts over any X, and X's element type, because Mul
    // needs both operands in one type. A probability of 0.25 gives 0.75.
    std::string factor = MapperRegistry::Instance()->UniqueName("helper.constant");
    _onnx_helper->Constant(factor, std::vector<int64_t>{1}, GetOnnxDtype(x[0].data_type),
                           1.0f - dropout_prob_);
    _onnx_helper->NewNode("Mul", {x[0].tensor_name, factor}, {out[0].tensor_name});
  }

 private:
  float dropout_prob_ = 0.0f;
  std::string dropout_implementation_ = "upscale_in_train";
};

REGISTER_MAPPER(dropout, DropoutMapper)

}  // namespace tarvel2onnx
