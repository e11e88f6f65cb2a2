// Pooling: "pool2d" and "max_pool2d_with_index" (Pool2dMapper, NCHW), "pool3d" and
// "max_pool3d_with_index" (Pool3dMapper, NCDHW). Three forms:
//   - global pooling (also adaptive pooling to an output of ones);
//   - adaptive pooling whose windows are those of a fixed kernel and stride, as ordinary pooling;
//   - ordinary pooling with explicit pads or an auto_pad mode. ONNX wants every pad smaller than
//     the kernel on its axis; where that does not hold, the padding moves into a separate "Pad"
//     node: max pooling pads with the lowest value of the type, average pooling with zeros, and
//     exclusive average pooling divides by the pooled count of input cells (the same pooling over
//     a padded tensor of ones), so padded cells are never counted.
// Inputs of other types than FP16/FP32 are pooled in FP32 between two casts.

#include <algorithm>
#include <memory>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"
#include "mappers/nn/auto_pad.h"

namespace tarvel2onnx {

class PoolNdMapper : public Mapper {
 public:
  PoolNdMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id,
               size_t spatial)
      : Mapper(p, helper, block_id, op_id), spatial_(spatial) {
    supported_dtypes_ = {kFp16, kFp32};
    op_mapper_["max"] = {"MaxPool", "GlobalMaxPool"};
    op_mapper_["avg"] = {"AveragePool", "GlobalAveragePool"};
    with_index_ = GetOpDesc().type().find("with_index") != std::string::npos;
    const bool is_2d = spatial_ == 2;
    GetAttr("global_pooling", &global_pooling_);
    GetAttrOr("adaptive", &adaptive_, false);
    GetAttr("strides", &strides_);
    GetAttr("paddings", &paddings_);
    if (is_2d && with_index_) return;
    if (!is_2d) GetAttr("ksize", &ksize_);
    if (with_index_) return;
    GetAttr("pooling_type", &pooling_type_);
    GetAttrOr("data_format", &data_format_, is_2d ? "NCHW" : "NCDHW");
    GetAttr("ceil_mode", &ceil_mode_);
    GetAttrOr("padding_algorithm", &padding_algorithm_, "EXPLICIT");
    bool exclusive = true;
    if (!is_2d || HasAttr("exclusive")) GetAttr("exclusive", &exclusive);
    count_include_pad_ = !exclusive;
  }

  int32_t MinimumOpset(bool verbose) override {
    const bool is_2d = spatial_ == 2;
    if (data_format_ == (is_2d ? "NHWC" : "NDHWC")) {
      ErrorStream() << (is_2d ? "NHWC format is not supported." : "NDHWC format is not supported.")
                    << std::endl;
      return -1;
    }
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (is_2d) {
      if (IsAttrVar("ksize")) {
        ErrorStream() << "While Attribute(ksize)'s type is Tensor, it's not supported."
                      << std::endl;
        return -1;
      }
      GetAttr("ksize", &ksize_);
    }
    if (!global_pooling_ && !CheckLists(x[0])) return -1;
    if (global_pooling_ || AllOnes(ksize_)) {
      // The global form needs a pooling op as much as the others.
      if (!KnownPoolingType()) return -1;
      if (ceil_mode_) return CeilModeMinimum(verbose);
      return 7;
    }
    if (adaptive_) {
      for (const TensorMeta& arg : x) {
        for (size_t i = 2; i < arg.dims.size(); ++i) {
          if (arg.dims[i] == -1) {
            ErrorStream() << "Adaptive only support static input shape." << std::endl;
            return -1;
          }
        }
      }
      bool equal = out[0].dims.size() == spatial_ + 2;
      for (size_t i = 0; equal && i < spatial_; ++i) {
        const int64_t in = x[0].dims[2 + i];
        const int64_t o = out[0].dims[2 + i];
        // An output extent of 0 (or unknown) or above the input extent has no fixed window.
        equal = o >= 1 && o <= in && AdaptiveWindowsFixed(in, o);
      }
      if (!equal) {
        auto err = ErrorStream();
        err << "Cannot convert adaptive pool with input_size:";
        for (size_t i = 0; i < spatial_; ++i) err << " " << x[0].dims[2 + i];
        err << " output_size:";
        for (size_t i = 2; i < out[0].dims.size(); ++i) err << " " << out[0].dims[i];
        err << std::endl;
        return -1;
      }
    }
    if (with_index_) return 9;
    if (!KnownPoolingType()) return -1;
    if (ceil_mode_) return CeilModeMinimum(verbose);
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (spatial_ == 2) GetAttr("ksize", &ksize_);
    if (global_pooling_ || (adaptive_ && AllOnes(ksize_))) {
      GlobalPool(x[0], out[0]);
    } else if (adaptive_) {
      AdaptivePool(x, out);
    } else {
      NoAdaptivePool(x, out);
    }
  }

