// Benchmark: one process converting the same small program again and again, as a service that
// converts model after model does. A later call must cost what an early one costs.
//
//   build/bench/bench_repeated_export [calls=10000] [window=1000]
//
// The program is a digit classifier on 8x8 images (mul, elementwise_add, relu, matmul_v2,
// elementwise_add, softmax; 2,410 float32 parameters), converted by the memory form of Export
// with optimisation on at opset 13. Prints the mean and median time per call of the first window
// of calls (1 to 1,000) and of the last (9,001 to 10,000), their ratio, the resident memory after
// the first window and at the end, and whether every call gave the bytes of the first.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "api/export.h"
#include "bench/program_builder.h"

namespace {

using bench::AddOp;
using bench::AddVar;
using bench::SetBoolAttr;
using bench::SetIntAttr;
namespace fw = bench::fw;

struct Parameter {
  std::string name;
  std::vector<int64_t> dims;
};

// The parameters in ascending name order, the order of their records.
const std::vector<Parameter> kParameters = {
    {"fc1_b", {32}}, {"fc1_w", {64, 32}}, {"fc2_b", {10}}, {"fc2_w", {32, 10}}};

std::string ProgramBytes() {
  fw::ProgramDesc program;
  auto* block = program.add_blocks();
  block->set_idx(0);
  block->set_parent_idx(-1);
  AddVar(block, "feed", fw::VarType::FEED_MINIBATCH, true, {});
  AddVar(block, "fetch", fw::VarType::FETCH_LIST, true, {});
  AddVar(block, "image", fw::VarType::DENSE_TENSOR, false, {-1, 64});
  for (const Parameter& p : kParameters)
    AddVar(block, p.name, fw::VarType::DENSE_TENSOR, true, p.dims);
  const std::vector<std::pair<std::string, std::vector<int64_t>>> values = {
      {"h0", {-1, 32}}, {"h1", {-1, 32}},     {"h2", {-1, 32}},
      {"h3", {-1, 10}}, {"logits", {-1, 10}}, {"prob", {-1, 10}}};
  for (const auto& [name, dims] : values)
    AddVar(block, name, fw::VarType::DENSE_TENSOR, false, dims);

  SetIntAttr(AddOp(block, "feed", {{"X", {"feed"}}}, {{"Out", {"image"}}}), "col", 0);
  fw::OpDesc* mul = AddOp(block, "mul", {{"X", {"image"}}, {"Y", {"fc1_w"}}}, {{"Out", {"h0"}}});
  SetIntAttr(mul, "x_num_col_dims", 1);
  SetIntAttr(mul, "y_num_col_dims", 1);
  SetIntAttr(AddOp(block, "elementwise_add", {{"X", {"h0"}}, {"Y", {"fc1_b"}}}, {{"Out", {"h1"}}}),
          "axis", 1);
  AddOp(block, "relu", {{"X", {"h1"}}}, {{"Out", {"h2"}}});
  fw::OpDesc* matmul =
      AddOp(block, "matmul_v2", {{"X", {"h2"}}, {"Y", {"fc2_w"}}}, {{"Out", {"h3"}}});
  SetBoolAttr(matmul, "trans_x", false);
  SetBoolAttr(matmul, "trans_y", false);
  SetIntAttr(AddOp(block, "elementwise_add", {{"X", {"h3"}}, {"Y", {"fc2_b"}}}, {{"Out", {"logits"}}}),
          "axis", 1);
  SetIntAttr(AddOp(block, "softmax", {{"X", {"logits"}}}, {{"Out", {"prob"}}}), "axis", -1);
  SetIntAttr(AddOp(block, "fetch", {{"X", {"prob"}}}, {{"Out", {"fetch"}}}), "col", 0);
  return program.SerializeAsString();
}

// One record per parameter: version, lod level and tensor version 0, the tensor description and
// its float32 values.
std::string ParameterBytes() {
  std::string bytes;
  uint32_t seed = 7;
  for (const Parameter& p : kParameters) {
    fw::VarType::TensorDesc desc;
    desc.set_data_type(fw::VarType::FP32);
    int64_t count = 1;
    for (int64_t d : p.dims) {
      desc.add_dims(d);
      count *= d;
    }
    const std::string desc_bytes = desc.SerializeAsString();
    char header[20] = {0};
    const int32_t size = static_cast<int32_t>(desc_bytes.size());
    std::memcpy(header + 16, &size, 4);
    bytes.append(header, sizeof(header));
    bytes += desc_bytes;
    for (int64_t i = 0; i < count; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float value = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.6f;
      bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
  }
  return bytes;
}

// The resident memory of the process now, in KiB.
long ResidentKib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0;
  long pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Summary {
  double mean_ms = 0;
  double median_ms = 0;
};

Summary Summarise(std::vector<double> ms) {
  Summary s;
  for (double v : ms) s.mean_ms += v;
  s.mean_ms /= static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  s.median_ms = ms[ms.size() / 2];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int window = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (calls < 1 || window < 1 || window > calls) {
    std::fprintf(stderr, "usage: bench_repeated_export [calls>=1] [1<=window<=calls]\n");
    return 2;
  }
  const std::string program = ProgramBytes();
  const std::string params = ParameterBytes();

  std::string first;
  bool same = true;
  long resident_after_window = 0;
  std::vector<double> head, tail;
  for (int call = 1; call <= calls; ++call) {
    char* model = nullptr;
    int size = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = tarvel2onnx::Export(
        program.data(), static_cast<int64_t>(program.size()), params.data(),
        static_cast<int64_t>(params.size()), &model, &size, 13, true, false, false, false, true,
        nullptr, 0, "onnxruntime", nullptr, nullptr, "", nullptr, false, nullptr, 0);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      std::fprintf(stderr, "call %d failed\n", call);
      return 1;
    }
    const std::string bytes(model, static_cast<size_t>(size));
    delete[] model;
    if (call == 1) first = bytes;
    same = same && bytes == first;
    if (call <= window) head.push_back(ms);
    if (call > calls - window) tail.push_back(ms);
    if (call == window) resident_after_window = ResidentKib();
  }
  const long resident_end = ResidentKib();
  const Summary h = Summarise(head);
  const Summary t = Summarise(tail);
  std::printf("calls %d to %d: mean %.3f ms, median %.3f ms\n", 1, window, h.mean_ms, h.median_ms);
  std::printf("calls %d to %d: mean %.3f ms, median %.3f ms\n", calls - window + 1, calls,
              t.mean_ms, t.median_ms);
  std::printf("last / first window: mean %.2f, median %.2f\n", t.mean_ms / h.mean_ms,
              t.median_ms / h.median_ms);
  std::printf(
      "resident memory: %ld KiB after call %d, %ld KiB after call %d (%+.1f bytes per call)\n",
      resident_after_window, window, resident_end, calls,
      calls > window ? (resident_end - resident_after_window) * 1024.0 / (calls - window) : 0.0);
  std::printf("every call gave the bytes of the first: %s\n", same ? "yes" : "no");
  return same ? 0 : 1;
}
