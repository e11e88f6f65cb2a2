#pragma once
// OtherQuantizeProcessor ("other"): removes the mappers' quantize/dequantize pairs, so the graph
// stays in float with the dequantised weights, and writes the quantisation ranges (scale * 127)
// of the recorded tensors to "max_range.txt" in the current working directory.

#include <map>
#include <string>

#include "quantize/base_processor.h"

namespace tarvel2onnx {

class OtherQuantizeProcessor : public BaseQuantizeProcessor {
 public:
  void Rewrite(NodeList* parameters, ValueInfoList* inputs, ValueInfoList* outputs, NodeList* nodes,
               OnnxHelper* onnx_helper, const ProgramParser* parser,
               std::string* calibration_cache) override;

  // The ranges of several graphs go into one file: this graph's ranges join *ranges (by tensor
  // name), and the file, holding all of them, is written only when write_file is set (for the
  // last graph of the conversion). Without this call the file holds this graph's ranges.
  void CollectRangesInto(std::map<std::string, float>* ranges, bool write_file) {
    _ranges = ranges;
    _write_file = write_file;
  }

 private:
  std::map<std::string, float>* _ranges = nullptr;
  bool _write_file = true;
};

}  // namespace tarvel2onnx
