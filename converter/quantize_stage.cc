// The quantised-model stage of the block export: the deploy backend's processor rewrites each
// finished graph of a quantised program.

#include <memory>

#include "converter/model_converter.h"
#include "common/logger.h"
#include "quantize/ort_processor.h"
#include "quantize/other_processor.h"
#include "quantize/rknn_processor.h"
#include "quantize/tensorrt_processor.h"

namespace tarvel2onnx {

void ModelConverter::ProcessQuantizedGraph(const ProgramParser& parser, NodeList* parameters,
                                           ValueInfoList* inputs, ValueInfoList* outputs,
                                           OnnxHelper* helper) {
  std::unique_ptr<BaseQuantizeProcessor> processor;
  if (_deploy_backend == "onnxruntime") {
    processor = std::make_unique<ORTQuantizeProcessor>();
  } else if (_deploy_backend == "rknn") {
    processor = std::make_unique<RKNNQuantizeProcessor>();
  } else if (_deploy_backend == "tensorrt") {
    processor = std::make_unique<TensorRTQuantizeProcessor>();
  } else if (_deploy_backend == "other") {
    auto other = std::make_unique<OtherQuantizeProcessor>();
    // Sub-graphs are finished before the graph that holds them: the outermost graph is the
    // last one, and writes the ranges of all.
    other->CollectRangesInto(&_max_ranges, _open_sub_blocks.empty());
    processor = std::move(other);
  } else {
    Fatal("Only support onnxruntime/rknn/tensorrt/other as backend now, but now the backend is: " +
          _deploy_backend + ".");
  }

  // A sub-graph reads the constants of the graphs that enclose it.
  for (auto it = _open_graphs.rbegin(); it != _open_graphs.rend(); ++it) {
    if (it->second != helper) processor->_enclosing_graphs.push_back({it->first, it->second});
  }

  _quant_processor = processor.get();
  Logger() << "Deploy backend is: " << _deploy_backend << std::endl;
  _quant_processor->Rewrite(parameters, inputs, outputs, &helper->_node_list, helper, &parser,
                            _calibration_cache);
  processor.reset();
  _quant_processor = nullptr;
}

}  // namespace tarvel2onnx
