// concat -> Concat of the inputs brought to one type; partial_concat / partial_sum -> the same
// column window of every 2-D input, concatenated along axis 1 or added up (in FP32, or in the
// inputs' type when they all are INT32, INT64 or FP64).
#include <limits>
#include <map>

#include "core/dtype_codes.h"
#include "core/mapper.h"
#include "mappers/tensor/exact_sum.h"

namespace tarvel2onnx {

// Joins tensors along an axis, or cuts one column window out of several matrices and joins or sums
// the pieces. Each mapper has a checking step, MinimumOpset, which returns -1 with a message for a
// model it cannot convert and 7 otherwise, and a building step, Opset7. Both steps derive the axis
// or window afresh from the op, so a change to the rule in one needs the same change in the other.
// In both mappers the inputs are brought to one type, combined, and the result is cast to the type
// of Out.
class ConcatMapper : public Mapper {
 public:
  ConcatMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axis", &axis_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    std::string tensor;
    // The same precedence as in Opset7: the AxisTensor input first, then a variable held by the
    // "axis" attribute. With a plain attribute the name stays empty and the value check below is
    // skipped.
    if (HasInput("AxisTensor")) {
      tensor = GetInput("AxisTensor")[0].tensor_name;
      if (!_program_parser->IsConstantTensor(_block_index, tensor)) {
        ErrorStream() << "While AxisTensor as input exists, it's not supported unless it's a "
                         "constant tensor."
                      << std::endl;
        return -1;
      }
    } else if (IsAttrVar("axis")) {
      tensor = _program_parser->GetAttrVarTensors(_block_index, _op_index, "axis")[0].tensor_name;
      if (!_program_parser->IsConstantTensor(_block_index, tensor)) {
        ErrorStream() << "While Attribute(axis)'s type is Tensor, it's not supported unless it's "
                         "a constant tensor."
                      << std::endl;
        return -1;
      }
    }
    if (!tensor.empty()) {
      std::vector<int64_t> values;
      // The empty test matters because Opset7 reads values[0].
      if (!_program_parser->TryGetTensorValue(_block_index, tensor, &values) || values.empty()) {
        ErrorStream() << "The axis tensor " << tensor << " holds no value." << std::endl;
        return -1;
      }
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    int32_t common = 0;
    // ONNX Concat requires one element type for all inputs; the type chosen is handed back in
    // common, which the final cast starts from.
    std::vector<std::string> inputs = _onnx_helper->DtypeAlignment(x, &common);

    int64_t axis = axis_;
    std::string tensor;
    if (HasInput("AxisTensor")) {
      tensor = GetInput("AxisTensor")[0].tensor_name;
    } else if (IsAttrVar("axis")) {
      tensor = _program_parser->GetAttrVarTensors(_block_index, _op_index, "axis")[0].tensor_name;
    }
    if (!tensor.empty()) {
      std::vector<int64_t> values;
      if (!_program_parser->TryGetTensorValue(_block_index, tensor, &values) || values.empty()) {
        Fatal("The axis tensor " + tensor + " of concat holds no constant value.");
      }
      // ONNX Concat stores its axis as an attribute, not as an input, which is why the tensor has
      // to be a known constant.
      axis = values[0];
    }
    // Concat accepts negative axes only from opset 11, so the axis is counted from the front: -1
    // with inputs of rank 3 becomes 2.
    if (axis < 0) axis += static_cast<int64_t>(x[0].dims.size());

    auto node = _onnx_helper->NewNode("Concat", inputs, 1);
    SetNodeAttribute(node, "axis", axis);
    _onnx_helper->AutoCast(node->output(0), out[0].tensor_name, common, out[0].data_type);
  }

