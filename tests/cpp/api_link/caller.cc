// A program that embeds the library the way the README tells, built outside the project's build
// system (tests/cpp/api_link.cmake runs it):
//
//   g++ -std=c++17 -I<source tree> caller.cc -o caller
//       -L<build folder> -ltarvel2onnx -Wl,-rpath,<build folder>
//
// Usage: caller <model> (the program <model>.tvmodel and its parameters <model>.tvparams: an MLP
// with the input "image" [-1, 64] and the output "prob" [-1, 10]). Converts it, reads the result
// back and converts that to float16; prints "ok" and exits with 0 when everything holds.

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/export.h"
#include "api/fp16_entry.h"
#include "api/optimize_entry.h"
#include "api/readers.h"

namespace {

int failures = 0;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "caller: %s\n", what);
    ++failures;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: caller <model path without suffix>\n");
    return 2;
  }
  const std::string model_path = std::string(argv[1]) + ".tvmodel";
  const std::string params_path = std::string(argv[1]) + ".tvparams";

  char* onnx_model = nullptr;
  int onnx_size = 0;
  const bool exported = tarvel2onnx::Export(
      model_path.c_str(), params_path.c_str(), &onnx_model, &onnx_size, 13, true, false, false,
      false, true, nullptr, 0, "onnxruntime", nullptr, nullptr, "", nullptr, false, nullptr, 0);
  Check(exported && onnx_size > 0, "Export failed");
  if (!exported) return 1;
  std::unique_ptr<char[]> onnx_owner(onnx_model);

  const tarvel2onnx::OnnxReader onnx(onnx_model, onnx_size);
  Check(onnx.input_count == 1 && std::string(onnx.input_infos[0].tensor_name) == "image",
        "the ONNX model's input is not image");
  Check(onnx.input_infos[0].num_dims == 2 && onnx.input_infos[0].dims[0] == -1 &&
            onnx.input_infos[0].dims[1] == 64 && onnx.input_infos[0].data_type == tarvel2onnx::FP32,
        "the input is not float32 [-1, 64]");
  Check(onnx.output_count == 1 && std::string(onnx.output_infos[0].tensor_name) == "prob",
        "the ONNX model's output is not prob");

  const std::string program = ReadFile(model_path);
  const tarvel2onnx::TarvelReader framework(program.data(), static_cast<int32_t>(program.size()));
  Check(framework.input_count == 1 && framework.output_count == 1 && !framework.is_quantized,
        "TarvelReader does not list one input and one output");
  bool refused = false;
  try {
    tarvel2onnx::OnnxReader wrong(program.data(), static_cast<int32_t>(program.size()));
  } catch (const std::runtime_error&) {
    refused = true;
  }
  Check(refused, "OnnxReader read a framework program");

  char* fp16_model = nullptr;
  int32_t fp16_size = 0;
  Check(tarvel2onnx::ConvertFP32ToFP16(onnx_model, onnx_size, &fp16_model, &fp16_size) &&
            fp16_size > 0,
        "ConvertFP32ToFP16 failed");
  delete[] fp16_model;

  const std::vector<std::string> names = tarvel2onnx::SupportedOperatorNames();
  Check(!names.empty(), "no supported operators");
  if (failures > 0) return 1;
  std::printf("ok\n");
  return 0;
}
