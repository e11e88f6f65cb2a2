// Entry calls as an embedding application makes them: several threads calling at once, and one
// conversion after another in a long-lived process. Programs from
// tests/cpp/api_entry_call_fixtures.py. scripts/sanitize.sh runs this file again under
// ASan+UBSan (in export_failure_sanitize_tests).

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/export.h"
#include "api/fp16_entry.h"
#include "api/nms_removal.h"
#include "api/optimize_entry.h"
#include "api/readers.h"
#include "fixture_dir.h"
#include "optimizer/pass_registry.h"

namespace {

// Checks that the entry points can be called in parallel and repeatedly within one process. Small
// wrappers turn each kind of call into a function returning a string, empty on failure, so that
// results compare byte for byte. The first test runs each wrapped job alone to get a reference,
// then runs the jobs from several threads and compares. The second converts several times and
// compares the global pass registry with a snapshot taken after the first round. The fixture
// folder is built on first use and shared by both tests, which stop at once if it is empty.
const std::string& FixtureFolder() {
  static FixtureDir files("api_entry_call_fixtures");
  return files.dir();
}

std::string ModelPath(const std::string& name) { return FixtureFolder() + "/" + name + ".tvmodel"; }
std::string ParamsPath(const std::string& name) {
  return FixtureFolder() + "/" + name + ".tvparams";
}

// The bytes of a new[] buffer handed over by an entry point ("" when the call failed).
std::string TakeBuffer(bool ok, char* buffer, int64_t size) {
  // On failure the pointer is neither read nor freed.
  if (!ok) return "";
  // The explicit size matters: serialized models may contain zero bytes, which would cut a plain C
  // string short.
  std::string bytes(buffer, static_cast<size_t>(size));
  delete[] buffer;
  return bytes;
}

// Export with optimisation on, at opset 13 with auto-upgrade; the memory form reads the bytes.
std::string ExportFromMemory(const std::string& name, bool as_fp16) {
  const std::string program = ReadBytes(ModelPath(name));
  const std::string params = ReadBytes(ParamsPath(name));
  char* model = nullptr;
  int size = 0;
  const bool ok = tarvel2onnx::Export(
      program.data(), static_cast<int64_t>(program.size()), params.data(),
      static_cast<int64_t>(params.size()), &model, &size, 13, true, false, false, false, true,
      nullptr, 0, "onnxruntime", nullptr, nullptr, "", nullptr, as_fp16, nullptr, 0);
  return TakeBuffer(ok, model, size);
}

// Passes the same options as the memory form without float16, but hands over paths instead of
// bytes.
std::string ExportFromFiles(const std::string& name) {
  char* model = nullptr;
  int size = 0;
  const bool ok = tarvel2onnx::Export(
      ModelPath(name).c_str(), ParamsPath(name).c_str(), &model, &size, 13, true, false, false,
      false, true, nullptr, 0, "onnxruntime", nullptr, nullptr, "", nullptr, false, nullptr, 0);
  return TakeBuffer(ok, model, size);
}

// The entry point asks the callback for storage of a given size and writes there, so the string
// owns the bytes and nothing needs delete[].
std::string ExportThroughBuffer(const std::string& name) {
  std::string bytes;
  const bool ok = tarvel2onnx::ExportToBuffer(
      ModelPath(name).c_str(), ParamsPath(name).c_str(),
      [&](size_t size) {
        bytes.resize(size);
        return &bytes[0];
      },
      13, true, false, false, false, true, nullptr, 0, "onnxruntime", nullptr, nullptr, "", nullptr,
      false, nullptr, 0);
  // The callback may have resized the string before a failure, so its content counts only when the
  // call succeeded.
  return ok ? bytes : "";
}

std::string ToFp16(const std::string& onnx_bytes) {
  char* out = nullptr;
  int32_t size = 0;
  const bool ok = tarvel2onnx::ConvertFP32ToFP16(
      onnx_bytes.data(), static_cast<int32_t>(onnx_bytes.size()), &out, &size);
  return TakeBuffer(ok, out, size);
}

std::string WithoutNms(const std::string& onnx_bytes) {
  char* out = nullptr;
  int32_t size = 0;
  const bool ok = tarvel2onnx::RemoveMultiClassNMS(
      onnx_bytes.data(), static_cast<int32_t>(onnx_bytes.size()), &out, &size);
  return TakeBuffer(ok, out, size);
}

// The model with a MultiClassNMS node of the custom domain reading its output, whose output is
// the new graph output.
std::string WithNmsTail(const std::string& onnx_bytes) {
  onnx::ModelProto model;
  model.ParseFromString(onnx_bytes);
  auto* custom = model.add_opset_import();
  custom->set_domain("Tarvel");
  custom->set_version(1);
  onnx::GraphProto* graph = model.mutable_graph();
  // A copy, not a reference: clear_output() below clears the entry that holds this name.
  const std::string out = graph->output(0).name();
  onnx::NodeProto* nms = graph->add_node();
  nms->set_op_type("MultiClassNMS");
  nms->set_domain("Tarvel");
  nms->add_input(out);
  nms->add_input(out);
  nms->add_output("detections");
  graph->clear_output();
  graph->add_output()->set_name("detections");
  return model.SerializeAsString();
}

// What a reader lists, as text.
template <typename Reader>
std::string Listed(const Reader& reader) {
  // An input named image with data_type 1 and dims 1, 3, 8, 8 gives the line "in image 1: 1 3 8
  // 8". Equal texts therefore mean equal names, types, dims and order.
  std::ostringstream s;
  for (int i = 0; i < reader.input_count; ++i) {
    const auto& info = reader.input_infos[i];
    s << "in " << info.tensor_name << " " << info.data_type << ":";
    for (int k = 0; k < info.num_dims; ++k) s << " " << info.dims[k];
    s << "\n";
  }
  for (int i = 0; i < reader.output_count; ++i) {
    const auto& info = reader.output_infos[i];
    s << "out " << info.tensor_name << " " << info.data_type << ":";
    for (int k = 0; k < info.num_dims; ++k) s << " " << info.dims[k];
    s << "\n";
  }
  return s.str();
}

// A temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/api_entry_call_XXXXXX";
    if (mkdtemp(pattern) != nullptr) _path = pattern;
  }
  ~TempDir() {
    // An empty path means that no folder was created, so there is nothing to remove.
    if (!_path.empty()) std::filesystem::remove_all(_path);
  }
  std::string operator/(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// One kind of entry call; its argument numbers the caller, so that file outputs do not clash.
struct Job {
  std::string what;
  // The lone run passes -1 and the threads pass 0 to 5, which gives names such as fp16_-1.onnx and
  // fp16_0.onnx. It returns the result as bytes or text, or "" on failure.
  std::function<std::string(int caller)> run;
};

// The jobs outlive this call, so they capture models, programs and file names by value. Threads
// running the same job share those captured copies and only read them.
std::vector<Job> EveryKindOfCall(const TempDir& dir, const std::string& mlp_onnx,
                                 const std::string& cnn_onnx) {
  const std::string mlp_program = ReadBytes(ModelPath("mlp"));
  // The stream writing this file is a temporary that closes at the end of its statement, so the
  // jobs find a complete file, which they only read.
  const std::string cnn_file = dir / "cnn.onnx";
  { std::ofstream(cnn_file, std::ios::binary) << cnn_onnx; }
  const std::string with_nms = WithNmsTail(mlp_onnx);
  // Holds dir by reference, and the jobs that copy this lambda do too: the TempDir must outlive
  // them.
  const auto out_file = [&dir](const std::string& what, int caller) {
    return dir / (what + std::to_string(caller) + ".onnx");
  };
  return {
      {"Export (memory) of the MLP", [](int) { return ExportFromMemory("mlp", false); }},
      {"Export (memory) of the CNN as float16", [](int) { return ExportFromMemory("cnn", true); }},
      {"Export (files) of the CNN", [](int) { return ExportFromFiles("cnn"); }},
      {"ExportToBuffer of the MLP", [](int) { return ExportThroughBuffer("mlp"); }},
      {"ConvertFP32ToFP16 of the MLP", [mlp_onnx](int) { return ToFp16(mlp_onnx); }},
      {"ConvertOnnxFileToFp16 of the CNN",
       [cnn_file, out_file](int caller) {
         const std::string out = out_file("fp16_", caller);
         if (!tarvel2onnx::ConvertOnnxFileToFp16(cnn_file, out)) return std::string();
         return ReadBytes(out);
       }},
      {"OptimizeOnnxModelFile of the CNN",
       [cnn_file, out_file](int caller) {
         const std::string out = out_file("optimized_", caller);
         if (!tarvel2onnx::OptimizeOnnxModelFile(cnn_file, out, {{"image", {1, 3, 8, 8}}})) {
           return std::string();
         }
         return ReadBytes(out);
       }},
      {"RemoveMultiClassNMS", [with_nms](int) { return WithoutNms(with_nms); }},
      {"TarvelReader of the MLP",
       [mlp_program](int) {
         tarvel2onnx::TarvelReader reader(mlp_program.data(),
                                          static_cast<int32_t>(mlp_program.size()));
         return Listed(reader);
       }},
      {"OnnxReader of the CNN",
       [cnn_onnx](int) {
         tarvel2onnx::OnnxReader reader(cnn_onnx.data(), static_cast<int32_t>(cnn_onnx.size()));
         return Listed(reader);
       }},
  };
}

TEST(ApiEntryCall, CallsFromSeveralThreadsGiveTheBytesOfLoneCalls) {
  ASSERT_FALSE(FixtureFolder().empty()) << "the fixture builder failed";
  // Declared before the jobs, hence destroyed after them, as they refer to it.
  TempDir dir;
  // Standard error stays open: a sanitizer's report of a race shows there.
  testing::internal::CaptureStdout();
  const std::string mlp_onnx = ExportFromMemory("mlp", false);
  const std::string cnn_onnx = ExportFromMemory("cnn", false);
  const std::vector<Job> jobs = EveryKindOfCall(dir, mlp_onnx, cnn_onnx);
  std::vector<std::string> alone;
  // The references are made one after another before any thread starts; a result taken later could
  // already be affected by parallel calls.
  for (const Job& job : jobs) alone.push_back(job.run(-1));

  // Every thread goes through all kinds, each starting elsewhere, so that every kind of call
  // meets every other one.
  constexpr int kThreads = 6;
  // With ten jobs, twenty rounds take each thread through every job twice.
  constexpr int kRounds = 20;
  // One list per thread, sized before the threads start, so each thread writes only to its own and
  // no lock is needed.
  std::vector<std::vector<std::string>> differences(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Thread 2 runs job 2 in round 0, job 9 in round 7 and job 0 in round 8.
        const size_t k = static_cast<size_t>(t + round) % jobs.size();
        if (jobs[k].run(t) != alone[k]) {
          differences[t].push_back(jobs[k].what + " in round " + std::to_string(round));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The capture redirects standard output for the whole process, so it ends only after every
  // thread has been joined.
  testing::internal::GetCapturedStdout();

  // An ASSERT leaves the test at once, so these wait until the threads are joined and the capture
  // is over.
  ASSERT_FALSE(mlp_onnx.empty());
  ASSERT_FALSE(cnn_onnx.empty());
  // A job that fails both alone and in a thread gives "" twice and would pass the comparison; this
  // check catches it.
  for (size_t k = 0; k < jobs.size(); ++k) EXPECT_FALSE(alone[k].empty()) << jobs[k].what;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& difference : differences[t]) {
      ADD_FAILURE() << "thread " << t << ": " << difference << " gave other bytes than alone";
    }
  }
}

// The names of the registered passes, in registration order.
std::vector<std::string> RegisteredPasses() {
  return onnx::optimization::GetGlobalPassRegistry().GetAvailablePasses();
}

TEST(ApiEntryCall, RepeatedConversionsRegisterEachPassOnce) {
  ASSERT_FALSE(FixtureFolder().empty()) << "the fixture builder failed";
  TempDir dir;
  const std::string onnx_file = dir / "mlp.onnx";
  testing::internal::CaptureStdout();
  const std::string first = ExportFromMemory("mlp", false);
  { std::ofstream(onnx_file, std::ios::binary) << first; }
  // The file optimizer runs before the snapshot as well as the export, so that passes registered
  // by either are already counted in it.
  ASSERT_TRUE(tarvel2onnx::OptimizeOnnxModelFile(onnx_file, dir / "out.onnx", {}));
  const std::vector<std::string> after_one = RegisteredPasses();
  // Counted apart from the names, so that growth in either the name list or the stored passes
  // shows.
  const size_t objects = onnx::optimization::GetGlobalPassRegistry().passes.size();

  // Also shows that the earlier conversions leave nothing behind that changes the model bytes.
  EXPECT_EQ(ExportFromMemory("mlp", false), first);
  ASSERT_TRUE(tarvel2onnx::OptimizeOnnxModelFile(onnx_file, dir / "out.onnx", {}));
  EXPECT_FALSE(ExportFromMemory("cnn", false).empty());
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(RegisteredPasses(), after_one);
  EXPECT_EQ(onnx::optimization::GetGlobalPassRegistry().passes.size(), objects);
  // The comparison with the snapshot misses a duplicate that was already there after the first
  // round. The set finds it: names a, b, a are three entries but two distinct ones.
  const std::set<std::string> distinct(after_one.begin(), after_one.end());
  EXPECT_EQ(distinct.size(), after_one.size());
  // Both roads' own passes are there: the converter's six and the two of the file driver.
  for (const char* name : {"fuse_constant_reshape", "fuse_tarvel_conv_bias", "fuse_constant_cast",
                           "replace_mul_to_identity", "replace_add_to_identity"}) {
    EXPECT_EQ(distinct.count(name), 1u) << name;
  }
}

}  // namespace
