// reduce_sum / reduce_mean / reduce_max / reduce_min / reduce_prod / reduce_any / reduce_all /
// logsumexp -> the ONNX reduce node of the same kind; mean -> ReduceMean over the flattened input.
//
// The axes come from the "dim" list ("axis" for logsumexp), from every axis under "reduce_all",
// or from a variable "dim". They reach the node as the INTS attribute "axes" below opset 18 and
// as an INT64 input from opset 18 on (ReduceSum takes them as an input from opset 13). A variable
// "dim" that is a constant of the model is read and used like the attribute; one computed at run
// time can only be fed as the axes input, so it raises the minimum opset to 18 (13 for
// reduce_sum). A reduction over every axis without kept axes gives a 1-D tensor of one element.
// max, min and logsumexp reduce a BOOL input as INT32; sum, mean and prod in the output's type.
// "reduce_all" over a 0-d input has nothing to reduce: the input is cast into the output.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

// How one reduce class differs from the others.
struct ReduceKind {
  const char* onnx_op;
  const char* keep_attr;     // "keep_dim", or "keepdim" for logsumexp
  const char* axes_attr;     // "dim", or "axis" for logsumexp
  bool full_attrs;           // reads "in_dtype" and "out_dtype" too
  bool bool_via_int32;       // a BOOL input is reduced as INT32
  int32_t axes_input_opset;  // first opset that takes the axes as an input
  int32_t min_opset;
  bool fp64_needs_12;  // the opset-11 node does not take DOUBLE
};

// Every kind reduces FP64 in double (ReduceMean and ReduceProd take DOUBLE at opset 11 too).
constexpr ReduceKind kMax{"ReduceMax", "keep_dim", "dim", true, true, 18, 11, true};
constexpr ReduceKind kMin{"ReduceMin", "keep_dim", "dim", true, true, 18, 11, true};
constexpr ReduceKind kLogSumExp{"ReduceLogSumExp", "keepdim", "axis", false, true, 18, 11, false};
constexpr ReduceKind kMean{"ReduceMean", "keep_dim", "dim", true, false, 18, 11, false};
constexpr ReduceKind kProd{"ReduceProd", "keep_dim", "dim", true, false, 18, 11, false};
constexpr ReduceKind kSum{"ReduceSum", "keep_dim", "dim", true, false, 13, 13, false};

// Element count of a shape known at conversion time, -1 otherwise.
int64_t StaticCount(const std::vector<int64_t>& dims) {
  int64_t count = 1;
  for (int64_t d : dims) {
    if (d < 0) return -1;
    if (d != 0 && count > (int64_t{1} << 40) / d) return -1;
    count *= d;
  }
  return count;
}

}  // namespace

class ReduceMapperBase : public Mapper {
 public:
  ReduceMapperBase(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id,
                   const ReduceKind& kind)
      : Mapper(p, helper, block_id, op_id), kind_(kind) {}

  int32_t MinimumOpset(bool verbose) override {
    int32_t level = kind_.min_opset;
    if (kind_.fp64_needs_12 && GetInput("X")[0].data_type == kFp64) level = 12;
    if (RuntimeAxes() && kind_.axes_input_opset > level) {
      InfoStream(verbose, kind_.axes_input_opset)
          << "While the axes are computed at run time, " << MinimalOpsetText(kind_.axes_input_opset)
          << std::endl;
      return kind_.axes_input_opset;
    }
    InfoStream(verbose, level) << MinimalOpsetText(level) << std::endl;
    return level;
  }

  void Opset18() override { Convert(); }
  void Opset13() override { Convert(); }
  void Opset11() override { Convert(); }

 protected:
  void Convert() {
    ReadAttributes();
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int64_t rank = static_cast<int64_t>(x[0].dims.size());
    const bool axes_as_input = _export_opset >= kind_.axes_input_opset;
    if (reduce_all_ && rank == 0) {
      _onnx_helper->AutoCast(x[0].tensor_name, out[0].tensor_name, x[0].data_type,
                             out[0].data_type);
      return;
    }

    // The axes: every axis, a run-time tensor, or the (possibly read) list.
    std::vector<int64_t> axes = dim_;
    int64_t axes_count = static_cast<int64_t>(dim_.size());
    std::string runtime_axes;
    if (reduce_all_) {
      axes = arrange(0, rank);
      axes_count = rank;
    } else if (!var_dim_.tensor_name.empty() && (axes_as_input || !dim_is_constant_)) {
      // Where the node takes its axes as an input the variable itself feeds it; below, only the
      // values of a constant can become the attribute.
      if (!axes_as_input) {
        Fatal(GetOpDesc().type() + " with a dim computed at run time requires opset_version >= " +
              std::to_string(kind_.axes_input_opset) + ".");
      }
      runtime_axes = _onnx_helper->AutoCast(var_dim_.tensor_name, var_dim_.data_type, kInt64);
      // The axes input is 1-D.
      if (var_dim_.dims.size() != 1) runtime_axes = _onnx_helper->Reshape(runtime_axes, {-1});
      if (!dim_is_constant_) axes_count = StaticCount(var_dim_.dims);
    }

    std::string axes_input;
    if (axes_as_input) {
      axes_input = runtime_axes.empty() ? _onnx_helper->Constant(onnx::TensorProto::INT64, axes)
                                        : runtime_axes;
    }

    std::string data = x[0].tensor_name;
    int32_t dtype = x[0].data_type;
    if (kind_.bool_via_int32 && dtype == kBool) {
      data = _onnx_helper->AutoCast(data, kBool, kInt32);
      dtype = kInt32;
    } else if (dtype == kBool) {
      // Sum, mean and product count: a BOOL input is reduced in the output's type (the sum of a
      // BOOL tensor is INT64), or in INT64 when the output is BOOL too.
      const int32_t counted = out[0].data_type == kBool ? kInt64 : out[0].data_type;
      data = _onnx_helper->AutoCast(data, kBool, counted);
      dtype = counted;
    }
    std::vector<std::string> inputs = {data};
    if (axes_as_input) inputs.push_back(axes_input);
    auto node = _onnx_helper->NewNode(kind_.onnx_op, inputs, 1);
    if (!axes_as_input) SetNodeAttribute(node, "axes", axes);
    SetNodeAttribute(node, "keepdims", static_cast<int64_t>(keep_dim_ ? 1 : 0));

    std::string result = node->output(0);
    if (!keep_dim_ && (reduce_all_ || axes_count == rank)) {
      result = _onnx_helper->Reshape(result, {-1});
    }
    _onnx_helper->AutoCast(result, out[0].tensor_name, dtype, out[0].data_type);
  }

