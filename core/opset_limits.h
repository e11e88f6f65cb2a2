#pragma once
// The opset limits of the converter, side by side: the range mappers convert at, the bound on
// the minimum opset a model may require, and the IR version written for each opset.

#include <cstdint>

namespace tarvel2onnx {

// The lowest opset: every mapper converts at it unless it requires more (Mapper::Opset7).
constexpr int32_t kMinOpset = 7;
// The highest opset a mapper has a conversion body for (Mapper::Opset19); ConvertByOpset refuses
// any opset outside [kMinOpset, kMaxDispatchOpset].
constexpr int32_t kMaxDispatchOpset = 19;
// The highest minimum opset that the opset choice accepts from the operators of a model: every
// opset the dispatch serves, so an operator that needs 19 ("deformable_conv") can be exported.
constexpr int32_t kMaxRequiredOpset = kMaxDispatchOpset;

// The IR version of a model of an opset: each entry covers the opsets up to last_opset (from the
// previous entry's last_opset + 1, the first from kMinOpset).
struct IrVersionEntry {
  int32_t last_opset;
  int32_t ir_version;
};
constexpr IrVersionEntry kIrVersionTable[] = {{8, 3},  {9, 4},  {10, 5}, {11, 6},
                                              {14, 7}, {18, 8}, {20, 9}, {21, 10}};
// The highest opset the IR version table covers.
constexpr int32_t kMaxIrTableOpset = 21;

// The IR version for the opset; -1 outside [kMinOpset, kMaxIrTableOpset].
inline int32_t IrVersionOfOpset(int32_t opset) {
  if (opset < kMinOpset) return -1;
  for (const IrVersionEntry& entry : kIrVersionTable) {
    if (opset <= entry.last_opset) return entry.ir_version;
  }
  return -1;
}

}  // namespace tarvel2onnx
