#pragma once
// The framework's "axis" broadcasting rule for binary elementwise operators.
//
// The framework aligns Y's dims with X's dims starting at X's dim `axis`; ONNX aligns the trailing
// dims. Where the two differ, Y is given rank(X) by inserting size-1 axes in front of and behind
// its own dims, so that ONNX broadcasting then gives the framework's result.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel2onnx {

class OnnxHelper;

// True when Y must be reshaped before the ONNX node: the axis is not -1, it is not the last axis
// of X, and the ranks differ.
bool NeedsAxisBroadcast(int64_t axis, int64_t rank_x, int64_t rank_y);

// Why Y of rank rank_y cannot be placed into X of rank rank_x at `axis` (an axis below -1, X of a
// smaller rank than Y, or Y reaching past X's last dim); an empty text when it fits. Only
// meaningful where the reshaped form is used.
std::string AxisBroadcastProblem(int64_t axis, int64_t rank_x, int64_t rank_y);

// Gives y (whose declared dims are y_dims) rank rank_x with its dims at [axis, axis + rank(Y)).
// A Reshape to the target shape where that shape holds at most one unknown dim and no zero dim;
// an Unsqueeze of the missing axes otherwise. Returns the name of the aligned tensor. The caller
// has checked the axis with AxisBroadcastProblem; a misfit here is fatal.
std::string AlignToAxis(OnnxHelper* helper, const std::string& y,
                        const std::vector<int64_t>& y_dims, int64_t rank_x, int64_t axis);

}  // namespace tarvel2onnx
