// Constant, ConstOfShape and TryGetTensorValue of OnnxHelper.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/mapper.h"
#include "core/onnx_helper.h"
#include "core/registry.h"
#include "common/logger.h"
#include "common/numeric_cast.h"

namespace tarvel2onnx {

namespace {

// Element and byte counts are held to this limit. It is an int64_t so that comparisons and
// divisions with 64-bit counts need no casts and cannot overflow.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// Truncation toward zero with saturation: values beyond the range give its bound, NaN gives 0.
template <typename I>
I TruncateSaturated(double d) {
  // NaN has to be caught first: it compares false with both bounds and would reach the cast, which
  // is undefined for NaN.
  if (std::isnan(d)) return 0;
  // Both bounds are powers of two (exact doubles): -2^(n-1) and 2^(n-1).
  const double lo = static_cast<double>(std::numeric_limits<I>::min());
  // The upper bound comes from the minimum because the int64_t maximum, 2^63 - 1, has no exact
  // double. Anything at or above 2^63 is cut off before the cast, so the cast sees only values
  // that fit; for int32_t, 2147483647.5 passes and truncates to 2147483647.
  const double hi = -lo;
  if (d >= hi) return std::numeric_limits<I>::max();
  if (d <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(d);
}

// Shifting out byte by byte gives the little-endian order that ONNX requires of raw_data on any
// host. With width 4, 258 (0x102) becomes 02 01 00 00; bits above the width are dropped.
void AppendLittleEndian(std::string* out, uint64_t bits, int width) {
  for (int b = 0; b < width; ++b) out->push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
}

uint64_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

uint64_t DoubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  return bits;
}

// The default stands for the one-byte types, so callers must refuse unsupported types before they
// rely on the width.
int ElementWidth(int32_t dtype) {
  switch (dtype) {
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32: return 4;
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::INT64: return 8;
    default: return 1;  // INT8, BOOL
  }
}

// Appends one value converted to dtype (one of FLOAT, DOUBLE, INT32, INT64, INT8, BOOL).
void AppendFromDouble(std::string* out, int32_t dtype, double d) {
  switch (dtype) {
    case onnx::TensorProto::FLOAT: AppendLittleEndian(out, FloatBits(NearestFloat(d)), 4); break;
    case onnx::TensorProto::DOUBLE: AppendLittleEndian(out, DoubleBits(d), 8); break;
    case onnx::TensorProto::INT32:
      AppendLittleEndian(out, static_cast<uint32_t>(TruncateSaturated<int32_t>(d)), 4);
      break;
    case onnx::TensorProto::INT64:
      AppendLittleEndian(out, static_cast<uint64_t>(TruncateSaturated<int64_t>(d)), 8);
      break;
    case onnx::TensorProto::INT8:
      AppendLittleEndian(out, static_cast<uint32_t>(TruncateSaturated<int32_t>(d)), 1);
      break;
    default: out->push_back(d != 0 ? 1 : 0); break;  // BOOL; NaN != 0
  }
}

// Integers have their own path because a double is exact only up to 2^53: 9007199254740993 sent
// through AppendFromDouble would lose its last digit. Unlike that function, this one does not
// saturate; INT32 and INT8 keep the low bytes, so 4294967301 written as INT32 becomes 5.
void AppendFromInt(std::string* out, int32_t dtype, int64_t i) {
  switch (dtype) {
    case onnx::TensorProto::FLOAT:
      AppendLittleEndian(out, FloatBits(static_cast<float>(i)), 4);
      break;
    case onnx::TensorProto::DOUBLE:
      AppendLittleEndian(out, DoubleBits(static_cast<double>(i)), 8);
      break;
    case onnx::TensorProto::INT32: AppendLittleEndian(out, static_cast<uint64_t>(i), 4); break;
    case onnx::TensorProto::INT64: AppendLittleEndian(out, static_cast<uint64_t>(i), 8); break;
    case onnx::TensorProto::INT8: AppendLittleEndian(out, static_cast<uint64_t>(i), 1); break;
    default: out->push_back(i != 0 ? 1 : 0); break;  // BOOL
  }
}

bool Accepts(std::initializer_list<int32_t> types, int32_t dtype) {
  for (int32_t t : types) {
    if (t == dtype) return true;
  }
  return false;
}

// Element count of a shape, or -1 for a negative dimension or a count beyond int32.
int64_t CheckedCount(const std::vector<int64_t>& shape) {
  // An empty shape is a scalar and counts 1. The limit is tested by division before multiplying,
  // so the product never overflows: for {65536, 65536} the second step finds 65536 > 2147483647 /
  // 65536 = 32767 and returns -1. A zero dimension skips the division and makes the count 0.
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) return -1;
    if (d != 0 && count > kMaxInt32 / d) return -1;
    count *= d;
  }
  return count;
}

}  // namespace

