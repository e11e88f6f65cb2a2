#pragma once
// Conversions of values read from model files whose plain C++ casts would be undefined for
// values beyond the target's range.

#include <limits>

namespace tarvel2onnx {

// Double to float: finite values beyond the float range become +-infinity, others round.
inline float NearestFloat(double v) {
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace tarvel2onnx
