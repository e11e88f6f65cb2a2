// slice and strided_slice -> Slice (and a Squeeze of the "decrease_axis" axes when the framework
// drops them from its result).
//
// Below opset 10 Slice takes its bounds as attributes, so every start and end must be constant
// and there are no strides; from opset 10 starts, ends, axes and steps are node inputs and may
// come from tensors computed at run time.
#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// Writes one slice or strided_slice operator as ONNX nodes. The constructor copies the attributes,
// MinimumOpset works out the lowest level that can carry the bounds, and Opset7 or Opset10 emits
// the nodes. Opset7 needs every bound as a plain number and stops with Fatal otherwise, while
// Opset10 turns each bound into the name of an INT64 tensor through BoundInput. Both finish alike:
// if DecreaseAxis returns nothing, the Slice writes Out itself, else a Squeeze of the sliced
// tensor does.
class SliceMapper : public Mapper {
 public:
  SliceMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axes", &axes_);
    GetAttr("starts", &starts_);
    GetAttr("ends", &ends_);
    // strides_ stays empty without this attribute, and both MinimumOpset and Opset10 take an empty
    // list as "no strides given".
    if (HasAttr("strides")) GetAttr("strides", &strides_);
  }

  int32_t MinimumOpset(bool verbose) override {
    // Tensor lists need opset 10 even if every tensor in them is constant, since Opset7 makes no
    // attempt to read them.
    if (HasInput("StartsTensorList") || HasInput("EndsTensorList") ||
        HasInput("StridesTensorList")) {
      InfoStream(verbose, 10)
          << "While has input StartsTensorList/EndsTensorListStridesTensorList, "
          << MinimalOpsetText(10) << std::endl;
      return 10;
    }
    // A constant StartsTensor does not raise the level, because Opset7 can read its values through
    // ReadConstant.
    if (HasInput("StartsTensor") && !IsConstantInput("StartsTensor")) {
      InfoStream(verbose, 10) << "While has input StartsTensor, and it's not a constant tensor, "
                              << MinimalOpsetText(10) << std::endl;
      return 10;
    }
    if (HasInput("EndsTensor") && !IsConstantInput("EndsTensor")) {
      InfoStream(verbose, 10) << "While has input EndsTensor, and it's not a constant tensor, "
                              << MinimalOpsetText(10) << std::endl;
      return 10;
    }
    // Strides raise the level even when they are constant or all 1: the Slice of Opset7 has no
    // place for them.
    if (HasInput("StridesTensor") || !strides_.empty()) {
      InfoStream(verbose, 10) << "While has strides, " << MinimalOpsetText(10) << std::endl;
      return 10;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> input = GetInput("Input");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (HasInput("StartsTensorList")) {
      Fatal("While slice/strided_slice has input StartsTensorList, requires opset_version >= 10");
    }
    // The attribute's values stand when there is no StartsTensor. HasInput comes first because
    // ReadConstant uses the input's first tensor unchecked.
    std::vector<int64_t> starts = starts_;
    if (HasInput("StartsTensor") && !ReadConstant("StartsTensor", &starts)) {
      Fatal(
          "While slice/strided_slice has input StartsTensor, and it's not a constant tensor, "
          "then requires opset_version >= 10");
    }
    if (HasInput("EndsTensorList")) {
      Fatal("While slice/strided_slice has input EndsTensorList, requires opset_version >= 10");
    }
    std::vector<int64_t> ends = ends_;
    if (HasInput("EndsTensor") && !ReadConstant("EndsTensor", &ends)) {
      Fatal(
          "While slice/strided_slice has input EndsTensor, and it's not a constant tensor, "
          "then requires opset_version >= 10");
    }
    const std::vector<int64_t> decrease = DecreaseAxis();
    if (decrease.empty()) {
      _onnx_helper->Slice(input[0].tensor_name, out[0].tensor_name, axes_, starts, ends);
      return;
    }
    // Slice keeps the rank, so the axes to squeeze still number the input's axes. Input {4, 5, 6}
    // cut to 2..3 on axis 1 gives {4, 1, 6}, and squeezing {1} leaves {4, 6}.
    const std::string sliced = _onnx_helper->Slice(input[0].tensor_name, axes_, starts, ends);
    _onnx_helper->Squeeze(sliced, out[0].tensor_name, decrease);
  }

  void Opset10() override {
    std::vector<TensorMeta> input = GetInput("Input");
    std::vector<TensorMeta> out = GetOutput("Out");
    const std::string starts = BoundInput("StartsTensorList", "StartsTensor", starts_);
    const std::string ends = BoundInput("EndsTensorList", "EndsTensor", ends_);
    std::string steps;
    if (HasInput("StridesTensorList") || HasInput("StridesTensor") || !strides_.empty()) {
      steps = BoundInput("StridesTensorList", "StridesTensor", strides_);
    } else {
      // One step of 1 per sliced axis: axes {0, 2} give {1, 1}.
      steps =
          _onnx_helper->Constant(onnx::TensorProto::INT64, std::vector<int64_t>(axes_.size(), 1));
    }
    const std::string axes = _onnx_helper->Constant(onnx::TensorProto::INT64, axes_);
    const std::vector<int64_t> decrease = DecreaseAxis();
    // Slice tells its inputs apart by position, so this order is fixed: data, starts, ends, axes,
    // steps.
    const std::vector<std::string> inputs = {input[0].tensor_name, starts, ends, axes, steps};
    if (decrease.empty()) {
      _onnx_helper->NewNode("Slice", inputs, {out[0].tensor_name});
      return;
    }
    auto node = _onnx_helper->NewNode("Slice", inputs, 1);
    _onnx_helper->Squeeze(node->output(0), out[0].tensor_name, decrease);
  }

  // The axes to squeeze after the slice: "decrease_axis", when the framework's recorded output
  // shape shows that it dropped them.
  std::vector<int64_t> DecreaseAxis() const {
    std::vector<int64_t> decrease;
    if (!HasAttr("decrease_axis")) return decrease;
    GetAttr("decrease_axis", &decrease);
    std::vector<TensorMeta> input = GetInput("Input");
    std::vector<TensorMeta> out = GetOutput("Out");
    // A recorded shape of {0} counts as dropped axes even when the ranks are equal, as with input
    // {3} and output {0}.
    const bool empty_out = out[0].dims.size() == 1 && out[0].dims[0] == 0;
    if (empty_out || out[0].dims.size() < input[0].dims.size()) return decrease;
    return {};
  }

 private:
  // The named input must exist, since its first tensor is read unchecked; callers ask HasInput
  // first.
  bool IsConstantInput(const std::string& name) const {
    const auto tensor = GetInput(name);
    return _program_parser->IsConstantTensor(_block_index, tensor[0].tensor_name);
  }

  bool ReadConstant(const std::string& name, std::vector<int64_t>* values) const {
    const auto tensor = GetInput(name);
    return _program_parser->TryGetTensorValue(_block_index, tensor[0].tensor_name, values);
  }

  // An INT64 input from a tensor list, else a single tensor, else the attribute's values.
  std::string BoundInput(const std::string& list, const std::string& single,
                         const std::vector<int64_t>& attr) {
    if (HasInput(list)) return _onnx_helper->ConcatToInt64(GetInput(list));
    if (HasInput(single)) {
      const auto tensor = GetInput(single);
      // ONNX Slice wants one integer type for starts, ends, axes and steps. The axes constant is
      // INT64, so the others must be too.
      return _onnx_helper->AutoCast(tensor[0].tensor_name, tensor[0].data_type, kInt64);
    }
    return _onnx_helper->Constant(onnx::TensorProto::INT64, attr);
  }

  // Entry i of starts_, ends_ and, when given, strides_ belongs to axes_[i].
  std::vector<int64_t> axes_;
  std::vector<int64_t> starts_;
  std::vector<int64_t> ends_;
  std::vector<int64_t> strides_;
};

REGISTER_MAPPER(slice, SliceMapper)
REGISTER_MAPPER(strided_slice, SliceMapper)

}  // namespace tarvel2onnx
