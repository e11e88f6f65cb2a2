// Benchmark: native Export of a large generated framework model against the floor of reading its
// parameter file and serialising an ONNX model that holds the same tensors.
//
//   build/bench/bench_export_large [param_count=100] [floats_per_param=524288] [ops=2000] [runs=3]
//
// Defaults: 100 parameters of 2 MiB (about 210 MB of float32) and 2,000 operators, optimisation
// and checker off. Every measurement runs in a forked child so that its peak resident memory
// (ru_maxrss) is its own; the parent holds only the file names. Prints both times (best of runs),
// their ratio, and each peak memory as a multiple of the parameter bytes.

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <onnx/onnx_pb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/export.h"
#include "bench/program_builder.h"

namespace {

using bench::AddOp;
using bench::AddVar;
using bench::SetIntAttr;
namespace fw = bench::fw;

struct Config {
  int params = 100;
  int64_t floats = 524288;
  int ops = 2000;
  int runs = 3;
};

std::string ParamName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "w%04d", i);  // ascending byte order = index order
  return buf;
}

// feed x -> ops operators (activations, every 20th an elementwise_add of the next parameter) ->
// fetch; parameters stored in ascending name order, one record each.
void WriteModel(const Config& c, const std::string& model_path, const std::string& params_path) {
  fw::ProgramDesc program;
  auto* block = program.add_blocks();
  block->set_idx(0);
  block->set_parent_idx(-1);
  const std::vector<int64_t> dims = {c.floats};
  AddVar(block, "feed", fw::VarType::FEED_MINIBATCH, true, {});
  AddVar(block, "fetch", fw::VarType::FETCH_LIST, true, {});
  AddVar(block, "x", fw::VarType::DENSE_TENSOR, false, dims);
  for (int i = 0; i < c.params; ++i)
    AddVar(block, ParamName(i), fw::VarType::DENSE_TENSOR, true, dims);
  SetIntAttr(AddOp(block, "feed", {{"X", {"feed"}}}, {{"Out", {"x"}}}), "col", 0);

  const char* activations[] = {"relu", "tanh", "abs", "sin", "cos", "softsign", "atan"};
  std::string prev = "x";
  int next_param = 0;
  for (int i = 0; i < c.ops; ++i) {
    const std::string out = "v" + std::to_string(i);
    AddVar(block, out, fw::VarType::DENSE_TENSOR, false, dims);
    if (i % 20 == 0 && next_param < c.params) {
      SetIntAttr(AddOp(block, "elementwise_add", {{"X", {prev}}, {"Y", {ParamName(next_param++)}}},
                       {{"Out", {out}}}),
                 "axis", -1);
    } else {
      AddOp(block, activations[i % 7], {{"X", {prev}}}, {{"Out", {out}}});
    }
    prev = out;
  }
  SetIntAttr(AddOp(block, "fetch", {{"X", {prev}}}, {{"Out", {"fetch"}}}), "col", 0);
  std::ofstream(model_path, std::ios::binary) << program.SerializeAsString();

  fw::VarType::TensorDesc desc;
  desc.set_data_type(fw::VarType::FP32);
  desc.add_dims(c.floats);
  const std::string desc_bytes = desc.SerializeAsString();
  std::vector<float> data(static_cast<size_t>(c.floats));
  std::ofstream params(params_path, std::ios::binary);
  for (int i = 0; i < c.params; ++i) {
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<float>((k + i) % 1000) * 1e-3f;
    unsigned char header[20] = {0};
    const int32_t d = static_cast<int32_t>(desc_bytes.size());
    std::memcpy(header + 16, &d, 4);  // version, lod_level and tensor_version are 0
    params.write(reinterpret_cast<const char*>(header), sizeof(header));
    params << desc_bytes;
    params.write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size() * sizeof(float)));
  }
}

