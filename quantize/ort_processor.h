#pragma once
// ORTQuantizeProcessor ("onnxruntime", the default deploy backend): removes the mappers' pairs,
// folds bias Adds and BatchNormalizations into Convs, marks the tensors of the quantisable
// operators and writes fresh QuantizeLinear/DequantizeLinear pairs (int32 biases) around them.

#include "quantize/base_processor.h"

namespace tarvel2onnx {

class ORTQuantizeProcessor : public BaseQuantizeProcessor {
 public:
  ORTQuantizeProcessor();
  void Rewrite(NodeList* parameters, ValueInfoList* inputs, ValueInfoList* outputs, NodeList* nodes,
               OnnxHelper* onnx_helper, const ProgramParser* parser,
               std::string* calibration_cache) override;
  // A node of a quantisable type is marked when all its tensors have records and its last
  // output reaches no graph output; MatMul constants get per-column records first.
  void MarkQuantizedTensors() override;
};

}  // namespace tarvel2onnx
