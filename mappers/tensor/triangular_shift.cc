// tril_triu -> Trilu (opset 14) with the diagonal offset as its k input.
// temporal_shift -> the batch unfolded into clips of seg_num frames (Reshape), one empty frame
// padded at each end of the frame axis (Pad), three Slices that take the first channels from the
// preceding frame, the next ones from the following frame and the rest from the frame itself,
// their Concat along the channels and a Reshape back to the input's layout.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/mapper.h"

namespace tarvel2onnx {

class TrilTriuMapper : public Mapper {
 public:
  TrilTriuMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    if (HasAttr("diagonal")) GetAttr("diagonal", &diagonal_);
    if (HasAttr("lower")) GetAttr("lower", &lower_);
  }

  int32_t MinimumOpset(bool verbose) override {
    const size_t rank = GetInput("X")[0].dims.size();
    if (rank < 2) {
      ErrorStream() << "The input of tril_triu must have at least 2 dims, but it has " << rank
                    << "." << std::endl;
      return -1;
    }
    return RequireOpset(verbose, 14);
  }

  void Opset14() override {
    const std::string x = GetInput("X")[0].tensor_name;
    const std::string out = GetOutput("Out")[0].tensor_name;
    const std::string k =
        _onnx_helper->Constant(MapperRegistry::Instance()->UniqueName("helper.constant"),
                               onnx::TensorProto::INT64, std::vector<int64_t>{diagonal_});
    auto node = _onnx_helper->NewNode("Trilu", {x, k}, {out});
    SetNodeAttribute(node, "upper", int64_t{lower_ ? 0 : 1});
  }

 private:
  int64_t diagonal_ = 0;
  bool lower_ = true;
};

class TemporalShiftMapper : public Mapper {
 public:
  TemporalShiftMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttrOr("data_format", &data_format_, "NCHW");
    GetAttr("shift_ratio", &shift_ratio_);
    GetAttr("seg_num", &seg_num_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    if (data_format_ == "NHWC") {
      ErrorStream() << "Only support data_format of NCHW, but now the data format is "
                    << data_format_ << "." << std::endl;
      return -1;
    }
    const std::vector<int64_t> dims = GetInput("X")[0].dims;
    if (dims.size() != 4) {
      ErrorStream() << "The input dims must be 4, but now the input dims is " << dims.size() << "."
                    << std::endl;
      return -1;
    }
    if (dims[1] < 0 || dims[2] < 0 || dims[3] < 0) {
      ErrorStream() << "The channel, height and width extents of the input must be known, but "
                       "one of them is dynamic."
                    << std::endl;
      return -1;
    }
    if (seg_num_ < 1 || seg_num_ > kMaxSegNum) {
      ErrorStream() << "The seg_num must be in [1, " << kMaxSegNum << "], but it is " << seg_num_
                    << "." << std::endl;
      return -1;
    }
    if (!(shift_ratio_ >= 0.0f && shift_ratio_ <= 0.5f)) {
      ErrorStream() << "The shift_ratio must be in [0, 0.5], but it is " << shift_ratio_ << "."
                    << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    const TensorMeta x = GetInput("X")[0];
    const std::string out = GetOutput("Out")[0].tensor_name;
    // MinimumOpset refuses every input that fails these checks.
    CheckOrAbort(x.dims.size() == 4 && x.dims[1] >= 0 && x.dims[2] >= 0 && x.dims[3] >= 0 &&
                     seg_num_ >= 1 && seg_num_ <= kMaxSegNum && shift_ratio_ >= 0.0f &&
                     shift_ratio_ <= 0.5f,
                 "temporal_shift cannot be converted for this input.");
    const int64_t nc = x.dims[1];
    const int64_t nh = x.dims[2];
    const int64_t nw = x.dims[3];
    const int64_t s = seg_num_;
    const int64_t c1 = Truncate(static_cast<float>(nc) * shift_ratio_, nc);
    const int64_t c2 = Truncate(static_cast<float>(nc) * 2.0f * shift_ratio_, nc);

    const std::string unfolded = _onnx_helper->Reshape(x.tensor_name, {-1, s, nc, nh, nw});
    const std::vector<int64_t> pads = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0};
    std::string padded;
    if (_export_opset >= 11) {
      const std::string pad_values =
          _onnx_helper->Constant(MapperRegistry::Instance()->UniqueName("helper.constant"),
                                 onnx::TensorProto::INT64, pads);
      padded = _onnx_helper->NewNode("Pad", {unfolded, pad_values}, 1)->output(0);
    } else {
      auto pad = _onnx_helper->NewNode("Pad", {unfolded}, 1);
      SetNodeAttribute(pad, "pads", pads);
      SetNodeAttribute(pad, "value", 0.0f);
      padded = pad->output(0);
    }
    const std::string forward = _onnx_helper->Slice(padded, {1, 2}, {0, 0}, {s, c1});
    const std::string backward = _onnx_helper->Slice(padded, {1, 2}, {2, c1}, {s + 2, c2});
    const std::string kept = _onnx_helper->Slice(padded, {1, 2}, {1, c2}, {s + 1, nc});
    const std::string joined = _onnx_helper->Concat({forward, backward, kept}, 2);
    _onnx_helper->Reshape(joined, out, {-1, nc, nh, nw});
  }

 private:
  // Frames per clip beyond this are refused (the padded frame count must stay representable).
  static constexpr int64_t kMaxSegNum = std::numeric_limits<int32_t>::max();

  // A channel bound: value truncated toward zero, kept within [0, limit] (value is finite and
  // not negative once MinimumOpset has accepted the ratio).
  static int64_t Truncate(float value, int64_t limit) {
    if (!(value > 0.0f)) return 0;
    if (static_cast<double>(value) >= static_cast<double>(limit)) return limit;
    return static_cast<int64_t>(value);
  }

  int64_t seg_num_ = 1;
  float shift_ratio_ = 0.25f;
  std::string data_format_ = "NCHW";
};

REGISTER_MAPPER(tril_triu, TrilTriuMapper)
REGISTER_MAPPER(temporal_shift, TemporalShiftMapper)

}  // namespace tarvel2onnx
