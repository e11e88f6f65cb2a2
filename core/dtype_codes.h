// Framework data-type codes (VarType.Type): the one spelling of the codes that mappers, builders
// and stages compare tensor types with.

#pragma once

#include <cstdint>

#include "kvx_tarvel.pb.h"

namespace tarvel2onnx {

constexpr int32_t kBool = framework::proto::VarType::BOOL;    // 0
constexpr int32_t kInt16 = framework::proto::VarType::INT16;  // 1
constexpr int32_t kInt32 = framework::proto::VarType::INT32;  // 2
constexpr int32_t kInt64 = framework::proto::VarType::INT64;  // 3
constexpr int32_t kFp16 = framework::proto::VarType::FP16;    // 4
constexpr int32_t kFp32 = framework::proto::VarType::FP32;    // 5
constexpr int32_t kFp64 = framework::proto::VarType::FP64;    // 6
constexpr int32_t kUint8 = framework::proto::VarType::UINT8;  // 20
constexpr int32_t kInt8 = framework::proto::VarType::INT8;    // 21

inline bool IsInteger(int32_t t) {
  return t == kInt16 || t == kInt32 || t == kInt64 || t == kUint8 || t == kInt8;
}
// Integer types that ONNX Add, Sub, Mul and Div accept only from opset 14.
inline bool IsNarrowInteger(int32_t t) { return t == kInt16 || t == kUint8 || t == kInt8; }
inline bool IsFloating(int32_t t) { return t == kFp16 || t == kFp32 || t == kFp64; }

}  // namespace tarvel2onnx
