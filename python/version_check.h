#pragma once
// The import-time check of the Python module: the interpreter must be the major.minor release the
// module was built against.

#include <cstring>
#include <string>

namespace tarvel2onnx {

// True when the interpreter's version text begins with compiled ("3.11") and the character after
// it is not a decimal digit ("3.11.2" and "3.11" pass, "3.110" and "3.12.0" do not).
inline bool PythonVersionMatches(const char* compiled, const char* runtime) {
  const size_t len = std::strlen(compiled);
  if (std::strncmp(runtime, compiled, len) != 0) return false;
  const char next = runtime[len];
  return !(next >= '0' && next <= '9');
}

// The ImportError text for a mismatch.
inline std::string PythonVersionMismatchText(const char* compiled, const char* runtime) {
  return std::string("Python version mismatch: module was compiled for Python ") + compiled +
         ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace tarvel2onnx
