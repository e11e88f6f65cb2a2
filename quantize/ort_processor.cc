// The "onnxruntime" deploy backend.

#include "quantize/ort_processor.h"

#include <algorithm>

namespace tarvel2onnx {

// Turns the exported graph into one where the tensors around chosen operator types pass through
// new quantise/dequantise pairs. The mappers' pairs are stripped first, leaving their records in
// _quant_params; marking then picks tensors from those records, and InsertQuantizePairs writes the
// nodes. The type list set here steers both marking and insertion, which leaves some readers of
// other types in float.
ORTQuantizeProcessor::ORTQuantizeProcessor() {
  _quantizable_op_types = {"Add", "Conv", "LeakyRelu", "MatMul", "Mul", "Relu", "Sigmoid"};
}

void ORTQuantizeProcessor::Rewrite(NodeList* parameters, ValueInfoList* inputs,
                                   ValueInfoList* outputs, NodeList* nodes, OnnxHelper* onnx_helper,
                                   const ProgramParser* parser, std::string* calibration_cache) {
  BaseQuantizeProcessor::Rewrite(parameters, inputs, outputs, nodes, onnx_helper, parser,
                                 calibration_cache);
  FoldIdentityNodes();
  StripQuantizeDequantizePairs();
  ReadEnclosingDequantizedWeights();
  FoldConvAddBias();
  FoldBatchNormIntoConv();
  MarkQuantizedTensors();
  // InsertQuantizePairs looks up the readers of a tensor in this index, so it must match the
  // folded node list.
  RebuildConsumerIndex();
  InsertQuantizePairs();
  // Insertion gives its new nodes no position, while ONNX requires every node to follow the
  // producers of its inputs.
  OrderNodesTopologically();
}

void ORTQuantizeProcessor::MarkQuantizedTensors() {
  BaseQuantizeProcessor::MarkQuantizedTensors();
  auto& records = _helper->_quant_params;
  // By position: the Constants made here join the list during the walk.
  for (size_t i = 0; i < _nodes->size(); ++i) {
    const std::shared_ptr<onnx::NodeProto> node = (*_nodes)[i];
    if (std::find(_quantizable_op_types.begin(), _quantizable_op_types.end(), node->op_type()) ==
        _quantizable_op_types.end()) {
      continue;
    }
    if (node->op_type() == "MatMul") {
      if (node->input_size() < 2 || node->output_size() == 0) continue;
      const std::vector<std::string> tensors = {node->input(0), node->input(1), node->output(0)};
      for (const std::string& t : tensors) {
        // An unrecorded tensor makes both tests below fail, so a constant gets its record first.
        if (records.count(t)) continue;
        std::vector<float> values;
        std::vector<int64_t> shape;
        // Per column: only a constant of at least two dims has columns.
        if (!GetTensorByName(t, &values) || !GetTensorShape(t, &shape) || shape.size() < 2) {
          continue;
        }
        std::vector<float> scales;
        std::vector<int64_t> zero_points;
        GetChannelWiseQuantizeInfo(values, shape, 1, &scales, &zero_points);
        records[t] = MakeQuantConstants(scales, onnx::TensorProto::INT8, false, 1);
      }
      if (ConnectToOutput(tensors, {-1})) {
        for (const std::string& t : tensors) MarkTensor(t, false);
      } else if (ConnectToOutput({tensors[0], tensors[1]}, {-1})) {
        MarkTensor(tensors[0], false);
        MarkTensor(tensors[1], false);
      } else {
        continue;
      }
    }
    std::vector<std::string> tensors(node->input().begin(), node->input().end());
    tensors.insert(tensors.end(), node->output().begin(), node->output().end());
    if (ConnectToOutput(tensors, {-1})) {
      for (const std::string& t : tensors) MarkTensor(t, false);
    }
  }
}

}  // namespace tarvel2onnx
