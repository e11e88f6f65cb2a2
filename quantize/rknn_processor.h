#pragma once
// RKNNQuantizeProcessor ("rknn"): removes the mappers' pairs and inner Identity nodes, gives the
// constant operands of MatMul, Mul and Add records of their own, and writes fresh
// QuantizeLinear/DequantizeLinear pairs around the marked operators of its long type list; a
// MatMul or Mul feeding a single Add gets tensor-wise records.

#include "quantize/base_processor.h"

namespace tarvel2onnx {

class RKNNQuantizeProcessor : public BaseQuantizeProcessor {
 public:
  RKNNQuantizeProcessor();
  void Rewrite(NodeList* parameters, ValueInfoList* inputs, ValueInfoList* outputs, NodeList* nodes,
               OnnxHelper* onnx_helper, const ProgramParser* parser,
               std::string* calibration_cache) override;
  void MarkQuantizedTensors() override;
  // The records of a MatMul/Mul that feeds exactly one Add (neither a graph output) become
  // tensor-wise with the largest of their scales.
  void QuantizeMatMulAddChains();

 private:
  // Records for a constant tensor: per channel along axis 1 (two or more dims) or per tensor.
  void RecordConstant(const std::string& name, const std::vector<float>& values, bool per_channel,
                      const std::vector<int64_t>& shape);
};

}  // namespace tarvel2onnx
