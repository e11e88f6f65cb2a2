// scatter -> ScatterND of whole rows (with "overwrite" false the indexed rows are cleared and the
// update rows summed into them, opset 16); scatter_nd_add -> X + ScatterND(add) into zeros;
// take_along_axis -> GatherElements; where -> Where (BOOL operands chosen as UINT8).
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// The constructor reads overwrite_ because both later steps depend on it: MinimumOpset picks the
// opset from it and Opset11 picks the graph. The two must agree, since the summing graph is valid
// only at the opset that MinimumOpset asks for.
class ScatterMapper : public Mapper {
 public:
  ScatterMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttrOr("overwrite", &overwrite_, true);
  }
  ~ScatterMapper() override = default;

  int32_t MinimumOpset(bool verbose) override {
    if (overwrite_) {
      return RequireOpset(verbose, 11);
    }
    // ScatterND has its "reduction" attribute only from opset 16 on; plain overwriting needs no
    // more than the opset 11 form.
    InfoStream(verbose, 16) << "When overwrite is False, " << MinimalOpsetText(16) << std::endl;
    return 16;
  }

  void Opset11() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta ids = GetInput("Ids")[0];
    const TensorMeta updates = GetInput("Updates")[0];
    const TensorMeta out = GetOutput("Out")[0];
    const std::string cast = _onnx_helper->AutoCast(ids.tensor_name, ids.data_type, kInt64);
    // ScatterND reads the last dimension of its indices as one coordinate tuple, so a trailing 1
    // makes each id select a whole row along axis 0. Ids of shape [3] become [3, 1] and pair with
    // three update rows. A 0-d id becomes [1], a single tuple, so the update is one row without a
    // leading dimension. An unknown extent of -1 gives [-1, 1], which Reshape infers.
    const std::vector<int64_t> target =
        ids.dims.empty() ? std::vector<int64_t>{1} : std::vector<int64_t>{ids.dims[0], 1};
    const std::string shape = _onnx_helper->Constant(GetOnnxDtype(kInt64), target);
    const std::string index = _onnx_helper->NewNode("Reshape", {cast, shape}, 1)->output(0);
    if (overwrite_) {
      _onnx_helper->NewNode("ScatterND", {x.tensor_name, index, updates.tensor_name},
                            {out.tensor_name});
      return;
    }
    // The indexed rows are first set to zero, then every update row aimed at a row is added to
    // it, so a row receives the sum of its updates (whatever that sum is) and keeps nothing of X.
    const std::string update_shape =
        _onnx_helper->NewNode("Shape", {updates.tensor_name}, 1)->output(0);
    // The zeros take the shape of the updates because ScatterND checks both against the same
    // index, and the type of X because data and updates must share one type. Repeated ids do no
    // harm here, as each writes the same zero.
    const std::string zero_rows =
        _onnx_helper->ConstOfShape(update_shape, GetOnnxDtype(x.data_type), 0.0f);
    const std::string cleared =
        _onnx_helper->NewNode("ScatterND", {x.tensor_name, index, zero_rows}, 1)->output(0);
    // With ids [2, 2], updates 1 and 3 and a 7 in row 2 of X, clearing gives 0 and this node gives
    // 0 + 1 + 3 = 4. Without "reduction" the two updates would replace each other instead of
    // adding up.
    auto add = _onnx_helper->NewNode("ScatterND", {cleared, index, updates.tensor_name},
                                     {out.tensor_name});
    SetNodeAttribute(add, "reduction", std::string("add"));
  }

 private:
  bool overwrite_ = true;
};

class ScatterNdAddMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 16); }

  void Opset16() override {
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta index = GetInput("Index")[0];
    const TensorMeta updates = GetInput("Updates")[0];
    const TensorMeta out = GetOutput("Out")[0];
    // For X = [10, 10, 10], index [[1], [1]] and updates [2, 5], the scatter gives [0, 7, 0] and
    // the final Add gives [10, 17, 10].
    const std::string shape = _onnx_helper->NewNode("Shape", {x.tensor_name}, 1)->output(0);
    const std::string zeros = _onnx_helper->ConstOfShape(shape, GetOnnxDtype(x.data_type), 0.0f);
    // ScatterND accepts only INT64 indices.
    const std::string cast = _onnx_helper->AutoCast(index.tensor_name, index.data_type, kInt64);
    auto scatter = _onnx_helper->NewNode("ScatterND", {zeros, cast, updates.tensor_name}, 1);
    SetNodeAttribute(scatter, "reduction", std::string("add"));
    _onnx_helper->NewNode("Add", {x.tensor_name, scatter->output(0)}, {out.tensor_name});
  }
};

class TakeAlongAxisMapper : public Mapper {
 public:
  TakeAlongAxisMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    // Read in the constructor because MinimumOpset checks the axis before a body uses it.
    GetAttr("Axis", &axis_);
  }
  ~TakeAlongAxisMapper() override = default;

  int32_t MinimumOpset(bool verbose) override {
    const int64_t rank = static_cast<int64_t>(GetInput("Input")[0].dims.size());
    // A rank of 3 admits -3 to 2; a 0-d input admits no axis at all.
    if (axis_ < -rank || axis_ >= rank) {
      ErrorStream() << "The axis " << axis_ << " of take_along_axis is out of the range of the "
                    << "input's " << rank << " axes." << std::endl;
      return -1;
    }
    return RequireOpset(verbose, 11);
  }

  void Opset11() override {
    const TensorMeta input = GetInput("Input")[0];
    const TensorMeta index = GetInput("Index")[0];
    const TensorMeta result = GetOutput("Result")[0];
    auto node = _onnx_helper->NewNode("GatherElements", {input.tensor_name, index.tensor_name},
                                      {result.tensor_name});
    // A negative axis passes unchanged, since GatherElements counts it from the end itself.
    SetNodeAttribute(node, "axis", axis_);
  }

 private:
  int64_t axis_ = 0;
};

class WhereMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }

  void Opset9() override {
    const TensorMeta cond = GetInput("Condition")[0];
    const TensorMeta x = GetInput("X")[0];
    const TensorMeta y = GetInput("Y")[0];
    const TensorMeta out = GetOutput("Out")[0];
    if (x.data_type == kBool && y.data_type == kBool) {
      // onnxruntime has no BOOL kernel of Where: choose between UINT8 copies and cast back.
      const std::string x8 = _onnx_helper->AutoCast(x.tensor_name, kBool, kUint8);
      const std::string y8 = _onnx_helper->AutoCast(y.tensor_name, kBool, kUint8);
      // The condition stays BOOL, as Where requires; the copies hold only 0 or 1, so the cast back
      // loses nothing.
      auto node = _onnx_helper->NewNode("Where", {cond.tensor_name, x8, y8}, 1);
      _onnx_helper->AutoCast(node->output(0), out.tensor_name, kUint8, kBool);
      return;
    }
    _onnx_helper->NewNode("Where", {cond.tensor_name, x.tensor_name, y.tensor_name},
                          {out.tensor_name});
  }
};

REGISTER_MAPPER(scatter, ScatterMapper)
REGISTER_MAPPER(scatter_nd_add, ScatterNdAddMapper)
REGISTER_MAPPER(take_along_axis, TakeAlongAxisMapper)
REGISTER_MAPPER(where, WhereMapper)

}  // namespace tarvel2onnx
