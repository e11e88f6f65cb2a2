// Conv folds of the onnxruntime backend: a bias Add and a BatchNormalization after a Conv become
// the Conv's third input (an int32 bias once marked) and its folded weights.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/logger.h"
#include "quantize/base_processor.h"
#include "quantize/constant_lookup.h"

namespace tarvel2onnx {

namespace {

// ONNX's default of BatchNormalization's "epsilon".
constexpr float kDefaultEpsilon = 1e-5f;

// An int32 bias is added to sums of products of input and weight integers, so its step must be the
// product of both scales. Weight scales {0.02, 0.04} and an input scale of 0.5 give {0.01, 0.02}.
std::vector<float> BiasScales(const std::vector<float>& weight_scales, float input_scale) {
  std::vector<float> scales;
  scales.reserve(weight_scales.size());
  for (float w : weight_scales) scales.push_back(w * input_scale);
  return scales;
}

}  // namespace

// Matches each two-input Conv with the Add behind it and checks every condition before changing
// anything, so a rejected pattern is left intact. The Conv keeps its output name, which from then
// on carries the sum, and readers of the Add are moved to it.
void BaseQuantizeProcessor::FoldConvAddBias() {
  RebuildConsumerIndex();
  auto& records = _helper->_quant_params;
  for (const auto& conv : ConvNodes()) {
    if (conv->input_size() != 2 || conv->output_size() == 0) continue;
    // Both records must exist before they are read with [], which would otherwise create empty
    // ones.
    if (!records.count(conv->input(0)) || !records.count(conv->input(1))) continue;
    if (records[conv->input(0)].scales.empty()) continue;
    const std::string out = conv->output(0);
    auto readers = _consumers.find(out);
    // The Conv's output is about to include the bias, so nobody but the Add may see it. The Add's
    // output must not be a graph output either, because that name loses its producer.
    if (readers == _consumers.end() || readers->second.size() != 1 || IsGraphOutput(out)) continue;
    const std::shared_ptr<onnx::NodeProto> add = readers->second[0];
    if (add->op_type() != "Add" || add->input_size() != 2 || add->output_size() == 0 ||
        IsGraphOutput(add->output(0))) {
      continue;
    }
    // The bias may be either operand. If both are the Conv's output, b is that output too, and its
    // writer is no Reshape, so the pattern is rejected below.
    const std::string b = add->input(0) == out ? add->input(1) : add->input(0);

    std::shared_ptr<onnx::NodeProto> reshape;
    int writers = 0;
    for (const auto& node : *_nodes) {
      if (std::find(node->output().begin(), node->output().end(), b) == node->output().end()) {
        continue;
      }
      ++writers;
      reshape = node;
    }
    // Testing the count first also protects the pointer, which is null when no node writes b, as
    // for a parameter.
    if (writers != 1 || reshape->op_type() != "Reshape" || reshape->input_size() < 2) continue;
    const std::string d = reshape->input(0);
    std::vector<float> bias;
    std::vector<int64_t> shape;
    if (!FindConstantValues(_helper, _enclosing_graphs, _parser, d, &bias) ||
        !FindConstantValues(_helper, _enclosing_graphs, _parser, reshape->input(1), &shape)) {
      continue;
    }
    const int64_t n = static_cast<int64_t>(bias.size());
    // The values must line up with the channel dimension of a four-dimensional output: 64 bias
    // values require exactly {1, 64, 1, 1}.
    if (shape != std::vector<int64_t>{1, n, 1, 1}) continue;
    // A Conv bias holds one value per output channel (an Add may broadcast a single one).
    std::vector<int64_t> weight_shape;
    if (!GetTensorShape(conv->input(1), &weight_shape) || weight_shape[0] != n) continue;
    // The bias scales follow the weight's: one for all, or one per output channel.
    const QuantParams input_record = records[conv->input(0)];
    const QuantParams weight_record = records[conv->input(1)];
    if (weight_record.scales.size() != 1 && weight_record.scales.size() != bias.size()) continue;

    // The fold is decided. Other readers of the reshaped bias keep it: only the folded Add lets
    // go of it.
    auto bias_readers = _consumers.find(b);
    bool only_add = bias_readers != _consumers.end();
    if (only_add) {
      for (const auto& reader : bias_readers->second) only_add &= reader == add;
    }
    if (only_add) EraseNode(reshape);

    // The bias takes one scale when the weight has one, otherwise one per output channel along
    // axis 0. Its float values stay where they are; only the record and the mark are set here.
    records[d] = MakeQuantConstants(BiasScales(weight_record.scales, input_record.scales[0]),
                                    onnx::TensorProto::INT32, false, 0);
    MarkTensor(d, true);
    conv->add_input(d);
    EraseNode(add);
    // The record of the Add's output, if there is one, replaces that of the Conv's output, so the
    // scale fits the values after the bias. A later Conv in this loop that read the sum now finds
    // its input under the new name.
    RenameTensorInConsumers(add->output(0), out, {});
  }
}

// Multiplies the normalisation into the Conv's weight and bias, stores both as extra weights and
// computes new scales, since the old ones describe the unscaled values. An unsuitable pattern is
// skipped, but once it has matched, missing values or sizes that disagree are fatal.
void BaseQuantizeProcessor::FoldBatchNormIntoConv() {
  RebuildConsumerIndex();
  auto& records = _helper->_quant_params;
  for (const auto& conv : ConvNodes()) {
    if (conv->input_size() < 2 || conv->output_size() == 0) continue;
    auto input_record = records.find(conv->input(0));
    if (input_record == records.end() || input_record->second.scales.empty()) continue;
    const std::string out = conv->output(0);
    auto readers = _consumers.find(out);
    if (readers == _consumers.end() || readers->second.size() != 1 || IsGraphOutput(out)) continue;
    const std::shared_ptr<onnx::NodeProto> bn = readers->second[0];
    // The Conv's output must be the data input; feeding the scale or one of the statistics would
    // not be this pattern.
    if (bn->op_type() != "BatchNormalization" || bn->input_size() < 5 || bn->output_size() == 0 ||
        bn->input(0) != out || IsGraphOutput(bn->output(0))) {
      continue;
    }

    // The folded values replace the weight (and the Conv's bias): no other node may read them.
    if (!OnlyReader(conv->input(1), conv) ||
        (conv->input_size() == 3 && !OnlyReader(conv->input(2), conv))) {
      continue;
    }

    const std::string& weight_name = conv->input(1);
    std::vector<float> weight;
    if (!GetTensorByName(weight_name, &weight)) {
      Fatal("Can not get " + weight_name + " from Conv.");
    }
    std::vector<float> bn_values[4];  // scale, bias, mean, variance
    for (int i = 0; i < 4; ++i) {
      if (!GetTensorByName(bn->input(i + 1), &bn_values[i])) {
        Fatal("Can not get " + bn->input(i + 1) + " from BN.");
      }
    }
    const std::vector<float>& gamma = bn_values[0];
    const std::vector<float>& beta = bn_values[1];
    const std::vector<float>& mean = bn_values[2];
    const std::vector<float>& variance = bn_values[3];
    float epsilon = kDefaultEpsilon;
    for (const auto& attr : bn->attribute()) {
      if (attr.name() == "epsilon") epsilon = attr.f();
    }
    // A Conv without a bias gets a new name and starts from zeros. One that has a bias keeps the
    // name, and its values are replaced.
    std::string bias_name = weight_name + ".merged.bias";
    std::vector<float> conv_bias(beta.size(), 0.0f);
    if (conv->input_size() == 3) {
      bias_name = conv->input(2);
      if (!GetTensorByName(bias_name, &conv_bias)) Fatal("Can not get " + bias_name + " in Conv.");
    }
    const size_t channels = beta.size();
    // The zero test comes first because the remainder below would divide by it.
    if (channels == 0 || gamma.size() != channels || mean.size() != channels ||
        variance.size() != channels || conv_bias.size() != channels ||
        weight.size() % channels != 0) {
      Fatal("The BatchNormalization " + bn->name() + " and the Conv " + conv->name() +
            " do not hold one value per output channel.");
    }

    std::vector<float> new_bias(channels);
    std::vector<float> new_weight(weight.size(), 0.0f);
    const size_t per_channel = weight.size() / channels;
    for (size_t j = 0; j < channels; ++j) {
      // BatchNormalization computes gamma * (x - mean) / sqrt(variance + epsilon) + beta. With
      // gamma 4, variance + epsilon 4, mean 3, beta 1 and a Conv bias of 5, the factor is 2, the
      // new bias is 1 - 6 + 10 = 5, and a weight of 0.5 becomes 1.
      const float factor = gamma[j] / std::sqrt(variance[j] + epsilon);
      new_bias[j] = (beta[j] - factor * mean[j]) + factor * conv_bias[j];
      for (size_t k = 0; k < per_channel; ++k) {
        // The output channel is the weight's first dimension, so the values of channel j are
        // consecutive.
        new_weight[j * per_channel + k] = factor * weight[j * per_channel + k];
      }
    }
    std::vector<int64_t> shape;
    if (!GetTensorShape(weight_name, &shape)) {
      Fatal("Can not get the shape of " + weight_name + " in Conv.");
    }
    // Extra weights win in the constant lookup, so later steps read the folded values and not the
    // parameter's. The shape is unchanged by the fold.
    _helper->_extra_weights[weight_name] = FloatWeight(new_weight, shape);
    _helper->_extra_weights[bias_name] =
        FloatWeight(new_bias, {static_cast<int64_t>(new_bias.size())});
    MarkTensor(bias_name, true);

    QuantParams old_record;
    auto old = records.find(weight_name);
    if (old != records.end()) old_record = old->second;
    std::vector<float> scales;
    std::vector<int64_t> zero_points;
    int64_t axis = old_record.axis;
    // A weight that had a single scale keeps a single one. Without an old record the list is
    // empty, and the weight is quantised per output channel.
    if (old_record.scales.size() == 1) {
      GetTensorWiseQuantizeInfo(new_weight, &scales, &zero_points);
    } else {
      // The bias holds one value per output channel and takes its scales from the weight's: a
      // weight quantised along another axis is quantised again per output channel.
      axis = 0;
      GetChannelWiseQuantizeInfo(new_weight, shape, axis, &scales, &zero_points);
    }
    // Taken before the assignments below, which may add entries to the container this iterator
    // points into.
    const float input_scale = input_record->second.scales[0];
    records[weight_name] = MakeQuantConstants(scales, onnx::TensorProto::INT8, false, axis);
    records[bias_name] =
        MakeQuantConstants(BiasScales(scales, input_scale), onnx::TensorProto::INT32, false, 0);
    if (conv->input_size() == 2) conv->add_input(bias_name);
    EraseNode(bn);
    // The Conv's output now holds the normalised values, so it takes over the record of the
    // BatchNormalization's output when there is one.
    RenameTensorInConsumers(bn->output(0), out, {});
  }
}

}  // namespace tarvel2onnx
