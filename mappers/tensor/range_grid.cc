// range -> Range on scalars of one common type; linspace -> indices from a NonZero over ones,
// scaled and shifted in FP32 (in double for an FP64 output); eye -> EyeLike over a zero matrix
// (a FLOAT16 one is built as FLOAT and cast); meshgrid (experimental) -> one Reshape and one
// Expand per input.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

class EyeMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override {
    if (!ReadCount("num_rows", true, &num_rows_) ||
        !ReadCount("num_columns", true, &num_columns_)) {
      return -1;
    }
    if (num_rows_ < 1 || num_columns_ < 1) {
      ErrorStream() << "Attribute `num_rows` or  `num_columns` must greater than 0. " << std::endl;
      return -1;
    }
    return RequireOpset(verbose, 9);
  }

  void Opset9() override {
    std::vector<TensorMeta> out = GetOutput("Out");
    ReadCount("num_rows", false, &num_rows_);
    ReadCount("num_columns", false, &num_columns_);
    const std::string zeros =
        _onnx_helper->FilledConstant("", std::vector<int64_t>{num_rows_, num_columns_},
                                     GetOnnxDtype(out[0].data_type), int32_t{0});
    _onnx_helper->NewNode("EyeLike", {zeros}, {out[0].tensor_name});
  }

 private:
  // The first value of the tensor; 0 (refused as a count) when it holds none.
  int64_t ReadTensorAttr(const std::string& name) const {
    std::vector<int64_t> values;
    _program_parser->TryGetTensorValue(_block_index, name, &values);
    return values.empty() ? 0 : values[0];
  }

  // Fills *count from the attribute or the tensor it names; with check, a tensor that is not a
  // constant gets the error line and false.
  bool ReadCount(const std::string& attr, bool check, int64_t* count) {
    if (!IsAttrVar(attr)) {
      GetAttr(attr, count);
      return true;
    }
    std::vector<TensorMeta> tensors =
        _program_parser->GetAttrVarTensors(_block_index, _op_index, attr);
    if (check && (tensors.empty() ||
                  !_program_parser->IsConstantTensor(_block_index, tensors[0].tensor_name))) {
      ErrorStream() << "While Attribute(" << attr
                    << ")'s type is Tensor, it's not supported unless it's a constant tensor."
                    << std::endl;
      return false;
    }
    *count = tensors.empty() ? 0 : ReadTensorAttr(tensors[0].tensor_name);
    return true;
  }

  int64_t num_rows_ = 0;
  int64_t num_columns_ = 0;
};

class LinspaceMapper : public Mapper {
 public:
  LinspaceMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("dtype", &dtype_);
  }

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 9); }

  void Opset9() override {
    std::vector<TensorMeta> start = GetInput("Start");
    std::vector<TensorMeta> stop = GetInput("Stop");
    std::vector<TensorMeta> num = GetInput("Num");
    std::vector<TensorMeta> out = GetOutput("Out");
    // FP32 cannot hold an FP64 result's points: those are computed in double.
    const int32_t type = out[0].data_type == kFp64 ? kFp64 : kFp32;
    std::string s = _onnx_helper->AutoCast(start[0].tensor_name, start[0].data_type, type);
    std::string e = _onnx_helper->AutoCast(stop[0].tensor_name, stop[0].data_type, type);
    auto diff = _onnx_helper->NewNode("Sub", {e, s}, 1);
    std::string one =
        _onnx_helper->Constant(MapperRegistry::Instance()->UniqueName("helper.constant"),
                               GetOnnxDtype(num[0].data_type), std::vector<int32_t>{1});
    auto nm1 = _onnx_helper->NewNode("Sub", {num[0].tensor_name, one}, 1);
    std::string nm1_f = _onnx_helper->AutoCast(nm1->output(0), num[0].data_type, type);
    // A single point divides by max(num - 1, 1) instead of 0, so that it yields Start, not NaN.
    std::string floor_one =
        _onnx_helper->Constant(std::vector<int64_t>{1}, GetOnnxDtype(type), 1.0f);
    auto divisor = _onnx_helper->NewNode("Max", {nm1_f, floor_one}, 1);
    auto step = _onnx_helper->NewNode("Div", {diff->output(0), divisor->output(0)}, 1);
    std::string count = _onnx_helper->AutoCast(num[0].tensor_name, num[0].data_type, kInt64);
    std::string ones = _onnx_helper->ConstOfShape(count, GetOnnxDtype(kFp32), 1.0f);
    auto nz = _onnx_helper->NewNode("NonZero", {ones}, 1);
    std::string idx = _onnx_helper->Squeeze(nz->output(0), {0});
    std::string idx_f = _onnx_helper->AutoCast(idx, kInt64, type);
    auto prod = _onnx_helper->NewNode("Mul", {idx_f, step->output(0)}, 1);
    auto sum = _onnx_helper->NewNode("Add", {prod->output(0), s}, 1);
    _onnx_helper->AutoCast(sum->output(0), out[0].tensor_name, type, out[0].data_type);
  }

 private:
  int64_t dtype_ = kFp32;
};

