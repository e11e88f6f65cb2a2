// libFuzzer target over the entry points that take an ONNX model from the user: the input bytes
// are a serialised ModelProto (seeds come from fuzz/make_onnx_seeds.py). When they parse:
//   1. onnx::optimization::Optimize with the default pass list (own passes registered once), then
//      with the passes that only a caller's list names (the other two own passes, the unused-
//      initializer elimination);
//   2. OptimizeOnnxFile on the bytes written to a temporary file, with new input shapes for the
//      first graph input (the shape-inference road) and the default pass list;
//   3. ConvertFP32ToFP16 on the bytes (the float16 converter, its model check and the checker);
//   4. RemoveMultiClassNMS on the bytes (output re-routing and PruneDeadNodes).
// The optimisation may throw what it documents: std::invalid_argument (unknown pass, a model the
// import refuses) and the ONNX library's assertion error; these are caught. Any other exception,
// crash, sanitizer report or timeout is a fault.
//
// This file also replaces two functions of the library for the fuzz run (the executable's
// definitions take precedence over the shared library's): log lines are dropped, and `Fatal`
// throws for the fatal reports that are part of the behaviour on these roads (the float16
// converter's two, and the file driver's refusal of new shapes that do not fit the model); any
// other fatal report is a fault and still ends the process.

#include <onnx/common/assertions.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/fp16_entry.h"
#include "api/nms_removal.h"
#include "optimizer/pass_registry.h"
#include "common/logger.h"
#include "postprocess/graph/onnx_file_driver.h"
#include "postprocess/graph/pass_list.h"

namespace {

struct ExpectedFatal : std::runtime_error {
  explicit ExpectedFatal(const std::string& message) : std::runtime_error(message) {}
};

bool IsExpectedFatal(const std::string& message) {
  static const std::string kShapesDoNotFit = "The new input shapes do not fit the model: ";
  return message == "No implemented! Please raise an issue to us." ||
         message.compare(0, kShapesDoNotFit.size(), kShapesDoNotFit) == 0 ||
         message ==
             "The number of nodes after topological sorting is not equal to the number before sorting";
}

struct TempFiles {
  std::string input = "/tmp/fuzz_onnx_in_" + std::to_string(getpid()) + ".onnx";
  std::string output = "/tmp/fuzz_onnx_out_" + std::to_string(getpid()) + ".onnx";
  ~TempFiles() {
    unlink(input.c_str());
    unlink(output.c_str());
  }
};

template <typename F>
void TryOptimize(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument&) {
  } catch (const onnx::assert_error&) {
  } catch (const ExpectedFatal&) {
  }
}

}  // namespace

namespace tarvel2onnx {

Logger& Logger::operator<<(std::ostream& (*)(std::ostream&)) {
  _pending_text.clear();
  return *this;
}

void Fatal(const std::string& message) {
  if (IsExpectedFatal(message)) throw ExpectedFatal(message);
  std::fprintf(stderr, "[ERROR] %s\n", message.c_str());
  std::abort();
}

}  // namespace tarvel2onnx

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvel2onnx::RegisterOwnPasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  onnx::ModelProto model;
  if (size > static_cast<size_t>(INT32_MAX) || !model.ParseFromArray(data, static_cast<int>(size)))
    return 0;
  static const std::vector<std::string> passes = tarvel2onnx::MakeDefaultPassList();

  TryOptimize([&] { onnx::optimization::Optimize(model, passes); });
  static const std::vector<std::string> others = {
      "fuse_constant_cast", "fuse_unsqueeze_conv2d_squeeze", "eliminate_unused_initializer",
      "eliminate_deadend"};
  TryOptimize([&] { onnx::optimization::Optimize(model, others); });

  static const TempFiles temp;
  {
    std::ofstream file(temp.input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::map<std::string, std::vector<int32_t>> shapes;
  if (model.graph().input_size() > 0) shapes[model.graph().input(0).name()] = {1, 3, -1};
  TryOptimize([&] { tarvel2onnx::OptimizeOnnxFile(temp.input, temp.output, shapes, passes); });

  const char* bytes = reinterpret_cast<const char*>(data);
  char* out = nullptr;
  int32_t out_size = 0;
  if (tarvel2onnx::ConvertFP32ToFP16(bytes, static_cast<int32_t>(size), &out, &out_size))
    delete[] out;
  out = nullptr;
  if (tarvel2onnx::RemoveMultiClassNMS(bytes, static_cast<int32_t>(size), &out, &out_size))
    delete[] out;
  return 0;
}
