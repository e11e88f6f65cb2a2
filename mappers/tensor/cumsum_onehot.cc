// cumsum -> CumSum with the axis as a 0-d INT64 input (a constant, or the cast variable "axis");
// "flatten" sums the input reshaped to 1-D, and a 0-d input is summed as one element.
// "exclusive" and "reverse" become the CumSum attributes of the same names.
// one_hot_v2 -> OneHot on the indices cast to INT64, with the off/on values [0, 1] in the
// output's type (FLOAT, then a Cast, for a FLOAT16 output) and the depth from "depth_tensor" or
// the "depth" attribute.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class CumsumMapper : public Mapper {
 public:
  CumsumMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("flatten", &flatten_);
    if (HasAttr("exclusive")) GetAttr("exclusive", &exclusive_);
    if (HasAttr("reverse")) GetAttr("reverse", &reverse_);
  }

  int32_t MinimumOpset(bool verbose) override {
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    if (rank > 0 && !flatten_ && HasAttr("axis") && !IsAttrVar("axis")) {
      int64_t axis = 0;
      GetAttr("axis", &axis);
      if (axis < -rank || axis >= rank) {
        ErrorStream() << "The axis " << axis << " of cumsum is out of the range of the input's "
                      << rank << " axes." << std::endl;
        return -1;
      }
    }
    return RequireOpset(verbose, 11);
  }

  void Opset11() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta out = GetOutput("Out")[0];
    // ONNX CumSum takes INT32, INT64, FLOAT and DOUBLE; other types are summed in FP32.
    const bool native = x.data_type == kInt32 || x.data_type == kInt64 || x.data_type == kFp32 ||
                        x.data_type == kFp64;
    const int32_t sum_type = native ? x.data_type : kFp32;

    if (!x.dims.empty()) {
      std::string axis;
      if (flatten_) {
        // The flattened data has the one axis 0, whatever "axis" says.
        axis = _onnx_helper->Constant({}, onnx::TensorProto::INT64, int64_t{0});
      } else if (IsAttrVar("axis")) {
        const TensorMeta var =
            _program_parser->GetAttrVarTensors(_block_index, _op_index, "axis")[0];
        axis = _onnx_helper->AutoCast(var.tensor_name, var.data_type, kInt64);
      } else {
        GetAttr("axis", &axis_);
        axis = _onnx_helper->Constant({}, GetOnnxDtype(kInt64), axis_);
      }
      std::string data = x.tensor_name;
      if (!native) data = _onnx_helper->AutoCast(data, x.data_type, kFp32);
      if (flatten_) data = _onnx_helper->Reshape(data, {-1});
      if (native) {
        SetFlags(_onnx_helper->NewNode("CumSum", {data, axis}, {out.tensor_name}));
        return;
      }
      auto node = _onnx_helper->NewNode("CumSum", {data, axis}, 1);
      SetFlags(node);
      _onnx_helper->AutoCast(node->output(0), out.tensor_name, kFp32, out.data_type);
      return;
    }

    // 0-d input: summed as a one-element 1-D tensor.
    const std::string axis = _onnx_helper->Constant({}, GetOnnxDtype(kInt64), int32_t{0});
    std::string data = x.tensor_name;
    if (!native) data = _onnx_helper->AutoCast(data, x.data_type, kFp32);
    data = _onnx_helper->Unsqueeze(data, {0});
    auto node = _onnx_helper->NewNode("CumSum", {data, axis}, 1);
    SetFlags(node);
    if (flatten_) {
      _onnx_helper->AutoCast(node->output(0), out.tensor_name, sum_type, out.data_type);
    } else if (native) {
      _onnx_helper->Squeeze(node->output(0), out.tensor_name, {0});
    } else {
      const std::string squeezed = _onnx_helper->Squeeze(node->output(0), {0});
      _onnx_helper->AutoCast(squeezed, out.tensor_name, kFp32, out.data_type);
    }
  }

 private:
  void SetFlags(const std::shared_ptr<onnx::NodeProto>& node) const {
    if (exclusive_) SetNodeAttribute(node, "exclusive", int64_t{1});
    if (reverse_) SetNodeAttribute(node, "reverse", int64_t{1});
  }

  int64_t axis_ = -1;
  bool flatten_ = false;
  bool exclusive_ = false;
  bool reverse_ = false;
};

class OneHotV2Mapper : public Mapper {
 public:
  OneHotV2Mapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("allow_out_of_range", &allow_out_of_range_);
    GetAttr("depth", &depth_);
    GetAttr("dtype", &dtype_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    if (allow_out_of_range_) {
      ErrorStream() << "allow_out_of_range is not supported in one_hot_v2." << std::endl;
      return -1;
    }
    const TensorMeta out = GetOutput("Out")[0];
    if (static_cast<int64_t>(out.data_type) != dtype_) {
      ErrorStream() << "dtype attribute and output dtype do not match." << std::endl;
      return -1;
    }
    return 9;
  }

  void Opset9() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const std::string indices = _onnx_helper->AutoCast(x.tensor_name, x.data_type, kInt64);
    // A FLOAT16 result is encoded in FLOAT and cast: the constant builders take no FLOAT16.
    const bool half = out.data_type == kFp16;
    const std::string values = _onnx_helper->Constant(
        half ? onnx::TensorProto::FLOAT : GetOnnxDtype(out.data_type), std::vector<int64_t>{0, 1});
    std::string depth;
    if (HasInput("depth_tensor")) {
      depth = GetInput("depth_tensor")[0].tensor_name;
    } else {
      depth = _onnx_helper->Constant({1}, GetOnnxDtype(x.data_type), depth_);
    }
    if (!half) {
      _onnx_helper->NewNode("OneHot", {indices, depth, values}, {out.tensor_name});
      return;
    }
    auto node = _onnx_helper->NewNode("OneHot", {indices, depth, values}, 1);
    _onnx_helper->AutoCast(node->output(0), out.tensor_name, kFp32, kFp16);
  }

 private:
  bool allow_out_of_range_ = false;
  int64_t depth_ = -1;
  int64_t dtype_ = kFp32;
};

REGISTER_MAPPER(cumsum, CumsumMapper)
REGISTER_MAPPER(one_hot_v2, OneHotV2Mapper)

}  // namespace tarvel2onnx
