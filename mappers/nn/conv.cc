// Forward convolutions: "conv2d" and "depthwise_conv2d" (Conv2dMapper), "conv3d" (Conv3dMapper)
// and "deformable_conv" (DeformConv2dMapper). The framework lists paddings per spatial axis as
// begin and end (or one symmetric value per axis); ONNX wants all begins, then all ends.

#include <string>
#include <vector>

#include "core/mapper.h"
#include "mappers/nn/auto_pad.h"

namespace tarvel2onnx {

namespace {

// Framework paddings of `spatial` axes -> ONNX "pads". Callers have checked that paddings holds
// `spatial` or 2 * `spatial` values.
std::vector<int64_t> ConvPads(const std::vector<int64_t>& paddings, size_t spatial) {
  // The size of paddings selects the layout. With two axes, {1, 2} is symmetric and gives {1, 2,
  // 1, 2}, while {1, 2, 3, 4} holds begin/end pairs and gives {1, 3, 2, 4}. Any other size would
  // be read as pairs, possibly past the end, hence the callers' check.
  std::vector<int64_t> pads(2 * spatial);
  for (size_t i = 0; i < spatial; ++i) {
    if (paddings.size() == spatial) {
      pads[i] = paddings[i];
      pads[i + spatial] = paddings[i];
    } else {
      pads[i] = paddings[2 * i];
      pads[i + spatial] = paddings[2 * i + 1];
    }
  }
  return pads;
}

// True for an empty list as well, so MinimumOpset compares the number of dilations with the number
// of axes before it asks.
bool AllOnes(const std::vector<int64_t>& values) {
  for (int64_t v : values) {
    if (v != 1) return false;
  }
  return true;
}

}  // namespace

// Conv2dMapper and Conv3dMapper differ only in the number of spatial axes and their texts.
class ConvNdMapper : public Mapper {
 public:
  // spatial_ is set in the initializer list because the body already needs it to choose the
  // default data_format. The value also fixes the sizes expected later: 2 means a 4-D filter and 2
  // or 4 paddings, 3 means a 5-D filter and 3 or 6 paddings.
  ConvNdMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id,
               size_t spatial)
      : Mapper(p, helper, block_id, op_id), spatial_(spatial) {
    GetAttr("groups", &groups_);
    GetAttr("dilations", &dilations_);
    GetAttr("strides", &strides_);
    GetAttr("paddings", &paddings_);
    GetAttrOr("padding_algorithm", &padding_algorithm_, "EXPLICIT");
    GetAttrOr("data_format", &data_format_, spatial_ == 3 ? "NCDHW" : "NCHW");
  }

  // Returns -1 after writing a reason, otherwise 7. Opset7 repeats none of these checks: it slices
  // the filter dims and converts the paddings on the strength of them.
  int32_t MinimumOpset(bool verbose) override {
    const bool is_3d = spatial_ == 3;
    if (data_format_ == (is_3d ? "NDHWC" : "NHWC")) {
      ErrorStream() << (is_3d ? "Cannot support input with NDHWC format."
                              : "Cannot support input with NHWC format.")
                    << std::endl;
      return -1;
    }
    // Any padding algorithm other than SAME and VALID reaches the explicit "pads".
    const bool explicit_pads = padding_algorithm_ != "SAME" && padding_algorithm_ != "VALID";
    // Under SAME and VALID the paddings are not looked at, since Opset7 then sets auto_pad and
    // never calls ConvPads.
    if (explicit_pads && paddings_.size() != spatial_ && paddings_.size() != 2 * spatial_) {
      ErrorStream()
          << (is_3d ? "While padding_algorithm is EXPLICIT, size of paddings should be 3 or 6."
                    : "While padding_algorithm is EXPLICIT, size of paddings should be 2 or 4.")
          << std::endl;
      return -1;
    }
    if (dilations_.size() != spatial_) {
      ErrorStream() << "Size of dilations should be " << static_cast<int64_t>(spatial_)
                    << ", but now it's " << static_cast<int64_t>(dilations_.size()) << "."
                    << std::endl;
      return -1;
    }
    if (strides_.size() != spatial_) {
      ErrorStream() << "Size of strides should be " << static_cast<int64_t>(spatial_)
                    << ", but now it's " << static_cast<int64_t>(strides_.size()) << "."
                    << std::endl;
      return -1;
    }
    // Besides the kernel extents the filter has two leading dims. Opset7 skips them with begin() +
    // 2, which needs at least that many dims to be present.
    std::vector<TensorMeta> filter = GetInput("Filter");
    if (filter[0].dims.size() != spatial_ + 2) {
      ErrorStream() << "The filter should be a " << static_cast<int64_t>(spatial_ + 2)
                    << "-D tensor, but now it has " << static_cast<int64_t>(filter[0].dims.size())
                    << " dimensions." << std::endl;
      return -1;
    }
    // Dilation only matters in combination with SAME: dilations {2, 2} are refused there but pass
    // with VALID or explicit paddings.
    if (AllOnes(dilations_)) return 7;
    if (padding_algorithm_ == "SAME") {
      ErrorStream() << "While dilations != 1, cannot support padding = 'SAME'." << std::endl;
      return -1;
    }
    return 7;
  }

