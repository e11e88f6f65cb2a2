#pragma once
// Whole-file reads and replace-by-rename writes, for every layer that reads or writes files.

#include <cstddef>
#include <string>

namespace tarvel2onnx {

// Reads the whole regular file at path into *bytes. False when it cannot be opened or read (a
// directory included). Reading stops once more than max_bytes are read: *bytes then holds
// max_bytes + 1 bytes (callers refuse such a file).
bool ReadWholeFile(const std::string& path, std::string* bytes, size_t max_bytes);

// Writes bytes to a temporary file beside path and renames it over path, so that path holds
// either the complete bytes or what it held before. False (and no temporary file left) on any
// failure.
bool WriteFileReplacing(const std::string& path, const std::string& bytes);

}  // namespace tarvel2onnx
