#include "postprocess/float16/narrowing.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/logger.h"

namespace tarvel2onnx {
namespace {

uint32_t FloatBits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

float LoadLittleEndianFloat(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const uint32_t b =
      uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

// Where a FLOAT tensor keeps its values, and how many it holds (the product of its dims).
struct FloatValues {
  bool readable = false;  // false: external data, no or too little data, data in both fields,
                          // or dims whose product is negative or overflows
  uint64_t count = 0;
  const char* raw = nullptr;    // little-endian 32-bit floats
  const float* list = nullptr;  // the float list, when the values are kept there

  float operator[](uint64_t i) const { return list ? list[i] : LoadLittleEndianFloat(raw + 4 * i); }
};

FloatValues FindFloatValues(const onnx::TensorProto& tensor) {
  FloatValues values;
  if (tensor.data_location() == onnx::TensorProto::EXTERNAL) return values;
  uint64_t n = 1;
  for (int64_t d : tensor.dims()) {
    if (d < 0) return values;
    const uint64_t dim = static_cast<uint64_t>(d);
    if (dim != 0 && n > std::numeric_limits<uint64_t>::max() / dim) return values;
    n *= dim;
  }
  if (tensor.float_data_size() > 0) {
    // The float list (how ONNX's own helper writes tensors) holds exactly one value per element.
    if (tensor.has_raw_data() || static_cast<uint64_t>(tensor.float_data_size()) != n)
      return values;
    values.list = tensor.float_data().data();
  } else if (tensor.has_raw_data()) {
    if (n > tensor.raw_data().size() / 4) return values;
    values.raw = tensor.raw_data().data();
  } else if (n != 0) {
    return values;
  }
  values.readable = true;
  values.count = n;
  return values;
}

inline uint16_t HalfBits(float value) {
  const uint32_t b = FloatBits(value);
  uint32_t a = b & 0x7FFFFFFFu;
  if (a < 0x38800000u) {
    a = static_cast<uint32_t>(std::fabs(value) * 137438953472.0f);  // 2^37, exact scaling
  } else if (a > 0x477FE000u && a < 0x7F800000u) {
    a = 0x7F800000u;
  } else if (a > 0x7F800000u && a < 0x7F802000u) {
    a = 0x7F802000u;
  }
  uint32_t h = a >> 13;
  if (h > 0x23BFFu) h -= 0x1C000u;
  if (h > 0x3FFu) h = (h + 0x4000u) % 0x10000u;
  return static_cast<uint16_t>(h | ((b >> 16) & 0x8000u));
}

}  // namespace

uint16_t FloatToHalfTruncated(float value) { return HalfBits(value); }

bool ReadFloatValues(const onnx::TensorProto& tensor, std::vector<float>* values) {
  if (tensor.data_type() != onnx::TensorProto::FLOAT) return false;
  const FloatValues found = FindFloatValues(tensor);
  if (!found.readable) {
    values->clear();
    return false;
  }
  values->resize(found.count);
  for (uint64_t i = 0; i < found.count; ++i) (*values)[i] = found[i];
  return found.count >= 1;
}

bool ExceedsFloat16Range(const onnx::NodeProto& node) {
  // Same values as ReadFloatValues gives, scanned in place rather than copied out.
  auto exceeds = [](const onnx::TensorProto& t) {
    if (t.data_type() != onnx::TensorProto::FLOAT) return false;
    const FloatValues found = FindFloatValues(t);
    if (!found.readable) return false;
    for (uint64_t i = 0; i < found.count; ++i)
      if (found[i] > 10000.0f) return true;
    return false;
  };
  for (const auto& attr : node.attribute()) {
    if (attr.has_t() && exceeds(attr.t())) return true;
    for (const auto& t : attr.tensors())
      if (exceeds(t)) return true;
  }
  return false;
}

bool NarrowFloatTensor(onnx::TensorProto* tensor, float smallest_positive, float largest_finite) {
  if (tensor->data_type() != onnx::TensorProto::FLOAT) return false;
  const FloatValues found = FindFloatValues(*tensor);
  if (!found.readable) return false;
  const uint64_t count = found.count;

  tensor->set_data_type(onnx::TensorProto::FLOAT16);
  const float s = smallest_positive;
  const float l = largest_finite;
  float t1 = l, t2 = s, t3 = -l, t4 = -s;
  // Raw data: the halves are written over the front of the buffer as the floats are read (the
  // half of element i lands at byte 2i, never ahead of the float still to be read at byte 4i).
  // The float list: the halves go to a new raw buffer, and the list is emptied afterwards.
  std::string halves;
  if (found.list) halves.resize(2 * count);
  std::string* raw = found.list ? &halves : tensor->mutable_raw_data();
  char* data = &(*raw)[0];
  for (uint64_t i = 0; i < count; ++i) {
    float v = found.list ? found.list[i] : LoadLittleEndianFloat(data + 4 * i);
    const float magnitude = std::fabs(v);
    const bool within = (magnitude >= s) & (magnitude <= l);  // the common case, one branch
    if (!within && v != 0) {
      if (v > 0 && v < s) {
        if (v < t1) t1 = v;
        v = s;
      } else if (v < 0 && v > -s) {
        if (v > t3) t3 = v;
        v = -s;
      } else if (v > l) {
        if (v > t2) t2 = v;
        v = l;
      } else if (v < -l) {
        if (v < t4) t4 = v;
        v = -l;
      }
    }
    const uint16_t h = HalfBits(v);
    data[2 * i] = static_cast<char>(h & 0xFF);
    data[2 * i + 1] = static_cast<char>(h >> 8);
  }
  if (t1 < l - 1)
    Logger() << "[Info] the float32 number: " << t1 << " will be truncated to: " << s << std::endl;
  if (t2 > s + 1)
    Logger() << "[Info] the float32 number: " << t2 << " will be truncated to: " << l << std::endl;
  if (t3 > 1 - l)
    Logger() << "[Info] the float32 number: " << t3 << " will be truncated to: " << -s << std::endl;
  if (t4 < -s - 1)
    Logger() << "[Info] the float32 number: " << t4 << " will be truncated to: " << -l << std::endl;
  if (found.list) {
    tensor->clear_float_data();
    tensor->set_raw_data(std::move(halves));
    return true;
  }
  raw->resize(2 * count);
  raw->shrink_to_fit();
  return true;
}

}  // namespace tarvel2onnx
