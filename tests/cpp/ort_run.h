#pragma once
// Runs ONNX models in onnxruntime (the Node.js package, through tests/ort/runner.js) from C++ tests.
//
//   testutil::TensorMap out = testutil::RunOrt(model, {{"x", testutil::F32({2, 3}, {1, 2, 3, 4, 5, 6})}});
//   EXPECT_EQ(out.at("y").values[0], ...);
//
// Values travel as doubles in row-major order whatever the element type (float16 is given and
// returned as its float value, bool as 0/1, int64 exactly up to 2^53).

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testutil {

struct Tensor {
  std::string
      type;  // onnxruntime's name: "float32", "float16", "float64", "int8", "uint8", "int16",
             // "int32", "int64", "bool"
  std::vector<int64_t> dims;
  std::vector<double> values;
};
using TensorMap = std::map<std::string, Tensor>;

// Returns the model's outputs by name. On failure returns an empty map and, when given, sets *error
// to onnxruntime's message.
TensorMap RunOrt(const onnx::ModelProto& model, const TensorMap& inputs,
                 std::string* error = nullptr);
// The same for a model file (its external data files load from beside it).
TensorMap RunOrtFile(const std::string& model_path, const TensorMap& inputs,
                     std::string* error = nullptr);

inline Tensor MakeTensor(std::string type, std::vector<int64_t> dims, std::vector<double> values) {
  return Tensor{std::move(type), std::move(dims), std::move(values)};
}
inline Tensor F32(std::vector<int64_t> dims, std::vector<double> v) {
  return MakeTensor("float32", dims, v);
}
inline Tensor F16(std::vector<int64_t> dims, std::vector<double> v) {
  return MakeTensor("float16", dims, v);
}
inline Tensor I64(std::vector<int64_t> dims, std::vector<double> v) {
  return MakeTensor("int64", dims, v);
}
inline Tensor I32(std::vector<int64_t> dims, std::vector<double> v) {
  return MakeTensor("int32", dims, v);
}
inline Tensor Bool(std::vector<int64_t> dims, std::vector<double> v) {
  return MakeTensor("bool", dims, v);
}

// Deterministic pseudo-random values in [lo, hi), for inputs.
std::vector<double> RandomValues(size_t count, double lo = -1.0, double hi = 1.0,
                                 uint32_t seed = 1);

// IEEE half conversions with round-to-nearest-even (inputs) and exact widening (outputs).
uint16_t FloatToHalfBits(float f);
float HalfBitsToFloat(uint16_t h);

}  // namespace testutil
