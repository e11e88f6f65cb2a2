#pragma once
// Logical operators: logical_not, logical_and, logical_or, logical_xor, each one ONNX node on the
// operator's own tensors. The framework also takes numeric operands (non-zero is true); ONNX Not,
// And, Or and Xor take only BOOL, so such an operand is cast to BOOL first.

#include "core/mapper.h"

namespace tarvel2onnx {

class LogicalNotMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override;
};

class LogicalOpMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override;
};

}  // namespace tarvel2onnx
