// gather -> Gather (the axis from "axis" or from a constant "Axis" input; an index of shape
// (d, 1) is squeezed to (d) from opset 11), gather_nd -> GatherND on INT64 indices,
// index_sample -> GatherElements on axis 1, index_select -> Gather on "dim".
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// Converts gather in two stages: MinimumOpset refuses the forms that cannot be expressed and names
// the lowest usable opset, and Opset7 or Opset11 then emits one Gather node. Both emitters take
// the axis from ResolveAxis, which aborts on an axis it cannot read, so MinimumOpset tests for
// that first and answers with an error line and -1 instead.
class GatherMapper : public Mapper {
 public:
  GatherMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    if (HasAttr("axis")) GetAttr("axis", &axis_);
  }

  int32_t MinimumOpset(bool verbose) override {
    if (HasInput("Axis")) {
      const std::string axis_name = GetInput("Axis")[0].tensor_name;
      // The axis of an ONNX Gather is a node attribute, fixed when the graph is written, so a
      // tensor computed at run time cannot supply it.
      if (!_program_parser->IsConstantTensor(_block_index, axis_name)) {
        ErrorStream() << "Parameter axis as input tensor is not supported." << std::endl;
        return -1;
      }
      std::vector<int64_t> values;
      if (!_program_parser->TryGetTensorValue(_block_index, axis_name, &values) || values.empty()) {
        ErrorStream() << "The constant axis input of gather holds no value." << std::endl;
        return -1;
      }
    }
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    const int64_t axis = HasInput("Axis") ? ResolveAxis() : axis_;
    // A negative axis counts from the back and is passed on to the node as it is. For rank 3, -3
    // to 2 are accepted, while -4 and 3 are refused. A 0-d X has rank 0, so even the default axis
    // 0 is refused.
    if (axis < -rank || axis >= rank) {
      ErrorStream() << "The axis " << axis << " of gather is out of the range of the input's "
                    << rank << " axes." << std::endl;
      return -1;
    }
    const std::vector<int64_t> dims = GetInput("Index")[0].dims;
    if (dims.size() > 2) {
      ErrorStream() << "Rank of index > 2 is not supported." << std::endl;
      return -1;
    }
    if (dims.size() == 2) {
      // Axis 1 of the index can be dropped only when its extent is 1: (4, 1) goes on to the
      // squeeze in Opset11, whereas (4, 3) has dims[1] = 3 and stops here.
      if (dims[1] > 1) {
        ErrorStream() << "index.shape[1] == " << dims[1]
                      << " is not supported. Shapes such as index.shape=(d, 1) are supported."
                      << std::endl;
        return -1;
      }
      InfoStream(verbose, 11) << "While rank of index is 2, " << MinimalOpsetText(11) << std::endl;
      return 11;
    }
    return 7;
  }

  void Opset11() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta index = GetInput("Index")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const int64_t axis = ResolveAxis();
    std::string index_name = index.tensor_name;
    // An index of shape (d, 1) stands for d indices, along any axis.
    if (index.dims.size() == 2) index_name = _onnx_helper->Squeeze(index_name, {1});
    // Gather puts the dims of the index in place of the gathered axis. With X of shape (5, 4),
    // axis 0 and an index of shape (3, 1), the squeezed index gives (3, 4); unsqueezed it would
    // give (3, 1, 4).
    auto node = _onnx_helper->NewNode("Gather", {x.tensor_name, index_name}, {out.tensor_name});
    SetNodeAttribute(node, "axis", axis);
  }

  void Opset7() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta index = GetInput("Index")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const int64_t axis = ResolveAxis();
    // MinimumOpset answers 11 for a rank-2 index. This guard stops a conversion that still arrives
    // here with one, because this path has no squeeze and the output would gain an axis.
    if (index.dims.size() > 1) {
      Fatal("Tarvel2ONNX: While rank of index > 1, opset must >= 11 for operator: gather.");
    }
    auto node =
        _onnx_helper->NewNode("Gather", {x.tensor_name, index.tensor_name}, {out.tensor_name});
    SetNodeAttribute(node, "axis", axis);
  }

 private:
  // The "Axis" input wins over the attribute, and only its first value counts. Without that input
  // the result is axis_, which stays 0 when the op has no "axis" attribute.
  int64_t ResolveAxis() const {
    int64_t axis = axis_;
    if (HasInput("Axis")) {
      std::vector<int64_t> values;
      if (!_program_parser->TryGetTensorValue(_block_index, GetInput("Axis")[0].tensor_name,
                                              &values) ||
          values.empty()) {
        Fatal("Tarvel2ONNX does not support axis as input tensor for operator: gather.");
      }
      axis = values[0];
    }
    return axis;
  }

  int64_t axis_ = 0;
};

class GatherNdMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 11); }

  void Opset11() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta index = GetInput("Index")[0];
    const TensorMeta out = GetOutput("Out")[0];
    // ONNX GatherND accepts INT64 indices only, hence the cast. The last axis of the index holds
    // coordinates into the leading axes of X: X (2, 3, 4) with an index of shape (5, 2) gives (5,
    // 4).
    const std::string cast = _onnx_helper->AutoCast(index.tensor_name, index.data_type, kInt64);
    _onnx_helper->NewNode("GatherND", {x.tensor_name, cast}, {out.tensor_name});
  }
};

class IndexSampleMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override {
    const size_t x_rank = GetInput("X")[0].dims.size();
    const size_t index_rank = GetInput("Index")[0].dims.size();
    // GatherElements needs data and indices of equal rank, and the fixed axis 1 picks within rows,
    // so both must be matrices.
    if (x_rank == 2 && index_rank == x_rank) {
      return RequireOpset(verbose, 11);
    }
    ErrorStream() << "The rank of X and Index must be 2, but the rank of X is: " << x_rank
                  << " , and the rank of Index is: " << index_rank << "." << std::endl;
    return -1;
  }

  void Opset11() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta index = GetInput("Index")[0];
    const TensorMeta out = GetOutput("Out")[0];
    auto node = _onnx_helper->NewNode("GatherElements", {x.tensor_name, index.tensor_name},
                                      {out.tensor_name});
    // Each row of the index picks from the same row of X: the row [10, 20, 30] with indices [2, 0]
    // gives [30, 10]. The output has the shape of the index.
    SetNodeAttribute(node, "axis", int64_t{1});
  }
};

class IndexSelectMapper : public Mapper {
 public:
  IndexSelectMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("dim", &dim_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    const int64_t rank = static_cast<int64_t>(GetInput("X")[0].dims.size());
    if (dim_ < -rank || dim_ >= rank) {
      ErrorStream() << "The dim " << dim_ << " of index_select is out of the range of the "
                    << "input's " << rank << " axes." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta index = GetInput("Index")[0];
    const TensorMeta out = GetOutput("Out")[0];
    // The index replaces axis dim_: X (2, 5) with dim 1 and the index [4, 0, 4] gives (2, 3), with
    // column 4 copied twice.
    auto node =
        _onnx_helper->NewNode("Gather", {x.tensor_name, index.tensor_name}, {out.tensor_name});
    SetNodeAttribute(node, "axis", dim_);
  }

 private:
  int64_t dim_ = 0;
};

REGISTER_MAPPER(gather, GatherMapper)
REGISTER_MAPPER(gather_nd, GatherNdMapper)
REGISTER_MAPPER(index_sample, IndexSampleMapper)
REGISTER_MAPPER(index_select, IndexSelectMapper)

}  // namespace tarvel2onnx
