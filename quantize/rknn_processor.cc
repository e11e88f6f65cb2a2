// The "rknn" deploy backend.

#include "quantize/rknn_processor.h"

#include <algorithm>

#include "common/logger.h"

namespace tarvel2onnx {

// Runs the base rewrite, clears away the pairs and Identity nodes already in the graph, then
// decides afresh which tensors to quantize and inserts new pairs. The steps share
// _helper->_quant_params, which maps a tensor name to its scales: MarkQuantizedTensors adds
// records for constants that have none, and QuantizeMatMulAddChains then reduces some records to
// one scale. The chain step changes only records that already exist, so it has to follow the
// marking. The op type list filled in the constructor decides which nodes the marking here looks
// at.
RKNNQuantizeProcessor::RKNNQuantizeProcessor() {
  _quantizable_op_types = {"Abs",
                           "Acos",
                           "Add",
                           "Asin",
                           "Atan",
                           "AveragePool",
                           "BatchNormalization",
                           "Ceil",
                           "Clip",
                           "Conv",
                           "ConvTranspose",
                           "Cos",
                           "Cosh",
                           "Concat",
                           "Div",
                           "Elu",
                           "Erf",
                           "Exp",
                           "Floor",
                           "Gemm",
                           "GlobalAveragePool",
                           "HardSigmoid",
                           "HardSwish",
                           "InstanceNormalization",
                           "IsInf",
                           "IsNaN",
                           "Log",
                           "MatMul",
                           "MaxPool",
                           "Mul",
                           "Neg",
                           "ReduceMean",
                           "Relu",
                           "Reshape",
                           "Resize",
                           "Round",
                           "Shape",
                           "Sigmoid",
                           "Sin",
                           "Sinh",
                           "Slice",
                           "Softmax",
                           "Split",
                           "Sqrt",
                           "Tan",
                           "Tanh",
                           "Transpose"};
}

// The lists go only to the base call, which therefore comes first; the later steps take no
// arguments and reach the graph through members such as _nodes and _helper. Old pairs are stripped
// before new ones go in, so that no tensor is quantized twice. Sorting comes last because ONNX
// wants each node after the producers of its inputs, and the insertion adds nodes.
void RKNNQuantizeProcessor::Rewrite(NodeList* parameters, ValueInfoList* inputs,
                                    ValueInfoList* outputs, NodeList* nodes,
                                    OnnxHelper* onnx_helper, const ProgramParser* parser,
                                    std::string* calibration_cache) {
  BaseQuantizeProcessor::Rewrite(parameters, inputs, outputs, nodes, onnx_helper, parser,
                                 calibration_cache);
  FoldIdentityNodes();
  StripQuantizeDequantizePairs();
  RemoveInnerIdentityNodes();
  MarkQuantizedTensors();
  QuantizeMatMulAddChains();
  RebuildConsumerIndex();
  InsertQuantizePairs();
  OrderNodesTopologically();
}

// Overwrites any record already stored under the name, so callers that want to keep one test for
// it first. The shape is read only in the per-channel branch, which is why tensor-wise callers may
// pass an empty one.
void RKNNQuantizeProcessor::RecordConstant(const std::string& name,
                                           const std::vector<float>& values, bool per_channel,
                                           const std::vector<int64_t>& shape) {
  std::vector<float> scales;
  std::vector<int64_t> zero_points;
  if (per_channel) {
    GetChannelWiseQuantizeInfo(values, shape, 1, &scales, &zero_points);
  } else {
    GetTensorWiseQuantizeInfo(values, &scales, &zero_points);
  }
  _helper->_quant_params[name] =
      MakeQuantConstants(scales, onnx::TensorProto::INT8, !per_channel, 1);
}

void RKNNQuantizeProcessor::MarkQuantizedTensors() {
  BaseQuantizeProcessor::MarkQuantizedTensors();
  auto& records = _helper->_quant_params;
  for (size_t i = 0; i < _nodes->size(); ++i) {
    const std::shared_ptr<onnx::NodeProto> node = (*_nodes)[i];
    const std::string& type = node->op_type();
    if (std::find(_quantizable_op_types.begin(), _quantizable_op_types.end(), type) ==
        _quantizable_op_types.end()) {
      continue;
    }
    std::vector<std::string> tensors(node->input().begin(), node->input().end());
    tensors.insert(tensors.end(), node->output().begin(), node->output().end());
    if (type == "MatMul" || type == "Mul") {
      for (const std::string& t : tensors) {
        std::vector<float> values;
        std::vector<int64_t> shape;
        // A record that exists wins, so a constant shared by several nodes keeps the one it got
        // first. Tensors without constant values are passed over silently. Shape {4, 8} is
        // recorded per channel, shape {8} with the tensor-wise branch.
        if (records.count(t) || !GetTensorByName(t, &values) || !GetTensorShape(t, &shape))
          continue;
        RecordConstant(t, values, shape.size() >= 2, shape);
      }
    } else if (type == "Add") {
      for (const std::string& t : tensors) {
        if (records.count(t)) continue;
        std::vector<float> values;
        if (GetTensorByName(t, &values) && !values.empty()) {
          // Operands of Add are recorded tensor-wise whatever their shape: a constant of shape {1,
          // 64} gets channel-wise scales as a Mul operand but not here.
          RecordConstant(t, values, false, {});
        } else {
          Logger() << "Failed to GetTensorByName: " << node->name() << ";" << t << std::endl;
        }
      }
    } else if (type == "BatchNormalization") {
      if (node->input_size() == 0 || node->output_size() == 0) continue;
      // Narrows the check and the marking below to the first input and first output; the node's
      // other inputs take no part.
      tensors = {node->input(0), node->output(0)};
    }
    // Marking is all or nothing per node: every name in tensors is marked, or none is. Records
    // made above stay even when the node is not marked.
    if (ConnectToOutput(tensors, {-1})) {
      for (const std::string& t : tensors) MarkTensor(t, false);
    }
  }
}

void RKNNQuantizeProcessor::QuantizeMatMulAddChains() {
  RebuildConsumerIndex();
  auto& records = _helper->_quant_params;
  for (size_t i = 0; i < _nodes->size(); ++i) {
    const std::shared_ptr<onnx::NodeProto> node = (*_nodes)[i];
    if ((node->op_type() != "MatMul" && node->op_type() != "Mul") || node->output_size() == 0) {
      continue;
    }
    auto readers = _consumers.find(node->output(0));
    if (readers == _consumers.end() || readers->second.size() != 1 ||
        IsGraphOutput(node->output(0))) {
      continue;
    }
    const auto& add = readers->second[0];
    if (add->op_type() != "Add" || add->output_size() == 0 || IsGraphOutput(add->output(0))) {
      continue;
    }
    std::vector<std::string> tensors(node->input().begin(), node->input().end());
    tensors.insert(tensors.end(), node->output().begin(), node->output().end());
    for (const std::string& t : tensors) {
      auto record = records.find(t);
      // Tensors without scales are left alone; max_element on an empty range would give an
      // iterator that must not be dereferenced.
      if (record == records.end() || record->second.scales.empty()) continue;
      const float largest =
          *std::max_element(record->second.scales.begin(), record->second.scales.end());
      // Scales {0.02, 0.05, 0.01} become {0.05}. In MatMul(x, w) -> m, Add(m, b) -> y this touches
      // x, w and m, but not b or y. Records go by name, so another node reading w sees the single
      // scale too.
      records[t] = MakeQuantConstants({largest}, onnx::TensorProto::INT8, true, 1);
    }
  }
}

}  // namespace tarvel2onnx
