// The "other" deploy backend: float graph plus "max_range.txt".

#include "quantize/other_processor.h"

#include <cstdio>
#include <fstream>

#include "common/logger.h"

namespace tarvel2onnx {

// Drops the quantise/dequantise pairs and reports, for the tensors recorded in _quant_params, the
// float range behind each scale. Ranges go into the caller's map if one was set, otherwise into a
// local one, and the text file is written from that map.
void OtherQuantizeProcessor::Rewrite(NodeList* parameters, ValueInfoList* inputs,
                                     ValueInfoList* outputs, NodeList* nodes,
                                     OnnxHelper* onnx_helper, const ProgramParser* parser,
                                     std::string* calibration_cache) {
  BaseQuantizeProcessor::Rewrite(parameters, inputs, outputs, nodes, onnx_helper, parser,
                                 calibration_cache);
  StripQuantizeDequantizePairs();

  std::map<std::string, float> own;
  std::map<std::string, float>* ranges = _ranges != nullptr ? _ranges : &own;
  for (const auto& entry : _helper->_quant_params) {
    // Undoes the mappers' division by 127: a Scale of 254 was recorded as 2 and becomes 254 again.
    // Per-channel records have no single range and are left out.
    if (entry.second.scales.size() == 1) (*ranges)[entry.first] = entry.second.scales[0] * 127.0f;
  }
  if (!_write_file) return;

  std::ofstream file("max_range.txt", std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    Logger() << "[WARNING] Quantize model processer failed to write range information in current "
                "location."
             << std::endl;
    return;
  }
  for (const auto& entry : *ranges) {
    char range[64];
    std::snprintf(range, sizeof(range), "%f", static_cast<double>(entry.second));
    file << entry.first << ": " << range << "\n";
  }
}

}  // namespace tarvel2onnx
