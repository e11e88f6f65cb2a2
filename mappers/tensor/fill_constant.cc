// fill_constant -> one Constant for a shape known when converting, else a ConstantOfShape over the
// run-time shape; a "ValueTensor" is added to a zero tensor of the shape, which broadcasts it.
// empty -> the same, filled with zeros.
//
// The fill value: the text "str_value" when it is not empty ("inf", "-inf", "nan", or a number
// read as int64 for integer outputs and as double otherwise), else the float "value". A value the
// output type cannot hold (a NaN, an infinity or a too large number for an integer output, a
// finite number beyond the float range for FLOAT) is refused.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/dtype_codes.h"
#include "core/mapper.h"

namespace tarvel2onnx {

namespace {

using onnx::TensorProto;

bool IsIntegral(int32_t onnx_type) {
  return onnx_type == TensorProto::INT8 || onnx_type == TensorProto::UINT8 ||
         onnx_type == TensorProto::INT16 || onnx_type == TensorProto::INT32 ||
         onnx_type == TensorProto::INT64;
}

// Range of an integer ONNX element type.
void IntegralRange(int32_t onnx_type, int64_t* lo, int64_t* hi) {
  switch (onnx_type) {
    case TensorProto::INT8:
      *lo = -128;
      *hi = 127;
      break;
    case TensorProto::UINT8:
      *lo = 0;
      *hi = 255;
      break;
    case TensorProto::INT16:
      *lo = -32768;
      *hi = 32767;
      break;
    case TensorProto::INT32:
      *lo = std::numeric_limits<int32_t>::min();
      *hi = std::numeric_limits<int32_t>::max();
      break;
    default:
      *lo = std::numeric_limits<int64_t>::min();
      *hi = std::numeric_limits<int64_t>::max();
      break;
  }
}

// IEEE half of a float, rounded to nearest even; overflow gives an infinity.
uint16_t FloatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof(x));
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t abs = x & 0x7FFFFFFFu;
  if (abs >= 0x7F800000u) {  // inf or NaN
    return static_cast<uint16_t>(sign | 0x7C00u | (abs > 0x7F800000u ? 0x0200u : 0u));
  }
  if (abs >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds past 65504
  if (abs < 0x38800000u) {  // below the smallest normal half: subnormal or zero
    if (abs < 0x33000000u) return static_cast<uint16_t>(sign);
    const uint32_t mant = (abs & 0x007FFFFFu) | 0x00800000u;
    const int shift = 126 - static_cast<int>(abs >> 23);  // 14 .. 24
    uint32_t half = mant >> shift;
    const uint32_t rest = mant & ((1u << shift) - 1u);
    const uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = ((abs >> 13) - (112u << 10));
  const uint32_t rest = abs & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

void AppendBits(std::string* raw, uint64_t bits, int width) {
  for (int b = 0; b < width; ++b) raw->push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
}

// A fill value checked against the element type it will be stored in.
struct FillValue {
  bool ok = true;
  std::string error;    // why the value cannot be stored (when !ok)
  double real = 0.0;    // the value for FLOAT, FLOAT16, DOUBLE and BOOL outputs
  int64_t integer = 0;  // the value for integer outputs
};

// Computes the fill value for the ONNX element type `onnx_type`. With `from_tensor` the value
// comes from a tensor at run time and the filled tensor holds zeros.
FillValue ComputeFillValue(const std::string& str_value, float value, int32_t onnx_type,
                           bool from_tensor) {
  FillValue fill;
  if (from_tensor) return fill;
  const bool integral = IsIntegral(onnx_type);
  double real = value;
  bool have_integer = false;
  if (!str_value.empty()) {
    if (str_value == "inf") {
      real = std::numeric_limits<double>::infinity();
    } else if (str_value == "-inf") {
      real = -std::numeric_limits<double>::infinity();
    } else if (str_value == "nan") {
      real = std::numeric_limits<double>::quiet_NaN();
    } else if (integral) {
      // A leading integer is taken and the rest ignored; a text that does not start with a
      // number gives 0.
      std::istringstream in(str_value);
      int64_t parsed = 0;
      in >> parsed;
      if (in.fail() && (parsed == std::numeric_limits<int64_t>::max() ||
                        parsed == std::numeric_limits<int64_t>::min())) {
        fill.ok = false;
        fill.error = "The str_value " + str_value + " is out of the range of int64.";
        return fill;
      }
      if (in.fail()) parsed = 0;
      fill.integer = parsed;
      have_integer = true;
    } else {
      std::istringstream in(str_value);
      double parsed = 0.0;
      in >> parsed;
      if (in.fail() && std::fabs(parsed) == std::numeric_limits<double>::max()) {
        fill.ok = false;
        fill.error = "The str_value " + str_value + " is out of the range of float64.";
        return fill;
      }
      if (in.fail()) parsed = 0.0;
      real = parsed;
    }
  }

  if (integral) {
    if (!have_integer) {
      // Truncation toward zero, defined only for finite values inside int64.
      if (!std::isfinite(real) || real >= 9223372036854775808.0 || real < -9223372036854775808.0) {
        fill.ok = false;
        fill.error = "The fill value cannot be stored in an integer tensor.";
        return fill;
      }
      fill.integer = static_cast<int64_t>(real);
    }
    int64_t lo = 0;
    int64_t hi = 0;
    IntegralRange(onnx_type, &lo, &hi);
    if (fill.integer < lo || fill.integer > hi) {
      fill.ok = false;
      fill.error = "The fill value " + std::to_string(fill.integer) +
                   " is out of the range of the output data type.";
      return fill;
    }
    fill.real = static_cast<double>(fill.integer);
    return fill;
  }
  if ((onnx_type == TensorProto::FLOAT || onnx_type == TensorProto::FLOAT16) &&
      std::isfinite(real) && std::fabs(real) > std::numeric_limits<float>::max()) {
    fill.ok = false;
    fill.error = "The fill value is out of the range of float32.";
    return fill;
  }
  fill.real = real;
  return fill;
}

// One element of `onnx_type` holding the fill value, little-endian.
std::string EncodeOneElement(int32_t onnx_type, const FillValue& fill) {
  std::string raw;
  switch (onnx_type) {
    case TensorProto::FLOAT: {
      const float f = static_cast<float>(fill.real);
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof(bits));
      AppendBits(&raw, bits, 4);
      break;
    }
    case TensorProto::FLOAT16:
      AppendBits(&raw, FloatToHalf(static_cast<float>(fill.real)), 2);
      break;
    case TensorProto::DOUBLE: {
      uint64_t bits;
      std::memcpy(&bits, &fill.real, sizeof(bits));
      AppendBits(&raw, bits, 8);
      break;
    }
    case TensorProto::INT64: AppendBits(&raw, static_cast<uint64_t>(fill.integer), 8); break;
    case TensorProto::INT32: AppendBits(&raw, static_cast<uint64_t>(fill.integer), 4); break;
    case TensorProto::INT16: AppendBits(&raw, static_cast<uint64_t>(fill.integer), 2); break;
    case TensorProto::INT8:
    case TensorProto::UINT8: AppendBits(&raw, static_cast<uint64_t>(fill.integer), 1); break;
    default: raw.push_back(fill.real != 0 ? 1 : 0); break;  // BOOL; a NaN is not 0
  }
  return raw;
}

}  // namespace

// Shared by fill_constant and empty: the shape tensors and the filled tensors.
class FillMapperBase : public Mapper {
 public:
  using Mapper::Mapper;

