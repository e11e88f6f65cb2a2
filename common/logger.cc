/*
 * Writes finished log lines to standard output and error lines to standard error, and lets a
 * per-thread count of open scopes decide whether Fatal throws or aborts.
 */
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

namespace {
// Open FatalScopes of this thread.
thread_local int g_fatal_scope_depth = 0;
}  // namespace

// The depth is tested before it is raised, so the outermost scope gets false.
FatalScope::FatalScope() : _nested(g_fatal_scope_depth > 0) { ++g_fatal_scope_depth; }

FatalScope::~FatalScope() { --g_fatal_scope_depth; }

void PrintErrorLine(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "[ERROR] %s\n", message.c_str());
  std::fflush(stderr);
}

void Fatal(const std::string& message) {
  PrintErrorLine(message);
  if (g_fatal_scope_depth > 0) throw FatalError(message);
  std::abort();
}

}  // namespace tarvel2onnx
