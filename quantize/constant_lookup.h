#pragma once
// Values of a constant tensor of a graph being rewritten, looked up where the quantised-model
// steps find constants: the helper's extra weights first (what an earlier step stored wins), then
// those of the enclosing graphs, then the program's constants (parameters and "assign_value"
// outputs of any block), then the graph's Constant nodes and those of the enclosing graphs.

#include <memory>
#include <string>
#include <vector>

#include "core/onnx_helper.h"
#include "parser/program_parser.h"

namespace tarvel2onnx {

// A graph that encloses the one being rewritten: a Loop body or If branch reads its parameters,
// extra weights and Constants by name. Borrowed pointers; parameters may be null.
struct EnclosingGraph {
  const std::vector<std::shared_ptr<onnx::NodeProto>>* parameters = nullptr;
  OnnxHelper* helper = nullptr;
};

// T is float or int64_t. enclosing lists the enclosing graphs, innermost first. The list is
// written only when the result is true.
template <typename T>
bool FindConstantValues(OnnxHelper* helper, const std::vector<EnclosingGraph>& enclosing,
                        const ProgramParser* parser, const std::string& name,
                        std::vector<T>* values) {
  const auto read_weight = [&](OnnxHelper* h) {
    auto weight = h->_extra_weights.find(name);
    if (weight == h->_extra_weights.end()) return false;
    std::vector<T> read;
    weight->second.get(&read);
    *values = std::move(read);
    return true;
  };
  if (read_weight(helper)) return true;
  for (const EnclosingGraph& graph : enclosing) {
    if (read_weight(graph.helper)) return true;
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
  if (helper->TryGetTensorValue(name, values)) return true;
  for (const EnclosingGraph& graph : enclosing) {
    if (graph.helper->TryGetTensorValue(name, values)) return true;
  }
  return false;
}

}  // namespace tarvel2onnx
