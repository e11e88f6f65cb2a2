// multiclass_nms3 -> NonMaxSuppression (opset 10), removal of the background class, an optional
// top-k over all kept detections and the outputs Out [K, 6] (class, score, x1, y1, x2, y2),
// Index [K, 1] (box index within the image) and NmsRoisNum [1] (K). For the deploy backend
// "tensorrt" it is one BatchedNMSDynamic_TRT plugin node of the domain "Tarvel" instead.
//
// The graph addresses image 0 only: the kept (class, box) pairs index the flattened scores
// without their batch index. Boxes and scores are handled in FP32 (other types are cast in and
// Out is cast back to its declared type). A negative nms_top_k (the framework's "no limit") keeps
// every box of a class, and a box count the model leaves open is read from the scores' shape.
// The plugin gives no Index, so a program that reads Index (a fetch or an operator in any block)
// is refused for "tensorrt" rather than exported with an output no node writes.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

constexpr int64_t kTensorRTLimit = 4096;
// What NonMaxSuppression is given as "max per class" when the framework sets no limit.
constexpr int64_t kNoLimit = 2147483647;

}  // namespace

class NMSMapper : public Mapper {
 public:
  NMSMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    SetExperimentalFlag();
    GetAttr("normalized", &normalized_);
    GetAttr("nms_threshold", &nms_threshold_);
    GetAttr("score_threshold", &score_threshold_);
    GetAttr("nms_eta", &nms_eta_);
    GetAttr("nms_top_k", &nms_top_k_);
    GetAttr("background_label", &background_label_);
    GetAttr("keep_top_k", &keep_top_k_);
  }

  int32_t MinimumOpset(bool verbose) override {
    TensorMeta boxes = GetInput("BBoxes")[0];
    TensorMeta scores = GetInput("Scores")[0];
    if (scores.dims.size() != 3) {
      ErrorStream() << "Lod Tensor input is not supported, which means the shape of input(scores) "
                       "is [M, C] now, but Tarvel2ONNX only support [N, C, M]."
                    << std::endl;
      return -1;
    }
    if (boxes.dims.size() != 3) {
      ErrorStream() << "Only support input boxes as 3-D Tensor, but now it's rank is "
                    << static_cast<int64_t>(boxes.dims.size()) << "." << std::endl;
      return -1;
    }
    if (scores.dims[1] <= 0) {
      ErrorStream() << "The 2nd-dimension of score should be fixed(means the number of classes), "
                       "but now it's "
                    << scores.dims[1] << "." << std::endl;
      return -1;
    }
    if (_target_backend == "tensorrt" && HasOutput("Index")) {
      const std::string index = GetOutput("Index")[0].tensor_name;
      if (IsRead(index)) {
        ErrorStream() << "The tensorrt form of multiclass_nms3 gives no Index output, but the "
                         "program reads Index ("
                      << index << ")." << std::endl;
        return -1;
      }
    }
    return RequireOpset(verbose, 10);
  }

  void Opset10() override {
    if (nms_eta_ < 1.0f) {
      // Below 1 the framework lowers the IoU threshold after each kept box; neither
      // NonMaxSuppression nor the TensorRT plugin can.
      WarningStream() << "[WARNING] Due to the operator multiclass_nms3, nms_eta=" << nms_eta_
                      << " (an adaptive nms_threshold) is not supported, the exported ONNX model "
                         "keeps nms_threshold fixed at "
                      << nms_threshold_ << "." << std::endl;
    }
    if (_target_backend == "tensorrt") {
      ExportForTensorRT();
      return;
    }
    OnnxHelper* h = _onnx_helper;
    TensorMeta boxes = GetInput("BBoxes")[0];
    TensorMeta scores = GetInput("Scores")[0];
    if (boxes.dims[0] != 1) {
      WarningStream() << "[WARNING] Due to the operator multiclass_nms3, the exported ONNX model "
                         "will only supports inference with input batch_size == 1."
                      << std::endl;
    }
    const std::string boxes_f = AsFloat(boxes);
    const std::string scores_f = AsFloat(scores);
    std::string score_thr = h->Constant({1}, onnx::TensorProto::FLOAT, score_threshold_);
    std::string iou_thr = h->Constant({1}, onnx::TensorProto::FLOAT, nms_threshold_);
    std::string max_per_class =
        h->Constant({1}, onnx::TensorProto::INT64, nms_top_k_ < 0 ? kNoLimit : nms_top_k_);
    std::string selected = MapperRegistry::Instance()->UniqueName("nms.selected_index");
    std::string nms_boxes = boxes_f;
    if (!normalized_) {
      // Unnormalised boxes span x1..x2 inclusive: the suppression sees x2 + 1 and y2 + 1.
      std::string one = h->Constant({1}, GetOnnxDtype(kFp32), 1.0f);
      std::vector<std::string> b = h->Split(boxes_f, {1, 1, 1, 1}, 2);
      auto e2 = h->NewNode("Add", {b[2], one});
      auto e3 = h->NewNode("Add", {b[3], one});
      auto joined = h->NewNode("Concat", {b[0], b[1], e2->output(0), e3->output(0)});
      SetNodeAttribute(joined, "axis", int64_t{2});
      nms_boxes = joined->output(0);
    }
    h->NewNode("NonMaxSuppression", {nms_boxes, scores_f, max_per_class, iou_thr, score_thr},
               {selected});
    KeepTopK(selected, boxes_f, scores_f);
  }

 private:
  // Whether a fetch or any operator of any block takes the variable as an input.
  bool IsRead(const std::string& name) const {
    const ProgramParser* p = _program_parser;
    for (int32_t b = 0; b < p->BlockCount(); ++b) {
      for (int32_t i = 0; i < p->OpCount(b); ++i) {
        for (const auto& slot : p->GetOperator(b, i).inputs()) {
          for (const auto& argument : slot.arguments()) {
            if (argument == name) return true;
          }
        }
      }
    }
    return false;
  }

  // The tensor's name, or a cast of it to FP32 when it holds another type.
  std::string AsFloat(const TensorMeta& t) {
    if (t.data_type == kFp32) return t.tensor_name;
    return _onnx_helper->AutoCast(t.tensor_name, t.data_type, kFp32);
  }

  void KeepTopK(const std::string& selected, const std::string& boxes, const std::string& scores) {
    OnnxHelper* h = _onnx_helper;
    constexpr int32_t kLong = onnx::TensorProto::INT64;
    TensorMeta scores_meta = GetInput("Scores")[0];
    TensorMeta out = GetOutput("Out")[0];

    std::string c1 = h->Constant({1}, kLong, int64_t{1});
    std::string c2 = h->Constant({1}, kLong, int64_t{2});
    auto cls_node = h->NewNode("Gather", {selected, c1});
    SetNodeAttribute(cls_node, "axis", int64_t{1});
    auto box_node = h->NewNode("Gather", {selected, c2});
    SetNodeAttribute(box_node, "axis", int64_t{1});
    std::string cls = cls_node->output(0);
    std::string box = box_node->output(0);
    // The size-1 axes of cls and box: [K, 1], or [1, K', 1] after the background filter.
    std::vector<int64_t> unit_axes = {1};
    if (background_label_ >= 0) {
      std::string keep = MapperRegistry::Instance()->UniqueName("nms.filter_background");
      std::string cls1 = h->Squeeze(cls, {1});
      if (background_label_ > 0) {
        std::string bg = h->Constant({1}, kLong, background_label_);
        auto diff = h->NewNode("Sub", {cls1, bg});
        h->NewNode("NonZero", {diff->output(0)}, {keep});
      } else {
        h->NewNode("NonZero", {cls1}, {keep});
      }
      auto cls_kept = h->NewNode("Gather", {cls, keep});
      SetNodeAttribute(cls_kept, "axis", int64_t{0});
      auto box_kept = h->NewNode("Gather", {box, keep});
      SetNodeAttribute(box_kept, "axis", int64_t{0});
      cls = cls_kept->output(0);
      box = box_kept->output(0);
      unit_axes = {0, 2};
    }
    std::string flat_scores = h->Flatten(scores);
    std::string m;
    if (scores_meta.dims[2] > 0) {
      m = h->Constant({1}, kLong, scores_meta.dims[2]);
    } else {
      auto shape = h->NewNode("Shape", {scores});
      m = h->Slice(shape->output(0), {0}, {2}, {3});
    }
    auto scaled = h->NewNode("Mul", {cls, m});
    auto pos = h->NewNode("Add", {scaled->output(0), box});
    std::string flat_pos = h->Flatten(pos->output(0));
    auto gathered = h->NewNode("Gather", {flat_scores, flat_pos});
    SetNodeAttribute(gathered, "axis", int64_t{0});
    std::string sel_scores = gathered->output(0);

    if (keep_top_k_ > 0) {
      auto shape = h->NewNode("Shape", {sel_scores});
      std::string count = h->Slice(shape->output(0), {0}, {0}, {1});
      std::string limit = h->Constant({1}, kLong, keep_top_k_);
      auto both = h->NewNode("Concat", {count, limit});
      SetNodeAttribute(both, "axis", int64_t{0});
      std::shared_ptr<onnx::NodeProto> k;
      if (_export_opset >= 18) {
        std::string axis = h->Constant({1}, kLong, int64_t{0});
        k = h->NewNode("ReduceMin", {both->output(0), axis});
        SetNodeAttribute(k, "keepdims", int64_t{1});
      } else {
        k = h->NewNode("ReduceMin", {both->output(0)});
        SetNodeAttribute(k, "axes", std::vector<int64_t>{0});
        SetNodeAttribute(k, "keepdims", int64_t{1});
      }
      auto top = h->NewNode("TopK", {sel_scores, k->output(0)}, 2);
      auto top_scores = h->NewNode("Gather", {sel_scores, top->output(1)});
      SetNodeAttribute(top_scores, "axis", int64_t{0});
      sel_scores = top_scores->output(0);
      // Named axes keep a single detection a 1-D tensor.
      auto top_cls = h->NewNode("Gather", {h->Squeeze(cls, unit_axes), top->output(1)});
      SetNodeAttribute(top_cls, "axis", int64_t{0});
      cls = top_cls->output(0);
      auto top_box = h->NewNode("Gather", {h->Squeeze(box, unit_axes), top->output(1)});
      SetNodeAttribute(top_box, "axis", int64_t{0});
      box = top_box->output(0);
    }

    std::string flat_box = h->Flatten(box);
    auto sel_boxes = h->NewNode("Gather", {boxes, flat_box});
    SetNodeAttribute(sel_boxes, "axis", int64_t{1});
    auto cls_f = h->NewNode("Cast", {cls});
    SetNodeAttribute(cls_f, "to", static_cast<int32_t>(onnx::TensorProto::FLOAT));
    std::string s3 = h->Reshape(sel_scores, {1, -1, 1});
    std::string c3 = h->Reshape(cls_f->output(0), {1, -1, 1});
    auto rows = h->NewNode("Concat", {c3, s3, sel_boxes->output(0)});
    SetNodeAttribute(rows, "axis", int64_t{2});
    if (out.data_type == kFp32) {
      h->Squeeze(rows->output(0), out.tensor_name, {0});
    } else {
      std::string squeezed = h->Squeeze(rows->output(0), {0});
      h->AutoCast(squeezed, out.tensor_name, kFp32, out.data_type);
    }

    if (HasOutput("Index")) {
      TensorMeta index = GetOutput("Index")[0];
      std::string idx = h->Reshape(flat_box, {-1, 1});
      auto cast = h->NewNode("Cast", {idx}, {index.tensor_name});
      SetNodeAttribute(cast, "to", GetOnnxDtype(index.data_type));
    }
    if (HasOutput("NmsRoisNum")) {
      TensorMeta num = GetOutput("NmsRoisNum")[0];
      auto shape = h->NewNode("Shape", {out.tensor_name});
      std::string n = h->Slice(shape->output(0), {0}, {0}, {1});
      h->AutoCast(n, num.tensor_name, kInt64, num.data_type);
    }
  }

  void ExportForTensorRT() {
    OnnxHelper* h = _onnx_helper;
    TensorMeta boxes = GetInput("BBoxes")[0];
    TensorMeta scores = GetInput("Scores")[0];
    TensorMeta out = GetOutput("Out")[0];
    const int64_t nc = scores.dims[1];

    std::string scores_t = h->Transpose(scores.tensor_name, {0, 2, 1});
    std::string boxes_u = h->Unsqueeze(boxes.tensor_name, {2});
    std::string repeats = MapperRegistry::Instance()->UniqueName("helper.constant");
    h->Constant(repeats, GetOnnxDtype(kInt64), std::vector<int64_t>{1, 1, nc, 1});
    auto boxes_t = h->NewNode("Tile", {boxes_u, repeats});
    auto trt = h->NewNode("BatchedNMSDynamic_TRT", {boxes_t->output(0), scores_t}, 4);
    SetNodeAttribute(trt, "shareLocation", int64_t{0});
    SetNodeAttribute(trt, "backgroundLabelId", background_label_);
    SetNodeAttribute(trt, "numClasses", nc);
    int64_t top_k = nms_top_k_;
    if (top_k > kTensorRTLimit) {
      WarningStream() << "Paramter nms_top_k:" << top_k
                      << " is exceed limit in TensorRT BatchedNMS plugin, will force to 4096."
                      << std::endl;
      top_k = kTensorRTLimit;
    }
    int64_t keep_top_k = keep_top_k_;
    if (keep_top_k > kTensorRTLimit) {
      WarningStream() << "Parameter keep_top_k:" << keep_top_k
                      << " is exceed limit in TensorRT BatchedNMS plugin, will force to 4096."
                      << std::endl;
      keep_top_k = kTensorRTLimit;
    }
    SetNodeAttribute(trt, "topK", top_k);
    SetNodeAttribute(trt, "keepTopK", keep_top_k);
    SetNodeAttribute(trt, "scoreThreshold", score_threshold_);
    SetNodeAttribute(trt, "iouThreshold", nms_threshold_);
    SetNodeAttribute(trt, "isNormalized", int64_t{normalized_ ? 1 : 0});
    SetNodeAttribute(trt, "clipBoxes", int64_t{0});
    trt->set_domain("Tarvel");

    if (HasOutput("NmsRoisNum")) {
      TensorMeta num_meta = GetOutput("NmsRoisNum")[0];
      std::string num = h->Reshape(trt->output(0), {-1});
      h->AutoCast(num, num_meta.tensor_name, kInt32, num_meta.data_type);
    }
    std::string cls = h->Reshape(trt->output(3), {-1, 1});
    std::string sc = h->Reshape(trt->output(2), {-1, 1});
    std::string bx = h->Reshape(trt->output(1), {-1, 4});
    cls = h->AutoCast(cls, kInt32, kFp32);
    h->Concat({cls, sc, bx}, out.tensor_name, 1);
  }

  bool normalized_ = true;
  float nms_threshold_ = 0.3f;
  float score_threshold_ = 0.0f;
  float nms_eta_ = 1.0f;
  int64_t nms_top_k_ = -1;
  int64_t background_label_ = 0;
  int64_t keep_top_k_ = -1;
};

REGISTER_MAPPER(multiclass_nms3, NMSMapper)

}  // namespace tarvel2onnx