 protected:
  // The 1-D INT64 run-time shape: "ShapeTensor" cast to INT64, else the list joined.
  std::string ShapeInput() {
    if (HasInput("ShapeTensor")) {
      TensorMeta shape = GetInput("ShapeTensor")[0];
      return _onnx_helper->AutoCast(shape.tensor_name, shape.data_type, kInt64);
    }
    return _onnx_helper->ConcatToInt64(GetInput("ShapeTensorList"));
  }

  // Gives a ConstantOfShape node its "value": one element of onnx_type holding the fill value,
  // in a tensor named value_name.
  void SetFillValue(const std::shared_ptr<onnx::NodeProto>& node, const std::string& value_name,
                    int32_t onnx_type, const FillValue& fill) {
    onnx::AttributeProto* attr = node->add_attribute();
    attr->set_name("value");
    attr->set_type(onnx::AttributeProto::TENSOR);
    onnx::TensorProto* tensor = attr->mutable_t();
    tensor->set_name(value_name);
    tensor->set_data_type(onnx_type);
    tensor->add_dims(1);
    tensor->set_raw_data(EncodeOneElement(onnx_type, fill));
  }

  // A Constant of the static shape filled with the value, written into output. FLOAT16 tensors
  // are built as FLOAT and cast.
  void StaticFill(const std::string& output, const std::vector<int64_t>& shape,
                  const TensorMeta& out, const FillValue& fill) {
    const int32_t onnx_type = GetOnnxDtype(out.data_type);
    if (IsIntegral(onnx_type)) {
      _onnx_helper->Constant(output, shape, onnx_type, fill.integer);
    } else {
      _onnx_helper->FilledConstant(output, shape, onnx_type, fill.real);
    }
  }

  // Out = filled + ValueTensor (cast to Out's type); booleans are joined by Or.
  void AddValueTensor(const std::string& filled, const TensorMeta& out) {
    TensorMeta value = GetInput("ValueTensor")[0];
    const std::string cast =
        _onnx_helper->AutoCast(value.tensor_name, value.data_type, out.data_type);
    _onnx_helper->NewNode(out.data_type == kBool ? "Or" : "Add", {filled, cast}, {out.tensor_name});
  }
};

class FillConstantMapper : public FillMapperBase {
 public:
  FillConstantMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : FillMapperBase(p, helper, block_id, op_id) {
    GetAttrOr("str_value", &str_value_, "");
    GetAttr("value", &value_);
  }

