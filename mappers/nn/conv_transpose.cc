// Transposed convolutions "conv2d_transpose" and "depthwise_conv2d_transpose": one ONNX
// "ConvTranspose" computed in float32 between two casts.
//
// SAME padding pads as the forward convolution of the input would: pad_sum = max((ceil(in /
// stride) - 1) * stride + kernel - in, 0), the smaller half first, so the output extent is
// (in - 1) * stride - pad_sum + kernel. With a stride above 1 (and dilation 1) and known input
// extents these pads are given explicitly; with unknown ones the node has no pads and a Slice
// (opset 10) cuts the output from pads computed at run time. Otherwise the node keeps "auto_pad"
// "SAME_UPPER", which splits the same way where the stride is 1.
//
// A non-empty "output_size" fixes the output extent inside [inferred, inferred + stride). With
// explicit pads (or VALID padding) and known input extents the difference becomes
// "output_padding"; with unknown input extents the node gets the largest output padding
// (stride - 1) and a Slice cuts the result to output_size; with "auto_pad" SAME the node gets
// "output_shape".

#include <string>
#include <utility>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"
#include "mappers/nn/auto_pad.h"

namespace tarvel2onnx {

class Conv2dTransposeMapper : public Mapper {
 public:
  Conv2dTransposeMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("groups", &groups_);
    GetAttr("dilations", &dilations_);
    GetAttr("strides", &strides_);
    GetAttr("paddings", &paddings_);
    GetAttrOr("padding_algorithm", &padding_algorithm_, "EXPLICIT");
    GetAttrOr("data_format", &data_format_, "NCHW");
    if (HasAttr("output_padding")) GetAttr("output_padding", &output_padding_);
    GetAttr("output_size", &output_size_);
    // [a, b] -> [a, b, a, b]; [H begin, H end, W begin, W end] -> [H begin, W begin, H end, W end].
    if (paddings_.size() == 2) {
      paddings_ = {paddings_[0], paddings_[1], paddings_[0], paddings_[1]};
    } else if (paddings_.size() == 4) {
      std::swap(paddings_[1], paddings_[2]);
    }
  }

