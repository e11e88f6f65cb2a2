#pragma once
// Values of a constant tensor of a graph being rewritten, looked up where the quantised-model
// steps find constants: the helper's extra weights first (what an earlier step stored wins), then
// the program's constants (parameters and "assign_value" outputs of any block), then the graph's
// Constant nodes.

#include <string>
#include <vector>

#include "core/onnx_helper.h"
#include "parser/program_parser.h"

namespace tarvel2onnx {

// T is float or int64_t. The list is written only when the result is true.
template <typename T>
bool FindConstantValues(OnnxHelper* helper, const ProgramParser* parser, const std::string& name,
                        std::vector<T>* values) {
  auto weight = helper->_extra_weights.find(name);
  if (weight != helper->_extra_weights.end()) {
    std::vector<T> read;
    weight->second.get(&read);
    *values = std::move(read);
    return true;
  }
  if (parser != nullptr) {
    for (int32_t block = 0; block < parser->BlockCount(); ++block) {
      std::vector<T> read;
      if (parser->TryGetTensorValue(block, name, &read)) {
        *values = std::move(read);
        return true;
      }
    }
  }
  return helper->TryGetTensorValue(name, values);
}

}  // namespace tarvel2onnx
