// The exported bytes of a few small models, pinned by reference files in
// tests/cpp/export_reference/: without and with optimisation, float16, and through the
// external-data step (its size limit lowered so that small models take that road). However the
// stages do their work, the model file and the external data file stay byte for byte the same.
//
// The programs come from tests/py/export_reference_cases.py. To write the reference files anew
// (only when the output is meant to change), run the test binary with
// TARVEL2ONNX_WRITE_EXPORT_REFERENCES=1 and review the difference.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/export.h"
#include "converter/model_converter.h"
#include "fixture_dir.h"
#include "parser/program_parser.h"

namespace {

using tarvel2onnx::ModelConverter;
using tarvel2onnx::ProgramParser;

struct Mode {
  const char* name;
  bool optimize;
  bool fp16;
  bool external;
};

// The modes of tests/py/export_reference_cases.py.
const Mode kModes[] = {
    {"plain", false, false, false},
    {"optimized", true, false, false},
    {"fp16", true, true, false},
    {"external", true, false, true},
    {"external_plain", false, false, true},
};
const char* const kCases[] = {"cnn", "mixed", "branches", "wide"};
constexpr int32_t kOpset = 13;

const std::string& FixtureFolder() {
  static FixtureDir files("export_reference_fixtures");
  return files.dir();
}

std::string ReferenceDir() { return std::string(TARVEL2ONNX_TEST_DIR) + "/cpp/export_reference"; }

bool Writing() {
  const char* v = std::getenv("TARVEL2ONNX_WRITE_EXPORT_REFERENCES");
  return v != nullptr && std::string(v) == "1";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Exported {
  std::string model;
  std::string data;  // the external data file, for the external modes
};

// One conversion through ModelConverter::Convert, as Export runs it (checker on, the parser's
// parameter bytes handed to the model).
Exported Convert(const std::string& name, const Mode& mode, const std::string& work_dir) {
  ProgramParser parser;
  const std::string base = FixtureFolder() + "/" + name;
  EXPECT_TRUE(parser.LoadFromFiles(base + ".tvmodel", base + ".tvparams"));
  ModelConverter converter;
  converter._parameter_donor = &parser;  // as Export does
  if (mode.external) converter._external_data_limit = 0;
  const std::string data_path = work_dir + "/" + name + "." + mode.name + ".data";
  std::string cache;
  bool written = false;
  testing::internal::CaptureStdout();
  Exported out;
  out.model = converter.Convert(parser, kOpset, true, false, true, false, mode.optimize,
                                "onnxruntime", &cache, data_path, &written, mode.fp16, {});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(written, mode.external);
  if (mode.external) {
    out.data = ReadFile(data_path);
    std::filesystem::remove(data_path);
  }
  return out;
}

// The same through the native Export of files.
std::string ExportFiles(const std::string& name, const Mode& mode) {
  const std::string base = FixtureFolder() + "/" + name;
  char* model = nullptr;
  int size = 0;
  const bool ok =
      tarvel2onnx::Export((base + ".tvmodel").c_str(), (base + ".tvparams").c_str(), &model, &size,
                          kOpset, true, false, true, false, mode.optimize, nullptr, 0,
                          "onnxruntime", nullptr, nullptr, "", nullptr, mode.fp16, nullptr, 0);
  EXPECT_TRUE(ok);
  std::string bytes(model, model + size);
  delete[] model;
  return bytes;
}

class ExportReference : public testing::TestWithParam<std::tuple<const char*, Mode>> {};

TEST_P(ExportReference, BytesEqualTheReferenceFiles) {
  ASSERT_FALSE(FixtureFolder().empty());
  const std::string name = std::get<0>(GetParam());
  const Mode mode = std::get<1>(GetParam());
  const std::string stem = ReferenceDir() + "/" + name + "." + mode.name;
  const std::string work_dir = testing::TempDir();

  const Exported got = Convert(name, mode, work_dir);
  ASSERT_FALSE(got.model.empty());
  if (Writing()) {
    std::filesystem::create_directories(ReferenceDir());
    WriteFile(stem + ".onnx", got.model);
    if (mode.external) WriteFile(stem + ".data", got.data);
    return;
  }
  const std::string want = ReadFile(stem + ".onnx");
  ASSERT_FALSE(want.empty()) << "missing reference file " << stem << ".onnx";
  EXPECT_TRUE(got.model == want) << stem << ".onnx: " << got.model.size() << " bytes exported, "
                                 << want.size() << " in the reference";
  if (mode.external) {
    const std::string want_data = ReadFile(stem + ".data");
    EXPECT_FALSE(want_data.empty());
    EXPECT_TRUE(got.data == want_data) << stem << ".data: " << got.data.size() << " bytes written, "
                                       << want_data.size() << " in the reference";
  } else {
    // The native entry hands over the same bytes.
    EXPECT_TRUE(ExportFiles(name, mode) == want) << stem << ".onnx through Export";
  }
}

std::string CaseName(const testing::TestParamInfo<ExportReference::ParamType>& info) {
  return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportReference,
                         testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kModes)),
                         CaseName);

}  // namespace