// Builds a Constant node with its data in raw_data, appends it to _node_list and returns the
// tensor name for use as a node input. The form decides where the count comes from: kList takes it
// from the values and ignores the shape, the others from the shape. kFill needs at least one value
// unless the count is 0. The steps after a failed check rely on Fatal not returning.
std::string OnnxHelper::BuildConstant(ConstantForm form, bool generated, const std::string& output,
                                      const std::vector<int64_t>& shape, int32_t dtype,
                                      const Values& values) {
  auto node = std::make_shared<onnx::NodeProto>();
  node->set_op_type("Constant");
  std::string name = output;
  if (generated) {
    // A generated name replaces the output argument altogether, so the caller learns it only from
    // the return value.
    name = MapperRegistry::Instance()->UniqueName(form == kShapedGenerated ? "const"
                                                                           : "helper.constant");
  }
  node->add_output(name);
  onnx::AttributeProto* attr = node->add_attribute();
  attr->set_name("value");
  attr->set_type(onnx::AttributeProto::TENSOR);
  onnx::TensorProto* tensor = attr->mutable_t();
  tensor->set_name(name);

  int64_t count = 0;
  if (form == kList) {
    if (values.size() > static_cast<size_t>(kMaxInt32)) {
      Fatal("Constant function: too many values for one tensor.");
    }
    count = static_cast<int64_t>(values.size());
    tensor->add_dims(count);
  } else {
    count = CheckedCount(shape);
    for (int64_t d : shape) tensor->add_dims(d);
    // A shape that CheckedCount refuses has count -1, which matches no list size, so the shaped
    // forms stop with this mismatch message.
    if (form == kShapedGenerated && count != static_cast<int64_t>(values.size())) {
      Fatal("numel and val number is not equal in Constant function.");
    }
    if (form == kShapedNamed && count != static_cast<int64_t>(values.size())) {
      Fatal("Numel of value not satisfy the input shape while creating contant tensor.");
    }
    // This check matters for kFill, which compares no list size and would otherwise carry -1 into
    // the byte count and the reserve call.
    if (count < 0) Fatal("Constant function: the shape has a negative or too large element count.");
  }
  tensor->set_data_type(dtype);

  if (form == kList && values.size() == 0) {
    // An empty list keeps dims [0] and no data, whatever the element type.
    _node_list.push_back(node);
    return name;
  }
  using onnx::TensorProto;
  // The accepted types differ by form: kShapedNamed takes INT32 but not BOOL, kShapedGenerated the
  // reverse. ElementWidth and the Append functions treat unlisted types as one-byte BOOL, so a
  // type added here needs its own case there too.
  switch (form) {
    case kFill:
      if (!Accepts({TensorProto::FLOAT, TensorProto::INT8, TensorProto::INT32, TensorProto::INT64,
                    TensorProto::BOOL, TensorProto::DOUBLE},
                   dtype)) {
        Fatal("Only support data type of BOOL/FLOAT/DOUBLE/INT32/INT64 in Constant function.");
      }
      break;
    case kList:
      if (!Accepts({TensorProto::FLOAT, TensorProto::INT8, TensorProto::INT32, TensorProto::INT64,
                    TensorProto::BOOL, TensorProto::DOUBLE},
                   dtype)) {
        Fatal("Only support data type of BOOL/FLOAT/DOUBLE/INT32/INT64/INT8 in Constant function.");
      }
      break;
    case kShapedGenerated:
      if (!Accepts({TensorProto::FLOAT, TensorProto::INT64, TensorProto::BOOL, TensorProto::DOUBLE},
                   dtype)) {
        Fatal("Only support data type of BOOL/FLOAT/DOUBLE/INT64 in Constant function.");
      }
      break;
    case kShapedNamed:
      if (!Accepts(
              {TensorProto::FLOAT, TensorProto::INT32, TensorProto::INT64, TensorProto::DOUBLE},
              dtype)) {
        Fatal("Only support data type of FLOAT/DOUBLE/INT32/INT64 in Constant function.");
      }
      break;
  }
  const int width = ElementWidth(dtype);
  // CheckedCount limits elements, not bytes, so wide types need this second bound. For INT64 the
  // limit is 2147483647 / 8 = 268435455 elements; one more would take 2^31 bytes.
  if (count > kMaxInt32 / width) {
    Fatal("Constant function: the tensor data would exceed 2147483647 bytes.");
  }
#ifdef TARVEL2ONNX_FUZZ_MAX_CONSTANT_BYTES
  // The conversion fuzz target stops far below that bound: a fuzzed shape would otherwise
  // spend its runs on building gigabyte constants, which are within the contract.
  if (count * width > int64_t{TARVEL2ONNX_FUZZ_MAX_CONSTANT_BYTES}) {
    Fatal("Constant function: the tensor data exceeds the fuzz build's limit.");
  }
#endif
  std::string raw;
  raw.reserve(static_cast<size_t>(count * width));
  for (int64_t k = 0; k < count; ++k) {
    // The fill form repeats its single value.
    const size_t at = form == kFill ? 0 : static_cast<size_t>(k);
    if (values.is_floating) {
      AppendFromDouble(&raw, dtype, values.f[at]);
    } else {
      AppendFromInt(&raw, dtype, values.i[at]);
    }
  }
  tensor->set_raw_data(std::move(raw));
  _node_list.push_back(node);
  return name;
}

