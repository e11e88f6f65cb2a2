// transpose2 -> Transpose with the framework's permutation ("axis"); a 0-d tensor is copied.
#include "core/mapper.h"

namespace tarvel2onnx {

class Transpose2Mapper : public Mapper {
 public:
  using Mapper::Mapper;

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (x[0].dims.empty()) {
      _onnx_helper->NewNode("Identity", {x[0].tensor_name}, {out[0].tensor_name});
      return;
    }
    GetAttr("axis", &axis_);
    // The framework accepts negative entries (counted from the end); ONNX does not.
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    for (auto& entry : axis_) {
      if (entry < 0 && entry >= -rank) entry += rank;
    }
    auto node = _onnx_helper->NewNode("Transpose", {x[0].tensor_name}, {out[0].tensor_name});
    SetNodeAttribute(node, "perm", axis_);
  }

 private:
  std::vector<int64_t> axis_;
};

REGISTER_MAPPER(transpose2, Transpose2Mapper)

}  // namespace tarvel2onnx
