#pragma once
// TensorRTQuantizeProcessor ("tensorrt"): removes the mappers' quantize/dequantize pairs, so the
// graph stays in float with the dequantised weights, and writes the recorded scales as a TensorRT
// calibration cache.

#include <string>

#include "quantize/base_processor.h"

namespace tarvel2onnx {

class TensorRTQuantizeProcessor : public BaseQuantizeProcessor {
 public:
  // The calibration cache (may be null: then no cache is written).
  void Rewrite(NodeList* parameters, ValueInfoList* inputs, ValueInfoList* outputs, NodeList* nodes,
               OnnxHelper* onnx_helper, const ProgramParser* parser,
               std::string* calibration_cache) override;

  // Appends to *cache the header line "TRT-8XXX-EntropyCalibration2 \n" (unless the text
  // already holds it, from an earlier graph of the same conversion), then one line
  // "<name>: <8 hex digits of the float bits>\n" per record with exactly one scale, in
  // descending byte order of the names.
  void WriteCalibrationCache(std::string* cache);
};

}  // namespace tarvel2onnx
