#include "mappers/elementwise/elementwise.h"

#include "core/dtype_codes.h"
#include "mappers/elementwise/axis_broadcast.h"

namespace tarvel2onnx {

namespace {

struct Operands {
  TensorMeta x;
  TensorMeta y;
  TensorMeta out;
};

Operands ReadOperands(const Mapper& m) {
  const ProgramParser* p = m._program_parser;
  return {p->GetOpInputs(m._block_index, m._op_index, "X")[0],
          p->GetOpInputs(m._block_index, m._op_index, "Y")[0],
          p->GetOpOutputs(m._block_index, m._op_index, "Out")[0]};
}

int64_t Rank(const TensorMeta& t) { return static_cast<int64_t>(t.dims.size()); }

bool BothBool(const Operands& o) { return o.x.data_type == kBool && o.y.data_type == kBool; }

// Names of the two node inputs: BOOL operands are computed as INT32 (ONNX arithmetic has no
// BOOL form).
void PrepareOperands(OnnxHelper* h, const Operands& o, std::string* x, std::string* y) {
  *x = o.x.tensor_name;
  *y = o.y.tensor_name;
  if (BothBool(o)) {
    *x = h->AutoCast(*x, kBool, kInt32);
    *y = h->AutoCast(*y, kBool, kInt32);
  }
}

// Writes the arithmetic result to the operator's output (back to BOOL for BOOL operands).
void FinishOutput(OnnxHelper* h, const Operands& o, const std::string& result) {
  if (BothBool(o)) {
    h->AutoCast(result, o.out.tensor_name, kInt32, kBool);
  } else {
    h->NewNode("Identity", {result}, {o.out.tensor_name});
  }
}

// The common form: Y aligned to X by the axis rule, then one node of type op_type.
void EmitAxisBroadcast(OnnxHelper* h, const std::string& op_type, const Operands& o,
                       const std::string& x, std::string y, int64_t axis) {
  if (NeedsAxisBroadcast(axis, Rank(o.x), Rank(o.y))) {
    y = AlignToAxis(h, y, o.y.dims, Rank(o.x), axis);
  }
  const std::string result = h->NewNode(op_type, {x, y}, 1)->output(0);
  FinishOutput(h, o, result);
}

// Refuses an axis that the reshaped form cannot place (after a reason line); 0 when it fits.
int32_t CheckAxis(Mapper* m, int64_t axis, int64_t rank_x, int64_t rank_y) {
  if (!NeedsAxisBroadcast(axis, rank_x, rank_y)) return 0;
  const std::string problem = AxisBroadcastProblem(axis, rank_x, rank_y);
  if (problem.empty()) return 0;
  m->ErrorStream() << problem << std::endl;
  return -1;
}

// Shared by add and mul: the axis checks of the backend's form, then the opset their operand
// types need.
int32_t AddMulMinimumOpset(Mapper* m, bool verbose, int64_t axis, bool is_add) {
  const Operands o = ReadOperands(*m);
  const int64_t rx = Rank(o.x);
  const int64_t ry = Rank(o.y);
  if (m->_target_backend == "rknn" && is_add) {
    if (axis == -1 && o.y.data_type == kFp32 && ry == 1 && rx == 0) {
      m->ErrorStream() << "Under the rknn deploy backend X must have at least one dim to add a "
                          "1-D Y along its last dim."
                       << std::endl;
      return -1;
    }
  }
  if (m->_target_backend == "rknn" && !is_add) {
    if (rx != ry) {
      const std::string problem = AxisBroadcastProblem(axis == -1 ? 1 : axis, rx, ry);
      if (!problem.empty()) {
        m->ErrorStream() << problem << std::endl;
        return -1;
      }
    }
  } else if (CheckAxis(m, axis, rx, ry) < 0) {
    return -1;
  }
  if (IsNarrowInteger(o.x.data_type) || IsNarrowInteger(o.y.data_type)) {
    return m->RequireOpset(verbose, 14);
  }
  return 7;
}

}  // namespace

// ---- elementwise_sub / _div / _min / _max / _pow ---------------------------------------

ElementwiseMapper::ElementwiseMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id,
                                     int32_t op_id)
    : Mapper(p, helper, block_id, op_id) {
  op_mapper["elementwise_sub"] = "Sub";
  op_mapper["elementwise_div"] = "Div";
  op_mapper["elementwise_min"] = "Min";
  op_mapper["elementwise_max"] = "Max";
  op_mapper["elementwise_pow"] = "Pow";
  GetAttr("axis", &axis_);
}