 private:
  static bool AllOnes(const std::vector<int64_t>& values) {
    return std::all_of(values.begin(), values.end(), [](int64_t v) { return v == 1; });
  }

  // Whether adaptive pooling of input_size cells to output_size windows (1 <= output_size <=
  // input_size) is ordinary pooling with stride in / out and kernel in - (out - 1) * stride.
  // Window i spans [floor(i * in / out), ceil((i + 1) * in / out)); with in = q * out + r the
  // window starts are i * q + floor(i * r / out), which step evenly only for r = 0 or r = 1, and
  // then every window holds q (r = 0) or q + 1 (r = 1) cells. Windows of one length are not
  // enough: 10 into 4 gives four windows of 3 cells starting at 0, 2, 5 and 7.
  static bool AdaptiveWindowsFixed(int64_t input_size, int64_t output_size) {
    return input_size % output_size <= 1;
  }

  bool KnownPoolingType() {
    if (with_index_ || op_mapper_.count(pooling_type_)) return true;
    ErrorStream() << "Cannot find " << pooling_type_ << " in pool op_mapper." << std::endl;
    return false;
  }

  int32_t CeilModeMinimum(bool verbose) {
    InfoStream(verbose, 10) << "While ceil_model is True, " << MinimalOpsetText(10) << std::endl;
    return 10;
  }

  // The list lengths and the input rank that the non-global bodies read.
  bool CheckLists(const TensorMeta& x) {
    const int64_t n = static_cast<int64_t>(spatial_);
    if (ksize_.size() != spatial_) {
      ErrorStream() << "Size of ksize should be " << n << ", but now it's "
                    << static_cast<int64_t>(ksize_.size()) << "." << std::endl;
      return false;
    }
    if (x.dims.size() != spatial_ + 2) {
      ErrorStream() << "The input should be a " << n + 2 << "-D tensor, but now it has "
                    << static_cast<int64_t>(x.dims.size()) << " dimensions." << std::endl;
      return false;
    }
    // Adaptive pooling takes its windows from the extents of X and Out alone.
    if (adaptive_) return true;
    if (strides_.size() != spatial_) {
      ErrorStream() << "Size of strides should be " << n << ", but now it's "
                    << static_cast<int64_t>(strides_.size()) << "." << std::endl;
      return false;
    }
    if (paddings_.size() != spatial_ && paddings_.size() != 2 * spatial_) {
      ErrorStream() << "Size of paddings should be " << n << " or " << 2 * n << ", but now it's "
                    << static_cast<int64_t>(paddings_.size()) << "." << std::endl;
      return false;
    }
    for (size_t i = 0; i < spatial_; ++i) {
      if (ksize_[i] < 1 || strides_[i] < 1) {
        ErrorStream() << "ksize and strides should be positive." << std::endl;
        return false;
      }
    }
    for (int64_t pad : paddings_) {
      if (pad < 0) {
        ErrorStream() << "paddings should not be negative." << std::endl;
        return false;
      }
    }
    return true;
  }

  std::string LocalOp() const { return with_index_ ? "MaxPool" : op_mapper_.at(pooling_type_)[0]; }
  bool IsMax() const { return with_index_ || pooling_type_ == "max"; }

  // The input of the pooling node: X itself, or X cast to FP32.
  std::string PoolInput(const TensorMeta& x) const {
    if (supported_dtypes_.count(x.data_type)) return x.tensor_name;
    return _onnx_helper->AutoCast(x.tensor_name, x.data_type, kFp32);
  }
  int32_t PoolType(const TensorMeta& x) const {
    return supported_dtypes_.count(x.data_type) ? x.data_type : kFp32;
  }

  // The node computing `op_type` of `input`, writing Out directly when no cast follows.
  std::shared_ptr<onnx::NodeProto> PoolNode(const std::string& op_type, const std::string& input,
                                            const TensorMeta& x, const TensorMeta& out, bool last) {
    if (last && supported_dtypes_.count(x.data_type)) {
      return _onnx_helper->NewNode(op_type, {input}, {out.tensor_name});
    }
    return _onnx_helper->NewNode(op_type, {input}, 1);
  }

  // Casts a pooled result back to Out's type when the input was cast.
  void Finish(const std::string& result, const TensorMeta& x, const TensorMeta& out) {
    if (!supported_dtypes_.count(x.data_type)) {
      _onnx_helper->AutoCast(result, out.tensor_name, kFp32, out.data_type);
    }
  }

