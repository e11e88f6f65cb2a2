// bilinear / bicubic / linear / nearest / trilinear interpolation -> one Resize (opset 11 on).
//
// The target size comes, in this order of preference, from an "OutSize" or "SizeTensor" input, a
// "Scale" input, the "out_d"/"out_h"/"out_w" attributes, or the "scale" attribute. Sizes are given
// for the spatial axes only and joined after the batch and channel extents of the run-time shape;
// scales get 1.0 for the batch and channel axes. A single scale value stands for every spatial
// axis of the input.
//
// The first versions, "nearest_interp" and "bilinear_interp", turn a scale into the output size
// int(in * scale) and sample with the ratio in / out, where the _v2 operators sample with
// 1 / scale: their scales become sizes, computed from the run-time shape.
#include <map>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class InterpolateMapper : public Mapper {
 public:
  InterpolateMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttrOr("data_layout", &data_layout_, "NCHW");
    GetAttrOr("align_corners", &align_corners_, true);
    GetAttrOr("align_mode", &align_mode_, 1);
    GetAttr("out_d", &out_d_);
    GetAttr("out_h", &out_h_);
    GetAttr("out_w", &out_w_);
    op_type_ = GetOpDesc().type();
    resize_mapper["bicubic_interp_v2"] = "cubic";
    resize_mapper["bilinear_interp_v2"] = "linear";
    resize_mapper["bilinear_interp"] = "linear";
    resize_mapper["linear_interp_v2"] = "linear";
    resize_mapper["nearest_interp_v2"] = "nearest";
    resize_mapper["nearest_interp"] = "nearest";
    resize_mapper["trilinear_interp_v2"] = "linear";
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    if (data_layout_ == "NHWC") {
      ErrorStream() << "Data format of NHWC is not supported." << std::endl;
      return -1;
    }
    return 11;
  }

  void Opset11() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    const int64_t spatial = rank > 2 ? rank - 2 : 0;

    auto found = resize_mapper.find(op_type_);
    const std::string mode = found == resize_mapper.end() ? "" : found->second;
    std::string coordinate = "half_pixel";
    if (align_corners_) {
      coordinate = "align_corners";
    } else if (mode == "nearest") {
      coordinate = "asymmetric";
    } else if (align_mode_ == 1 && mode != "cubic") {
      coordinate = "asymmetric";
    }

    const bool scale_to_size = op_type_ == "nearest_interp" || op_type_ == "bilinear_interp";
    std::string sizes;
    std::string scales;
    if (HasInput("OutSize") || HasInput("SizeTensor")) {
      sizes = ComputeOutSize();
    } else if (HasInput("Scale") && scale_to_size) {
      TensorMeta scale = GetInput("Scale")[0];
      std::string cast = _onnx_helper->AutoCast(scale.tensor_name, scale.data_type, kFp32);
      sizes = ScaledSizes(x[0].tensor_name, rank, _onnx_helper->Reshape(cast, {-1}));
    } else if (HasInput("Scale")) {
      scales = ComputeScale(spatial);
    } else if (out_d_ > 0 || out_w_ > 0 || out_h_ > 0) {
      std::vector<int64_t> spatial_sizes;
      if (rank == 5) {
        spatial_sizes = {out_d_, out_h_, out_w_};
      } else if (rank == 4) {
        spatial_sizes = {out_h_, out_w_};
      } else {
        spatial_sizes = {out_w_};
      }
      sizes = _onnx_helper->Constant(onnx::TensorProto::INT64, spatial_sizes);
    } else {
      std::vector<float> scale;
      GetAttr("scale", &scale);
      if (scale.empty()) {
        float s = 0.0f;
        GetAttr("scale", &s);
        scale.assign(static_cast<size_t>(spatial), s);
      } else if (scale.size() == 1) {
        scale.assign(static_cast<size_t>(spatial), scale[0]);
      }
      if (scale_to_size) {
        sizes = ScaledSizes(x[0].tensor_name, rank,
                            _onnx_helper->Constant(onnx::TensorProto::FLOAT, scale));
      } else {
        std::vector<float> all = {1.0f, 1.0f};
        all.insert(all.end(), scale.begin(), scale.end());
        scales = _onnx_helper->Constant(onnx::TensorProto::FLOAT, all);
      }
    }

    const std::string roi = _onnx_helper->Constant(onnx::TensorProto::FLOAT, std::vector<float>{});
    std::vector<std::string> inputs;
    if (!sizes.empty()) {
      const std::string no_scales =
          _onnx_helper->Constant(onnx::TensorProto::FLOAT, std::vector<float>{});
      const std::string shape = _onnx_helper->NewNode("Shape", {x[0].tensor_name}, 1)->output(0);
      const std::string batch_channel = _onnx_helper->Slice(shape, {0}, {0}, {2});
      const std::string full = _onnx_helper->Concat({batch_channel, sizes}, 0);
      inputs = {x[0].tensor_name, roi, no_scales, full};
    } else {
      inputs = {x[0].tensor_name, roi, scales};
    }
    auto node = _onnx_helper->NewNode("Resize", inputs, {out[0].tensor_name});
    CheckOrAbort(found != resize_mapper.end(), "Cannot find " + op_type_ + " in resize_mapper.");
    SetNodeAttribute(node, "mode", mode);
    SetNodeAttribute(node, "coordinate_transformation_mode", coordinate);
    if (mode == "nearest" && coordinate == "asymmetric") {
      SetNodeAttribute(node, "nearest_mode", std::string("floor"));
    } else if (mode == "nearest" && coordinate == "align_corners") {
      // The framework takes the source index as floor(x + 0.5): halves go up, where the ONNX
      // default rounds them down.
      SetNodeAttribute(node, "nearest_mode", std::string("round_prefer_ceil"));
    }
  }

 private:
  // The spatial sizes int(in * scale) of x as a 1-D INT64 tensor, the product taken in float32.
  std::string ScaledSizes(const std::string& x, int64_t rank, const std::string& spatial_scales) {
    const std::string shape = _onnx_helper->NewNode("Shape", {x}, 1)->output(0);
    const std::string extents = _onnx_helper->Slice(shape, {0}, {2}, {rank});
    const std::string in = _onnx_helper->AutoCast(extents, kInt64, kFp32);
    auto product = _onnx_helper->NewNode("Mul", {in, spatial_scales}, 1);
    auto floor = _onnx_helper->NewNode("Floor", {product->output(0)}, 1);
    return _onnx_helper->AutoCast(floor->output(0), kFp32, kInt64);
  }

  // The spatial target sizes as a 1-D INT64 tensor.
  std::string ComputeOutSize() {
    if (HasInput("OutSize")) {
      TensorMeta size = GetInput("OutSize")[0];
      return _onnx_helper->AutoCast(size.tensor_name, size.data_type, kInt64);
    }
    return _onnx_helper->ConcatToInt64(GetInput("SizeTensor"));
  }

  // The scales of every axis: 1.0 for batch and channels, then the "Scale" input (a single value
  // repeated for each spatial axis).
  std::string ComputeScale(int64_t spatial) {
    TensorMeta scale = GetInput("Scale")[0];
    std::string cast = _onnx_helper->AutoCast(scale.tensor_name, scale.data_type, kFp32);
    const std::string ones =
        _onnx_helper->Constant(onnx::TensorProto::FLOAT, std::vector<float>{1.0f, 1.0f});
    std::vector<std::string> parts = {ones};
    bool one_value = true;  // every recorded extent is 1 (a 0-d tensor included)
    for (int64_t d : scale.dims) one_value = one_value && d == 1;
    if (one_value) {
      if (scale.dims.size() != 1) cast = _onnx_helper->Reshape(cast, {1});
      for (int64_t i = 0; i < (spatial > 0 ? spatial : 1); ++i) parts.push_back(cast);
    } else {
      parts.push_back(cast);
    }
    return _onnx_helper->Concat(parts, 0);
  }

  std::map<std::string, std::string> resize_mapper;
  std::string op_type_;
  std::string data_layout_ = "NCHW";
  int64_t align_mode_ = 1;
  int64_t out_d_ = -1;
  int64_t out_h_ = -1;
  int64_t out_w_ = -1;
  bool align_corners_ = false;
};

REGISTER_MAPPER(bicubic_interp_v2, InterpolateMapper)
REGISTER_MAPPER(bilinear_interp_v2, InterpolateMapper)
REGISTER_MAPPER(bilinear_interp, InterpolateMapper)
REGISTER_MAPPER(linear_interp_v2, InterpolateMapper)
REGISTER_MAPPER(nearest_interp_v2, InterpolateMapper)
REGISTER_MAPPER(nearest_interp, InterpolateMapper)
REGISTER_MAPPER(trilinear_interp_v2, InterpolateMapper)

}  // namespace tarvel2onnx
