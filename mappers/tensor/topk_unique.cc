// top_k / top_k_v2 -> TopK (k from the attribute or the "K" tensor, a 0-d input passed through);
// unique -> Unique, its INT64 positions and counts cast to the framework's output types.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

// Both operators here share this floor: Unique first appears in opset 11, and TopK gains its
// largest and sorted attributes there.
int32_t Opset11Minimum(Mapper* mapper, bool verbose) {
  mapper->InfoStream(verbose, 11) << MinimalOpsetText(11) << std::endl;
  return 11;
}

}  // namespace

// Builds the whole TopK conversion and leaves the node's attributes to a hook. Used directly, it
// sets none, so ONNX's defaults apply: the largest values, sorted, along the last axis.
class TopKMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override { return Opset11Minimum(this, verbose); }

  void Opset11() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::vector<TensorMeta> indices = GetOutput("Indices");
    // TopK needs an axis to search, which a 0-d tensor lacks. Its only element is its own top
    // value at position 0, so k is not consulted here.
    if (x[0].dims.empty()) {
      _onnx_helper->NewNode("Identity", {x[0].tensor_name}, {out[0].tensor_name});
      _onnx_helper->Constant(indices[0].tensor_name, std::vector<int64_t>{}, 7, int64_t{0});
      return;
    }
    std::string k;
    if (HasInput("K")) {
      TensorMeta k_meta = GetInput("K")[0];
      k = _onnx_helper->AutoCast(k_meta.tensor_name, k_meta.data_type, kInt64);
      // ONNX takes k as a one-element 1-D tensor, so a 0-d K is reshaped from [] to [1].
      if (k_meta.dims.empty()) k = _onnx_helper->Reshape(k, {-1});
    } else {
      int64_t k_value = 0;
      GetAttr("k", &k_value);
      k = _onnx_helper->Constant(MapperRegistry::Instance()->UniqueName("helper.constant"),
                                 std::vector<int64_t>{1}, 7, k_value);
    }
    auto node = _onnx_helper->NewNode("TopK", {x[0].tensor_name, k}, 2);
    // The hook runs on the finished node, so a derived mapper changes only the attributes and
    // shares the handling of k and of the outputs.
    SetAttributes(node);
    _onnx_helper->AutoCast(node->output(0), out[0].tensor_name, x[0].data_type, out[0].data_type);
    // TopK gives its indices as INT64 only, so another index type needs this cast.
    _onnx_helper->AutoCast(node->output(1), indices[0].tensor_name, kInt64, indices[0].data_type);
  }

 protected:
  virtual void SetAttributes(const std::shared_ptr<onnx::NodeProto>& /*node*/) {}
};

class TopKV2Mapper : public TopKMapper {
 public:
  TopKV2Mapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : TopKMapper(p, helper, block_id, op_id) {
    GetAttr("largest", &largest_);
    GetAttr("sorted", &sorted_);
    GetAttr("axis", &axis_);
  }

 protected:
  void SetAttributes(const std::shared_ptr<onnx::NodeProto>& node) override {
    // ONNX has no boolean attributes, so flags are written as the integers 1 and 0.
    SetNodeAttribute(node, "largest", static_cast<int64_t>(largest_ ? 1 : 0));
    SetNodeAttribute(node, "sorted", static_cast<int64_t>(sorted_ ? 1 : 0));
    SetNodeAttribute(node, "axis", axis_);
  }

 private:
  // These starting values match the defaults of ONNX's TopK.
  bool largest_ = true;
  bool sorted_ = true;
  int64_t axis_ = -1;
};

class UniqueMapper : public Mapper {
 public:
  UniqueMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("axis", &axis_);
    GetAttr("dtype", &dtype_);
  }

  int32_t MinimumOpset(bool verbose) override { return Opset11Minimum(this, verbose); }

  void Opset11() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    std::vector<TensorMeta> indices = GetOutput("Indices");
    std::vector<TensorMeta> index = GetOutput("Index");
    std::vector<TensorMeta> counts = GetOutput("Counts");
    // The output order is fixed by ONNX: values, first positions, inverse indices, counts. For [2,
    // 1, 1, 3] they are [1, 2, 3], [1, 0, 3], [1, 0, 0, 2] and [2, 1, 1]. The second therefore
    // feeds Indices and the third Index, and swapping these similar names would give wrong results
    // without an error.
    auto node =
        _onnx_helper->NewNode("Unique", {x[0].tensor_name},
                              {out[0].tensor_name, "out_indices", "out_index", "out_counts"});
    // Without the attribute, Unique works on the flattened input and compares single elements.
    // With it, whole slices along that axis are compared, and only the first entry of the list is
    // used.
    if (!axis_.empty()) SetNodeAttribute(node, "axis", axis_[0]);
    _onnx_helper->AutoCast("out_index", index[0].tensor_name, 3, index[0].data_type);
    _onnx_helper->AutoCast("out_indices", indices[0].tensor_name, 3, indices[0].data_type);
    _onnx_helper->AutoCast("out_counts", counts[0].tensor_name, 3, counts[0].data_type);
  }

 private:
  std::vector<int64_t> axis_;
  int64_t dtype_ = kInt64;
};

REGISTER_MAPPER(top_k, TopKMapper)
REGISTER_MAPPER(top_k_v2, TopKV2Mapper)
REGISTER_MAPPER(unique, UniqueMapper)

}  // namespace tarvel2onnx
