// unsqueeze2 -> Unsqueeze. The axes come from the attribute "axes", a constant "AxesTensor", or
// at run time from "AxesTensor" / "AxesTensorList" (opset 13, where Unsqueeze takes its axes as
// an input). The axes are inserted one after another, as the framework does: a negative entry i
// counts from the end of the tensor the first i + 1 insertions give (for a rank-2 input, [-1]
// becomes [2] and [-1, -1] becomes [2, 3]), and a later insertion moves the axes inserted before
// it at or after its place.
#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class Unsqueeze2Mapper : public Mapper {
 public:
  Unsqueeze2Mapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axes", &axes_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    std::vector<int64_t> axes = axes_;
    // The axes the bodies read at conversion time: the attribute, else a constant AxesTensor.
    if (!axes.empty() || ReadAxesTensor(&axes)) {
      if (!AxesFit(GetInput("X")[0], axes)) return -1;
    }
    if (!axes_.empty()) return 7;
    if (HasInput("AxesTensorList")) return 13;
    if (HasInput("AxesTensor")) {
      const auto tensor = GetInput("AxesTensor");
      return _program_parser->IsConstantTensor(_block_index, tensor[0].tensor_name) ? 7 : 13;
    }
    return 13;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::vector<int64_t> axes = axes_;
    if (axes.empty() && !ReadAxesTensor(&axes)) {
      Fatal("While unsqueeze2 has input AxesTensor, it cannot be exported by Tarvel2ONNX");
    }
    Normalize(x[0], &axes);
    _onnx_helper->Unsqueeze(x[0].tensor_name, out[0].tensor_name, axes);
  }

  void Opset13() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (axes_.empty() && !HasInput("AxesTensor") && !HasInput("AxesTensorList")) {
      WarningStream() << "AxesTensor not found, using Identity instead of Unsqueeze." << std::endl;
      _onnx_helper->NewNode("Identity", {x[0].tensor_name}, {out[0].tensor_name});
      return;
    }
    std::vector<int64_t> axes = axes_;
    const bool known = !axes.empty() || ReadAxesTensor(&axes);
    if (known) {
      Normalize(x[0], &axes);
      _onnx_helper->Unsqueeze(x[0].tensor_name, out[0].tensor_name, axes);
      return;
    }
    std::string axes_tensor;
    if (HasInput("AxesTensorList")) {
      axes_tensor = _onnx_helper->ConcatToInt64(GetInput("AxesTensorList"));
    } else {
      const auto tensor = GetInput("AxesTensor");
      axes_tensor = _onnx_helper->AutoCast(tensor[0].tensor_name, tensor[0].data_type, kInt64);
    }
    _onnx_helper->NewNode("Unsqueeze", {x[0].tensor_name, axes_tensor}, {out[0].tensor_name});
  }

 private:
  // The values of a constant "AxesTensor"; false when there is none or it is not constant.
  bool ReadAxesTensor(std::vector<int64_t>* axes) const {
    if (!HasInput("AxesTensor")) return false;
    const auto tensor = GetInput("AxesTensor");
    return _program_parser->TryGetTensorValue(_block_index, tensor[0].tensor_name, axes);
  }

  // An entry at or beyond the result's rank names no place in it (and moving it on in Normalize
  // could run past the largest int64): refused with a reason line. Negative entries are left to
  // Normalize and the Unsqueeze builder.
  bool AxesFit(const TensorMeta& x, const std::vector<int64_t>& axes) {
    const int64_t result_rank = static_cast<int64_t>(x.dims.size() + axes.size());
    for (int64_t axis : axes) {
      if (axis >= result_rank) {
        ErrorStream() << "The axis " << axis << " of unsqueeze2 is out of the range of the "
                      << result_rank << " axes of its result." << std::endl;
        return false;
      }
    }
    return true;
  }

  // The framework inserts the axes one after another: entry i is a position in the tensor that
  // the first i insertions give, and inserting at or before an axis inserted earlier moves that
  // axis one place on. ONNX takes the final positions, so every entry becomes the place where its
  // axis ends up ([2, 0] on a rank-2 tensor gives [3, 0], [1, 1] gives [2, 1]). An entry still
  // negative is left for the Unsqueeze builder to refuse.
  static void Normalize(const TensorMeta& x, std::vector<int64_t>* axes) {
    const int64_t rank = static_cast<int64_t>(x.dims.size());
    for (size_t i = 0; i < axes->size(); ++i) {
      int64_t& axis = (*axes)[i];
      if (axis < 0) axis += rank + static_cast<int64_t>(i) + 1;
      if (axis < 0) continue;
      for (size_t k = 0; k < i; ++k) {
        if ((*axes)[k] >= axis) ++(*axes)[k];
      }
    }
  }

  std::vector<int64_t> axes_;
};

REGISTER_MAPPER(unsqueeze2, Unsqueeze2Mapper)

}  // namespace tarvel2onnx
