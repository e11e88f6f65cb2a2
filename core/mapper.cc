/*
 * Runs the conversion of one operator: ConvertByOpset checks the global export opset, then hands
 * over to the custom-operator path or to the virtual method for that opset. A method the mapper
 * does not override passes the call down to the next lower opset, and the base Opset7 ends the
 * chain with a fatal error. The log streams take their prefix from the operator's description in
 * the parser, so the parser must outlive the mapper.
 */
#include "core/mapper.h"

#include <utility>

namespace tarvel2onnx {

int32_t _export_opset = kMinOpset;

std::string MinimalOpsetText(const int32_t& opset) {
  return "Requires the minimal opset version of " + std::to_string(opset) + ".";
}

std::vector<int64_t> arrange(int64_t start, int64_t end) {
  if (start >= end) Fatal("In arrange(), end must be greater than start.");
  std::vector<int64_t> values;
  // end - start cannot overflow a uint64_t once start < end.
  values.reserve(static_cast<size_t>(static_cast<uint64_t>(end) - static_cast<uint64_t>(start)));
  for (int64_t v = start; v < end; ++v) values.push_back(v);
  return values;
}

void CheckOrAbort(bool condition, const std::string& message) {
  if (!condition) Fatal(message);
}

Mapper::Mapper(const ProgramParser* parser, OnnxHelper* helper, int32_t block_id, int32_t op_id,
               std::string name)
    : _program_parser(parser),
      _onnx_helper(helper),
      _block_index(block_id),
      _op_index(op_id),
      _class_name(std::move(name)) {}

Mapper::~Mapper() = default;

void Mapper::EmitCustomOp() {
  // The user listed the framework operator, so the message names it, not the mapper class.
  Fatal("Operator " + GetOpDesc().type() + " doesn't support export as custom operator.");
}

void Mapper::Opset7() {
  Fatal(
      "The error occurred because the Mapper class did not override the Opset function. Please "
      "double-check if the Opset function is implemented correctly.");
}

void Mapper::ConvertByOpset() {
  if (_export_opset < kMinOpset || _export_opset > kMaxDispatchOpset) {
    Fatal("[Tarvel2ONNX] Only support opset_version in range of [" + std::to_string(kMinOpset) +
          ", " + std::to_string(kMaxDispatchOpset) + "].");
  }
  // Custom mode is tested after the range check, so an opset out of range is fatal for custom
  // operators too.
  if (GetCustomMode()) {
    EmitCustomOp();
    return;
  }
  // With export opset 13, a mapper that overrides only Opset7 and Opset11 runs Opset11. The range
  // check above leaves only 7 for the default case.
  switch (_export_opset) {
    case 19: Opset19(); break;
    case 18: Opset18(); break;
    case 17: Opset17(); break;
    case 16: Opset16(); break;
    case 15: Opset15(); break;
    case 14: Opset14(); break;
    case 13: Opset13(); break;
    case 12: Opset12(); break;
    case 11: Opset11(); break;
    case 10: Opset10(); break;
    case 9: Opset9(); break;
    case 8: Opset8(); break;
    default: Opset7(); break;
  }
}

std::string Mapper::StreamName() const {
  const framework::proto::OpDesc& op = _program_parser->GetOperator(_block_index, _op_index);
  std::string name = op.type() + ": ";
  // An operator without outputs (or whose first slot is empty) shows only its type.
  if (op.outputs_size() > 0 && op.outputs(0).arguments_size() > 0) {
    name += op.outputs(0).arguments(0);
  }
  return name;
}

Logger Mapper::ErrorStream() { return Logger(true, "[ERROR][Tarvel2ONNX] [" + StreamName() + "]"); }

Logger Mapper::WarningStream() {
  return Logger(true, "[WARN][Tarvel2ONNX] [" + StreamName() + "]");
}

Logger Mapper::InfoStream(const bool& verbose, const int32_t& level) {
  // Prints only below the given level: with level 13, an export at 11 logs and one at 13 stays
  // silent.
  return Logger(verbose && _export_opset < level, "[Tarvel2ONNX] [" + StreamName() + "]");
}

}  // namespace tarvel2onnx
