#include "common/logger.h"

#include <cstdio>
#include <cstdlib>

namespace tarvel2onnx {

Logger& Logger::operator<<(std::ostream& (*)(std::ostream&)) {
  if (_enabled) {
    std::cout << _prefix_text << ' ' << _pending_text << '\n';
    std::cout.flush();
    _pending_text.clear();
  }
  return *this;
}

void Fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "[ERROR] %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarvel2onnx
