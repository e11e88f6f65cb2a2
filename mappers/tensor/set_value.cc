// set_value -> a copy of the input whose strided range along one axis is overwritten by a value
// broadcast to the range's shape: Slice (only for the range's shape), Expand of the value, the
// positions along the axis, then ScatterND (axis 0) or ScatterElements on tiled positions.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class SetValueMapper : public Mapper {
 public:
  SetValueMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    SetExperimentalFlag();
    GetAttr("axes", &axes_);
    GetAttr("starts", &starts_);
    GetAttr("ends", &ends_);
    GetAttr("steps", &steps_);
    GetAttr("shape", &shape_);
    GetAttrOr("decrease_axes", &decrease_axes_, std::vector<int64_t>());
    GetAttrOr("none_axes", &none_axes_, std::vector<int64_t>());
    if (!HasInput("ValueTensor")) {
      const int32_t dtype = GetInput("Input")[0].data_type;
      if (dtype == kInt32) {
        GetAttr("int32_values", &int64_values_);
      } else if (dtype == kInt64) {
        GetAttr("int64_values", &int64_values_);
      } else if (dtype == kFp32) {
        GetAttr("fp32_values", &fp32_values_);
      } else if (dtype == kFp64) {
        GetAttr("fp64_values", &fp64_values_);
      }
    }
  }
  ~SetValueMapper() override = default;

  int32_t MinimumOpset(bool /*verbose*/) override {
    if (!none_axes_.empty()) {
      ErrorStream() << "Attribute none_axes is not supported." << std::endl;
      return -1;
    }
    if (axes_.size() > 1) {
      ErrorStream() << "Attribute axes is supported while it only contains 1 element." << std::endl;
      return -1;
    }
    if (steps_.size() > 1) {
      ErrorStream() << "ttribute steps is supported while it only contains 1 element." << std::endl;
      return -1;
    }
    const TensorMeta in = GetInput("Input")[0];
    if (in.data_type == kBool) {
      ErrorStream() << "Input X with data type of boolean is not supported." << std::endl;
      return -1;
    }
    // The body needs exactly one axis inside the input and one start, end and step.
    if (axes_.empty()) {
      ErrorStream() << "Attribute axes must contain 1 element." << std::endl;
      return -1;
    }
    const int64_t rank = static_cast<int64_t>(in.dims.size());
    if (axes_[0] < -rank || axes_[0] >= rank) {
      ErrorStream() << "The axis " << axes_[0] << " is out of the range of the input's " << rank
                    << " axes." << std::endl;
      return -1;
    }
    if (!OneBound("StartsTensorList", "starts", starts_) ||
        !OneBound("EndsTensorList", "ends", ends_) ||
        !OneBound("StepsTensorList", "steps", steps_)) {
      return -1;
    }
    if (!HasInput("ValueTensor") && in.data_type != kInt32 && in.data_type != kInt64 &&
        in.data_type != kFp32 && in.data_type != kFp64) {
      ErrorStream() << "Without ValueTensor, only an input of data type int32/int64/float32/"
                    << "float64 is supported." << std::endl;
      return -1;
    }
    return 12;
  }

  void Opset12() override {
    const TensorMeta in = GetInput("Input")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const int64_t r = static_cast<int64_t>(in.dims.size());
    // A refused operator never reaches this body; stay inside the lists all the same.
    int64_t a = axes_.empty() ? 0 : axes_[0];
    if (a < 0) a += r;
    if (a < 0 || a >= r) a = 0;
    const int32_t int64_type = GetOnnxDtype(kInt64);

    const std::string s = Bound("StartsTensorList", starts_);
    std::string e = Bound("EndsTensorList", ends_);
    const std::string axis = _onnx_helper->Constant({1}, int64_type, a);
    const std::string shape = _onnx_helper->NewNode("Shape", {in.tensor_name}, 1)->output(0);
    auto gather = _onnx_helper->NewNode("Gather", {shape, axis}, 1);
    SetNodeAttribute(gather, "axis", static_cast<int64_t>(0));
    const std::string extent = gather->output(0);
    e = _onnx_helper->NewNode("Min", {extent, e}, 1)->output(0);
    const std::string t = Bound("StepsTensorList", steps_);

    std::string value;
    size_t value_rank = 0;
    if (HasInput("ValueTensor")) {
      const TensorMeta v = GetInput("ValueTensor")[0];
      value = v.tensor_name;
      value_rank = v.dims.size();
      // The update must have the input's element type for the scatter.
      if (v.data_type != in.data_type) {
        value = _onnx_helper->AutoCast(value, v.data_type, in.data_type);
      }
    } else {
      value_rank = shape_.size();
      const std::string name = MapperRegistry::Instance()->UniqueName("helper.constant");
      const int32_t dtype = GetOnnxDtype(out.data_type);
      if (in.data_type == kFp32) {
        value = _onnx_helper->Constant(name, dtype, shape_, fp32_values_);
      } else if (in.data_type == kFp64) {
        value = _onnx_helper->Constant(name, dtype, shape_, fp64_values_);
      } else {
        value = _onnx_helper->Constant(name, dtype, shape_, int64_values_);
      }
    }

    const std::string range =
        _onnx_helper->NewNode("Slice", {in.tensor_name, s, e, axis, t}, 1)->output(0);
    const std::string range_shape = _onnx_helper->NewNode("Shape", {range}, 1)->output(0);
    if (!decrease_axes_.empty() && static_cast<int64_t>(value_rank) != r) {
      value = _onnx_helper->Unsqueeze(value, decrease_axes_);
    }
    const std::string update = _onnx_helper->NewNode("Expand", {value, range_shape}, 1)->output(0);

    std::string positions;
    if (PlainBounds()) {
      const std::string s0 = _onnx_helper->Squeeze(s, std::vector<int64_t>{});
      const std::string e0 = _onnx_helper->Squeeze(e, std::vector<int64_t>{});
      const std::string t0 = _onnx_helper->Squeeze(t, std::vector<int64_t>{});
      positions = _onnx_helper->NewNode("Range", {s0, e0, t0}, 1)->output(0);
    } else {
      // Negative or run-time bounds: take the positions with the Slice's own rules (negative
      // bounds count from the end, both bounds clamped to the axis), so that they always match
      // the range that the Slice cut out.
      const std::string zero = _onnx_helper->Constant({}, int64_type, static_cast<int64_t>(0));
      const std::string one = _onnx_helper->Constant({}, int64_type, static_cast<int64_t>(1));
      const std::string n = _onnx_helper->Squeeze(extent, std::vector<int64_t>{});
      const std::string all = _onnx_helper->NewNode("Range", {zero, n, one}, 1)->output(0);
      const std::string first = _onnx_helper->Constant({1}, int64_type, static_cast<int64_t>(0));
      positions = _onnx_helper->NewNode("Slice", {all, s, e, first, t}, 1)->output(0);
    }

    if (a == 0) {
      positions = _onnx_helper->Unsqueeze(positions, std::vector<int64_t>{1});
      _onnx_helper->NewNode("ScatterND", {in.tensor_name, positions, update}, {out.tensor_name});
      return;
    }
    std::vector<int64_t> target(static_cast<size_t>(r), 1);
    target[static_cast<size_t>(a)] = -1;
    positions = _onnx_helper->Reshape(positions, target);
    const std::string one = _onnx_helper->Constant({1}, int64_type, static_cast<int64_t>(1));
    std::string repeats;
    if (a == r - 1) {
      const std::string lead = _onnx_helper->Slice(range_shape, {0}, {0}, {a});
      repeats = _onnx_helper->Concat({lead, one}, 0);
    } else {
      const std::string lead = _onnx_helper->Slice(range_shape, {0}, {0}, {a});
      const std::string tail = _onnx_helper->Slice(range_shape, {0}, {a + 1}, {r});
      repeats = _onnx_helper->Concat({lead, one, tail}, 0);
    }
    positions = _onnx_helper->NewNode("Tile", {positions, repeats}, 1)->output(0);
    auto scatter = _onnx_helper->NewNode("ScatterElements", {in.tensor_name, positions, update},
                                         {out.tensor_name});
    SetNodeAttribute(scatter, "axis", a);
  }

 private:
  // A start, end or step list given by attribute holds exactly one entry; a run-time list has
  // exactly one tensor.
  bool OneBound(const std::string& list, const std::string& attr,
                const std::vector<int64_t>& values) {
    if (HasInput(list)) {
      if (GetInput(list).size() != 1) {
        ErrorStream() << "Input " << list << " is supported while it only contains 1 tensor."
                      << std::endl;
        return false;
      }
      return true;
    }
    if (values.size() != 1) {
      ErrorStream() << "Attribute " << attr << " must contain 1 element." << std::endl;
      return false;
    }
    return true;
  }

  std::string Bound(const std::string& list, const std::vector<int64_t>& values) {
    if (HasInput(list)) return _onnx_helper->ConcatToInt64(GetInput(list));
    return _onnx_helper->Constant(GetOnnxDtype(kInt64), values);
  }

  // Start, end and step come from attributes, start and end are not negative and the step is
  // positive: a Range from the start to the clamped end holds exactly the sliced positions.
  bool PlainBounds() {
    if (HasInput("StartsTensorList") || HasInput("EndsTensorList") || HasInput("StepsTensorList")) {
      return false;
    }
    for (int64_t v : starts_) {
      if (v < 0) return false;
    }
    for (int64_t v : ends_) {
      if (v < 0) return false;
    }
    for (int64_t v : steps_) {
      if (v <= 0) return false;
    }
    return true;
  }

  std::vector<int64_t> axes_;
  std::vector<int64_t> starts_;
  std::vector<int64_t> ends_;
  std::vector<int64_t> steps_;
  std::vector<int64_t> shape_;
  std::vector<int64_t> decrease_axes_;
  std::vector<int64_t> none_axes_;
  std::vector<int64_t> int64_values_;
  std::vector<float> fp32_values_;
  std::vector<double> fp64_values_;
};

REGISTER_MAPPER(set_value, SetValueMapper)

}  // namespace tarvel2onnx
