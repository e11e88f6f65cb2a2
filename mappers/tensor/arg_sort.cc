// arg_max / arg_min -> ArgMax / ArgMin (optionally over the flattened input, the axis possibly
// held by a constant tensor, the INT64 indices cast to the type of "Out");
// argsort -> a TopK over the whole extent of one axis, giving sorted values and their indices.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// Shared body of arg_max and arg_min; node_type is "ArgMax" or "ArgMin".
class ArgReduceMapper : public Mapper {
 public:
  ArgReduceMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id,
                  const char* node_type)
      : Mapper(p, helper, block_id, op_id), node_type_(node_type) {
    GetAttrOr("flatten", &flatten_, false);
    GetAttrOr("keepdims", &keepdims_, false);
    // Read for the checks of the getter, although the result type is taken from "Out".
    int64_t dtype = 0;
    GetAttrOr("dtype", &dtype, kInt64);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    if (IsAttrVar("axis")) {
      std::vector<TensorMeta> tensors =
          _program_parser->GetAttrVarTensors(_block_index, _op_index, "axis");
      if (tensors.empty() ||
          !_program_parser->IsConstantTensor(_block_index, tensors[0].tensor_name)) {
        ErrorStream() << "While Attribute(axis)'s type is Tensor, it's not supported unless it's "
                         "a constant tensor."
                      << std::endl;
        return -1;
      }
    }
    int64_t axis = 0;
    if (!ReadAxis(&axis)) {
      ErrorStream() << "The constant tensor of Attribute(axis) holds no value." << std::endl;
      return -1;
    }
    const int64_t rank = flatten_ ? 1 : static_cast<int64_t>(GetInput("X")[0].dims.size());
    if (axis < -rank || axis >= rank) {
      ErrorStream() << "The axis " << axis << " is out of the range of the input's rank " << rank
                    << "." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::string input = x[0].tensor_name;
    if (flatten_) input = _onnx_helper->Flatten(input);
    ReadAxis(&axis_);
    // Below opset 11 ArgMax/ArgMin take no negative axis: count it from the front.
    const int64_t rank = flatten_ ? 1 : static_cast<int64_t>(x[0].dims.size());
    if (_export_opset < 11 && axis_ < 0) axis_ += rank;
    // FP64 and INT64 inputs are compared as they are: ArgMax/ArgMin take them at every opset, and
    // narrowing would merge values that FP32 or INT32 cannot tell apart.
    auto node = _onnx_helper->NewNode(node_type_, {input}, 1);
    SetNodeAttribute(node, "axis", axis_);
    SetNodeAttribute(node, "keepdims", static_cast<int64_t>(keepdims_ ? 1 : 0));
    std::string result = node->output(0);
    if (keepdims_ && flatten_) {
      result = _onnx_helper->Reshape(result, std::vector<int64_t>(x[0].dims.size(), 1));
    }
    _onnx_helper->AutoCast(result, out[0].tensor_name, 3, out[0].data_type);
  }

 private:
  // The axis from the attribute or from the constant it names; false when the constant holds
  // no value (axis left unchanged).
  bool ReadAxis(int64_t* axis) const {
    if (!IsAttrVar("axis")) {
      GetAttr("axis", axis);
      return true;
    }
    std::vector<TensorMeta> tensors =
        _program_parser->GetAttrVarTensors(_block_index, _op_index, "axis");
    std::vector<int64_t> values;
    if (tensors.empty() ||
        !_program_parser->TryGetTensorValue(_block_index, tensors[0].tensor_name, &values) ||
        values.empty()) {
      return false;
    }
    *axis = values[0];
    return true;
  }

  const char* node_type_;
  bool flatten_ = false;
  bool keepdims_ = false;
  int64_t axis_ = 0;
};

class ArgMaxMapper : public ArgReduceMapper {
 public:
  ArgMaxMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : ArgReduceMapper(p, helper, block_id, op_id, "ArgMax") {}
};

class ArgMinMapper : public ArgReduceMapper {
 public:
  ArgMinMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : ArgReduceMapper(p, helper, block_id, op_id, "ArgMin") {}
};

class ArgsortMapper : public Mapper {
 public:
  ArgsortMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttrOr("descending", &descending_, false);
    GetAttr("axis", &axis_);
  }

  int32_t MinimumOpset(bool verbose) override {
    std::vector<TensorMeta> x = GetInput("X");
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis < 0 || axis >= rank) {
      ErrorStream() << "The axis " << axis_ << " is out of the range of the input's rank " << rank
                    << "." << std::endl;
      return -1;
    }
    if (!descending_) {
      InfoStream(verbose, 11) << "While descending=False, " << MinimalOpsetText(11) << std::endl;
      return 11;
    }
    if (x[0].dims[axis] > 0) return 7;
    InfoStream(verbose, 10) << "While input shape is dynamic, " << MinimalOpsetText(10)
                            << std::endl;
    return 10;
  }

  void Opset10() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::vector<TensorMeta> indices = GetOutput("Indices");
    auto shape = _onnx_helper->NewNode("Shape", {x[0].tensor_name}, 1);
    const int64_t axis = Axis(x[0]);
    std::string k = _onnx_helper->Slice(shape->output(0), {0}, {axis}, {axis + 1});
    auto node = _onnx_helper->NewNode("TopK", {x[0].tensor_name, k},
                                      {out[0].tensor_name, indices[0].tensor_name});
    SetNodeAttribute(node, "axis", axis);
    if (_export_opset > 10) {
      SetNodeAttribute(node, "largest", static_cast<int64_t>(descending_ ? 1 : 0));
    }
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::vector<TensorMeta> indices = GetOutput("Indices");
    const int64_t axis = Axis(x[0]);
    auto node = _onnx_helper->NewNode("TopK", {x[0].tensor_name},
                                      {out[0].tensor_name, indices[0].tensor_name});
    SetNodeAttribute(node, "axis", axis);
    SetNodeAttribute(node, "k", x[0].dims[axis]);
  }

 private:
  int64_t Axis(const TensorMeta& x) const {
    return axis_ < 0 ? axis_ + static_cast<int64_t>(x.dims.size()) : axis_;
  }

  bool descending_ = false;
  int64_t axis_ = -1;
};

REGISTER_MAPPER(arg_max, ArgMaxMapper)
REGISTER_MAPPER(arg_min, ArgMinMapper)
REGISTER_MAPPER(argsort, ArgsortMapper)

}  // namespace tarvel2onnx
