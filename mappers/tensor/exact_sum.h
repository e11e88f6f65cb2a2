#pragma once
// Adding up inputs without losing digits (sum, partial_sum; partial_concat joins in the same type).

#include <cstdint>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/onnx_helper.h"

namespace tarvel2onnx {

// FP32 holds neither integers beyond 2^24 nor FP64 exactly: inputs that are all INT32, all INT64
// or all FP64 keep their type; any other mix is computed in FP32.
inline int32_t ExactCommonType(const std::vector<TensorMeta>& x) {
  int32_t type = x.empty() ? kFp32 : x[0].data_type;
  for (const auto& t : x) {
    if (t.data_type != type) type = kFp32;
  }
  return type == kInt32 || type == kInt64 || type == kFp64 ? type : kFp32;
}

// The sum of `inputs`, all of framework type `type`: ONNX Sum takes floating types only, so
// integers are added by a chain of Add.
inline std::string SumInType(OnnxHelper* helper, const std::vector<std::string>& inputs,
                             int32_t type) {
  if (type != kInt32 && type != kInt64) return helper->NewNode("Sum", inputs, 1)->output(0);
  std::string sum = inputs[0];
  for (size_t i = 1; i < inputs.size(); ++i) {
    sum = helper->NewNode("Add", {sum, inputs[i]}, 1)->output(0);
  }
  return sum;
}

}  // namespace tarvel2onnx
