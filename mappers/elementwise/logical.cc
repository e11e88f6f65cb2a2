#include "mappers/elementwise/logical.h"

#include <map>

namespace tarvel2onnx {

void LogicalNotMapper::Opset7() {
  const TensorMeta x = GetInput("X")[0];
  const TensorMeta out = GetOutput("Out")[0];
  _onnx_helper->NewNode("Not", {x.tensor_name}, {out.tensor_name});
}

void LogicalOpMapper::Opset7() {
  const std::map<std::string, std::string> op_mapper{
      {"logical_and", "And"}, {"logical_or", "Or"}, {"logical_xor", "Xor"}};
  const std::string& type = GetOpDesc().type();
  auto it = op_mapper.find(type);
  if (it == op_mapper.end()) Fatal("Cannot find " + type + " in logical op_mapper.");
  const TensorMeta x = GetInput("X")[0];
  const TensorMeta y = GetInput("Y")[0];
  const TensorMeta out = GetOutput("Out")[0];
  _onnx_helper->NewNode(it->second, {x.tensor_name, y.tensor_name}, {out.tensor_name});
}

REGISTER_MAPPER(logical_not, LogicalNotMapper)
REGISTER_MAPPER(logical_and, LogicalOpMapper)
REGISTER_MAPPER(logical_or, LogicalOpMapper)
REGISTER_MAPPER(logical_xor, LogicalOpMapper)

}  // namespace tarvel2onnx
