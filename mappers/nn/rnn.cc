// "rnn" in its "LSTM" and "GRU" modes: one ONNX LSTM or GRU node per layer. The framework keeps
// every layer's matrices and biases as separate tensors of one list (all weights first, then all
// biases; per layer and direction the input-to-hidden tensor, then the hidden-to-hidden one) and
// the initial states of all layers stacked on the first axis. Each layer's tensors are stacked by
// direction, their gates reordered into ONNX order and the two biases joined into one; the layers
// are chained through their reshaped sequence outputs. "State" holds the final states of every
// layer, [num_layers * directions, batch, hidden] in layer order. A "SequenceLength" input (the
// valid steps of each sequence of the batch) reaches every layer as "sequence_lens" (INT32): the
// outputs past a sequence's length are zero, its final states are those of its last valid step,
// and the reverse direction starts there.

#include <cstdint>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class RnnMapper : public Mapper {
 public:
  RnnMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    SetExperimentalFlag();
    is_test_ = false;
    GetAttr("num_layers", &num_layers_);
    GetAttr("input_size", &input_size_);
    GetAttr("hidden_size", &hidden_size_);
    GetAttr("seed", &seed_);
    GetAttr("dropout_prob", &dropout_prob_);
    GetAttr("mode", &mode_);
    GetAttr("is_bidirec", &is_bidirec_);
    if (HasAttr("is_test")) {
      GetAttr("is_test", &is_test_);
    }
  }

  // The body indexes the weight list, the initial states and the "State" outputs by layer, so a
  // configuration whose lists are too short is refused here rather than read past their end.
  int32_t MinimumOpset(bool /*verbose*/) override {
    if (mode_ != "LSTM" && mode_ != "GRU") {
      ErrorStream() << "Only support mode of LSTM/GRU, but now the mode is " << mode_ << "."
                    << std::endl;
      return -1;
    }
    // The gate bounds reach 4 * hidden_size: a size near the int64 limit is refused with the
    // non-positive ones.
    if (num_layers_ < 1 || hidden_size_ < 1 || hidden_size_ > INT64_MAX / 8) {
      ErrorStream() << "num_layers and hidden_size of rnn must be positive, but now they are "
                    << num_layers_ << " and " << hidden_size_ << "." << std::endl;
      return -1;
    }
    const size_t states = mode_ == "LSTM" ? 2 : 1;
    const int64_t weights = static_cast<int64_t>(GetInput("WeightList").size());
    // A layer count beyond the list length cannot fit; checked before the product can overflow.
    const int64_t needed =
        num_layers_ > weights ? weights + 1 : num_layers_ * PerLayerWeightCount();
    if (weights / 2 < needed || weights - weights / 2 < needed) {
      ErrorStream() << "WeightList of rnn holds " << weights << " tensors, but " << num_layers_
                    << " layers need "
                    << (num_layers_ > weights ? std::string("more") : std::to_string(2 * needed))
                    << "." << std::endl;
      return -1;
    }
    if (GetInput("PreState").size() < states || GetOutput("State").size() < states ||
        GetInput("Input").empty() || GetOutput("Out").empty()) {
      ErrorStream() << "rnn in mode " << mode_ << " needs " << states
                    << " PreState and State tensors." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> input = GetInput("Input");
    std::vector<TensorMeta> state = GetOutput("State");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string x = input[0].tensor_name;
    const bool lstm = mode_ == "LSTM";
    if (!lstm && mode_ != "GRU") return;  // refused in MinimumOpset
    std::string lengths;
    if (HasInput("SequenceLength")) {
      TensorMeta length = GetInput("SequenceLength")[0];
      lengths = _onnx_helper->AutoCast(length.tensor_name, length.data_type, kInt32);
    }
    std::vector<std::string> last_h;
    std::vector<std::string> last_c;
    for (int64_t layer = 0; layer < num_layers_; ++layer) {
      std::vector<std::string> inputs = {x};
      std::vector<std::string> params = MakeParamInputs(layer);
      params.back() = lengths;
      inputs.insert(inputs.end(), params.begin(), params.end());
      std::vector<std::string> init = MakeInitStates(layer);
      inputs.insert(inputs.end(), init.begin(), init.end());
      auto node = _onnx_helper->NewNode(lstm ? "LSTM" : "GRU", inputs, lstm ? 3 : 2);
      SetNodeAttribute(node, "direction", std::string(is_bidirec_ ? "bidirectional" : "forward"));
      SetNodeAttribute(node, "hidden_size", hidden_size_);
      if (!lstm) SetNodeAttribute(node, "linear_before_reset", static_cast<int64_t>(1));
      // [sequence, directions, batch, hidden] -> [sequence, batch, directions * hidden]
      x = _onnx_helper->Transpose(node->output(0), {0, 2, 1, 3});
      x = _onnx_helper->Reshape(x, {0, 0, -1});
      last_h.push_back(node->output(1));
      if (lstm) last_c.push_back(node->output(2));
    }
    WriteStates(last_h, state[0].tensor_name);
    if (lstm) WriteStates(last_c, state[1].tensor_name);
    _onnx_helper->NewNode("Identity", {x}, {out[0].tensor_name});
  }

 private:
  int64_t PerLayerWeightCount() const { return 2 * (is_bidirec_ ? 2 : 1); }

  // The final states of the layers, joined in layer order on the first axis.
  void WriteStates(const std::vector<std::string>& layers, const std::string& output) {
    if (layers.size() == 1) {
      _onnx_helper->NewNode("Identity", layers, {output});
    } else {
      _onnx_helper->Concat(layers, output, 0);
    }
  }

  // W, R, B of one layer and an empty name in the place of the sequence lengths.
  std::vector<std::string> MakeParamInputs(int64_t layer) {
    std::vector<TensorMeta> weights = GetInput("WeightList");
    const int64_t count = PerLayerWeightCount();
    const int64_t first = layer * count;
    const int64_t bias_first = first + static_cast<int64_t>(weights.size()) / 2;
    std::vector<std::string> unsqueezed;
    for (int64_t i = first; i < first + count; ++i) {
      unsqueezed.push_back(_onnx_helper->Unsqueeze(weights[i].tensor_name, {0}));
    }
    for (int64_t i = bias_first; i < bias_first + count; ++i) {
      unsqueezed.push_back(_onnx_helper->Unsqueeze(weights[i].tensor_name, {0}));
    }
    std::vector<std::string> groups[4];
    for (int64_t i = 0; i < count; ++i) {
      groups[i % 2].push_back(unsqueezed[i]);
      groups[2 + i % 2].push_back(unsqueezed[count + i]);
    }
    const std::vector<int64_t> ranges = mode_ == "LSTM" ? std::vector<int64_t>{0, 1, 3, 4, 1, 3}
                                                        : std::vector<int64_t>{1, 2, 0, 1, 2, 3};
    std::string stacked[4];
    for (int g = 0; g < 4; ++g) stacked[g] = _onnx_helper->Concat(groups[g], 0);
    std::string reformed[4];
    for (int g = 0; g < 4; ++g) reformed[g] = ReformWeight(stacked[g], hidden_size_, ranges);
    std::string bias = _onnx_helper->Concat({reformed[2], reformed[3]}, 1);
    return {reformed[0], reformed[1], bias, ""};
  }

  // The layer's initial hidden state, and its cell state unless the mode is GRU.
  std::vector<std::string> MakeInitStates(int64_t layer) {
    std::vector<TensorMeta> pre = GetInput("PreState");
    const int64_t dirs = is_bidirec_ ? 2 : 1;
    std::vector<std::string> result;
    result.push_back(
        _onnx_helper->Slice(pre[0].tensor_name, {0}, {dirs * layer}, {dirs * (layer + 1)}));
    if (mode_ != "GRU") {
      result.push_back(
          _onnx_helper->Slice(pre[1].tensor_name, {0}, {dirs * layer}, {dirs * (layer + 1)}));
    }
    return result;
  }

  // The gate blocks (s, e) of the ranges, rows s*hidden to e*hidden of axis 1, joined in turn.
  std::string ReformWeight(const std::string& input, const int64_t& hidden_size,
                           const std::vector<int64_t>& ranges) {
    std::vector<std::string> parts;
    for (size_t i = 0; i + 1 < ranges.size(); i += 2) {
      parts.push_back(_onnx_helper->Slice(input, {1}, {ranges[i] * hidden_size},
                                          {ranges[i + 1] * hidden_size}));
    }
    return _onnx_helper->Concat(parts, 1);
  }

  int64_t num_layers_ = 1;
  int64_t input_size_ = 0;
  int64_t hidden_size_ = 0;
  int64_t seed_ = 0;
  float dropout_prob_ = 0.0f;
  std::string mode_ = "LSTM";
  bool is_bidirec_ = false;
  bool is_test_ = false;
};

REGISTER_MAPPER(rnn, RnnMapper)

}  // namespace tarvel2onnx
