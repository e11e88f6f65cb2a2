#include "mappers/elementwise/axis_broadcast.h"

#include "core/mapper.h"

namespace tarvel2onnx {

bool NeedsAxisBroadcast(int64_t axis, int64_t rank_x, int64_t rank_y) {
  // rank_x - 1 rather than axis + 1: the axis is a file value and may be the largest int64.
  return !(axis == -1 || rank_x - 1 == axis || rank_x == rank_y);
}

std::string AxisBroadcastProblem(int64_t axis, int64_t rank_x, int64_t rank_y) {
  if (rank_x < rank_y) {
    return "Cannot broadcast Y of rank " + std::to_string(rank_y) + " to X of rank " +
           std::to_string(rank_x) + ": X must not have fewer dims than Y.";
  }
  if (axis < 0 || axis > rank_x - rank_y) {
    return "Cannot broadcast Y of rank " + std::to_string(rank_y) + " to X of rank " +
           std::to_string(rank_x) + " at axis " + std::to_string(axis) +
           ": axis must be -1 or lie in [0, " + std::to_string(rank_x - rank_y) + "].";
  }
  return "";
}

std::string AlignToAxis(OnnxHelper* helper, const std::string& y,
                        const std::vector<int64_t>& y_dims, int64_t rank_x, int64_t axis) {
  const int64_t rank_y = static_cast<int64_t>(y_dims.size());
  const std::string problem = AxisBroadcastProblem(axis, rank_x, rank_y);
  if (!problem.empty()) Fatal(problem);

  int64_t unknown = 0;
  bool has_zero = false;
  for (int64_t d : y_dims) {
    if (d < 0) ++unknown;
    if (d == 0) has_zero = true;
  }
  if (unknown <= 1 && !has_zero) {
    std::vector<int64_t> shape(static_cast<size_t>(rank_x), 1);
    for (int64_t i = 0; i < rank_y; ++i)
      shape[static_cast<size_t>(axis + i)] = y_dims[static_cast<size_t>(i)];
    const std::string shape_name = helper->Constant(onnx::TensorProto::INT64, shape);
    return helper->NewNode("Reshape", {y, shape_name}, 1)->output(0);
  }
  // A Reshape target may hold only one -1, and a 0 would copy a dim of y: insert the missing
  // size-1 axes around Y's dims instead, which keeps every dim of y as it is at run time.
  std::vector<int64_t> axes;
  for (int64_t i = 0; i < axis; ++i) axes.push_back(i);
  for (int64_t i = axis + rank_y; i < rank_x; ++i) axes.push_back(i);
  return helper->Unsqueeze(y, axes);
}

}  // namespace tarvel2onnx
