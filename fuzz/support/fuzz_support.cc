// Logger and fatal-error helpers for the parser fuzz target: log lines are dropped, and a fatal
// error throws FuzzFatal (caught by the target) instead of ending the process.

#include "fuzz/support/fuzz_support.h"

#include "common/logger.h"

namespace tarvel2onnx {

Logger& Logger::operator<<(std::ostream& (*)(std::ostream&)) {
  _pending_text.clear();
  return *this;
}

void Fatal(const std::string& message) { throw FuzzFatal(message); }

}  // namespace tarvel2onnx