  void GlobalPool(const TensorMeta& x, const TensorMeta& out) {
    const std::string op_type = with_index_ ? "GlobalMaxPool" : op_mapper_.at(pooling_type_)[1];
    std::string input = PoolInput(x);
    auto node = PoolNode(op_type, input, x, out, true);
    Finish(node->output(0), x, out);
  }

  std::string AutoPadValue() const {
    if (padding_algorithm_ == "SAME") return "SAME_UPPER";
    if (padding_algorithm_ == "VALID") return "VALID";
    return "NOTSET";
  }

  void AdaptivePool(const std::vector<TensorMeta>& x, const std::vector<TensorMeta>& out) {
    std::vector<int64_t> kernels;
    std::vector<int64_t> strides;
    for (size_t i = 0; i < spatial_; ++i) {
      const int64_t in = x[0].dims[2 + i];
      const int64_t o = out[0].dims[2 + i];
      const int64_t stride = in / o;
      strides.push_back(stride);
      kernels.push_back(in - (o - 1) * stride);
    }
    std::string input = PoolInput(x[0]);
    auto node = PoolNode(LocalOp(), input, x[0], out[0], true);
    SetNodeAttribute(node, "kernel_shape", kernels);
    SetNodeAttribute(node, "strides", strides);
    if (_export_opset > 10) SetNodeAttribute(node, "ceil_mode", static_cast<int64_t>(ceil_mode_));
    SetNodeAttribute(node, "auto_pad", AutoPadValue());
    if (pooling_type_ == "avg") {
      SetNodeAttribute(node, "count_include_pad", static_cast<int64_t>(count_include_pad_));
    }
    Finish(node->output(0), x[0], out[0]);
  }

  void SetLocalPoolAttributes(const std::shared_ptr<onnx::NodeProto>& node, bool include_pad) {
    SetNodeAttribute(node, "kernel_shape", ksize_);
    SetNodeAttribute(node, "strides", strides_);
    if (!SetAutoPad(node, padding_algorithm_)) SetNodeAttribute(node, "pads", paddings_);
    if (with_index_) return;
    if (_export_opset >= 10) SetNodeAttribute(node, "ceil_mode", static_cast<int64_t>(ceil_mode_));
    if (pooling_type_ == "avg") {
      SetNodeAttribute(node, "count_include_pad", static_cast<int64_t>(include_pad));
    }
  }

  // A constant "Pad" of input (element type `type`, a framework code) by pads, filled with value.
  std::string PadNode(const std::string& input, const std::vector<int64_t>& pads, float value,
                      int32_t type) {
    std::vector<std::string> inputs = {input};
    if (_export_opset >= 11) {
      inputs.push_back(_onnx_helper->Constant(onnx::TensorProto::INT64, pads));
      std::string fill =
          _onnx_helper->Constant(onnx::TensorProto::FLOAT, std::vector<float>{value});
      // The fill value has the element type of the padded tensor.
      if (type != kFp32) fill = _onnx_helper->AutoCast(fill, kFp32, type);
      inputs.push_back(fill);
    }
    auto node = _onnx_helper->NewNode("Pad", inputs, 1);
    SetNodeAttribute(node, "mode", std::string("constant"));
    if (_export_opset < 11) {
      SetNodeAttribute(node, "pads", pads);
      SetNodeAttribute(node, "value", value);
    }
    return node->output(0);
  }

  // A [1, 1, spatial extents of x] tensor of ones in element type `type` (a framework code).
  std::string OnesLikeSpatial(const std::string& x, int32_t type) {
    std::vector<int64_t> unit(spatial_ + 2, 1);
    std::string one =
        _onnx_helper->Constant(unit, onnx::TensorProto::FLOAT, std::vector<float>{1.0f});
    if (type != kFp32) one = _onnx_helper->AutoCast(one, kFp32, type);
    auto shape = _onnx_helper->NewNode("Shape", {x}, 1);
    std::string extents =
        _onnx_helper->Slice(shape->output(0), {0}, {2}, {static_cast<int64_t>(spatial_ + 2)});
    std::string lead = _onnx_helper->Constant(onnx::TensorProto::INT64, std::vector<int64_t>{1, 1});
    std::string repeats = _onnx_helper->Concat({lead, extents}, 0);
    return _onnx_helper->NewNode("Tile", {one, repeats}, 1)->output(0);
  }

