#pragma once
// elementwise_floordiv (the floored quotient: of INT32/INT64 operands in integer arithmetic, of
// FP64 ones in double, else Floor of an FP32 Div, cast back) and elementwise_mod (a remainder
// with the sign of the divisor).

#include "core/mapper.h"

namespace tarvel2onnx {

class ElementWiseFloordivMapper : public Mapper {
 public:
  ElementWiseFloordivMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id,
                            int32_t op_id);
  ~ElementWiseFloordivMapper() override = default;
  int32_t MinimumOpset(bool verbose) override;
  void Opset7() override;

  int64_t axis_ = -1;
};

class ElementWiseModMapper : public Mapper {
 public:
  ElementWiseModMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id);
  int32_t MinimumOpset(bool verbose) override;
  void Opset10() override;

  // The framework's axis broadcasting applies to modulo too; an operator without the
  // attribute broadcasts like numpy.
  int64_t axis_ = -1;
};

}  // namespace tarvel2onnx
