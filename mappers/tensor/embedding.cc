// lookup_table / lookup_table_v2 -> Gather of rows of W by the ids. A padding row reads as zeros:
// W of static shape is multiplied by a constant mask, a W of dynamic shape gets a zero row written
// with ScatterND (opset 11). "lookup_table" drops a trailing ids dim of extent 1.
#include <limits>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {
// Largest table (in elements) for which a mask constant is built; a larger static table is
// zeroed with ScatterND instead.
constexpr int64_t kMaxMaskElements = int64_t{1} << 26;
}  // namespace

class LookupTableMapper : public Mapper {
 public:
  LookupTableMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("padding_idx", &padding_idx_);
  }

  int32_t MinimumOpset(bool verbose) override {
    if (padding_idx_ == -1) return 7;
    const std::vector<int64_t> dims = GetInput("W")[0].dims;
    if (dims.empty() || dims[0] == 0) {
      ErrorStream() << "The table W of a lookup with padding_idx " << padding_idx_
                    << " must have at least one row." << std::endl;
      return -1;
    }
    for (size_t i = 1; i < dims.size(); ++i) {
      if (dims[i] < 0) {
        ErrorStream() << "The row shape of W must be known when padding_idx != -1." << std::endl;
        return -1;
      }
    }
    if (padding_idx_ < 0 || (dims[0] > 0 && padding_idx_ >= dims[0])) {
      ErrorStream() << "padding_idx " << padding_idx_ << " is not a row of the table W."
                    << std::endl;
      return -1;
    }
    if (dims[0] < 0) {
      InfoStream(verbose, 11) << "While the input W has dynamic shape and padding_idx != -1, "
                              << MinimalOpsetText(11) << std::endl;
      return 11;
    }
    if (MaskElements(dims) < 0) {
      InfoStream(verbose, 11) << "While the input W is large and padding_idx != -1, "
                              << MinimalOpsetText(11) << std::endl;
      return 11;
    }
    return 7;
  }

  void Opset7() override {
    const TensorMeta w = GetInput("W")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const std::string ids = IdsTensor();
    if (padding_idx_ == -1) {
      _onnx_helper->NewNode("Gather", {w.tensor_name, ids}, {out.tensor_name});
      return;
    }
    const std::string masked = MaskedTable(w);
    _onnx_helper->NewNode("Gather", {masked, ids}, {out.tensor_name});
  }

  void Opset11() override {
    const TensorMeta w = GetInput("W")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const std::string ids = IdsTensor();
    if (padding_idx_ == -1) {
      _onnx_helper->NewNode("Gather", {w.tensor_name, ids}, {out.tensor_name});
      return;
    }
    if (w.dims[0] >= 0 && MaskElements(w.dims) >= 0) {
      const std::string masked = MaskedTable(w);
      _onnx_helper->NewNode("Gather", {masked, ids}, {out.tensor_name});
      return;
    }
    // Row shape: the dims after the first (all known, checked in MinimumOpset).
    std::vector<int64_t> row_shape(w.dims.begin() + 1, w.dims.end());
    const std::string zero_row = _onnx_helper->Constant(row_shape, GetOnnxDtype(w.data_type), 0.0);
    const std::string row_index =
        _onnx_helper->Constant(std::vector<int64_t>{1}, GetOnnxDtype(kInt64), padding_idx_);
    auto scatter = _onnx_helper->NewNode("ScatterND", {w.tensor_name, row_index, zero_row}, 1);
    _onnx_helper->NewNode("Gather", {scatter->output(0), ids}, {out.tensor_name});
  }

 private:
  // Element count of a static table, or -1 when it overflows or exceeds the mask limit.
  static int64_t MaskElements(const std::vector<int64_t>& dims) {
    int64_t count = 1;
    for (int64_t d : dims) {
      if (d < 0) return -1;
      if (d != 0 && count > kMaxMaskElements / d) return -1;
      count *= d;
    }
    return count > kMaxMaskElements ? -1 : count;
  }

  std::string IdsTensor() const {
    const TensorMeta ids = GetInput("Ids")[0];
    if (GetOpDesc().type() == "lookup_table" && !ids.dims.empty() && ids.dims.back() == 1) {
      return _onnx_helper->Squeeze(ids.tensor_name, {-1});
    }
    return ids.tensor_name;
  }

  // W multiplied by a mask that is 1 everywhere but on the padding row.
  std::string MaskedTable(const TensorMeta& w) const {
    const int64_t count = MaskElements(w.dims);
    const int64_t width = count / w.dims[0];
    std::vector<int64_t> mask(static_cast<size_t>(count), 1);
    for (int64_t i = 0; i < width; ++i) mask[static_cast<size_t>(padding_idx_ * width + i)] = 0;
    const std::string mask_name = _onnx_helper->Constant(w.dims, GetOnnxDtype(w.data_type), mask);
    auto mul = _onnx_helper->NewNode("Mul", {w.tensor_name, mask_name}, 1);
    return mul->output(0);
  }

  int64_t padding_idx_ = -1;
};

REGISTER_MAPPER(lookup_table_v2, LookupTableMapper)
REGISTER_MAPPER(lookup_table, LookupTableMapper)

}  // namespace tarvel2onnx