int32_t ElementwiseMapper::MinimumOpset(bool verbose) {
  const Operands o = ReadOperands(*this);
  if (CheckAxis(this, axis_, Rank(o.x), Rank(o.y)) < 0) return -1;
  const std::string& type = GetOpDesc().type();
  const int32_t tx = o.x.data_type;
  const int32_t ty = o.y.data_type;
  // Min, Max and Pow take integers only from opset 12; two BOOL operands are computed as INT32.
  const bool integer = IsInteger(tx) || IsInteger(ty) || BothBool(o);
  if (type == "elementwise_min" || type == "elementwise_max") {
    return RequireOpset(verbose, integer ? 12 : 8);
  }
  if (type == "elementwise_pow") {
    return integer ? RequireOpset(verbose, 12) : 7;
  }
  // Sub and Div take 8- and 16-bit integers only from opset 14.
  if (IsNarrowInteger(tx) || IsNarrowInteger(ty)) return RequireOpset(verbose, 14);
  return 7;
}

void ElementwiseMapper::Opset7() {
  const Operands o = ReadOperands(*this);
  const std::string& type = GetOpDesc().type();
  auto it = op_mapper.find(type);
  if (it == op_mapper.end()) Fatal("Cannot find " + type + " in elementwise op_mapper.");
  std::string x, y;
  PrepareOperands(_onnx_helper, o, &x, &y);
  EmitAxisBroadcast(_onnx_helper, it->second, o, x, y, axis_);
}

// ---- elementwise_add --------------------------------------------------------------------

ElementwiseAddMapper::ElementwiseAddMapper(const ProgramParser* p, OnnxHelper* helper,
                                           int32_t block_id, int32_t op_id)
    : Mapper(p, helper, block_id, op_id) {
  GetAttr("axis", &axis_);
}

int32_t ElementwiseAddMapper::MinimumOpset(bool verbose) {
  return AddMulMinimumOpset(this, verbose, axis_, true);
}

void ElementwiseAddMapper::Opset7() {
  const Operands o = ReadOperands(*this);
  std::string x, y;
  PrepareOperands(_onnx_helper, o, &x, &y);
  if (_target_backend == "rknn" && axis_ == -1 && o.y.data_type == kFp32 && Rank(o.y) == 1) {
    // A 1-D constant Y becomes a constant of X's rank so that the backend sees a plain
    // broadcast along the last dim.
    const int64_t rx = Rank(o.x);
    if (rx == 0) Fatal("elementwise_add: X without dims cannot take a 1-D Y under rknn.");
    axis_ = rx - 1;
    std::vector<int64_t> shape(static_cast<size_t>(rx), 1);
    shape[static_cast<size_t>(rx - 1)] = o.y.dims[0];
    std::vector<float> values;
    if (_program_parser->TryGetTensorValue(_block_index, o.y.tensor_name, &values)) {
      const std::string c = _onnx_helper->Constant(shape, onnx::TensorProto::FLOAT, values);
      const std::string result = _onnx_helper->NewNode("Add", {x, c}, 1)->output(0);
      FinishOutput(_onnx_helper, o, result);
      return;
    }
  }
  EmitAxisBroadcast(_onnx_helper, "Add", o, x, y, axis_);
}

// ---- elementwise_mul --------------------------------------------------------------------

ElementwiseMulMapper::ElementwiseMulMapper(const ProgramParser* p, OnnxHelper* helper,
                                           int32_t block_id, int32_t op_id)
    : Mapper(p, helper, block_id, op_id) {
  GetAttr("axis", &axis_);
}

int32_t ElementwiseMulMapper::MinimumOpset(bool verbose) {
  return AddMulMinimumOpset(this, verbose, axis_, false);
}

void ElementwiseMulMapper::Opset7() {
  const Operands o = ReadOperands(*this);
  std::string x, y;
  PrepareOperands(_onnx_helper, o, &x, &y);
  if (_target_backend != "rknn") {
    EmitAxisBroadcast(_onnx_helper, "Mul", o, x, y, axis_);
    return;
  }
  // rknn: Y always takes X's rank explicitly unless the ranks already agree.
  if (Rank(o.x) != Rank(o.y)) {
    if (axis_ == -1) axis_ = 1;
    y = AlignToAxis(_onnx_helper, y, o.y.dims, Rank(o.x), axis_);
  }
  const std::string result = _onnx_helper->NewNode("Mul", {x, y}, 1)->output(0);
  FinishOutput(_onnx_helper, o, result);
}

REGISTER_MAPPER(elementwise_sub, ElementwiseMapper)
REGISTER_MAPPER(elementwise_div, ElementwiseMapper)
REGISTER_MAPPER(elementwise_min, ElementwiseMapper)
REGISTER_MAPPER(elementwise_max, ElementwiseMapper)
REGISTER_MAPPER(elementwise_pow, ElementwiseMapper)
REGISTER_MAPPER(elementwise_add, ElementwiseAddMapper)
REGISTER_MAPPER(elementwise_mul, ElementwiseMulMapper)

}  // namespace tarvel2onnx
