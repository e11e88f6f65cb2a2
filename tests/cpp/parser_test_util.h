#pragma once
// Helpers of the parser tests: fixture files written by tests/cpp/parser_fixtures.py, loading
// with captured log output, and exact-text patterns for death tests.

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "parser/program_parser.h"

namespace parser_test {

inline std::string FixturePath(const std::string& name, const std::string& ext = ".tvmodel") {
  return std::string(TARVEL2ONNX_PARSER_FIXTURES) + "/" + name + ext;
}

inline std::string ParamsPath(const std::string& name) { return FixturePath(name, ".tvparams"); }

inline std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The log lines as they appear on standard output.
inline std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += "[Tarvel2ONNX] " + l + "\n";
  return out;
}

struct Loaded {
  bool ok;
  std::string log;  // what the load wrote to standard output
};

inline Loaded LoadFiles(tarvel2onnx::ProgramParser* parser, const std::string& name,
                        bool with_params = true) {
  testing::internal::CaptureStdout();
  bool ok = parser->LoadFromFiles(FixturePath(name), with_params ? ParamsPath(name) : "");
  return {ok, testing::internal::GetCapturedStdout()};
}

inline Loaded LoadMemory(tarvel2onnx::ProgramParser* parser, const std::string& name,
                         bool with_params = true) {
  const std::string model = ReadBytes(FixturePath(name));
  const std::string params = ReadBytes(ParamsPath(name));
  testing::internal::CaptureStdout();
  bool ok = parser->LoadFromMemory(model.data(), static_cast<int64_t>(model.size()),
                                   with_params ? params.data() : nullptr,
                                   with_params ? static_cast<int64_t>(params.size()) : 0);
  return {ok, testing::internal::GetCapturedStdout()};
}

// Loads a fixture from files that must load cleanly (log lines are allowed).
inline void MustLoad(tarvel2onnx::ProgramParser* parser, const std::string& name) {
  Loaded r = LoadFiles(parser, name);
  ASSERT_TRUE(r.ok) << name << ": " << r.log;
}

// A death-test pattern matching exactly "[ERROR] <message>\n" on standard error.
inline std::string FatalText(const std::string& message) {
  std::string escaped;
  for (char c : "[ERROR] " + message) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return "^" + escaped + "\n$";
}

}  // namespace parser_test
