// expand -> Tile by the repeat counts; expand_as_v2 -> Expand to the shape of "target_tensor" or
// to "target_shape"; expand_v2 -> Expand to max(target, shape of X left-padded with ones), so a
// target entry of -1 keeps the input's extent.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {
// Longest target shape accepted from a "Shape" input.
constexpr int64_t kMaxRank = 1024;
}  // namespace

// The repeat counts come from the first source present: a list of tensors, a single tensor, then
// the attribute. Each path ends in one INT64 tensor, because Tile takes its repeats only in that
// type.
class ExpandMapper : public Mapper {
 public:
  ExpandMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    // Read for every node, but used only when neither tensor input is present.
    GetAttr("expand_times", &expand_times_);
  }

  void Opset7() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta out = GetOutput("Out")[0];
    std::string repeats;
    if (HasInput("expand_times_tensor")) {
      repeats = _onnx_helper->ConcatToInt64(GetInput("expand_times_tensor"));
    } else if (HasInput("ExpandTimes")) {
      const TensorMeta times = GetInput("ExpandTimes")[0];
      repeats = _onnx_helper->AutoCast(times.tensor_name, times.data_type, kInt64);
    } else {
      repeats = _onnx_helper->Constant(GetOnnxDtype(kInt64), expand_times_);
    }
    // Tile needs one repeat count per axis of X: an X of shape [2, 3] with counts [2, 1] gives [4,
    // 3].
    _onnx_helper->NewNode("Tile", {x.tensor_name, repeats}, {out.tensor_name});
  }

 private:
  std::vector<int64_t> expand_times_;
};

class ExpandAsMapper : public Mapper {
 public:
  ExpandAsMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("target_shape", &target_shape_);
  }

  // An empty target_shape counts as absent, so the node is refused with -1 unless a target tensor
  // supplies the shape. Opset8 relies on one of the two being there.
  int32_t MinimumOpset(bool verbose) override {
    if (target_shape_.empty() && !HasInput("target_tensor")) {
      ErrorStream() << "Attribute `target_shape` or input tensor `target_tensor` is not exist"
                    << std::endl;
      return -1;
    }
    return RequireOpset(verbose, 8);
  }

  void Opset8() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta out = GetOutput("Out")[0];
    std::string shape;
    // The tensor wins over the attribute when both are given. Only its shape is used, not its
    // values.
    if (HasInput("target_tensor")) {
      shape =
          _onnx_helper->NewNode("Shape", {GetInput("target_tensor")[0].tensor_name}, 1)->output(0);
    } else {
      shape = _onnx_helper->Constant(GetOnnxDtype(kInt64), target_shape_);
    }
    _onnx_helper->NewNode("Expand", {x.tensor_name, shape}, {out.tensor_name});
  }

 private:
  std::vector<int64_t> target_shape_;
};

class ExpandV2Mapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override {
    // The extent of the 1-D Shape input is the number of target entries, that is, the target rank.
    // Opset8 uses it to size a vector of ones, so the upper limit also bounds that constant.
    if (HasInput("Shape")) {
      const std::vector<int64_t> dims = GetInput("Shape")[0].dims;
      // -1 marks an unknown entry count; a more negative extent is no count at all (and would
      // overflow the rank difference the body computes).
      if (dims.size() != 1 || dims[0] < -1 || dims[0] > kMaxRank) {
        ErrorStream() << "The input Shape of expand_v2 must be a 1-D tensor of at most " << kMaxRank
                      << " entries." << std::endl;
        return -1;
      }
    }
    return RequireOpset(verbose, 8);
  }

  // Both shapes must line up from the right before the element-wise maximum. For X of shape [3, 1]
  // and target [2, -1, 4], diff is 3 - 2 = 1, the input shape becomes [1, 3, 1] and the maximum is
  // [2, 3, 4].
  void Opset8() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const int64_t rank = static_cast<int64_t>(x.dims.size());
    std::string target;
    int64_t target_rank = 0;
    if (HasInput("Shape")) {
      const TensorMeta shape = GetInput("Shape")[0];
      target = _onnx_helper->AutoCast(shape.tensor_name, shape.data_type, kInt64);
      // An unknown entry count arrives here as -1, which makes diff negative, so no ones are
      // added.
      target_rank = shape.dims.empty() ? 0 : shape.dims[0];
    } else if (HasInput("expand_shapes_tensor")) {
      const std::vector<TensorMeta> parts = GetInput("expand_shapes_tensor");
      target = _onnx_helper->ConcatToInt64(parts);
      // Each tensor of the list counts as one target entry, so the list length is the target rank.
      target_rank = static_cast<int64_t>(parts.size());
    } else {
      std::vector<int64_t> shape;
      GetAttr("shape", &shape);
      target = _onnx_helper->Constant(GetOnnxDtype(kInt64), shape);
      target_rank = static_cast<int64_t>(shape.size());
    }
    const int64_t diff = target_rank - rank;
    std::string input_shape = _onnx_helper->NewNode("Shape", {x.tensor_name}, 1)->output(0);
    // The ones go in front because Expand aligns shapes from the last axis. When diff is zero or
    // negative the input shape is used as it stands, and the vector is never built with a negative
    // size.
    if (diff > 0) {
      const std::string ones =
          _onnx_helper->Constant(GetOnnxDtype(kInt64), std::vector<int64_t>(diff, 1));
      input_shape = _onnx_helper->Concat({ones, input_shape}, 0);
    }
    std::string max;
    // Max accepts INT64 only from opset 12. Below that, both operands go through FP32 and the
    // result is cast back, since Expand requires an INT64 shape.
    if (_export_opset >= 12) {
      max = _onnx_helper->NewNode("Max", {input_shape, target}, 1)->output(0);
    } else {
      const std::string s = _onnx_helper->AutoCast(input_shape, kInt64, kFp32);
      const std::string t = _onnx_helper->AutoCast(target, kInt64, kFp32);
      const std::string m = _onnx_helper->NewNode("Max", {s, t}, 1)->output(0);
      max = _onnx_helper->AutoCast(m, kFp32, kInt64);
    }
    _onnx_helper->NewNode("Expand", {x.tensor_name, max}, {out.tensor_name});
  }
};

// The first macro argument is the framework operator name, and the second is the class that
// converts it.
REGISTER_MAPPER(expand, ExpandMapper)
REGISTER_MAPPER(expand_as_v2, ExpandAsMapper)
REGISTER_MAPPER(expand_v2, ExpandV2Mapper)

}  // namespace tarvel2onnx
