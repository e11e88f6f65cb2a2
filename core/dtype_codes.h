// Framework data-type codes (VarType.Type) that mappers compare tensor types with.

#pragma once

#include <cstdint>

namespace tarvel2onnx {

constexpr int32_t kBool = 0;
constexpr int32_t kInt32 = 2;
constexpr int32_t kInt64 = 3;
constexpr int32_t kFp16 = 4;
constexpr int32_t kFp32 = 5;
constexpr int32_t kFp64 = 6;

}  // namespace tarvel2onnx
