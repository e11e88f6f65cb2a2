// assign / share_data -> Identity (an addition of zero for "assign" inside a sub-block, so that
// the copy is a node of its own in the loop or branch body); assign_value -> one Constant.
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

// Turns tensor copies and literal tensors into ONNX nodes. AssignMapper keeps no state of its own:
// the block index, the op type and the type of X decide whether the copy is a single node or a
// short chain around an Add. AssignValueMapper works in two stages. Its constructor fills one of
// three value lists according to dtype_, and Opset7 later picks the list by the same dtype_, so
// the two selections must stay in step.
class AssignMapper : public Mapper {
 public:
  using Mapper::Mapper;

  void Opset7() override {
    std::vector<TensorMeta> x = GetInput("X");
    std::vector<TensorMeta> out = GetOutput("Out");
    if (_block_index == 0 || GetOpDesc().type() == "share_data") {
      _onnx_helper->NewNode("Identity", {x[0].tensor_name}, {out[0].tensor_name});
      return;
    }
    // ONNX Add has no BOOL form, so BOOL data takes the INT64 route further down.
    if (x[0].data_type != kBool) {
      std::string zero;
      if (x[0].data_type == kFp16) {
        // Built as FLOAT and cast: the constant builders take no FLOAT16.
        const std::string wide =
            _onnx_helper->Constant(MapperRegistry::Instance()->UniqueName("helper.constant"),
                                   onnx::TensorProto::FLOAT, std::vector<double>{0.0});
        zero = _onnx_helper->AutoCast(wide, kFp32, kFp16);
      } else {
        // Add needs both operands in one type, so the zero is built in the type of X.
        zero = _onnx_helper->Constant(MapperRegistry::Instance()->UniqueName("helper.constant"),
                                      GetOnnxDtype(x[0].data_type), std::vector<double>{0.0});
      }
      // The extra leading axis keeps the addition from changing the shape: [2, 3] becomes [1, 2,
      // 3] and is squeezed back, and a 0-d X becomes [1] and ends as 0-d again.
      std::string unsqueezed = _onnx_helper->Unsqueeze(x[0].tensor_name, {0});
      auto add = _onnx_helper->NewNode("Add", {unsqueezed, zero}, 1);
      _onnx_helper->Squeeze(add->output(0), out[0].tensor_name, {0});
      return;
    }
    // A 0-d zero: the sum keeps the shape of X, a 0-d X included.
    std::string zero =
        _onnx_helper->Constant(MapperRegistry::Instance()->UniqueName("helper.constant"),
                               std::vector<int64_t>{}, 7, int64_t{0});
    std::string cast = _onnx_helper->AutoCast(x[0].tensor_name, kBool, kInt64);
    auto add = _onnx_helper->NewNode("Add", {cast, zero}, 1);
    // A true element travels as 1, stays 1 after adding 0, and is cast back to true when Out is
    // BOOL.
    _onnx_helper->AutoCast(add->output(0), out[0].tensor_name, kInt64, out[0].data_type);
  }
};

class AssignValueMapper : public Mapper {
 public:
  AssignValueMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : Mapper(p, helper, block_id, op_id) {
    GetAttr("dtype", &dtype_);
    GetAttr("shape", &shape_);
    // Must come after dtype_ is read, because dtype_ selects both the attribute name and the list
    // to fill.
    ReadValues();
  }

  void Opset7() override {
    std::vector<TensorMeta> out = GetOutput("Out");
    // The constant's element type follows Out, while dtype_ only tells which list holds the
    // values.
    const int32_t dtype = GetOnnxDtype(out[0].data_type);
    if (dtype_ == kInt32 || dtype_ == kInt64) {
      _onnx_helper->Constant(out[0].tensor_name, dtype, shape_, int64_values_);
    } else if (dtype_ == kFp32) {
      _onnx_helper->Constant(out[0].tensor_name, dtype, shape_, fp32_values_);
    } else {
      // Only FP64 arrives here, since ReadValues sends other unlisted types to Fatal.
      _onnx_helper->Constant(out[0].tensor_name, dtype, shape_, double_values_);
    }
  }

 private:
  static std::string GetValuesAttrName(int32_t dtype) {
    switch (dtype) {
      case kInt32: return "int32_values";
      case kInt64: return "int64_values";
      case kFp32: return "fp32_values";
      case kFp64: return "double_values";
      default: Fatal("Only supports int32/int64/fp32/fp64.");
    }
  }

  void ReadValues() {
    // A "values" attribute takes precedence; the per-type attribute is looked up only without it.
    const bool scalars = HasAttr("values");
    const std::string name =
        scalars ? std::string("values") : GetValuesAttrName(static_cast<int32_t>(dtype_));
    const auto& op = GetOpDesc();
    switch (dtype_) {
      case kInt32:
      case kInt64:
        if (scalars) {
          _program_parser->GetScalarListValue(op, name, &int64_values_);
        } else {
          GetAttr(name, &int64_values_);
        }
        break;
      case kFp32:
        if (scalars) {
          _program_parser->GetScalarListValue(op, name, &fp32_values_);
        } else {
          GetAttr(name, &fp32_values_);
        }
        break;
      case kFp64:
        if (scalars) {
          _program_parser->GetScalarListValue(op, name, &double_values_);
        } else {
          GetAttr(name, &double_values_);
        }
        break;
      default: Fatal("Unsupported dtype value");
    }
  }

  // Holds INT32 values as well, widened.
  std::vector<int64_t> int64_values_;
  std::vector<float> fp32_values_;
  std::vector<double> double_values_;
  std::vector<int64_t> shape_;
  int64_t dtype_ = kFp32;
};

REGISTER_MAPPER(assign, AssignMapper)
REGISTER_MAPPER(share_data, AssignMapper)
REGISTER_MAPPER(assign_value, AssignValueMapper)

}  // namespace tarvel2onnx
