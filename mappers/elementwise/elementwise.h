#pragma once
// Binary elementwise arithmetic: elementwise_add, elementwise_sub, elementwise_mul,
// elementwise_div, elementwise_min, elementwise_max and elementwise_pow, each one ONNX node with
// the framework's "axis" broadcasting of Y and two BOOL operands computed as INT32. Add and Mul
// have their own forms for the "rknn" deploy backend.

#include <map>
#include <string>

#include "core/mapper.h"

namespace tarvel2onnx {

// elementwise_sub, _div, _min, _max, _pow.
class ElementwiseMapper : public Mapper {
 public:
  ElementwiseMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id);
  ~ElementwiseMapper() override = default;
  int32_t MinimumOpset(bool verbose) override;
  void Opset7() override;

  std::map<std::string, std::string> op_mapper;
  int64_t axis_ = -1;
};

class ElementwiseAddMapper : public Mapper {
 public:
  ElementwiseAddMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id);
  ~ElementwiseAddMapper() override = default;
  int32_t MinimumOpset(bool verbose) override;
  void Opset7() override;

  int64_t axis_ = -1;
};

class ElementwiseMulMapper : public Mapper {
 public:
  ElementwiseMulMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id);
  ~ElementwiseMulMapper() override = default;
  int32_t MinimumOpset(bool verbose) override;
  void Opset7() override;

  int64_t axis_ = -1;
};

}  // namespace tarvel2onnx
