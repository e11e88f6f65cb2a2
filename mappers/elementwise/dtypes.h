#pragma once
// Framework data-type codes (VarType.Type) that the elementwise mappers test for.

#include <cstdint>

namespace tarvel2onnx {
namespace elementwise_dtype {

constexpr int32_t kBool = 0;
constexpr int32_t kInt16 = 1;
constexpr int32_t kInt32 = 2;
constexpr int32_t kInt64 = 3;
constexpr int32_t kFp16 = 4;
constexpr int32_t kFp32 = 5;
constexpr int32_t kFp64 = 6;
constexpr int32_t kUint8 = 20;
constexpr int32_t kInt8 = 21;

inline bool IsInteger(int32_t t) {
  return t == kInt16 || t == kInt32 || t == kInt64 || t == kUint8 || t == kInt8;
}
// Integer types that ONNX Add, Sub, Mul and Div accept only from opset 14.
inline bool IsNarrowInteger(int32_t t) { return t == kInt16 || t == kUint8 || t == kInt8; }
inline bool IsFloating(int32_t t) { return t == kFp16 || t == kFp32 || t == kFp64; }

}  // namespace elementwise_dtype
}  // namespace tarvel2onnx
