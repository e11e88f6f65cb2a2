#pragma once
// Small helpers shared by the conversion-core tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/mapper.h"

namespace coretest {

// Regex matching exactly the fatal line "[ERROR] <message>\n" on standard error.
inline std::string FatalLine(const std::string& message) {
  std::string escaped;
  for (char c : message) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return "^\\[ERROR\\] " + escaped + "\n$";
}

// Sets the export opset and restarts the name counters for one test; restores the opset after.
class ExportOpset {
 public:
  explicit ExportOpset(int32_t opset) : _saved(tarvel2onnx::_export_opset) {
    tarvel2onnx::_export_opset = opset;
    tarvel2onnx::MapperRegistry::Instance()->ResetNameCounters();
  }
  ~ExportOpset() { tarvel2onnx::_export_opset = _saved; }

 private:
  int32_t _saved;
};

// A parser holding one block whose operators are given as (type, first output argument or "")
// pairs; enough for the mapper log streams and for instantiating mappers.
inline std::unique_ptr<tarvel2onnx::ProgramParser> ParserWithOps(
    const std::vector<std::pair<std::string, std::string>>& ops) {
  auto parser = std::make_unique<tarvel2onnx::ProgramParser>();
  parser->_program = std::make_shared<tarvel2onnx::framework::proto::ProgramDesc>();
  auto* block = parser->_program->add_blocks();
  block->set_idx(0);
  block->set_parent_idx(-1);
  for (const auto& [type, out] : ops) {
    auto* op = block->add_ops();
    op->set_type(type);
    if (!out.empty()) {
      auto* slot = op->add_outputs();
      slot->set_parameter("Out");
      slot->add_arguments(out);
    }
  }
  parser->IndexBlockVariables();
  parser->IndexBlockOperators();
  return parser;
}

}  // namespace coretest
