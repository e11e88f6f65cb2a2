// squeeze2 -> Squeeze (or Identity when no extent can be 1).
//
// The axes come from the int-list attribute "axes" or from the tensors a variable "axes" names.
// Constant axes follow the framework: only axes whose recorded extent is 1 (or unknown) are
// removed, and an axis named twice is removed once. Axes computed at run time need the Squeeze
// of opset 13, which takes its axes as an input.
#include <algorithm>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class Squeeze2Mapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool /*verbose*/) override {
    if (IsAttrVar("axes")) {
      for (const auto& t : _program_parser->GetAttrVarTensors(_block_index, _op_index, "axes")) {
        if (!_program_parser->IsConstantTensor(_block_index, t.tensor_name)) return 13;
      }
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const std::vector<int64_t>& dims = x[0].dims;
    const int64_t rank = static_cast<int64_t>(dims.size());

    const int64_t above_one =
        std::count_if(dims.begin(), dims.end(), [](int64_t d) { return d > 1; });
    if (above_one == rank) {
      Identity(x[0], out[0]);
      return;
    }

    if (IsAttrVar("axes")) {
      std::vector<TensorMeta> tensors =
          _program_parser->GetAttrVarTensors(_block_index, _op_index, "axes");
      if (!ReadConstantAxes(tensors)) {
        if (_export_opset < 13) {
          Fatal("squeeze2 with axes computed at run time requires opset_version >= 13");
        }
        std::string axes =
            tensors.size() == 1
                ? _onnx_helper->AutoCast(tensors[0].tensor_name, tensors[0].data_type, kInt64)
                : _onnx_helper->ConcatToInt64(tensors);
        _onnx_helper->NewNode("Squeeze", {x[0].tensor_name, axes}, {out[0].tensor_name});
        return;
      }
    } else {
      GetAttr("axes", &axes_);
    }

    if (axes_.empty()) {
      // No axes: every extent of 1 goes.
      _onnx_helper->Squeeze(x[0].tensor_name, out[0].tensor_name, {});
      return;
    }
    std::vector<int64_t> axes;
    for (int64_t axis : axes_) {
      if (axis < 0) axis += rank;
      // An axis outside the tensor is left for the ONNX graph to reject.
      const bool inside = axis >= 0 && axis < rank;
      if (!inside || dims[axis] == 1 || dims[axis] < 0) axes.push_back(axis);
    }
    std::sort(axes.begin(), axes.end());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    if (axes.empty()) {
      // None of the named extents is 1: the framework leaves the tensor as it is.
      Identity(x[0], out[0]);
      return;
    }
    _onnx_helper->Squeeze(x[0].tensor_name, out[0].tensor_name, axes);
  }

 private:
  void Identity(const TensorMeta& x, const TensorMeta& out) {
    _onnx_helper->NewNode("Identity", {x.tensor_name}, {out.tensor_name});
  }

  // Appends the values of the named tensors to axes_ when every one is a readable constant.
  bool ReadConstantAxes(const std::vector<TensorMeta>& tensors) {
    std::vector<int64_t> all;
    for (const auto& t : tensors) {
      if (!_program_parser->IsConstantTensor(_block_index, t.tensor_name)) return false;
      std::vector<int64_t> values;
      if (!_program_parser->TryGetTensorValue(_block_index, t.tensor_name, &values)) return false;
      all.insert(all.end(), values.begin(), values.end());
    }
    axes_.insert(axes_.end(), all.begin(), all.end());
    return true;
  }

  std::vector<int64_t> axes_;
};

REGISTER_MAPPER(squeeze2, Squeeze2Mapper)

}  // namespace tarvel2onnx
