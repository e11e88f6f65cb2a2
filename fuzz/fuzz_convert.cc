// libFuzzer target over whole conversions: an untrusted program and parameter buffer go through
// the in-memory Export (parsing, support and minimum-opset scans, every mapper's conversion body,
// the finishing stages and serialisation).
//
// Input layout (the seeds are dumped by tests/py/convert_util.py, see TARVEL2ONNX_CONVERT_SEEDS):
//   bytes 0..3  program length L, u32 little-endian, cut to what is there. Its top byte is
//               zero in every seed (programs stay far below 16 MiB) and picks the option set:
//                 bits 0..3  opset 7 + ((value + 6) % 13), so 0 asks for opset 13
//                 bit 4      auto-upgrade off
//                 bit 5      graph optimisation on
//                 bit 6      experimental operators refused (allowed otherwise, so that the
//                            experimental mappers and while loops are reached too)
//                 bit 7      deploy backend "tensorrt" (else "onnxruntime"), for the mappers
//                            that build other graphs for it
//               so the length proper is the low 24 bits.
//   L bytes     the program description
//   the rest    the parameter buffer (none when empty)
// The checker is off. Specified fatal errors end the call of Export (silently here,
// fuzz/support) and are not faults; nor is the std::invalid_argument with which the optimisation
// library refuses a graph it cannot import (a tensor read but never written), which Export turns
// into a failed call like a fatal error (the catch below stays as a guard). In this build the constant builders refuse tensors above 16 MiB (fuzz/CMakeLists.txt).
// A conversion ended by a fatal error must release everything it held: leak detection is on.
// A successful conversion is run twice and must give the same model both times.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "api/export.h"
#include "fuzz/support/program_mutator.h"

// Freed memory goes back to the system and the quarantine stays small: fuzzed shapes make large
// short-lived allocations, which would otherwise add up to the fuzzer's RSS limit.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=64:allocator_release_to_os_interval_ms=500";
}

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// Two mutations in three edit the parsed program (fuzz/support/program_mutator.h); the rest, and
// every input whose program does not parse, get libFuzzer's byte-level mutation.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  if (seed % 3 != 0) {
    const size_t mutated = MutateProgramInput(data, size, max_size, seed);
    if (mutated != 0) return mutated;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nothing but the fuzzer's own report belongs on the console: the log lines go to stdout, and
  // protobuf's complaints about unparsable messages to stderr.
  google::protobuf::SetLogHandler(nullptr);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t options = data[3];
  size_t len = size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16;
  data += 4;
  size -= 4;
  if (len > size) len = size;
  const uint8_t* params = data + len;
  const size_t params_size = size - len;

  const int32_t opset = 7 + static_cast<int32_t>(((options & 0xF) + 6) % 13);
  const bool auto_upgrade = (options & 0x10) == 0;
  const bool optimize = (options & 0x20) != 0;
  const bool experimental = (options & 0x40) == 0;
  const char* backend = (options & 0x80) != 0 ? "tensorrt" : "onnxruntime";

  // One conversion; the model bytes, or nothing when it failed, ended in a fatal error or was
  // refused by the optimisation library.
  auto convert = [&]() -> std::string {
    char* model = nullptr;
    int model_size = 0;
    char* cache = nullptr;
    int cache_size = 0;
    bool external_written = false;
    std::string result;
    try {
      if (tarvel2onnx::Export(data, static_cast<int64_t>(len), params_size ? params : nullptr,
                              static_cast<int64_t>(params_size), &model, &model_size, opset,
                              auto_upgrade, /*verbose_log=*/false, /*run_model_checker=*/false,
                              experimental, optimize, nullptr, 0, backend, &cache, &cache_size, "",
                              &external_written, /*export_as_fp16=*/false, nullptr, 0)) {
        result.assign(model, static_cast<size_t>(model_size));
      }
    } catch (const std::invalid_argument&) {
    }
    delete[] model;
    delete[] cache;
    return result;
  };
  // What the previous input's conversion left in process-wide state (name counters, the export
  // opset, the pass registry), even one cut short by a fatal error, must not change this one:
  // a successful conversion is repeated and must give the same bytes (up to 1 MiB models: the
  // large ones are slow under the sanitizers and exercise no other state).
  const std::string first = convert();
  if (!first.empty() && first.size() <= (size_t{1} << 20) && convert() != first) {
    std::fprintf(stderr,
                 "fuzz_convert: a second conversion of the same input gave another model\n");
    std::abort();
  }
  return 0;
}
