// A temporary folder that a fixture script of tests/cpp fills once (the script is run as
// `/usr/bin/python3 tests/cpp/<script>.py <folder> <built module folder>`); the folder is removed
// when the object goes. dir() is empty where the folder could not be made or the script failed.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class FixtureDir {
 public:
  explicit FixtureDir(const std::string& script) {
    std::string pattern_text = "/tmp/" + script + "_XXXXXX";
    std::vector<char> pattern(pattern_text.begin(), pattern_text.end());
    pattern.push_back('\0');
    if (mkdtemp(pattern.data()) == nullptr) return;
    _dir = pattern.data();
    const std::string command = std::string("/usr/bin/python3 ") + TARVEL2ONNX_TEST_DIR + "/cpp/" +
                                script + ".py " + _dir + " " + TARVEL2ONNX_BUILD_DIR + "/python";
    if (std::system(command.c_str()) != 0) _dir.clear();
  }
  ~FixtureDir() {
    if (!_dir.empty()) std::filesystem::remove_all(_dir);
  }
  FixtureDir(const FixtureDir&) = delete;
  FixtureDir& operator=(const FixtureDir&) = delete;

  const std::string& dir() const { return _dir; }

 private:
  std::string _dir;
};

// The whole content of a file ("" when it cannot be read).
inline std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