  // Emits one Conv node directly on the operator's tensors. The node is created first and its
  // attributes are attached afterwards through the returned pointer.
  void Opset7() override {
    std::vector<TensorMeta> kernel = GetInput("Filter");
    std::vector<TensorMeta> input = GetInput("Input");
    std::vector<TensorMeta> output = GetOutput("Output");
    auto node = _onnx_helper->NewNode("Conv", {input[0].tensor_name, kernel[0].tensor_name},
                                      {output[0].tensor_name});
    // The kernel size is taken from the filter's shape, not from an attribute: filter dims {64, 3,
    // 7, 5} give kernel_shape {7, 5}.
    std::vector<int64_t> kernel_shape(kernel[0].dims.begin() + 2, kernel[0].dims.end());
    SetConvWindow(node, dilations_, kernel_shape, strides_, groups_);
    // ONNX does not allow pads together with auto_pad, so pads is written only when SetAutoPad has
    // set nothing.
    if (!SetAutoPad(node, padding_algorithm_)) {
      SetNodeAttribute(node, "pads", ConvPads(paddings_, spatial_));
    }
  }

 private:
  // Number of spatial axes, 2 or 3 as passed by the derived classes; the size checks and the pads
  // layout depend on it.
  size_t spatial_;

 protected:
  std::vector<int64_t> dilations_;
  std::vector<int64_t> strides_;
  std::vector<int64_t> paddings_;
  std::string padding_algorithm_ = "EXPLICIT";
  std::string data_format_ = "NCHW";
  int64_t groups_ = 1;
};

class Conv2dMapper : public ConvNdMapper {
 public:
  Conv2dMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : ConvNdMapper(p, helper, block_id, op_id, 2) {}
};

class Conv3dMapper : public ConvNdMapper {
 public:
  Conv3dMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : ConvNdMapper(p, helper, block_id, op_id, 3) {}
};

// Deformable convolution v2 (with a modulation mask): ONNX "DeformConv", opset 19.
class DeformConv2dMapper : public Mapper {
 public:
  DeformConv2dMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("deformable_groups", &deformable_groups_);
    GetAttr("strides", &strides_);
    GetAttr("paddings", &paddings_);
    GetAttr("dilations", &dilations_);
    GetAttr("groups", &groups_);
    GetAttr("im2col_step", &im2col_step_);
  }

  // Guards what Opset19 relies on: ConvPads for two axes needs 2 or 4 values, and the first filter
  // dim becomes the length of a constant.
  int32_t MinimumOpset(bool verbose) override {
    if (paddings_.size() != 2 && paddings_.size() != 4) {
      ErrorStream() << "Size of paddings should be 2 or 4, but now it's "
                    << static_cast<int64_t>(paddings_.size()) << "." << std::endl;
      return -1;
    }
    // The test for empty dims has to come first, because the following ones read dims[0]. A zero
    // or negative dimension is refused too, as it cannot serve as the bias length.
    std::vector<TensorMeta> filter = GetInput("Filter");
    // The zero bias holds one element per output channel; the dims come from the model file.
    if (filter[0].dims.empty() || filter[0].dims[0] < 1 || filter[0].dims[0] > (int64_t{1} << 24)) {
      ErrorStream() << "The number of output channels (dimension 0 of Filter) must be known and "
                       "at most 16777216."
                    << std::endl;
      return -1;
    }
    return 19;
  }

  void Opset19() override {
    std::vector<TensorMeta> input = GetInput("Input");
    std::vector<TensorMeta> kernel = GetInput("Filter");
    std::vector<TensorMeta> offset = GetInput("Offset");
    std::vector<TensorMeta> mask = GetInput("Mask");
    std::vector<TensorMeta> output = GetOutput("Output");
    // The name is obtained up front because it is used twice, as the constant's output and as an
    // input of the node below.
    std::string bias = MapperRegistry::Instance()->UniqueName("helper.constant");
    // DeformConv requires the bias to have the input's element type, so the type is derived from
    // Input. Being all zeros, it leaves the result unchanged.
    _onnx_helper->Constant(bias, std::vector<int64_t>{kernel[0].dims[0]},
                           GetOnnxDtype(input[0].data_type), 0.0f);
    // Inputs are positional in ONNX: X, W, offset, B, mask. The mask comes fifth, so the zero bias
    // fills the fourth place; without it the mask would be taken as the bias.
    auto node = _onnx_helper->NewNode("DeformConv",
                                      {input[0].tensor_name, kernel[0].tensor_name,
                                       offset[0].tensor_name, bias, mask[0].tensor_name},
                                      {output[0].tensor_name});
    SetNodeAttribute(node, "dilations", dilations_);
    SetNodeAttribute(node, "group", groups_);
    // The literal 2 is the number of spatial axes, matching the 2 or 4 paddings accepted by
    // MinimumOpset: {1, 1} becomes {1, 1, 1, 1}.
    SetNodeAttribute(node, "pads", ConvPads(paddings_, 2));
    SetNodeAttribute(node, "strides", strides_);
    // Groups of channels that share one set of offsets.
    SetNodeAttribute(node, "offset_group", deformable_groups_);
  }

 private:
  std::vector<int64_t> strides_;
  std::vector<int64_t> paddings_;
  std::vector<int64_t> dilations_;
  int64_t deformable_groups_ = 1;
  int64_t groups_ = 1;
  int64_t im2col_step_ = 64;
};

// Depthwise convolution needs no mapper of its own: its groups attribute reaches the Conv node as
// group, as for conv2d.
REGISTER_MAPPER(conv2d, Conv2dMapper)
REGISTER_MAPPER(depthwise_conv2d, Conv2dMapper)
REGISTER_MAPPER(conv3d, Conv3dMapper)
REGISTER_MAPPER(deformable_conv, DeformConv2dMapper)

}  // namespace tarvel2onnx
