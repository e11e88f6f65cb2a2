// "softmax_with_cross_entropy": the softmax of the logits and the per-sample cross-entropy loss.
// Hard (class-index) labels go through SoftmaxCrossEntropyLoss with reduction "none", whose
// log-probabilities give the softmax back; soft labels are spelt out as LogSoftmax, product with
// the labels, sum over the class axis and negation. The class axis is moved where each ONNX
// operator wants it by Transpose nodes and moved back afterwards. "Loss" keeps the logits' rank
// with size 1 on the class axis.

#include <string>
#include <utility>
#include <vector>

#include "core/mapper.h"

namespace tarvel2onnx {

// Builds ONNX nodes that yield both the loss and the probabilities from one set of
// log-probabilities. MinimumOpset turns down a bad rank or axis before Opset12 emits nodes.
// Opset12 then rewrites axis_ as a non-negative index, which SoftLabel and HardLabel read from the
// member, so neither may run before that step. Both paths finish by writing straight to the tensor
// names of the two outputs.
class SoftmaxCrossEntropyLossMapper : public Mapper {
 public:
  SoftmaxCrossEntropyLossMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id,
                                int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    axis_ = -1;
    soft_label_ = false;
    ignore_index_ = -100;
    GetAttrOr("axis", &axis_, -1);
    GetAttr("soft_label", &soft_label_);
    GetAttr("ignore_index", &ignore_index_);
  }

  int32_t MinimumOpset(bool verbose) override {
    std::vector<TensorMeta> logits = GetInput("Logits");
    // Missing logits count as rank 0 and so fall into the refusal below instead of being indexed.
    const int64_t rank = logits.empty() ? 0 : static_cast<int64_t>(logits[0].dims.size());
    if (rank < 2) {
      ErrorStream() << "SoftmaxCrossEntropyLoss in onnx not support 1D logits." << std::endl;
      return -1;
    }
    // The permutations below exchange the class axis with another one: it must be an axis of
    // the logits.
    if (axis_ < -rank || axis_ >= rank) {
      ErrorStream() << "The axis " << axis_ << " of softmax_with_cross_entropy is out of range for "
                    << rank << "-D logits." << std::endl;
      return -1;
    }
    // SoftmaxCrossEntropyLoss entered ONNX in opset 12. Soft labels are held to the same minimum,
    // although their operators are older, because both label kinds share the Opset12 body.
    return RequireOpset(verbose, 12);
  }

  void Opset12() override {
    std::vector<TensorMeta> logits = GetInput("Logits");
    std::vector<TensorMeta> label = GetInput("Label");
    std::vector<TensorMeta> loss = GetOutput("Loss");
    std::vector<TensorMeta> softmax = GetOutput("Softmax");
    const int64_t rank = static_cast<int64_t>(logits[0].dims.size());
    CheckOrAbort(rank >= 2, "SoftmaxCrossEntropyLoss in onnx not support 1D logits.");
    // The helpers compare axis_ with 1 and rank - 1 and index permutations with it, so it must be
    // non-negative first: -1 on 4-D logits becomes 3.
    if (axis_ < 0) axis_ += rank;
    CheckOrAbort(axis_ >= 0 && axis_ < rank,
                 "The axis of softmax_with_cross_entropy is out of range of the logits.");
    if (soft_label_) {
      SoftLabel(logits[0], label[0], loss[0], softmax[0], rank);
    } else {
      HardLabel(logits[0], label[0], loss[0], softmax[0], rank);
    }
  }

 private:
  // arrange(0, rank) with positions a and b exchanged.
  static std::vector<int64_t> Swap(int64_t rank, int64_t a, int64_t b) {
    // Exchanging two positions is its own inverse, so callers use one permutation to move the
    // class axis and to move it back. Swap(4, 1, 3) gives {0, 3, 2, 1}.
    std::vector<int64_t> perm = arrange(0, rank);
    std::swap(perm[a], perm[b]);
    return perm;
  }

