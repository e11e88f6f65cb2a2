// The quantised-model stage of the block export: the deploy backend's processor rewrites each
// finished graph of a quantised program.

#include "converter/model_converter.h"
#include "common/logger.h"

namespace tarvel2onnx {

void ModelConverter::ProcessQuantizedGraph(const ProgramParser& parser, NodeList* parameters,
                                           ValueInfoList* inputs, ValueInfoList* outputs,
                                           OnnxHelper* helper) {
  (void)parser;
  (void)parameters;
  (void)inputs;
  (void)outputs;
  (void)helper;
  Fatal("Quantised models cannot be exported yet (deploy backend: " + _deploy_backend + ").");
}

}  // namespace tarvel2onnx
