#pragma once
// Texts that messages build from lists: "a, b, c" and shapes such as "[2, 3]".

#include <sstream>
#include <string>

namespace tarvel2onnx {

// The items in order, separated by ", ".
template <typename Items>
std::string JoinText(const Items& items) {
  std::ostringstream text;
  const char* separator = "";
  for (const auto& item : items) {
    text << separator << item;
    separator = ", ";
  }
  return text.str();
}

// A shape as messages show it: "[2, 3]", "[]" for a scalar.
template <typename Dims>
std::string DimsText(const Dims& dims) {
  return "[" + JoinText(dims) + "]";
}

}  // namespace tarvel2onnx
