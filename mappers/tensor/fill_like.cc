// fill_constant_batch_size_like: a constant of the attribute shape whose one axis takes the
// run-time extent of an input axis (a Tile of a small constant, moved into place by a Transpose
// for an inner axis); fill_any_like / fill_zeros_like: a constant in the input's shape (a plain
// Constant for a known shape, else an Expand to the run-time shape).
#include <sstream>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// The constant is built with extent 1 on the output axis, and Tile then stretches that axis to the
// extent read from the input at run time. Tiling is done on the first or last axis; an inner axis
// is built in front and transposed back.
class FillConstantBatchSizeLikeMapper : public Mapper {
 public:
  FillConstantBatchSizeLikeMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id,
                                  int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("dtype", &dtype_);
    GetAttr("value", &value_);
    GetAttr("shape", &shape_);
    GetAttrOr("str_value", &str_value_, "");
    GetAttr("input_dim_idx", &input_dim_idx_);
    GetAttr("output_dim_idx", &output_dim_idx_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    if (GetOutput("Out")[0].data_type == kBool) {
      ErrorStream() << "Dtype of boolean is not supported." << std::endl;
      return -1;
    }
    const int64_t rank = static_cast<int64_t>(shape_.size());
    // Opset7 uses this index on the shape without testing it again, so it must lie in 0 .. rank -
    // 1. An empty shape has rank 0 and is refused for every index.
    if (output_dim_idx_ < 0 || output_dim_idx_ >= rank) {
      ErrorStream() << "Attribute output_dim_idx " << output_dim_idx_
                    << " is out of the range of the shape's rank " << rank << "." << std::endl;
      return -1;
    }
    const int64_t in_rank = static_cast<int64_t>(GetInput("Input")[0].dims.size());
    // Negative indices are not wrapped around but refused, because the Slice in Opset7 runs from
    // input_dim_idx to input_dim_idx + 1.
    if (input_dim_idx_ < 0 || input_dim_idx_ >= in_rank) {
      ErrorStream() << "Attribute input_dim_idx " << input_dim_idx_
                    << " is out of the range of the input's rank " << in_rank << "." << std::endl;
      return -1;
    }
    return 7;
  }

  void Opset7() override {
    std::vector<TensorMeta> in = GetInput("Input");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int32_t dtype = GetOnnxDtype(out[0].data_type);
    float value = value_;
    if (!str_value_.empty()) {
      // A text that does not read as a number leaves the numeric attribute in force.
      std::stringstream stream(str_value_);
      float parsed = 0.0f;
      // A failed read stores its own result in parsed, so value is replaced only after the read
      // succeeds.
      if (stream >> parsed) value = parsed;
    }
    const int64_t rank = static_cast<int64_t>(shape_.size());
    std::vector<int64_t> shape = shape_;
    // Whatever the attribute holds on this axis is dropped. The extent must be 1 here so that
    // tiling by the batch count gives exactly that count.
    shape[output_dim_idx_] = 1;

    auto in_shape = _onnx_helper->NewNode("Shape", {in[0].tensor_name}, 1);
    // The slice keeps a 1-D tensor with one entry, which Concat can join to the ones: an Input of
    // shape [8, 3] with input_dim_idx 0 gives [8].
    std::string batch =
        _onnx_helper->Slice(in_shape->output(0), {0}, {input_dim_idx_}, {input_dim_idx_ + 1});
    auto ones = [&]() { return _onnx_helper->Constant(7, std::vector<int64_t>(rank - 1, 1)); };
    if (output_dim_idx_ == 0) {
      std::string filled = _onnx_helper->FilledConstant("", shape, dtype, value);
      std::string repeats = batch;
      // With rank 1 the batch extent alone is the full repeat list, so no zero-length constant is
      // created. The other two branches are reached only with rank 2 or more.
      if (rank > 1) repeats = _onnx_helper->Concat({batch, ones()}, 0);
      _onnx_helper->NewNode("Tile", {filled, repeats}, {out[0].tensor_name});
    } else if (output_dim_idx_ == rank - 1) {
      std::string filled = _onnx_helper->FilledConstant("", shape, dtype, value);
      std::string repeats = _onnx_helper->Concat({ones(), batch}, 0);
      _onnx_helper->NewNode("Tile", {filled, repeats}, {out[0].tensor_name});
    } else {
      // For shape [5, -1, 7] and output_dim_idx 1, shape is now [5, 1, 7] and moved is [1, 5, 7].
      // Tiling by [batch, 1, 1] gives [batch, 5, 7].
      std::vector<int64_t> moved = shape;
      moved.erase(moved.begin() + output_dim_idx_);
      moved.insert(moved.begin(), 1);
      std::string filled = _onnx_helper->FilledConstant("", moved, dtype, value);
      std::string repeats = _onnx_helper->Concat({batch, ones()}, 0);
      auto tile = _onnx_helper->NewNode("Tile", {filled, repeats}, 1);
      std::vector<int64_t> perm = arrange(1, rank);
      // Axis 0 of the tiled tensor, the batch axis, goes to position output_dim_idx and the others
      // keep their order. In the example perm is [1, 0, 2], which gives [5, batch, 7].
      perm.insert(perm.begin() + output_dim_idx_, 0);
      _onnx_helper->Transpose(tile->output(0), out[0].tensor_name, perm);
    }
  }

 private:
  int64_t dtype_ = kFp32;
  float value_ = 0.0f;
  std::string str_value_;
  int64_t input_dim_idx_ = 0;
  int64_t output_dim_idx_ = 0;
  std::vector<int64_t> shape_;
};

// Serves two operators that differ only in where the fill value comes from.
class FillLikeMapper : public Mapper {
 public:
  FillLikeMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    // For fill_zeros_like the attribute is not read, so value_ keeps its initial 0.
    if (GetOpDesc().type() != "fill_zeros_like") GetAttr("value", &value_);
  }

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }

  void Opset9() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int32_t dtype = GetOnnxDtype(out[0].data_type);
    // A negative extent marks an axis unknown until run time. An extent of 0 is known, and so is a
    // 0-d input, for which the loop does not run.
    bool known = true;
    for (int64_t d : x[0].dims) known = known && d >= 0;
    if (known) {
      _onnx_helper->FilledConstant(out[0].tensor_name, x[0].dims, dtype, value_);
      return;
    }
    auto shape = _onnx_helper->NewNode("Shape", {x[0].tensor_name}, 1);
    // One element is enough, as Expand broadcasts it over the run-time shape. This path is taken
    // only if some axis is unknown, so X has at least one axis and the constant's own axis adds
    // none to the result.
    std::string value =
        _onnx_helper->FilledConstant(MapperRegistry::Instance()->UniqueName("helper.constant"),
                       std::vector<int64_t>{1}, dtype, value_);
    _onnx_helper->NewNode("Expand", {value, shape->output(0)}, {out[0].tensor_name});
  }

 private:
  float value_ = 0.0f;
};

REGISTER_MAPPER(fill_constant_batch_size_like, FillConstantBatchSizeLikeMapper)
REGISTER_MAPPER(fill_any_like, FillLikeMapper)
REGISTER_MAPPER(fill_zeros_like, FillLikeMapper)

}  // namespace tarvel2onnx