// Emits a ConstantOfShape node, whose input tensor supplies the shape when the model runs, so no
// element count is known or checked here. The fill value is a tensor of one element, as the
// operator requires. It arrives as a float, so integers above 2^24 may already be rounded:
// 16777217 fills as 16777216.
std::string OnnxHelper::ConstOfShape(const std::string& input, const std::string& output,
                                     int32_t dtype, float value) {
  auto node = NewNode("ConstantOfShape", {input}, {output});
  onnx::AttributeProto* attr = node->add_attribute();
  attr->set_name("value");
  attr->set_type(onnx::AttributeProto::TENSOR);
  onnx::TensorProto* tensor = attr->mutable_t();
  tensor->set_name("tensor_value");
  tensor->add_dims(1);
  tensor->set_data_type(dtype);
  if (!Accepts({onnx::TensorProto::FLOAT, onnx::TensorProto::DOUBLE, onnx::TensorProto::INT64,
                onnx::TensorProto::INT32},
               dtype)) {
    Fatal("Only support data type of FLOAT/DOUBLE/INT64/INT32 in ConstOfShape function.");
  }
  std::string raw;
  AppendFromDouble(&raw, dtype, static_cast<double>(value));
  tensor->set_raw_data(raw);
  return output;
}

// For callers with no fixed output name: the returned unique name is the one to wire into later
// nodes.
std::string OnnxHelper::ConstOfShape(const std::string& input, int32_t dtype, float value) {
  const std::string output = MapperRegistry::Instance()->UniqueName("helper.constofshape");
  return ConstOfShape(input, output, dtype, value);
}

namespace {

// Floating values read as integers truncate toward zero, so -2.9 gives -2, and NaN gives 0. The
// saturation is that of int64_t and takes place before the narrowing to T.
template <typename T>
T ConvertRead(double d) {
  if constexpr (std::is_same_v<T, float>) return NearestFloat(d);
  if (std::is_floating_point<T>::value) return static_cast<T>(d);
  return static_cast<T>(TruncateSaturated<int64_t>(d));
}

// The int64_t overload keeps integer constants out of double, so large INT64 values read as
// int64_t stay exact.
template <typename T>
T ConvertRead(int64_t i) {
  return static_cast<T>(i);
}

uint64_t ReadLittleEndian(const std::string& raw, size_t offset, int width) {
  uint64_t bits = 0;
  for (int b = 0; b < width; ++b) {
    // The step through unsigned char matters where char is signed: byte 0x80 would otherwise widen
    // to a negative number and set all the higher bits. The caller must make sure that offset +
    // width stays within raw.
    bits |= static_cast<uint64_t>(static_cast<unsigned char>(raw[offset + b])) << (8 * b);
  }
  return bits;
}

}  // namespace