namespace {
// Most inputs meshgrid takes: every output gets a Concat of one part per input, so the graph
// grows with the square of their number.
constexpr size_t kMaxMeshgridInputs = 64;
}  // namespace

class MeshgridMapper : public Mapper {
 public:
  MeshgridMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    SetExperimentalFlag();
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    if (GetInput("X").size() != GetOutput("Out").size()) {
      ErrorStream() << "The number of outputs must equal the number of inputs." << std::endl;
      return -1;
    }
    if (GetInput("X").size() > kMaxMeshgridInputs) {
      ErrorStream() << "meshgrid takes at most " << kMaxMeshgridInputs << " inputs, but it has "
                    << GetInput("X").size() << "." << std::endl;
      return -1;
    }
    return 8;
  }

  void Opset8() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    const size_t n = x.size();
    std::vector<std::string> shapes;
    for (size_t i = 0; i < n; ++i) {
      shapes.push_back(_onnx_helper->NewNode("Shape", {x[i].tensor_name}, 1)->output(0));
    }
    std::string grid_shape = _onnx_helper->Concat(shapes, 0);
    for (size_t i = 0; i < n && i < out.size(); ++i) {
      std::vector<std::string> parts;
      for (size_t j = 0; j < n; ++j) {
        if (j == i) {
          parts.push_back(shapes[i]);
        } else {
          parts.push_back(
              _onnx_helper->Constant(MapperRegistry::Instance()->UniqueName("helper.constant"), 7,
                                     std::vector<int64_t>{1}));
        }
      }
      std::string target = _onnx_helper->Concat(parts, 0);
      auto reshaped = _onnx_helper->NewNode("Reshape", {x[i].tensor_name, target}, 1);
      _onnx_helper->NewNode("Expand", {reshaped->output(0), grid_shape}, {out[i].tensor_name});
    }
  }
};

class RangeMapper : public Mapper {
 public:
  using Mapper::Mapper;

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 11); }

  void Opset11() override {
    std::vector<TensorMeta> inputs = {GetInput("Start")[0], GetInput("End")[0],
                                      GetInput("Step")[0]};
    std::vector<TensorMeta> out = GetOutput("Out");
    int32_t dtype = -1;
    std::vector<std::string> names = _onnx_helper->DtypeAlignment(inputs, &dtype);
    for (size_t i = 0; i < names.size(); ++i) {
      if (!inputs[i].dims.empty()) names[i] = _onnx_helper->Squeeze(names[i], {});
    }
    auto range = _onnx_helper->NewNode("Range", names, 1);
    _onnx_helper->AutoCast(range->output(0), out[0].tensor_name, dtype, out[0].data_type);
  }
};

REGISTER_MAPPER(eye, EyeMapper)
REGISTER_MAPPER(linspace, LinspaceMapper)
REGISTER_MAPPER(meshgrid, MeshgridMapper)
REGISTER_MAPPER(range, RangeMapper)

}  // namespace tarvel2onnx
