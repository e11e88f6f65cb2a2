// roi_align -> RoiAlign ("avg" mode). Without "RoisNum" the batch-index input holds zeros, one
// per region: every region is pooled from the first image of the batch. With "RoisNum" (the
// number of regions of each image, in image order) region i belongs to image k when the first k
// counts sum to at most i and the first k + 1 to more.
//
// "aligned" shifts the sampling grid by half a pixel. RoiAlign states the shift through
// "coordinate_transformation_mode" from opset 16 on, whose default there ("half_pixel") is the
// aligned form; so from 16 the mode is always written, and an aligned operator needs opset 16
// (below it RoiAlign only samples the unshifted way). A negative "sampling_ratio" (the
// framework's "adaptive") becomes 0, RoiAlign's spelling of the same.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class RoiAlignMapper : public Mapper {
 public:
  RoiAlignMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    SetExperimentalFlag();
    GetAttr("pooled_height", &pooled_height_);
    GetAttr("pooled_width", &pooled_width_);
    GetAttr("spatial_scale", &spatial_scale_);
    GetAttr("sampling_ratio", &sampling_ratio_);
    GetAttrOr("aligned", &aligned_, false);
  }

  int32_t MinimumOpset(bool verbose) override {
    if (aligned_) {
      InfoStream(verbose, 16) << "While aligned is true, " << MinimalOpsetText(16) << std::endl;
      return 16;
    }
    return RequireOpset(verbose, 10);
  }

  void Opset16() override {
    auto node = BuildNode();
    SetNodeAttribute(node, "coordinate_transformation_mode",
                     std::string(aligned_ ? "half_pixel" : "output_half_pixel"));
  }

  void Opset10() override { BuildNode(); }

 private:
  std::shared_ptr<onnx::NodeProto> BuildNode() {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> rois = GetInput("ROIs");
    std::vector<TensorMeta> out = GetOutput("Out");
    auto shape = _onnx_helper->NewNode("Shape", {rois[0].tensor_name});
    std::string count = _onnx_helper->Slice(shape->output(0), {0}, {0}, {1});
    std::string batch;
    if (HasInput("RoisNum")) {
      batch = BatchIndicesFromCounts(count);
    } else {
      std::string zero = MapperRegistry::Instance()->UniqueName("helper.constant");
      _onnx_helper->Constant(zero, onnx::TensorProto::INT64, std::vector<int64_t>{0});
      batch = _onnx_helper->NewNode("Expand", {zero, count})->output(0);
    }
    auto node = _onnx_helper->NewNode("RoiAlign", {x[0].tensor_name, rois[0].tensor_name, batch},
                                      {out[0].tensor_name});
    SetNodeAttribute(node, "output_height", pooled_height_);
    SetNodeAttribute(node, "output_width", pooled_width_);
    SetNodeAttribute(node, "sampling_ratio", sampling_ratio_ < 0 ? int64_t{0} : sampling_ratio_);
    SetNodeAttribute(node, "spatial_scale", spatial_scale_);
    SetNodeAttribute(node, "mode", std::string("avg"));
    return node;
  }

  // The image index of every region (INT64 [regions]; `count` is the one-element number of
  // regions): the number of images whose running total of "RoisNum" counts, its own included,
  // is at most the region's index. Opset-9 operators only: the index ranges are the NonZero
  // positions of vectors of ones, the running totals a product with an upper triangle of ones,
  // and the number of images reached a product with a vector of ones.
  std::string BatchIndicesFromCounts(const std::string& count) {
    TensorMeta rois_num = GetInput("RoisNum")[0];
    std::string counts = _onnx_helper->AutoCast(rois_num.tensor_name, rois_num.data_type, kInt64);
    counts = _onnx_helper->Reshape(counts, {1, -1});
    auto counts_shape = _onnx_helper->NewNode("Shape", {counts});
    std::string images = _onnx_helper->Slice(counts_shape->output(0), {0}, {1}, {2});
    std::string image_ones = _onnx_helper->ConstOfShape(images, onnx::TensorProto::INT64, 1.0f);
    // [1, images] and [images, 1]: 0, 1, ..., images - 1
    std::string image_row = _onnx_helper->NewNode("NonZero", {image_ones})->output(0);
    std::string image_col = _onnx_helper->Transpose(image_row, {1, 0});
    // lower[j][k] = (k < j) and upper[j][k] = (j <= k), so totals[k] = counts[0] + ... + counts[k]
    auto lower = _onnx_helper->NewNode("Less", {image_row, image_col});
    auto upper = _onnx_helper->NewNode("Not", {lower->output(0)});
    std::string upper_int = _onnx_helper->AutoCast(upper->output(0), kBool, kInt64);
    auto totals = _onnx_helper->NewNode("MatMul", {counts, upper_int});
    // reached[i][k] = (totals[k] <= i)
    std::string region_ones = _onnx_helper->ConstOfShape(count, onnx::TensorProto::INT64, 1.0f);
    auto region_row = _onnx_helper->NewNode("NonZero", {region_ones});
    std::string region_col = _onnx_helper->Transpose(region_row->output(0), {1, 0});
    auto before = _onnx_helper->NewNode("Less", {region_col, totals->output(0)});
    auto reached = _onnx_helper->NewNode("Not", {before->output(0)});
    std::string reached_int = _onnx_helper->AutoCast(reached->output(0), kBool, kInt64);
    return _onnx_helper->NewNode("MatMul", {reached_int, image_ones})->output(0);
  }

  int64_t pooled_height_ = 1;
  int64_t pooled_width_ = 1;
  float spatial_scale_ = 1.0f;
  int64_t sampling_ratio_ = -1;
  bool aligned_ = false;
};

REGISTER_MAPPER(roi_align, RoiAlignMapper)

}  // namespace tarvel2onnx