// Scans this helper's nodes in order for a Constant whose first output has the name; constants
// held by another helper are not seen. The first match with a "value" attribute decides the
// result. On false, *value is untouched, because the elements are gathered in a separate vector
// first.
template <typename T>
bool OnnxHelper::TryGetTensorValue(const std::string& name, std::vector<T>* value) {
  for (const auto& node : _node_list) {
    if (node->op_type() != "Constant" || node->output_size() == 0 || node->output(0) != name)
      continue;
    const onnx::AttributeProto* attr = nullptr;
    for (const auto& a : node->attribute()) {
      if (a.name() == "value") {
        attr = &a;
        break;
      }
    }
    if (attr == nullptr) continue;
    const onnx::TensorProto& tensor = attr->t();
    // Negative dims or a count that overflows mark a malformed tensor: treated like one whose
    // raw_data is too short.
    uint64_t count = 1;
    bool malformed = false;
    for (int64_t d : tensor.dims()) {
      // The flag is needed because an overflowing product is stored wrapped: dims {4294967296,
      // 4294967296} would give 0 and pass for an empty tensor. No dims at all leave the count at
      // 1, a scalar.
      if (d < 0 || __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count))
        malformed = true;
    }
    const int32_t dtype = tensor.data_type();
    // BOOL and INT8 constants, which BuildConstant can write, are refused here, so callers need a
    // fallback for them.
    if (dtype != onnx::TensorProto::INT64 && dtype != onnx::TensorProto::INT32 &&
        dtype != onnx::TensorProto::FLOAT && dtype != onnx::TensorProto::DOUBLE) {
      Logger() << "[WARNING] OnnxHelper function TryGetTensorValue only support get "
                  "int64_t/int32_t/float/double value from Constant now."
               << std::endl;
      return false;
    }
    const int width = ElementWidth(dtype);
    const std::string& raw = tensor.raw_data();
    // Dividing the size avoids overflow in count * width. Three INT64 elements in 20 bytes fail,
    // since 20 / 8 = 2; surplus bytes are accepted and ignored.
    if (malformed || count > raw.size() / static_cast<uint64_t>(width)) {
      // Values kept outside raw_data (or missing) are not read.
      Logger() << "[WARNING] OnnxHelper function TryGetTensorValue found fewer bytes in raw_data "
                  "of Constant "
               << name << " than its shape needs." << std::endl;
      return false;
    }
    std::vector<T> result;
    result.reserve(static_cast<size_t>(count));
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t bits = ReadLittleEndian(raw, static_cast<size_t>(k) * width, width);
      switch (dtype) {
        case onnx::TensorProto::INT64:
          result.push_back(ConvertRead<T>(static_cast<int64_t>(bits)));
          break;
        case onnx::TensorProto::INT32:
          // The cast to int32_t restores the sign: bytes FF FF FF FF arrive as 4294967295 and
          // become -1.
          result.push_back(ConvertRead<T>(static_cast<int64_t>(static_cast<int32_t>(bits))));
          break;
        case onnx::TensorProto::FLOAT: {
          const uint32_t b32 = static_cast<uint32_t>(bits);
          float f;
          std::memcpy(&f, &b32, sizeof(f));
          result.push_back(ConvertRead<T>(static_cast<double>(f)));
          break;
        }
        default: {
          double d;
          std::memcpy(&d, &bits, sizeof(d));
          result.push_back(ConvertRead<T>(d));
          break;
        }
      }
    }
    *value = std::move(result);
    return true;
  }
  return false;
}

// The template body is defined in this source file, so other sources can link only against the
// types instantiated here; a new element type needs its own line.
template bool OnnxHelper::TryGetTensorValue<float>(const std::string&, std::vector<float>*);
template bool OnnxHelper::TryGetTensorValue<double>(const std::string&, std::vector<double>*);
template bool OnnxHelper::TryGetTensorValue<int32_t>(const std::string&, std::vector<int32_t>*);
template bool OnnxHelper::TryGetTensorValue<int64_t>(const std::string&, std::vector<int64_t>*);

}  // namespace tarvel2onnx
