// "softmax" and "log_softmax" along one axis of a tensor of any rank. Below opset 13 the ONNX
// operators normalise the last axis only (coerced to 2-D), so another axis is swapped to the
// end and back; from opset 13 "Softmax" takes the axis itself. A rank-0 input is lifted to
// rank 1 and brought back.

#include <string>
#include <vector>

#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

// 0 .. rank-1 with the entries at axis and rank-1 exchanged: moves axis to the end and, being
// its own inverse, back again.
std::vector<int64_t> SwapToLast(int64_t rank, int64_t axis) {
  std::vector<int64_t> perm = arrange(0, rank);
  perm[rank - 1] = axis;
  perm[axis] = rank - 1;
  return perm;
}

}  // namespace

// What both mappers share: the axis (default -1, also when the attribute holds a variable) and
// its range check against the ranks the bodies use.
class SoftmaxFamilyMapper : public Mapper {
 public:
  SoftmaxFamilyMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id,
                      bool uses_out_rank)
      : Mapper(p, helper, block_id, op_id), uses_out_rank_(uses_out_rank) {}

  int32_t MinimumOpset(bool verbose) override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int64_t x_rank = static_cast<int64_t>(x[0].dims.size());
    if (x_rank == 0) return 7;
    std::vector<int64_t> ranks = {x_rank};
    if (uses_out_rank_) ranks.push_back(static_cast<int64_t>(out[0].dims.size()));
    for (int64_t rank : ranks) {
      if (axis_ < -rank || axis_ >= rank) {
        ErrorStream() << "The axis " << axis_ << " is out of range for a tensor of rank " << rank
                      << "." << std::endl;
        return -1;
      }
    }
    return 7;
  }

 protected:
  // The rank-0 form: Unsqueeze [0], the normalising node along axis 0, Squeeze [0] into Out.
  void ScalarForm(const std::string& op_type, const TensorMeta& x) {
    std::string lifted = _onnx_helper->Unsqueeze(x.tensor_name, {0});
    auto node = _onnx_helper->NewNode(op_type, {lifted}, 1);
    SetNodeAttribute(node, "axis", int64_t{0});
    std::vector<TensorMeta> out = GetOutput("Out");
    _onnx_helper->Squeeze(node->output(0), out[0].tensor_name, {0});
  }

  int64_t axis_ = -1;

 private:
  bool uses_out_rank_;  // the body below opset 13 takes the rank from Out
};

class SoftMaxMapper : public SoftmaxFamilyMapper {
 public:
  SoftMaxMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : SoftmaxFamilyMapper(p, helper, block_id, op_id, true) {
    if (HasAttr("axis")) GetAttr("axis", &axis_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (x[0].dims.empty()) {
      ScalarForm("Softmax", x[0]);
      return;
    }
    const int64_t rank = static_cast<int64_t>(out[0].dims.size());
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis == rank - 1) {
      auto node = _onnx_helper->NewNode("Softmax", {x[0].tensor_name}, {out[0].tensor_name});
      SetNodeAttribute(node, "axis", axis);
      return;
    }
    std::vector<int64_t> perm = SwapToLast(rank, axis);
    auto moved = _onnx_helper->NewNode("Transpose", {x[0].tensor_name}, 1);
    SetNodeAttribute(moved, "perm", perm);
    auto softmax = _onnx_helper->NewNode("Softmax", {moved->output(0)}, 1);
    SetNodeAttribute(softmax, "axis", int64_t{-1});
    auto back = _onnx_helper->NewNode("Transpose", {softmax->output(0)}, {out[0].tensor_name});
    SetNodeAttribute(back, "perm", perm);
  }

  void Opset13() override {
    // Without an "axis" attribute (or with one that holds a variable) the last axis, as below 13.
    int64_t axis = -1;
    if (HasAttr("axis")) GetAttr("axis", &axis);
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (x[0].dims.empty()) {
      ScalarForm("Softmax", x[0]);
      return;
    }
    auto node = _onnx_helper->NewNode("Softmax", {x[0].tensor_name}, {out[0].tensor_name});
    SetNodeAttribute(node, "axis", axis);
  }
};

class LogSoftmaxMapper : public SoftmaxFamilyMapper {
 public:
  LogSoftmaxMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : SoftmaxFamilyMapper(p, helper, block_id, op_id, false) {
    GetAttr("axis", &axis_);
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    if (x[0].dims.empty()) {
      ScalarForm("LogSoftmax", x[0]);
      return;
    }
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    const int64_t axis = axis_ < 0 ? axis_ + rank : axis_;
    if (axis == rank - 1) {
      std::vector<TensorMeta> out = GetOutput("Out");
      auto node = _onnx_helper->NewNode("LogSoftmax", {x[0].tensor_name}, {out[0].tensor_name});
      SetNodeAttribute(node, "axis", axis);
      return;
    }
    std::vector<int64_t> perm = SwapToLast(rank, axis);
    std::string moved = _onnx_helper->Transpose(x[0].tensor_name, perm);
    auto node = _onnx_helper->NewNode("LogSoftmax", {moved}, 1);
    SetNodeAttribute(node, "axis", int64_t{-1});
    std::vector<TensorMeta> out = GetOutput("Out");
    _onnx_helper->Transpose(node->output(0), out[0].tensor_name, perm);
  }
};

REGISTER_MAPPER(softmax, SoftMaxMapper)
REGISTER_MAPPER(log_softmax, LogSoftmaxMapper)

}  // namespace tarvel2onnx
