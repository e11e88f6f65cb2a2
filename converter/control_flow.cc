// Control-flow export: "select_input" -> ONNX If, "while" -> ONNX Loop.
//
// Not built yet: the support scan refuses both operators, so a conversion never reaches these.

#include "converter/model_converter.h"
#include "parser/logger.h"

namespace tarvel2onnx {

void ModelConverter::ConvertSelectInput(const ProgramParser& parser, OnnxHelper* helper,
                                        int32_t block_idx, int32_t op_idx) {
  (void)parser;
  (void)helper;
  (void)block_idx;
  (void)op_idx;
  Fatal("The control-flow operator select_input cannot be exported yet.");
}

void ModelConverter::ConvertWhile(const ProgramParser& parser, OnnxHelper* helper,
                                  int32_t block_idx, int32_t op_idx) {
  (void)parser;
  (void)helper;
  (void)block_idx;
  (void)op_idx;
  Fatal("The control-flow operator while cannot be exported yet.");
}

}  // namespace tarvel2onnx
