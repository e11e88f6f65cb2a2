// yolo_box -> the decoding of one YOLO head spelled out of elementary nodes (needs Range, opset 11).
//
// X [N, C, H, W] is seen as [N, an, 5 + class_num, H, W] (after the an IoU channels when
// iou_aware). Per anchor and cell: centre = (sigmoid(t_xy) * scale + bias + cell) / (W, H),
// size = exp(t_wh) * anchor / (W, H) / downsample_ratio, confidence = sigmoid(t_obj) (with
// iou_aware: conf^(1 - f) * sigmoid(iou)^f), zeroed unless above conf_thresh. Boxes are
// x1, y1, x2, y2 in pixels of the image ImgSize ([N, 2]: height, width) names, optionally clipped
// to it; Scores are sigmoid(class) * confidence. The work is done in FP32.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

// An end beyond the real extent of an axis. Slice clamps it to the dimension, so it reads "to the
// end" without knowing the size at export, as long as no sliced axis is longer than this.
constexpr int64_t kEnd = 999999;

}  // namespace

// The constructor reads the attributes, and Opset11 then emits the whole graph from them in one
// pass. Anchor count, class count and scale factors are fixed at export, while batch size, H and W
// are read from the input's shape at run time.
class YoloBoxMapper : public Mapper {
 public:
  YoloBoxMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    SetExperimentalFlag();
    GetAttrOr("clip_bbox", &clip_bbox_, true);
    GetAttrOr("iou_aware", &iou_aware_, false);
    GetAttr("conf_thresh", &conf_thresh_);
    GetAttrOr("iou_aware_factor", &iou_aware_factor_, 0.5f);
    GetAttr("class_num", &class_num_);
    GetAttr("downsample_ratio", &downsample_ratio_);
    GetAttrOr("scale_x_y", &scale_x_y_, 1.0f);
    GetAttr("anchors", &anchors_);
  }

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 11); }

  void Opset11() override {
    constexpr int32_t kFloat = onnx::TensorProto::FLOAT;
    constexpr int32_t kLong = onnx::TensorProto::INT64;
    OnnxHelper* h = _onnx_helper;
    // Anchors are a flat list of (width, height) pairs, so 6 values give an = 3.
    const int64_t an = static_cast<int64_t>(anchors_.size()) / 2;

    TensorMeta x_meta = GetInput("X")[0];
    std::string x = x_meta.tensor_name;
    // ONNX arithmetic does not mix element types, and the constants below are FLOAT, so the input
    // has to be FP32 first.
    if (x_meta.data_type != kFp32) x = h->AutoCast(x, x_meta.data_type, kFp32);
    TensorMeta img = GetInput("ImgSize")[0];
    TensorMeta boxes_out = GetOutput("Boxes")[0];
    TensorMeta scores_out = GetOutput("Scores")[0];

    auto shape = h->NewNode("Shape", {x});
    // Each piece remains a one-element 1-D tensor, which lets it be concatenated into Reshape
    // targets and used as a Tile repeat count.
    std::vector<std::string> nchw = h->Split(shape->output(0), {1, 1, 1, 1}, 0);
    const std::string& n = nchw[0];
    const std::string& hh = nchw[2];
    const std::string& ww = nchw[3];
    std::string h_f = h->AutoCast(hh, kInt64, kFp32);
    std::string w_f = h->AutoCast(ww, kInt64, kFp32);
    std::string an_c = h->Constant({1}, kLong, an);

    std::string x_pred = x;
    // Drops the leading IoU channels so the remainder divides evenly by anchor. With an = 3 and
    // class_num = 80, 258 channels become 255 = 3 * 85.
    if (iou_aware_) x_pred = h->Slice(x, {0, 1, 2, 3}, {0, an, 0, 0}, {kEnd, kEnd, kEnd, kEnd});
    std::string neg1 = h->Constant({1}, kLong, int64_t{-1});
    auto shape5 = h->NewNode("Concat", {n, an_c, neg1, hh, ww});
    SetNodeAttribute(shape5, "axis", int64_t{0});
    auto x5 = h->NewNode("Reshape", {x_pred, shape5->output(0)});
    auto xt_node = h->NewNode("Transpose", {x5->output(0)});
    // Moves the per-box values last, giving [N, an, H, W, 5 + class_num]. The [H, W, 2] grid and
    // the [2] size vector then broadcast against the trailing axes, and later flattening runs by
    // anchor, row, column.
    SetNodeAttribute(xt_node, "perm", std::vector<int64_t>{0, 1, 3, 4, 2});
    const std::string xt = xt_node->output(0);

    // Cell grid [H, W, 2] of (column, row).
    std::string zero = h->Constant({}, kFloat, 0.0f);
    std::string one = h->Constant({}, kFloat, 1.0f);
    // Range takes scalars, so the one-element sizes lose their only axis.
    std::string w_s = h->Squeeze(w_f, {});
    std::string h_s = h->Squeeze(h_f, {});
    auto range_x = h->NewNode("Range", {zero, w_s, one});
    auto range_y = h->NewNode("Range", {zero, h_s, one});
    // For H = 2, W = 3 this gives 0,1,2,0,1,2, which reshaped to [2, 3, 1] holds the column of
    // each cell.
    auto tile_x = h->NewNode("Tile", {range_x->output(0), hh});
    // For the same sizes this gives 0,1,0,1,0,1. Reshaping straight to [H, W, 1] would scramble
    // the rows, so it goes to [W, H, 1] and is then transposed.
    auto tile_y = h->NewNode("Tile", {range_y->output(0), ww});
    std::string one_i = h->Constant({1}, kLong, 1.0f);
    auto s_hw = h->NewNode("Concat", {hh, ww, one_i});
    auto s_wh = h->NewNode("Concat", {ww, hh, one_i});
    SetNodeAttribute(s_hw, "axis", int64_t{0});
    SetNodeAttribute(s_wh, "axis", int64_t{0});
    auto grid_x = h->NewNode("Reshape", {tile_x->output(0), s_hw->output(0)});
    auto grid_y_wh = h->NewNode("Reshape", {tile_y->output(0), s_wh->output(0)});
    auto grid_y = h->NewNode("Transpose", {grid_y_wh->output(0)});
    SetNodeAttribute(grid_y, "perm", std::vector<int64_t>{1, 0, 2});
    auto grid = h->NewNode("Concat", {grid_x->output(0), grid_y->output(0)});
    SetNodeAttribute(grid, "axis", int64_t{2});

    // Centres as fractions of the feature map.
    std::string xy = h->Slice(xt, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 0}, {kEnd, kEnd, kEnd, kEnd, 2});
    std::string scale = h->Constant({1}, kFloat, scale_x_y_);
    // Keeps the stretched sigmoid centred on the cell: with scale 1.05 the bias is -0.025, and 0.5
    // * 1.05 - 0.025 is still 0.5.
    const double bias_value = (1.0 - static_cast<double>(scale_x_y_)) * 0.5;
    std::string bias = h->Constant({1}, kFloat, static_cast<float>(bias_value));
    // Width comes first, to match the (column, row) order of the grid and the (width, height)
    // order of the anchors.
    auto size_wh = h->NewNode("Concat", {w_f, h_f});
    SetNodeAttribute(size_wh, "axis", int64_t{0});
    auto sig_xy = h->NewNode("Sigmoid", {xy});
    auto mul_xy = h->NewNode("Mul", {sig_xy->output(0), scale});
    auto add_bias = h->NewNode("Add", {mul_xy->output(0), bias});
    auto add_grid = h->NewNode("Add", {add_bias->output(0), grid->output(0)});
    auto centre = h->NewNode("Div", {add_grid->output(0), size_wh->output(0)});

    // Sizes as fractions of the input image.
    std::vector<float> anchor_values(anchors_.begin(), anchors_.begin() + 2 * an);
    std::string anchors = h->Constant(kFloat, anchor_values);
    anchors = h->Reshape(anchors, {an, 2});
    std::string ratio = h->Constant({1}, kFloat, static_cast<float>(downsample_ratio_));
    // Network input size in pixels: 13 cells at ratio 32 make 416, so an anchor 104 wide becomes
    // 0.25.
    auto in_size = h->NewNode("Mul", {size_wh->output(0), ratio});
    auto anchors_rel = h->NewNode("Div", {anchors, in_size->output(0)});
    // Puts the anchor axis second, in line with [N, an, H, W, 2].
    anchors = h->Reshape(anchors_rel->output(0), {1, an, 1, 1, 2});
    std::string wh = h->Slice(xt, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 2}, {kEnd, kEnd, kEnd, kEnd, 4});
    auto exp_wh = h->NewNode("Exp", {wh});
    auto size = h->NewNode("Mul", {exp_wh->output(0), anchors});

    // Slicing 4 to 5 keeps a last axis of size 1, so the confidence and its mask broadcast over
    // coordinates and classes.
    std::string obj = h->Slice(xt, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 4}, {kEnd, kEnd, kEnd, kEnd, 5});
    std::string conf = h->NewNode("Sigmoid", {obj})->output(0);
    if (iou_aware_) {
      // Taken from x, because x_pred no longer holds these channels. The added last axis matches
      // the shape of conf.
      std::string iou = h->Slice(x, {0, 1, 2, 3}, {0, 0, 0, 0}, {kEnd, an, kEnd, kEnd});
      iou = h->Unsqueeze(iou, {4});
      iou = h->NewNode("Sigmoid", {iou})->output(0);
      // The two exponents sum to 1. With a factor of 0.5, conf 0.64 and IoU 0.25 give 0.8 * 0.5 =
      // 0.4.
      std::string p_conf = h->Constant({1}, kFloat, 1.0f - iou_aware_factor_);
      std::string p_iou = h->Constant({1}, kFloat, iou_aware_factor_);
      iou = h->NewNode("Pow", {iou, p_iou})->output(0);
      conf = h->NewNode("Pow", {conf, p_conf})->output(0);
      conf = h->NewNode("Mul", {conf, iou})->output(0);
    }

    std::string two = h->Constant({1}, kFloat, 2.0f);
    auto half = h->NewNode("Div", {size->output(0), two});
    auto xy1 = h->NewNode("Sub", {centre->output(0), half->output(0)});
    auto xy2 = h->NewNode("Add", {centre->output(0), half->output(0)});

    std::string thr = h->Constant({1}, kFloat, conf_thresh_);
    // The comparison is strict and follows the IoU blend, so a blended confidence equal to the
    // threshold is zeroed too.
    auto above = h->NewNode("Greater", {conf, thr});
    std::string mask = h->AutoCast(above->output(0), kBool, kFp32);
    conf = h->NewNode("Mul", {conf, mask})->output(0);

    std::string cls =
        h->Slice(xt, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 5}, {kEnd, kEnd, kEnd, kEnd, kEnd});
    cls = h->NewNode("Sigmoid", {cls})->output(0);
    cls = h->NewNode("Mul", {cls, conf})->output(0);

    std::string boxes = h->Concat({xy1->output(0), xy2->output(0)}, 4);
    // Rejected boxes become all zeros but keep their row, so every image yields an * H * W boxes,
    // for example 3 * 13 * 13 = 507.
    boxes = h->NewNode("Mul", {boxes, mask})->output(0);
    std::string neg1b = h->Constant({1}, kLong, int64_t{-1});
    std::string four = h->Constant({1}, kLong, int64_t{4});
    std::string box_shape = h->Concat({n, neg1b, four}, 0);
    boxes = h->NewNode("Reshape", {boxes, box_shape})->output(0);

    // Image size [N, 1, 2] as (height, width) -> per-coordinate scale (w, h, w, h).
    std::string img_f = h->AutoCast(img.tensor_name, img.data_type, kFp32);
    // The extra axis lets each image's size broadcast over all of its own boxes.
    img_f = h->Unsqueeze(img_f, {1});
    std::vector<std::string> ihw = h->Split(img_f, {1, 1}, 2);
    const std::string& ih = ihw[0];
    const std::string& iw = ihw[1];
    std::string img4 = h->Concat({iw, ih, iw, ih}, 2);

    std::string out_boxes;
    if (!clip_bbox_) {
      out_boxes = h->NewNode("Mul", {boxes, img4})->output(0);
    } else {
      boxes = h->NewNode("Mul", {boxes, img4})->output(0);
      std::string wh_img = h->Concat({iw, ih}, 2);
      // The largest coordinate is size - 1, so 415 for a width of 416.
      auto limit = h->NewNode("Sub", {wh_img, one});
      std::vector<std::string> parts = h->Split(boxes, {2, 2}, 2);
      // Each corner is clipped on one side only: the top-left from below at 0, the bottom-right
      // from above at the limit.
      auto p1 = h->NewNode("Relu", {parts[0]});
      auto p2 = h->NewNode("Min", {parts[1], limit->output(0)});
      out_boxes = h->Concat({p1->output(0), p2->output(0)}, 2);
    }
    h->AutoCast(out_boxes, boxes_out.tensor_name, kFp32, boxes_out.data_type);

    std::string cn = h->Constant({1}, kLong, class_num_);
    // Flattens in the same order as the boxes, so row i of Scores describes row i of Boxes. This
    // relies on class_num matching the channel count that the earlier Reshape inferred; otherwise
    // -1 would absorb the difference and the rows would not line up.
    std::string score_shape = h->Concat({n, neg1b, cn}, 0);
    auto scores = h->NewNode("Reshape", {cls, score_shape});
    h->AutoCast(scores->output(0), scores_out.tensor_name, kFp32, scores_out.data_type);
  }

 private:
  bool clip_bbox_ = true;
  bool iou_aware_ = false;
  float conf_thresh_ = 0.01f;
  float iou_aware_factor_ = 0.5f;
  int64_t class_num_ = 1;
  // Input pixels per grid cell, along both axes.
  int64_t downsample_ratio_ = 32;
  float scale_x_y_ = 1.0f;
  std::vector<int64_t> anchors_;
};

REGISTER_MAPPER(yolo_box, YoloBoxMapper)

}  // namespace tarvel2onnx