  // True when "dim" names a variable that is not a constant of the model.
  bool RuntimeAxes() const {
    if (!IsAttrVar(kind_.axes_attr)) return false;
    bool reduce_all = false;
    if (HasAttr("reduce_all")) GetAttr("reduce_all", &reduce_all);
    if (reduce_all) return false;
    std::vector<TensorMeta> vars =
        _program_parser->GetAttrVarTensors(_block_index, _op_index, kind_.axes_attr);
    if (vars.empty()) return false;
    std::vector<int64_t> values;
    return !_program_parser->TryGetTensorValue(_block_index, vars[0].tensor_name, &values);
  }

  void ReadAttributes() {
    GetAttr(kind_.keep_attr, &keep_dim_);
    GetAttr("reduce_all", &reduce_all_);
    if (kind_.full_attrs) {
      GetAttrOr("in_dtype", &in_dtype_, -1);
      GetAttrOr("out_dtype", &out_dtype_, -1);
    }
    if (IsAttrVar(kind_.axes_attr)) {
      std::vector<TensorMeta> vars =
          _program_parser->GetAttrVarTensors(_block_index, _op_index, kind_.axes_attr);
      if (!vars.empty()) {
        var_dim_ = vars[0];
        dim_is_constant_ =
            _program_parser->TryGetTensorValue(_block_index, var_dim_.tensor_name, &dim_);
      }
    } else {
      GetAttr(kind_.axes_attr, &dim_);
    }
  }

  const ReduceKind& kind_;
  bool keep_dim_ = false;
  bool reduce_all_ = false;
  int64_t in_dtype_ = -1;
  int64_t out_dtype_ = -1;
  std::vector<int64_t> dim_;
  TensorMeta var_dim_;  // the variable a variable-valued "dim" names (empty name otherwise)
  bool dim_is_constant_ = false;
};

#define T2O_REDUCE_CLASS(name, kind)                                                  \
  class name : public ReduceMapperBase {                                              \
   public:                                                                            \
    name(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id) \
        : ReduceMapperBase(p, helper, block_id, op_id, kind) {}                       \
  };

T2O_REDUCE_CLASS(ReduceMaxMapper, kMax)
T2O_REDUCE_CLASS(ReduceMinMapper, kMin)
T2O_REDUCE_CLASS(ReduceLogSumExpMapper, kLogSumExp)
T2O_REDUCE_CLASS(ReduceMeanMapper, kMean)
T2O_REDUCE_CLASS(ReduceMapperProd, kProd)

#undef T2O_REDUCE_CLASS

// ReduceSum takes its axes as an input from opset 13 on, its only body.
class ReduceMapperSum : public ReduceMapperBase {
 public:
  ReduceMapperSum(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : ReduceMapperBase(p, helper, block_id, op_id, kSum) {}
  void Opset11() override { Mapper::Opset11(); }
};

class MeanMapper : public Mapper {
 public:
  using Mapper::Mapper;

  void Opset18() override {
    // From opset 18 ReduceMean takes its axes as an input.
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const std::string flat = _onnx_helper->Reshape(x[0].tensor_name, {-1});
    const std::string axes =
        _onnx_helper->Constant(onnx::TensorProto::INT64, std::vector<int64_t>{0});
    auto node = _onnx_helper->NewNode("ReduceMean", {flat, axes}, {out[0].tensor_name});
    SetNodeAttribute(node, "keepdims", int64_t{1});
  }

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const std::string flat = _onnx_helper->Reshape(x[0].tensor_name, {-1});
    auto node = _onnx_helper->NewNode("ReduceMean", {flat}, {out[0].tensor_name});
    SetNodeAttribute(node, "axes", std::vector<int64_t>{0});
    SetNodeAttribute(node, "keepdims", int64_t{1});
  }
};

REGISTER_MAPPER(logsumexp, ReduceLogSumExpMapper)
REGISTER_MAPPER(reduce_any, ReduceMaxMapper)
REGISTER_MAPPER(reduce_max, ReduceMaxMapper)
REGISTER_MAPPER(reduce_mean, ReduceMeanMapper)
REGISTER_MAPPER(reduce_all, ReduceMinMapper)
REGISTER_MAPPER(reduce_min, ReduceMinMapper)
REGISTER_MAPPER(reduce_prod, ReduceMapperProd)
REGISTER_MAPPER(reduce_sum, ReduceMapperSum)
REGISTER_MAPPER(mean, MeanMapper)

}  // namespace tarvel2onnx
