// Logger and fatal-error helpers of the fuzz targets: log lines are dropped, and a fatal error
// throws FatalError without printing, also outside an entry point's call (the parser target
// catches it itself; in the conversion target Export ends the call with it, as it does in the
// library).

#include "common/logger.h"

namespace tarvel2onnx {

Logger& Logger::operator<<(std::ostream& (*)(std::ostream&)) {
  _pending_text.clear();
  return *this;
}

void Fatal(const std::string& message) { throw FatalError(message); }

}  // namespace tarvel2onnx
