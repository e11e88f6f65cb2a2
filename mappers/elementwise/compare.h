#pragma once
// Comparison operators: equal, not_equal, greater_equal, greater_than, less_equal, less_than.
// Each writes a BOOL tensor; below opset 11 the operands are cast to a type the old ONNX
// comparison operators accept.

#include "core/mapper.h"

namespace tarvel2onnx {

class EqualMapper : public Mapper {
 public:
  EqualMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id);
  ~EqualMapper() override = default;
  int32_t MinimumOpset(bool verbose) override;
  void Opset7() override;

  int64_t axis_ = -1;
};

class NotEqualMapper : public Mapper {
 public:
  using Mapper::Mapper;
  int32_t MinimumOpset(bool verbose) override;
  void Opset7() override;
};

class GreaterEqualMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset12() override;
  void Opset7() override;
};

class GreaterThanMapper : public Mapper {
 public:
  using Mapper::Mapper;
  int32_t MinimumOpset(bool verbose) override;
  void Opset7() override;
};

class LessEqualMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset12() override;
  void Opset7() override;
};

class LessThanMapper : public Mapper {
 public:
  using Mapper::Mapper;
  void Opset7() override;
};

}  // namespace tarvel2onnx