  void NoAdaptivePool(const std::vector<TensorMeta>& x, const std::vector<TensorMeta>& out) {
    const size_t n = spatial_;
    // ONNX order: all begin paddings, then all end paddings.
    std::vector<int64_t> pads(2 * n);
    for (size_t i = 0; i < n; ++i) {
      pads[i] = paddings_.size() == n ? paddings_[i] : paddings_[2 * i];
      pads[i + n] = paddings_.size() == n ? paddings_[i] : paddings_[2 * i + 1];
    }
    paddings_ = pads;
    // Under "SAME" and "VALID" the algorithm alone decides the padding: "paddings" is ignored.
    if (padding_algorithm_ == "SAME" || padding_algorithm_ == "VALID") {
      std::fill(paddings_.begin(), paddings_.end(), 0);
    }
    // A kernel larger than the padded input is clipped to it. (Paddings are non-negative, so an
    // overflowing sum is larger than any kernel.) Under "SAME" the padding grows with the kernel,
    // so every window covers the input and the kernel stays as it is.
    for (size_t i = 0; i < n && padding_algorithm_ != "SAME"; ++i) {
      const int64_t e = x[0].dims[2 + i];
      int64_t padded = 0;
      if (e > 0 && !__builtin_add_overflow(e, paddings_[i], &padded) &&
          !__builtin_add_overflow(padded, paddings_[i + n], &padded) && padded < ksize_[i]) {
        ksize_[i] = padded;
      }
    }
    std::string input = PoolInput(x[0]);
    const int32_t type = PoolType(x[0]);
    bool pad_node = false;
    for (size_t i = 0; i < n; ++i) {
      if (paddings_[i] >= ksize_[i] || paddings_[i + n] >= ksize_[i]) pad_node = true;
    }
    if (!pad_node) {
      auto node = PoolNode(LocalOp(), input, x[0], out[0], true);
      SetLocalPoolAttributes(node, count_include_pad_);
      Finish(node->output(0), x[0], out[0]);
      return;
    }

    std::vector<int64_t> onnx_pads(2 * (n + 2), 0);
    for (size_t i = 0; i < n; ++i) {
      onnx_pads[2 + i] = paddings_[i];
      onnx_pads[n + 4 + i] = paddings_[i + n];
    }
    const bool exclusive_avg = !IsMax() && !count_include_pad_;
    float fill = 0.0f;
    if (IsMax()) {
      fill = type == kFp16 ? -65504.0f : std::numeric_limits<float>::lowest();
    }
    std::string ones;
    if (exclusive_avg) ones = OnesLikeSpatial(input, type);
    std::string padded = PadNode(input, onnx_pads, fill, type);
    std::fill(paddings_.begin(), paddings_.end(), 0);
    if (!exclusive_avg) {
      auto node = PoolNode(LocalOp(), padded, x[0], out[0], true);
      SetLocalPoolAttributes(node, count_include_pad_);
      Finish(node->output(0), x[0], out[0]);
      return;
    }
    // sum / kernel over the padded input, divided by count / kernel over the padded ones.
    auto sums = PoolNode(LocalOp(), padded, x[0], out[0], false);
    SetLocalPoolAttributes(sums, true);
    std::string padded_ones = PadNode(ones, onnx_pads, 0.0f, type);
    auto counts = PoolNode(LocalOp(), padded_ones, x[0], out[0], false);
    SetLocalPoolAttributes(counts, true);
    std::shared_ptr<onnx::NodeProto> div;
    if (supported_dtypes_.count(x[0].data_type)) {
      div =
          _onnx_helper->NewNode("Div", {sums->output(0), counts->output(0)}, {out[0].tensor_name});
    } else {
      div = _onnx_helper->NewNode("Div", {sums->output(0), counts->output(0)}, 1);
    }
    Finish(div->output(0), x[0], out[0]);
  }

  size_t spatial_;
  bool with_index_ = false;

  std::unordered_set<int32_t> supported_dtypes_;
  bool ceil_mode_ = false;
  bool global_pooling_ = false;
  bool adaptive_ = false;
  bool count_include_pad_ = false;
  std::string data_format_;
  std::string pooling_type_;
  std::string padding_algorithm_;
  std::vector<int64_t> ksize_;
  std::vector<int64_t> paddings_;
  std::vector<int64_t> strides_;
  std::map<std::string, std::vector<std::string>> op_mapper_;
};

class Pool2dMapper : public PoolNdMapper {
 public:
  Pool2dMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : PoolNdMapper(p, helper, block_id, op_id, 2) {}
};

class Pool3dMapper : public PoolNdMapper {
 public:
  Pool3dMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : PoolNdMapper(p, helper, block_id, op_id, 3) {}
};

REGISTER_MAPPER(max_pool2d_with_index, Pool2dMapper)
REGISTER_MAPPER(pool2d, Pool2dMapper)
REGISTER_MAPPER(max_pool3d_with_index, Pool3dMapper)
REGISTER_MAPPER(pool3d, Pool3dMapper)

}  // namespace tarvel2onnx
