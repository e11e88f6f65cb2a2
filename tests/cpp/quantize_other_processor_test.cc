// The "other" processor: a float graph and "max_range.txt".

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "quantize/other_processor.h"
#include "quantize_test_util.h"

namespace {

using quanttest::BuildQuantisedConv;
using quanttest::Graph;
using tarvel2onnx::OtherQuantizeProcessor;

// Runs the test body in a fresh working directory, restored afterwards.
class InTempDir {
 public:
  // The old directory is read before the switch, so the destructor can return to it.
  InTempDir() : _old(std::filesystem::current_path()) {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/quantize_other_XXXXXX";
    _dir = mkdtemp(pattern);
    std::filesystem::current_path(_dir);
  }
  ~InTempDir() {
    // Leaves the directory before deleting it, so the process does not stand in a removed one.
    std::filesystem::current_path(_old);
    std::filesystem::remove_all(_dir);
  }
  // A file that cannot be opened gives an empty string, just as an empty file does; Exists tells
  // the two apart.
  std::string Read(const std::string& name) const {
    std::ifstream f(_dir / name);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(_dir / name); }

 private:
  std::filesystem::path _old;
  std::filesystem::path _dir;
};

TEST(QuantizeOtherProcessor, MaxRangeFile) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<float>>> records;
    std::string expected;
  };
  // Each line is the scale times 127 with six decimals: 0.01 gives 1.270000, -0.1 keeps its sign
  // as -12.700000, and 1e-9 rounds to 0.000000. Lines are sorted by name, not by recording order,
  // and c is left out because it has three scales.
  const Case cases[] = {
      {{{"b", {0.5f}}, {"a", {0.01f}}, {"c", {1.0f, 2.0f, 3.0f}}}, "a: 1.270000\nb: 63.500000\n"},
      {{{"n", {-0.1f}}, {"tiny", {1e-9f}}}, "n: -12.700000\ntiny: 0.000000\n"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    coretest::ExportOpset opset(13);
    InTempDir dir;
    Graph g;
    BuildQuantisedConv(&g);
    for (const auto& [name, scales] : c.records) g.Record(name, scales);
    OtherQuantizeProcessor p;
    g.Rewrite(&p);
    EXPECT_EQ(g.Wiring(), (std::vector<std::string>{"Conv(x,w->y)"}));
    EXPECT_EQ(dir.Read("max_range.txt"), c.expected);
  }
}

TEST(QuantizeOtherProcessor, RangesOfSeveralGraphsGoIntoOneFile) {
  coretest::ExportOpset opset(13);
  InTempDir dir;
  std::map<std::string, float> ranges;
  Graph body;
  body.Record("inner", {0.5f});
  OtherQuantizeProcessor first;
  // With false the file is held back and the map keeps the range of "inner", until the second
  // processor, called with true, writes both.
  first.CollectRangesInto(&ranges, false);
  body.Rewrite(&first);
  EXPECT_FALSE(dir.Exists("max_range.txt"));
  Graph main;
  main.Record("outer", {0.01f});
  OtherQuantizeProcessor last;
  last.CollectRangesInto(&ranges, true);
  main.Rewrite(&last);
  EXPECT_EQ(dir.Read("max_range.txt"), "inner: 63.500000\nouter: 1.270000\n");
}

TEST(QuantizeOtherProcessor, UnwritableFileOnlyWarns) {
  coretest::ExportOpset opset(13);
  InTempDir dir;
  // The relative path lands in the temporary directory because dir is already constructed.
  std::filesystem::create_directory("max_range.txt");  // cannot be opened as a file
  Graph g;
  BuildQuantisedConv(&g);
  g.Record("a", {0.5f});
  OtherQuantizeProcessor p;
  testing::internal::CaptureStdout();
  g.Rewrite(&p);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Tarvel2ONNX] [WARNING] Quantize model processer failed to write range information "
            "in current location.\n");
  EXPECT_EQ(g.Wiring(), (std::vector<std::string>{"Conv(x,w->y)"}));
}

}  // namespace
