#pragma once
// Console logger of the whole system and the fatal-error helpers.

#include <iostream>
#include <sstream>
#include <string>

namespace tarvel2onnx {

// Collects one line from chained insertions; any manipulator (std::endl) writes
// "<prefix> <text>\n" to standard output and flushes. A switched-off logger swallows everything.
class Logger {
 public:
  Logger() : Logger(true) {}
  explicit Logger(bool enabled) : Logger(enabled, "[Tarvel2ONNX]") {}
  Logger(bool enabled, const std::string& prefix) : _prefix_text(prefix), _enabled(enabled) {}

  template <typename T>
  Logger& operator<<(const T& value) {
    if (_enabled) {
      std::ostringstream s;
      s << value;
      _pending_text += s.str();
    }
    return *this;
  }

  Logger& operator<<(std::ostream& (*)(std::ostream&));

  std::string _pending_text;
  std::string _prefix_text;
  bool _enabled;
};

// Prints "[ERROR] <message>\n" on standard error and ends the process at once.
[[noreturn]] void Fatal(const std::string& message);

// Fatal(message) unless the condition holds.
inline void Assert(bool condition, const std::string& message) {
  if (!condition) Fatal(message);
}

}  // namespace tarvel2onnx
