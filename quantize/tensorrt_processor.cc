// The "tensorrt" deploy backend: float graph plus calibration cache.

#include "quantize/tensorrt_processor.h"

#include <cstdio>
#include <cstring>

namespace tarvel2onnx {

namespace {

const char kCacheHeader[] = "TRT-8XXX-EntropyCalibration2 \n";

}  // namespace

void TensorRTQuantizeProcessor::Rewrite(NodeList* parameters, ValueInfoList* inputs,
                                        ValueInfoList* outputs, NodeList* nodes,
                                        OnnxHelper* onnx_helper, const ProgramParser* parser,
                                        std::string* calibration_cache) {
  BaseQuantizeProcessor::Rewrite(parameters, inputs, outputs, nodes, onnx_helper, parser,
                                 calibration_cache);
  FoldIdentityNodes();
  StripQuantizeDequantizePairs();
  if (calibration_cache != nullptr) WriteCalibrationCache(calibration_cache);
}

void TensorRTQuantizeProcessor::WriteCalibrationCache(std::string* cache) {
  // One header per cache: the graphs of one conversion (loop bodies and branches first, the main
  // graph last) append their entries to the same text.
  if (cache->find(kCacheHeader) == std::string::npos) cache->append(kCacheHeader);
  const auto& records = _helper->_quant_params;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->second.scales.size() != 1) continue;
    uint32_t bits = 0;
    std::memcpy(&bits, &it->second.scales[0], sizeof(bits));
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08x", bits);
    cache->append(it->first).append(": ").append(hex).append("\n");
  }
}

}  // namespace tarvel2onnx
