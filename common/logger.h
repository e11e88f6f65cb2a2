#pragma once
// Console logger of the whole system and the fatal-error helpers.

#include <iostream>
#include <sstream>
#include <string>
#include <utility>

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

// What Fatal throws inside a FatalScope, after its line is printed. It is deliberately not a
// std::exception, so that no handler for library exceptions on the way swallows it; the entry
// points turn it into their failure result (see api/entry_call.h).
class FatalError {
 public:
  explicit FatalError(std::string message) : _message(std::move(message)) {}
  const std::string& message() const { return _message; }

 private:
  std::string _message;
};

// While at least one FatalScope lives on the calling thread, Fatal ends the call instead of the
// process: it throws FatalError after printing its line. The entry points open one for the
// whole of their work; scopes nest.
class FatalScope {
 public:
  FatalScope();
  ~FatalScope();
  FatalScope(const FatalScope&) = delete;
  FatalScope& operator=(const FatalScope&) = delete;

  // True when another scope encloses this one (the error then belongs to the outer entry point).
  bool nested() const { return _nested; }

 private:
  bool _nested;
};

// Prints "[ERROR] <message>\n" on standard error, then throws FatalError inside a FatalScope;
// outside every scope it ends the process at once.
[[noreturn]] void Fatal(const std::string& message);

// Prints the line of Fatal ("[ERROR] <message>\n" on standard error, after flushing standard
// output) and returns: for an error that an entry point ends its call with (see
// api/entry_call.h).
void PrintErrorLine(const std::string& message);

// Fatal(message) unless the condition holds.
inline void Assert(bool condition, const std::string& message) {
  if (!condition) Fatal(message);
}

}  // namespace tarvel2onnx
