#pragma once
// Internal: not part of the public API (the public headers are api/export.h, api/fp16_entry.h,
// api/nms_removal.h, api/optimize_entry.h and api/readers.h).
//
// One call of an entry point (Export, ExportToBuffer, ConvertFP32ToFP16, ConvertOnnxFileToFp16,
// OptimizeOnnxModelFile, RemoveMultiClassNMS, the Python functions): calls are serialised, and a
// fatal error inside ends the call, not the process.
//
//   bool Export(...) {
//     return RunEntryCall(false, [&] { return ExportImpl(...); });
//   }
//
// Every call holds one process-wide recursive mutex from before the state snapshot until after
// the state is put back, so calls from several threads run one after another, each as it would
// alone; a call made inside another on the same thread (ConvertOnnxFileToFp16 calls
// ConvertFP32ToFP16, the Python export calls ExportToBuffer) takes it again. The Python module
// holds the interpreter lock through a call and never waits for it inside one, so the two locks
// cannot wait for each other.
//
// The library's own code keeps reporting violated requirements through Fatal; inside the call
// that prints the "[ERROR] ..." line and throws FatalError (common/logger.h). Whenever the call
// is left by an exception, the process-wide state a conversion touches is put back as it was
// before the call: the registry's name counters, the export opset and the optimisation pass
// registry. The call's own objects are owned by the stack, so unwinding releases them. A library
// exception (std::exception other than std::bad_alloc) ends the call like a fatal error.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/logger.h"

namespace onnx {
namespace optimization {
class Pass;
}  // namespace optimization
}  // namespace onnx

namespace tarvel2onnx {

class EntryCall {
 public:
  EntryCall();
  // Restores the state taken at construction unless Finish was called.
  ~EntryCall();
  EntryCall(const EntryCall&) = delete;
  EntryCall& operator=(const EntryCall&) = delete;

  // The call returned normally: what it left in the process-wide state stays.
  void Finish() { _finished = true; }
  // True inside another entry point's call, which then reports the fatal error itself.
  bool nested() const { return _scope.nested(); }

 private:
  // Taken first and released last: the snapshot and the restoring run under it.
  std::unique_lock<std::recursive_mutex> _lock;
  FatalScope _scope;
  bool _finished = false;
  int32_t _export_opset;
  std::map<std::string, int64_t> _name_counters;
  std::map<std::string, std::shared_ptr<onnx::optimization::Pass>> _passes;
  std::vector<std::string> _pass_names;
};

// Runs work() as one entry-point call. A fatal error inside makes the outermost call return
// `failed` (its line is printed already); a nested call passes the FatalError on to the
// enclosing one. A library exception (std::invalid_argument of the optimisation layer and the
// like) ends the call the same way: the outermost call prints its text as an "[ERROR] ..." line
// and returns `failed`. Only an allocation failure (std::bad_alloc) leaves the call as it is.
// Whatever ends the call early, the state is restored.
template <typename Result, typename Work>
Result RunEntryCall(Result failed, Work&& work) {
  EntryCall call;
  try {
    Result result = work();
    call.Finish();
    return result;
  } catch (const FatalError&) {
    if (call.nested()) throw;
    return failed;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    if (call.nested()) throw;
    PrintErrorLine(error.what());
    return failed;
  }
}

}  // namespace tarvel2onnx
