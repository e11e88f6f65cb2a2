// dot (inner product over the last axis), mul (the framework's flattening matrix product) and
// einsum.
#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// Mul then ReduceSum over the last axis; the reduced axis is kept with extent 1.
class DotMapper : public Mapper {
 public:
  using Mapper::Mapper;

  // For x = [1, 2, 3] and y = [4, 5, 6], Mul gives [4, 10, 18] and ReduceSum gives [32]. Inputs of
  // shape (2, 3) have last = 1 and give (2, 1), because keepdims is left at its default of 1.
  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> y = GetInput("Y");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int64_t last = static_cast<int64_t>(x[0].dims.size()) - 1;
    auto product = _onnx_helper->NewNode("Mul", {x[0].tensor_name, y[0].tensor_name}, 1);
    // Opset 13 moved the axes of ReduceSum from an attribute to an input. Each form is invalid on
    // the other side of that boundary, so the export opset decides.
    if (_export_opset < 13) {
      auto node = _onnx_helper->NewNode("ReduceSum", {product->output(0)}, {out[0].tensor_name});
      SetNodeAttribute(node, "axes", std::vector<int64_t>{last});
      return;
    }
    const std::string axes = _onnx_helper->Constant({1}, GetOnnxDtype(kInt64), last);
    _onnx_helper->NewNode("ReduceSum", {product->output(0), axes}, {out[0].tensor_name});
  }
};

// X and Y multiply as matrices whose rows are their leading x_num_col_dims / y_num_col_dims
// dims; the result is reshaped to X's leading dims followed by Y's trailing dims.
class MulMapper : public Mapper {
 public:
  MulMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("x_num_col_dims", &x_num_col_dims_);
    GetAttr("y_num_col_dims", &y_num_col_dims_);
  }

  void Opset7() override {
    std::vector<TensorMeta> xs = GetInput("X");
    std::vector<TensorMeta> ys = GetInput("Y");
    std::vector<TensorMeta> out = GetOutput("Out");
    const int64_t rx = static_cast<int64_t>(xs[0].dims.size());
    const int64_t ry = static_cast<int64_t>(ys[0].dims.size());
    std::string x = xs[0].tensor_name;
    std::string y = ys[0].tensor_name;
    // Flatten folds the dims before the axis into rows and the rest into columns: X (2, 3, 4) with
    // x_num_col_dims 2 becomes (6, 4).
    if (rx > 2) {
      auto node = _onnx_helper->NewNode("Flatten", {x}, 1);
      SetNodeAttribute(node, "axis", x_num_col_dims_);
      x = node->output(0);
    }
    if (ry > 2) {
      auto node = _onnx_helper->NewNode("Flatten", {y}, 1);
      SetNodeAttribute(node, "axis", y_num_col_dims_);
      y = node->output(0);
    }
    std::string m = _onnx_helper->NewNode("MatMul", {x, y}, 1)->output(0);
    // Two rank-2 operands already give the final shape. Otherwise the shape is built in the graph
    // from the unflattened inputs, so extents known only at run time work too. With X (2, 3, 4),
    // x_num_col_dims 2 and Y (4, 5), the product (6, 5) takes head [2, 3] and tail [5] and becomes
    // (2, 3, 5).
    if (rx != 2 || ry != 2) {
      const std::string sx = _onnx_helper->NewNode("Shape", {xs[0].tensor_name}, 1)->output(0);
      const std::string sy = _onnx_helper->NewNode("Shape", {ys[0].tensor_name}, 1)->output(0);
      const std::string head = _onnx_helper->Slice(sx, {0}, {0}, {x_num_col_dims_});
      const std::string tail = _onnx_helper->Slice(sy, {0}, {y_num_col_dims_}, {ry});
      const std::string shape = _onnx_helper->Concat({head, tail}, 0);
      m = _onnx_helper->NewNode("Reshape", {m, shape}, 1)->output(0);
    }
    // Binds the result to the name of Out, whether or not the Reshape was added.
    _onnx_helper->NewNode("Identity", {m}, {out[0].tensor_name});
  }

 private:
  int64_t x_num_col_dims_ = 1;
  int64_t y_num_col_dims_ = 1;
};

// One Einsum node carrying the framework's equation unchanged.
class EinsumMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 12); }

  void Opset12() override {
    std::vector<TensorMeta> operands = GetInput("Operands");
    std::vector<TensorMeta> outs = GetOutput("Out");
    // The equation is read only here, so equation_ is empty until this method runs.
    GetAttr("equation", &equation_);
    std::vector<std::string> inputs;
    // The order of the operands must be kept, because the comma-separated terms of the equation
    // match the inputs by position: in "ij,jk->ik" the first operand is "ij".
    for (const auto& t : operands) inputs.push_back(t.tensor_name);
    std::vector<std::string> outputs;
    for (const auto& t : outs) outputs.push_back(t.tensor_name);
    auto node = _onnx_helper->NewNode("Einsum", inputs, outputs);
    SetNodeAttribute(node, "equation", equation_);
  }

 private:
  std::string equation_;
};

REGISTER_MAPPER(dot, DotMapper)
REGISTER_MAPPER(mul, MulMapper)
REGISTER_MAPPER(einsum, EinsumMapper)

}  // namespace tarvel2onnx
