// lookup_table / lookup_table_v2 -> Gather of rows of W by the ids. A padding row reads as zeros:
// for a W of static shape the looked-up rows are multiplied by (ids != padding_idx), a W of
// dynamic shape gets a zero row written with ScatterND (opset 11). "lookup_table" drops a
// trailing ids dim of extent 1.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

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
    MaskedLookup(w, ids, out);
  }

  void Opset11() override {
    const TensorMeta w = GetInput("W")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const std::string ids = IdsTensor();
    if (padding_idx_ == -1) {
      _onnx_helper->NewNode("Gather", {w.tensor_name, ids}, {out.tensor_name});
      return;
    }
    if (w.dims[0] >= 0) {
      MaskedLookup(w, ids, out);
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
  // "lookup_table" drops a trailing ids dim of extent 1.
  bool SqueezesIds(const TensorMeta& ids) const {
    return GetOpDesc().type() == "lookup_table" && !ids.dims.empty() && ids.dims.back() == 1;
  }

  std::string IdsTensor() const {
    const TensorMeta ids = GetInput("Ids")[0];
    if (SqueezesIds(ids)) {
      // Below opset 11 Squeeze takes no negative axis: the last one is counted from the front.
      const int64_t last = _export_opset < 11 ? static_cast<int64_t>(ids.dims.size()) - 1 : -1;
      return _onnx_helper->Squeeze(ids.tensor_name, {last});
    }
    return ids.tensor_name;
  }

  // Out = Gather(W, ids) * (ids != padding_idx): the mask is cast to W's type and broadcast
  // over each row, so that the rows looked up at the padding index read as zeros.
  void MaskedLookup(const TensorMeta& w, const std::string& ids, const TensorMeta& out) const {
    const TensorMeta ids_meta = GetInput("Ids")[0];
    const int64_t ids_rank =
        static_cast<int64_t>(ids_meta.dims.size()) - (SqueezesIds(ids_meta) ? 1 : 0);
    auto rows = _onnx_helper->NewNode("Gather", {w.tensor_name, ids}, 1);
    const std::string padding = _onnx_helper->Constant(
        std::vector<int64_t>{}, GetOnnxDtype(ids_meta.data_type), padding_idx_);
    auto equal = _onnx_helper->NewNode("Equal", {ids, padding}, 1);
    auto keep = _onnx_helper->NewNode("Not", {equal->output(0)}, 1);
    std::string mask = _onnx_helper->AutoCast(keep->output(0), kBool, w.data_type);
    std::vector<int64_t> row_axes;
    for (size_t k = 1; k < w.dims.size(); ++k) {
      row_axes.push_back(ids_rank + static_cast<int64_t>(k) - 1);
    }
    if (!row_axes.empty()) mask = _onnx_helper->Unsqueeze(mask, row_axes);
    _onnx_helper->NewNode("Mul", {rows->output(0), mask}, {out.tensor_name});
  }

  int64_t padding_idx_ = -1;
};

REGISTER_MAPPER(lookup_table_v2, LookupTableMapper)
REGISTER_MAPPER(lookup_table, LookupTableMapper)

}  // namespace tarvel2onnx