 private:
  int64_t axis_ = 0;
};

// Handles both partial ops with one window computation; only the way the slices are combined
// differs, chosen through op_mapper.
class PartialOpsMapper : public Mapper {
 public:
  PartialOpsMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    op_mapper["partial_sum"] = "Sum";
    op_mapper["partial_concat"] = "Concat";
    GetAttr("start_index", &start_index_);
    GetAttr("length", &length_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    const std::string& type = GetOpDesc().type();
    std::vector<TensorMeta> x = GetInput("X");
    for (const auto& t : x) {
      if (t.dims.size() != 2) {
        ErrorStream() << "The input dim of " << type << " OP must be 2." << std::endl;
        return -1;
      }
    }
    const int64_t batch = x[0].dims[0];
    const int64_t len = x[0].dims[1];
    // Dims are compared as stored, so a dynamic -1 matches only another -1.
    for (const auto& t : x) {
      if (t.dims[0] != batch || t.dims[1] != len) {
        ErrorStream() << "The batch_size and max_length of all inputs must be same in " << type
                      << " OP." << std::endl;
        return -1;
      }
    }
    // A dynamic second dim (-1) gives no length to check the window against.
    if (len >= 0) {
      // With 5 columns, a start_index of -2 means column 3; one of -6 gives -1 and is refused.
      const int64_t start = start_index_ < 0 ? start_index_ + len : start_index_;
      if (start < 0) {
        ErrorStream() << "start_index is out of range in " << type << " OP." << std::endl;
        return -1;
      }
      if (len < start) {
        ErrorStream() << "start_index must be less than input len in " << type << " OP."
                      << std::endl;
        return -1;
      }
      // Written as a subtraction so that a huge length cannot overflow. With 5 columns and length
      // 3, start 2 passes (2 > 2 is false) and start 3 is refused.
      if (length_ > 0 && start > len - length_) {
        ErrorStream() << "start_index + length is larger than input length in " << type << " OP."
                      << std::endl;
        return -1;
      }
    }
    if (op_mapper.count(type) == 0) {
      ErrorStream() << "Cannot find " << type << " in partial op_mapper." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const std::string& type = GetOpDesc().type();
    // Uses find because operator[] would insert an empty name for an unknown type.
    auto found = op_mapper.find(type);
    if (found == op_mapper.end()) Fatal("Cannot find " + type + " in partial op_mapper.");
    if (x[0].dims.size() != 2) Fatal("The input dim of " + type + " OP must be 2.");

    // The window [start, end) of the second dim; a negative start counts from its end, a
    // negative length runs to its end.
    const int64_t len = x[0].dims[1];
    // ONNX Slice clamps an end beyond the dim, so the largest INT64 means "to the last column"
    // even when the column count is unknown.
    const int64_t to_end = std::numeric_limits<int64_t>::max();
    int64_t start = start_index_;
    // With a dynamic dim the start stays negative, and Slice itself counts it from the end.
    if (start < 0 && len >= 0) start += len;
    int64_t end;
    // For a dynamic dim, start -3 with length 2 gives end -1, but length 3 gives 0, which Slice
    // would read as the first column; that case therefore uses to_end.
    if (length_ < 0) {
      end = len >= 0 ? len : to_end;
    } else if (start < 0) {
      // Still negative: counted from the end of a dynamic dim. A window that reaches the last
      // column ends there.
      end = start + length_ >= 0 ? to_end : start + length_;
    } else {
      // Tests before adding, so start + length_ cannot overflow. Start 1 with length 2 gives the
      // window [1, 3).
      end = start > to_end - length_ ? to_end : start + length_;
    }

    // Inputs all of INT32, INT64 or FP64 keep their type (Concat takes any type).
    const int32_t compute = ExactCommonType(x);
    std::vector<std::string> inputs;
    for (const auto& t : x) {
      // Slicing comes before the cast, so only the window's columns are converted.
      const std::string sliced = _onnx_helper->Slice(t.tensor_name, {1}, {start}, {end});
      inputs.push_back(_onnx_helper->AutoCast(sliced, t.data_type, compute));
    }
    std::string result;
    // "Sum" only selects this branch: ONNX Sum takes floating types alone, while compute may be
    // INT32 or INT64, so the type is passed to the helper.
    if (found->second == "Sum") {
      result = SumInType(_onnx_helper, inputs, compute);
    } else {
      auto node = _onnx_helper->NewNode(found->second, inputs, 1);
      // Axis 1 is the column dim: three windows of shape [4, 2] join to [4, 6].
      SetNodeAttribute(node, "axis", int64_t{1});
      result = node->output(0);
    }
    _onnx_helper->AutoCast(result, out[0].tensor_name, compute, out[0].data_type);
  }

 private:
  // Maps the op type to the ONNX operation; filled in the constructor and only read afterwards.
  std::map<std::string, std::string> op_mapper;
  int64_t start_index_ = 0;
  int64_t length_ = 0;
};

REGISTER_MAPPER(concat, ConcatMapper)
REGISTER_MAPPER(partial_concat, PartialOpsMapper)
REGISTER_MAPPER(partial_sum, PartialOpsMapper)

}  // namespace tarvel2onnx