  void SoftLabel(const TensorMeta& logits, const TensorMeta& label, const TensorMeta& loss,
                 const TensorMeta& softmax, int64_t rank) {
    std::vector<int64_t> axes = {axis_};
    std::string axes_const = MapperRegistry::Instance()->UniqueName("helper.constant");
    _onnx_helper->Constant(axes_const, ONNX_NAMESPACE::TensorProto::INT64, axes);
    std::string logp;
    // Before opset 13 LogSoftmax flattens the dimensions from its axis onward and normalises them
    // together; on the last axis the old and new definitions agree. Any other class axis is
    // therefore swapped into last place first.
    if (axis_ == rank - 1) {
      auto log_softmax = _onnx_helper->NewNode("LogSoftmax", {logits.tensor_name}, 1);
      SetNodeAttribute(log_softmax, "axis", axis_);
      logp = log_softmax->output(0);
    } else {
      std::vector<int64_t> perm = Swap(rank, rank - 1, axis_);
      std::string moved = _onnx_helper->Transpose(logits.tensor_name, perm);
      auto log_softmax = _onnx_helper->NewNode("LogSoftmax", {moved}, 1);
      SetNodeAttribute(log_softmax, "axis", static_cast<int64_t>(-1));
      logp = _onnx_helper->Transpose(log_softmax->output(0), perm);
    }
    _onnx_helper->NewNode("Exp", {logp}, {softmax.tensor_name});
    // With probabilities 0.25 and 0.75 and labels 0.5 and 0.5, the products sum to about -0.837,
    // so the loss is 0.837.
    auto prod = _onnx_helper->NewNode("Mul", {logp, label.tensor_name}, 1);
    std::shared_ptr<ONNX_NAMESPACE::NodeProto> sum;
    // ReduceSum takes its axes as an input from opset 13 and as an attribute before. Neither
    // branch sets keepdims, whose default of 1 keeps the class axis at size 1 in the loss.
    if (_export_opset >= 13) {
      sum = _onnx_helper->NewNode("ReduceSum", {prod->output(0), axes_const}, 1);
    } else {
      sum = _onnx_helper->NewNode("ReduceSum", {prod->output(0)}, 1);
      SetNodeAttribute(sum, "axes", axes);
    }
    _onnx_helper->NewNode("Neg", {sum->output(0)}, {loss.tensor_name});
  }

  void HardLabel(const TensorMeta& logits, const TensorMeta& label, const TensorMeta& loss,
                 const TensorMeta& softmax, int64_t rank) {
    // The operator expects classes on axis 1 and labels without that axis, so this layout needs no
    // Transpose: logits [N, C, d] go with labels [N, 1, d] squeezed to [N, d].
    if (axis_ == 1) {
      std::string squeezed = _onnx_helper->Squeeze(label.tensor_name, {1});
      auto sce =
          _onnx_helper->NewNode("SoftmaxCrossEntropyLoss", {logits.tensor_name, squeezed}, 2);
      SetNodeAttribute(sce, "ignore_index", ignore_index_);
      SetNodeAttribute(sce, "reduction", std::string("none"));
      _onnx_helper->Unsqueeze(sce->output(0), loss.tensor_name, {1});
      _onnx_helper->NewNode("Exp", {sce->output(1)}, {softmax.tensor_name});
      return;
    }
    // For logits [2, 3, 4, 5] and axis 3, the logits become [2, 5, 4, 3] and the labels [2, 3, 4,
    // 1] become [2, 1, 4, 3], then [2, 4, 3] after the squeeze.
    std::vector<int64_t> perm = Swap(rank, 1, axis_);
    auto logits_moved = _onnx_helper->NewNode("Transpose", {logits.tensor_name}, 1);
    SetNodeAttribute(logits_moved, "perm", perm);
    auto label_moved = _onnx_helper->NewNode("Transpose", {label.tensor_name}, 1);
    SetNodeAttribute(label_moved, "perm", perm);
    std::string squeezed = _onnx_helper->Squeeze(label_moved->output(0), {1});
    auto sce =
        _onnx_helper->NewNode("SoftmaxCrossEntropyLoss", {logits_moved->output(0), squeezed}, 2);
    SetNodeAttribute(sce, "ignore_index", ignore_index_);
    SetNodeAttribute(sce, "reduction", std::string("none"));
    // The size-1 axis must return at position 1 before the transpose, since perm has rank entries:
    // [2, 4, 3] becomes [2, 1, 4, 3], then [2, 3, 4, 1].
    std::string unsqueezed = _onnx_helper->Unsqueeze(sce->output(0), {1});
    auto loss_back = _onnx_helper->NewNode("Transpose", {unsqueezed}, {loss.tensor_name});
    SetNodeAttribute(loss_back, "perm", perm);
    auto logp = _onnx_helper->NewNode("Transpose", {sce->output(1)}, 1);
    SetNodeAttribute(logp, "perm", perm);
    _onnx_helper->NewNode("Exp", {logp->output(0)}, {softmax.tensor_name});
  }

  int64_t axis_ = -1;
  bool soft_label_ = false;
  int64_t ignore_index_ = -100;
};

REGISTER_MAPPER(softmax_with_cross_entropy, SoftmaxCrossEntropyLossMapper)

}  // namespace tarvel2onnx
