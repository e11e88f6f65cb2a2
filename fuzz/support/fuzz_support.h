#pragma once
#include <stdexcept>
#include <string>

// Thrown by the fuzz build's Fatal: a specified fatal path, not a fault.
struct FuzzFatal : std::runtime_error {
  explicit FuzzFatal(const std::string& message) : std::runtime_error(message) {}
};
