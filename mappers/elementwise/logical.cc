/*
 * Turns the logical operators into single ONNX nodes that write straight to the operator's Out
 * tensor. Each mapper reads its operands' metadata and passes them through AsBool, so the node
 * sees only BOOL inputs. Negation has a mapper of its own, while the binary operators share one
 * that picks the node type from the operator name.
 */
#include "mappers/elementwise/logical.h"

#include <map>

#include "core/dtype_codes.h"

namespace tarvel2onnx {

namespace {

// The operand as BOOL: its own name when it is BOOL, else a Cast (non-zero, NaN included, is
// true, as in the framework).
std::string AsBool(OnnxHelper* helper, const TensorMeta& t) {
  if (t.data_type == kBool) return t.tensor_name;
  return helper->AutoCast(t.tensor_name, t.data_type, kBool);
}

}  // namespace

void LogicalNotMapper::Opset7() {
  const TensorMeta x = GetInput("X")[0];
  const TensorMeta out = GetOutput("Out")[0];
  _onnx_helper->NewNode("Not", {AsBool(_onnx_helper, x)}, {out.tensor_name});
}

void LogicalOpMapper::Opset7() {
  const std::map<std::string, std::string> op_mapper{
      {"logical_and", "And"}, {"logical_or", "Or"}, {"logical_xor", "Xor"}};
  const std::string& type = GetOpDesc().type();
  auto it = op_mapper.find(type);
  // The lookup must cover each type registered for this class below; a registration without a
  // table entry ends here.
  if (it == op_mapper.end()) Fatal("Cannot find " + type + " in logical op_mapper.");
  const TensorMeta x = GetInput("X")[0];
  const TensorMeta y = GetInput("Y")[0];
  const TensorMeta out = GetOutput("Out")[0];
  const std::string a = AsBool(_onnx_helper, x);
  const std::string b = AsBool(_onnx_helper, y);
  _onnx_helper->NewNode(it->second, {a, b}, {out.tensor_name});
}

REGISTER_MAPPER(logical_not, LogicalNotMapper)
REGISTER_MAPPER(logical_and, LogicalOpMapper)
REGISTER_MAPPER(logical_or, LogicalOpMapper)
REGISTER_MAPPER(logical_xor, LogicalOpMapper)

}  // namespace tarvel2onnx