// The floor: read the parameter file, build a model of Constant nodes holding the same tensors,
// serialise it. Returns the serialised size.
size_t Floor(const Config& c, const std::string& params_path) {
  std::ifstream file(params_path, std::ios::binary | std::ios::ate);
  const std::streamsize size = file.tellg();
  file.seekg(0);
  std::string bytes(static_cast<size_t>(size), '\0');
  file.read(&bytes[0], size);

  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  auto* graph = model.mutable_graph();
  size_t pos = 0;
  for (int i = 0; i < c.params; ++i) {
    int32_t d = 0;
    std::memcpy(&d, bytes.data() + pos + 16, 4);
    pos += 20 + static_cast<size_t>(d);
    const size_t n = static_cast<size_t>(c.floats) * sizeof(float);
    auto* node = graph->add_node();
    node->set_op_type("Constant");
    node->add_output(ParamName(i));
    auto* attr = node->add_attribute();
    attr->set_name("value");
    attr->set_type(onnx::AttributeProto::TENSOR);
    auto* t = attr->mutable_t();
    t->set_name(ParamName(i));
    t->set_data_type(onnx::TensorProto::FLOAT);
    t->add_dims(c.floats);
    t->set_raw_data(bytes.data() + pos, n);
    pos += n;
  }
  std::string out;
  model.SerializeToString(&out);
  return out.size();
}

size_t RunExport(const std::string& model_path, const std::string& params_path) {
  char* model = nullptr;
  int size = 0;
  if (!tarvel2onnx::Export(model_path.c_str(), params_path.c_str(), &model, &size, 13, true, false,
                           false, false, false, nullptr, 0, "onnxruntime", nullptr, nullptr, "",
                           nullptr, false, nullptr, 0)) {
    return 0;
  }
  delete[] model;
  return static_cast<size_t>(size);
}

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
  size_t output_bytes = 0;
};

template <typename F>
Measure InChild(F work) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fd[0]);
    const auto start = std::chrono::steady_clock::now();
    const size_t bytes = work();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double report[2] = {seconds, static_cast<double>(bytes)};
    if (write(pipe_fd[1], report, sizeof(report)) != sizeof(report)) _exit(2);
    _exit(0);
  }
  close(pipe_fd[1]);
  double report[2] = {0, 0};
  if (read(pipe_fd[0], report, sizeof(report)) != sizeof(report)) report[0] = -1;
  close(pipe_fd[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return {report[0], usage.ru_maxrss, static_cast<size_t>(report[1])};
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  if (argc > 1) c.params = std::atoi(argv[1]);
  if (argc > 2) c.floats = std::atoll(argv[2]);
  if (argc > 3) c.ops = std::atoi(argv[3]);
  if (argc > 4) c.runs = std::atoi(argv[4]);

  char dir_pattern[] = "/tmp/bench_export_XXXXXX";
  if (mkdtemp(dir_pattern) == nullptr) return 1;
  const std::string dir = dir_pattern;
  const std::string model_path = dir + "/large.tvmodel";
  const std::string params_path = dir + "/large.tvparams";
  // Written in a child too, so the parent's memory stays small for the children it forks.
  InChild([&] {
    WriteModel(c, model_path, params_path);
    return size_t{0};
  });
  const double param_mb = static_cast<double>(c.params) * c.floats * 4 / 1e6;
  std::printf("model: %d parameters, %.1f MB of float32, %d operators\n", c.params, param_mb,
              c.ops);

  // Warm the page cache once so that both sides read from memory.
  InChild([&] { return Floor(c, params_path); });

  Measure best_export, best_floor;
  best_export.seconds = best_floor.seconds = 1e30;
  for (int r = 0; r < c.runs; ++r) {
    Measure e = InChild([&] { return RunExport(model_path, params_path); });
    Measure f = InChild([&] { return Floor(c, params_path); });
    if (e.output_bytes == 0 || e.seconds < 0) {
      std::printf("export failed\n");
      return 1;
    }
    std::printf("run %d: export %.3f s (%ld MiB peak), floor %.3f s (%ld MiB peak)\n", r, e.seconds,
                e.peak_kib / 1024, f.seconds, f.peak_kib / 1024);
    if (e.seconds < best_export.seconds) best_export = e;
    if (f.seconds < best_floor.seconds) best_floor = f;
  }
  const double param_kib = param_mb * 1e6 / 1024;
  std::printf("export: %.3f s, peak %.0f MiB = %.2fx the parameters, model %.1f MB\n",
              best_export.seconds, best_export.peak_kib / 1024.0, best_export.peak_kib / param_kib,
              best_export.output_bytes / 1e6);
  std::printf("floor:  %.3f s, peak %.0f MiB = %.2fx the parameters\n", best_floor.seconds,
              best_floor.peak_kib / 1024.0, best_floor.peak_kib / param_kib);
  std::printf("ratio export/floor: %.2f\n", best_export.seconds / best_floor.seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
