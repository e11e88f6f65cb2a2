// roi_align -> RoiAlign ("avg" mode) with a batch-index input of zeros, one per region: every
// region is pooled from the first image of the batch.
//
// "aligned" shifts the sampling grid by half a pixel. RoiAlign states the shift through
// "coordinate_transformation_mode" from opset 16 on, whose default there ("half_pixel") is the
// aligned form; so from 16 the mode is always written, and an aligned operator needs opset 16
// (below it RoiAlign only samples the unshifted way). A negative "sampling_ratio" (the
// framework's "adaptive") becomes 0, RoiAlign's spelling of the same.
#include <string>
#include <vector>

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
    std::string zero = MapperRegistry::Instance()->UniqueName("helper.constant");
    _onnx_helper->Constant(zero, onnx::TensorProto::INT64, std::vector<int64_t>{0});
    auto batch = _onnx_helper->NewNode("Expand", {zero, count});
    auto node =
        _onnx_helper->NewNode("RoiAlign", {x[0].tensor_name, rois[0].tensor_name, batch->output(0)},
                              {out[0].tensor_name});
    SetNodeAttribute(node, "output_height", pooled_height_);
    SetNodeAttribute(node, "output_width", pooled_width_);
    SetNodeAttribute(node, "sampling_ratio", sampling_ratio_ < 0 ? int64_t{0} : sampling_ratio_);
    SetNodeAttribute(node, "spatial_scale", spatial_scale_);
    SetNodeAttribute(node, "mode", std::string("avg"));
    return node;
  }

  int64_t pooled_height_ = 1;
  int64_t pooled_width_ = 1;
  float spatial_scale_ = 1.0f;
  int64_t sampling_ratio_ = -1;
  bool aligned_ = false;
};

REGISTER_MAPPER(roi_align, RoiAlignMapper)

}  // namespace tarvel2onnx