  int32_t MinimumOpset(bool /*verbose*/) override {
    TensorMeta out = GetOutput("Out")[0];
    const int32_t onnx_type = GetOnnxDtype(out.data_type);
    if (onnx_type != TensorProto::FLOAT && onnx_type != TensorProto::INT32 &&
        onnx_type != TensorProto::INT64 && onnx_type != TensorProto::BOOL &&
        onnx_type != TensorProto::FLOAT16 && onnx_type != TensorProto::DOUBLE) {
      ErrorStream() << "Only support int32/int64/float16/float32/float64/bool data type in "
                       "fill_constant operator."
                    << std::endl;
      return -1;
    }
    FillValue fill = GetFillValue(onnx_type);
    if (!fill.ok) {
      ErrorStream() << fill.error << std::endl;
      return -1;
    }
    return RuntimeShape() ? 9 : 7;
  }

  void Opset9() override {
    if (!RuntimeShape()) {
      Opset7();
      return;
    }
    TensorMeta out = GetOutput("Out")[0];
    const int32_t onnx_type = GetOnnxDtype(out.data_type);
    const FillValue fill = CheckedFillValue(onnx_type);
    const bool with_value = HasInput("ValueTensor");
    const std::string shape = ShapeInput();
    auto node = with_value ? _onnx_helper->NewNode("ConstantOfShape", {shape}, 1)
                           : _onnx_helper->NewNode("ConstantOfShape", {shape}, {out.tensor_name});
    SetFillValue(node, MapperRegistry::Instance()->UniqueName("ConstantOfShape.tensor"), onnx_type,
                 fill);
    if (with_value) AddValueTensor(node->output(0), out);
  }

  void Opset7() override {
    TensorMeta out = GetOutput("Out")[0];
    const int32_t onnx_type = GetOnnxDtype(out.data_type);
    if (HasInput("ShapeTensorList")) {
      Fatal("While ShapeTensorList as input, requires opset_version>=9 for op fill_constant.");
    }
    std::vector<int64_t> shape;
    if (HasInput("ShapeTensor")) {
      if (!_program_parser->TryGetTensorValue(_block_index, GetInput("ShapeTensor")[0].tensor_name,
                                              &shape)) {
        Fatal(
            "While ShapeTensor as input and it's not a constant tensor, requires "
            "opset_version>=9 for op fill_constant.");
      }
    } else {
      GetAttr("shape", &shape);
    }
    const FillValue fill = CheckedFillValue(onnx_type);
    if (HasInput("ValueTensor")) {
      const std::string filled = MapperRegistry::Instance()->UniqueName("helper.constant");
      StaticFill(filled, shape, out, fill);
      AddValueTensor(filled, out);
    } else {
      StaticFill(out.tensor_name, shape, out, fill);
    }
  }

 private:
  bool RuntimeShape() const {
    if (HasInput("ShapeTensorList")) return true;
    return HasInput("ShapeTensor") &&
           !_program_parser->IsConstantTensor(_block_index, GetInput("ShapeTensor")[0].tensor_name);
  }

  FillValue GetFillValue(int32_t onnx_type) const {
    return ComputeFillValue(str_value_, value_, onnx_type, HasInput("ValueTensor"));
  }

  FillValue CheckedFillValue(int32_t onnx_type) const {
    FillValue fill = GetFillValue(onnx_type);
    if (!fill.ok) Fatal(fill.error);
    return fill;
  }

  std::string str_value_;
  float value_ = 0.0f;
};

class EmptyMapper : public FillMapperBase {
 public:
  EmptyMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
      : FillMapperBase(p, helper, block_id, op_id) {
    GetAttr("dtype", &dtype_);
  }

  int32_t MinimumOpset(bool verbose) override { return RequireOpset(verbose, 11); }

  void Opset11() override {
    TensorMeta out = GetOutput("Out")[0];
    const int32_t onnx_type = GetOnnxDtype(out.data_type);
    const FillValue zero;
    if (HasInput("ShapeTensor") || HasInput("ShapeTensorList")) {
      const std::string shape = ShapeInput();
      auto node = _onnx_helper->NewNode("ConstantOfShape", {shape}, {out.tensor_name});
      SetFillValue(node, out.tensor_name, onnx_type, zero);
      return;
    }
    std::vector<int64_t> shape;
    GetAttr("shape", &shape);
    StaticFill(out.tensor_name, shape, out, zero);
  }

 private:
  int64_t dtype_ = kFp32;
};

REGISTER_MAPPER(empty, EmptyMapper)
REGISTER_MAPPER(fill_constant, FillConstantMapper)

}  // namespace tarvel2onnx