  int32_t MinimumOpset(bool verbose) override {
    if (data_format_ == "NHWC") {
      ErrorStream() << "[ERROR] Cannot support NHWC format for operator "
                       "conv2d_transpose/depthwise_conv2d_transpose."
                    << std::endl;
      return -1;
    }
    if (!UsesAutoPad() && paddings_.size() != 4) {
      ErrorStream() << "While padding_algorithm is EXPLICIT, size of paddings should be 2 or 4."
                    << std::endl;
      return -1;
    }
    if (dilations_.size() != 2 || strides_.size() != 2) {
      ErrorStream() << "Size of dilations and strides should be 2, but now they are "
                    << static_cast<int64_t>(dilations_.size()) << " and "
                    << static_cast<int64_t>(strides_.size()) << "." << std::endl;
      return -1;
    }
    for (size_t i = 0; i < 2; ++i) {
      if (strides_[i] < 1 || dilations_[i] < 1) {
        ErrorStream() << "strides and dilations should be positive." << std::endl;
        return -1;
      }
    }
    std::vector<TensorMeta> filter = GetInput("Filter");
    if (filter[0].dims.size() != 4) {
      ErrorStream() << "The filter should be a 4-D tensor, but now it has "
                    << static_cast<int64_t>(filter[0].dims.size()) << " dimensions." << std::endl;
      return -1;
    }
    // The kernel extents become "kernel_shape" and enter the output size.
    if (filter[0].dims[2] < 1 || filter[0].dims[3] < 1) {
      ErrorStream() << "The kernel extents of the filter should be positive, but now they are "
                    << filter[0].dims[2] << " and " << filter[0].dims[3] << "." << std::endl;
      return -1;
    }
    if (!output_padding_.empty() && output_padding_.size() != 2) {
      ErrorStream() << "Size of output_padding should be 2, but now it's "
                    << static_cast<int64_t>(output_padding_.size()) << "." << std::endl;
      return -1;
    }
    if (!output_size_.empty()) {
      if (output_size_.size() != 2) {
        ErrorStream() << "Size of output_size should be 2, but now it's "
                      << static_cast<int64_t>(output_size_.size()) << "." << std::endl;
        return -1;
      }
      std::vector<TensorMeta> input = GetInput("Input");
      if (input[0].dims.size() != 4) {
        ErrorStream() << "The input should be a 4-D tensor, but now it has "
                      << static_cast<int64_t>(input[0].dims.size()) << " dimensions." << std::endl;
        return -1;
      }
      std::vector<int64_t> inferred;
      if (InferredSize(input[0], filter[0], &inferred)) {
        for (size_t i = 0; i < 2; ++i) {
          int64_t extra = 0;
          if (__builtin_sub_overflow(output_size_[i], inferred[i], &extra) || extra < 0 ||
              extra >= strides_[i]) {
            ErrorStream() << "output_size " << output_size_[0] << " " << output_size_[1]
                          << " cannot be reached from the inferred output size " << inferred[0]
                          << " " << inferred[1] << "." << std::endl;
            return -1;
          }
        }
      }
    }
    // The run-time crop of SAME padding takes its bounds as inputs of Slice.
    std::vector<int64_t> same_pads;
    if (PadsAsForwardSame(GetInput("Input")[0], filter[0]) &&
        !SamePads(GetInput("Input")[0], filter[0], &same_pads)) {
      return RequireOpset(verbose, 10);
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> kernel = GetInput("Filter");
    std::vector<TensorMeta> input = GetInput("Input");
    std::vector<TensorMeta> output = GetOutput("Output");
    std::string x = _onnx_helper->AutoCast(input[0].tensor_name, input[0].data_type, kFp32);
    std::string w = _onnx_helper->AutoCast(kernel[0].tensor_name, kernel[0].data_type, kFp32);
    auto node = _onnx_helper->NewNode("ConvTranspose", {x, w}, 1);
    SetConvWindow(node, dilations_, {kernel[0].dims[2], kernel[0].dims[3]}, strides_, groups_);
    std::vector<int64_t> same_pads;
    const bool crop_same =
        PadsAsForwardSame(input[0], kernel[0]) && !SamePads(input[0], kernel[0], &same_pads);
    if (!same_pads.empty()) {
      SetNodeAttribute(node, "pads", same_pads);
    } else if (crop_same) {
      SetNodeAttribute(node, "pads", std::vector<int64_t>{0, 0, 0, 0});
    } else if (!SetAutoPad(node, padding_algorithm_)) {
      SetNodeAttribute(node, "pads", paddings_);
    }
    std::string result = node->output(0);
    std::vector<int64_t> inferred;
    if (crop_same) {
      // Room for an output_size up to stride - 1 beyond the inferred extent.
      if (!output_size_.empty()) {
        SetNodeAttribute(node, "output_padding",
                         std::vector<int64_t>{strides_[0] - 1, strides_[1] - 1});
      } else if (!output_padding_.empty()) {
        SetNodeAttribute(node, "output_padding", output_padding_);
      }
      result = CropSame(result, x, {kernel[0].dims[2], kernel[0].dims[3]});
    } else if (output_size_.empty()) {
      if (!output_padding_.empty()) SetNodeAttribute(node, "output_padding", output_padding_);
    } else if (padding_algorithm_ == "SAME" && same_pads.empty()) {
      SetNodeAttribute(node, "output_shape", output_size_);
    } else if (InferredSize(input[0], kernel[0], &inferred)) {
      SetNodeAttribute(
          node, "output_padding",
          std::vector<int64_t>{output_size_[0] - inferred[0], output_size_[1] - inferred[1]});
    } else {
      SetNodeAttribute(node, "output_padding",
                       std::vector<int64_t>{strides_[0] - 1, strides_[1] - 1});
      result = _onnx_helper->Slice(result, {2, 3}, {0, 0}, output_size_);
    }
    _onnx_helper->AutoCast(result, output[0].tensor_name, 5, output[0].data_type);
  }

 private:
  bool UsesAutoPad() const { return padding_algorithm_ == "SAME" || padding_algorithm_ == "VALID"; }

  // SAME padding with a stride above 1 and dilation 1 on 4-D tensors: the framework's pads
  // depend on the input extents, which "auto_pad" does not follow.
  bool PadsAsForwardSame(const TensorMeta& input, const TensorMeta& filter) const {
    if (padding_algorithm_ != "SAME" || input.dims.size() != 4 || filter.dims.size() != 4 ||
        strides_.size() != 2 || dilations_.size() != 2) {
      return false;
    }
    return (strides_[0] > 1 || strides_[1] > 1) && dilations_[0] == 1 && dilations_[1] == 1;
  }

  // The explicit pads (ONNX order) of SAME padding as PadsAsForwardSame has it, when the input
  // extents are known; false otherwise.
  bool SamePads(const TensorMeta& input, const TensorMeta& filter,
                std::vector<int64_t>* pads) const {
    if (!PadsAsForwardSame(input, filter)) return false;
    std::vector<int64_t> begins, ends;
    for (size_t i = 0; i < 2; ++i) {
      const int64_t in = input.dims[2 + i];
      const int64_t stride = strides_[i];
      if (in <= 0 || stride < 1) return false;
      // (ceil(in / stride) - 1) * stride stays below in; the kernel comes from the model file.
      const int64_t windows = in / stride + (in % stride != 0 ? 1 : 0);
      int64_t sum = 0;
      if (__builtin_add_overflow((windows - 1) * stride, filter.dims[2 + i], &sum)) return false;
      sum = sum - in > 0 ? sum - in : 0;
      begins.push_back(sum / 2);
      ends.push_back(sum - sum / 2);
    }
    *pads = {begins[0], begins[1], ends[0], ends[1]};
    return true;
  }

  // Cuts the framework's SAME output out of the result of a node without pads, from the run-time
  // extents of x: pad_sum = max((ceil(in / stride) - 1) * stride + kernel - in, 0) with the
  // smaller half first; the output ends pad_sum below the full extent (plus the output padding),
  // or at output_size.
  std::string CropSame(const std::string& result, const std::string& x,
                       const std::vector<int64_t>& kernel) {
    constexpr int32_t kOnnxInt64 = onnx::TensorProto::INT64;
    std::vector<int64_t> below_stride, kernel_minus_stride;
    for (size_t i = 0; i < 2; ++i) {
      below_stride.push_back(strides_[i] - 1);
      kernel_minus_stride.push_back(kernel[i] - strides_[i]);
    }
    auto binary = [this](const std::string& type, const std::string& a, const std::string& b) {
      return _onnx_helper->NewNode(type, {a, b}, 1)->output(0);
    };
    const std::string shape = _onnx_helper->NewNode("Shape", {x}, 1)->output(0);
    const std::string in = _onnx_helper->Slice(shape, {0}, {2}, {4});
    const std::string stride = _onnx_helper->Constant(kOnnxInt64, strides_);
    const std::string offset = _onnx_helper->Constant(kOnnxInt64, kernel_minus_stride);
    const std::string two = _onnx_helper->Constant(kOnnxInt64, std::vector<int64_t>{2, 2});
    const std::string windows =
        binary("Div", binary("Add", in, _onnx_helper->Constant(kOnnxInt64, below_stride)), stride);
    const std::string reach = binary("Add", binary("Mul", windows, stride), offset);
    const std::string excess = binary("Sub", reach, in);
    const std::string magnitude = _onnx_helper->NewNode("Abs", {excess}, 1)->output(0);
    const std::string pad_sum = binary("Div", binary("Add", excess, magnitude), two);
    const std::string begin = binary("Div", pad_sum, two);
    std::string end;
    if (output_size_.empty()) {
      const std::string full = binary("Add", binary("Mul", in, stride), offset);
      end = binary("Sub", binary("Add", full, begin), pad_sum);
      if (!output_padding_.empty()) {
        end = binary("Add", end, _onnx_helper->Constant(kOnnxInt64, output_padding_));
      }
    } else {
      end = binary("Add", begin, _onnx_helper->Constant(kOnnxInt64, output_size_));
    }
    const std::string axes = _onnx_helper->Constant(kOnnxInt64, std::vector<int64_t>{2, 3});
    return _onnx_helper->NewNode("Slice", {result, begin, end, axes}, 1)->output(0);
  }

  // The output extents without output padding, when the input extents are known and the node
  // gets explicit pads (or VALID padding).
  bool InferredSize(const TensorMeta& input, const TensorMeta& filter,
                    std::vector<int64_t>* size) const {
    if (input.dims.size() != 4 || filter.dims.size() != 4) return false;
    std::vector<int64_t> node_pads = paddings_;
    if (padding_algorithm_ == "SAME" && !SamePads(input, filter, &node_pads)) return false;
    size->clear();
    for (size_t i = 0; i < 2; ++i) {
      const int64_t in = input.dims[2 + i];
      if (in <= 0) return false;
      const bool valid = padding_algorithm_ == "VALID";
      // (in - 1) * stride - pads + dilation * (kernel - 1) + 1, in checked arithmetic: the
      // extents and attributes come from the model file.
      int64_t span = 0, kernel = 0, reach = 0, pads = 0, value = 0;
      if (__builtin_mul_overflow(in - 1, strides_[i], &span) ||
          __builtin_sub_overflow(filter.dims[2 + i], 1, &kernel) ||
          __builtin_mul_overflow(dilations_[i], kernel, &reach) ||
          (!valid && __builtin_add_overflow(node_pads[i], node_pads[i + 2], &pads)) ||
          __builtin_sub_overflow(span, pads, &value) ||
          __builtin_add_overflow(value, reach, &value) ||
          __builtin_add_overflow(value, 1, &value)) {
        return false;
      }
      size->push_back(value);
    }
    return true;
  }

  std::vector<int64_t> dilations_;
  std::vector<int64_t> strides_;
  std::vector<int64_t> paddings_;
  std::vector<int64_t> output_padding_;
  std::vector<int64_t> output_size_;
  std::string padding_algorithm_ = "EXPLICIT";
  std::string data_format_ = "NCHW";
  int64_t groups_ = 1;
};

REGISTER_MAPPER(conv2d_transpose, Conv2dTransposeMapper)
REGISTER_MAPPER(depthwise_conv2d_transpose, Conv2dTransposeMapper)

}  // namespace tarvel2onnx
