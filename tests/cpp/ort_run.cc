/*
 * Runs an ONNX model in onnxruntime by starting a Node.js process for the call and talking to it
 * through text. Both entry points reduce to one routine that writes a JSON request to a temporary
 * file, with tensors as Base64 of their raw bytes, then starts the runner and parses one line of
 * its output per model output. Values are doubles on the C++ side, so they are narrowed to the
 * element type on the way out, and float16 results are turned back from bit patterns on the way
 * in. Calls share no state.
 */
#include "ort_run.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testutil {
namespace {

// Three bytes become four characters, and a remainder of one or two bytes is padded with '='. The
// single byte 0x4D splits into the indices 19 and 16 and gives "TQ==".
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte such as 0xFF would otherwise
    // sign-extend and overwrite the bits of its neighbours.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

template <typename T>
void Append(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// The type name decides the width of an element, so one int64 value gives 8 bytes and one float16
// value gives 2. An unsupported type throws while the request is still being built, before a
// temporary file exists.
std::string RawBytes(const Tensor& t) {
  std::string raw;
  for (double v : t.values) {
    if (t.type == "float32") Append(&raw, float(v));
    else if (t.type == "float64") Append(&raw, v);
    else if (t.type == "float16") Append(&raw, FloatToHalfBits(float(v)));
    else if (t.type == "int64") Append(&raw, int64_t(v));
    else if (t.type == "int32") Append(&raw, int32_t(v));
    else if (t.type == "int16") Append(&raw, int16_t(v));
    else if (t.type == "int8") Append(&raw, int8_t(v));
    else if (t.type == "uint8") Append(&raw, uint8_t(v));
    else if (t.type == "bool") Append(&raw, uint8_t(v != 0));
    else throw std::invalid_argument("unsupported tensor type " + t.type);
  }
  return raw;
}

std::string TempPath() {
  char name[] = "/tmp/ort_request_XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  return name;
}

// Declared here because the two public functions below call it before its definition. The later
// unnamed namespace is the same one within this source file, so both name one function.
TensorMap RunRequest(const std::string& model_field, const TensorMap& inputs, std::string* error);

}  // namespace

TensorMap RunOrt(const onnx::ModelProto& model, const TensorMap& inputs, std::string* error) {
  return RunRequest("\"model\":\"" + Base64(model.SerializeAsString()) + "\"", inputs, error);
}

TensorMap RunOrtFile(const std::string& model_path, const TensorMap& inputs, std::string* error) {
  return RunRequest("\"model_path\":\"" + model_path + "\"", inputs, error);
}

namespace {

TensorMap RunRequest(const std::string& model_field, const TensorMap& inputs, std::string* error) {
  std::ostringstream req;
  req << "{" << model_field << ",\"inputs\":{";
  bool first = true;
  for (const auto& [name, t] : inputs) {
    if (!first) req << ',';
    first = false;
    req << '"' << name << "\":{\"type\":\"" << t.type << "\",\"dims\":[";
    for (size_t i = 0; i < t.dims.size(); ++i) req << (i ? "," : "") << t.dims[i];
    req << "],\"data\":\"" << Base64(RawBytes(t)) << "\"}";
  }
  req << "}}";
  // The stream in the next statement is a temporary, so it is flushed and closed when that
  // statement ends, before the runner opens the file.
  const std::string path = TempPath();
  { std::ofstream(path) << req.str(); }

  const std::string command =
      std::string("node ") + TARVEL2ONNX_TEST_DIR "/ort/runner.js --text " + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
    pclose(pipe);
  }
  // pclose waits for the process to end, so the runner has finished with the request file by now.
  std::remove(path.c_str());

  TensorMap result;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // An error line discards outputs that were already parsed, so a caller never gets a partial
    // map.
    if (line.rfind("ERROR ", 0) == 0) {
      if (error) *error = line.substr(6);
      return {};
    }
    // Fields are separated by blanks: name, type, rank, that many dimensions, then values. "y
    // float32 2 1 2 0.5 -3" gives dims {1, 2} and values {0.5, -3}; with rank 0 the values follow
    // at once.
    std::istringstream fields(line);
    std::string name;
    Tensor t;
    size_t rank = 0;
    fields >> name >> t.type >> rank;
    t.dims.resize(rank);
    for (auto& d : t.dims) fields >> d;
    std::string v;
    while (fields >> v) {
      // strtod accepts the words for infinity and NaN, which reading a double straight from a
      // stream does not.
      double value = std::strtod(v.c_str(), nullptr);
      // float16 values arrive as bit patterns written as integers: 15360, or 0x3c00, becomes 1.
      if (t.type == "float16") value = HalfBitsToFloat(uint16_t(value));
      t.values.push_back(value);
    }
    result[name] = std::move(t);
  }
  // A process that failed to start also ends here, with nothing after the colon.
  if (result.empty() && error) *error = "no output from onnxruntime: " + output;
  return result;
}

}  // namespace

std::vector<double> RandomValues(size_t count, double lo, double hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(count);
  // Rounding to float first means the values do not change when they are sent as float32.
  for (auto& x : v) x = float(dist(gen));
  return v;
}

uint16_t FloatToHalfBits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t abs = x & 0x7fffffffu;
  if (abs > 0x7f800000u) return uint16_t(sign | 0x7e00u);   // NaN
  if (abs >= 0x477ff000u) return uint16_t(sign | 0x7c00u);  // rounds to infinity
  if (abs < 0x38800000u) {                                  // subnormal or zero in half
    // Scaling by a power of two is exact, so the value is rounded once, by nearbyint, in the
    // current rounding mode (ties to even by default). A result of 1024 is 0x0400, the bits of the
    // smallest normal half, so the carry needs no special case.
    const float scaled = std::fabs(f) * 16777216.0f;        // 2^24: units of the smallest half
    return uint16_t(sign | uint32_t(std::nearbyint(scaled)));
  }
  // The sum wraps on purpose: 0xc8000000 is minus 112 << 23, the difference of the exponent
  // biases. Adding 0xfff, plus 1 if the last kept bit is odd, makes an exact tie carry only
  // towards even. For 1 + 1/2048, 0x3f801000 becomes 0x07801fff, and the shift gives 0x3c00.
  uint32_t mant = abs + 0xc8000fffu + ((abs >> 13) & 1u);  // rebias exponent, round to nearest even
  return uint16_t(sign | (mant >> 13));
}

float HalfBitsToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t mant = h & 0x3ffu;
  float value;
  // Exponent 0 covers zero and the subnormals, which have no implicit leading bit. Normal values
  // get it through 0x400: 0x3c00 has exponent 15 and gives 1024 * 2^-10 = 1.
  if (exp == 0) value = std::ldexp(float(mant), -24);
  else if (exp == 31) value = mant ? NAN : INFINITY;
  else value = std::ldexp(float(mant | 0x400u), int(exp) - 25);
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  // The sign is set in the bits and not by negating, so negative zero comes out right.
  bits |= sign;
  std::memcpy(&value, &bits, 4);
  return value;
}

}  // namespace testutil
