// The "tensorrt" processor: a float graph and the calibration cache.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/export.h"
#include "fixture_dir.h"
#include "quantize/tensorrt_processor.h"
#include "quantize_test_util.h"

namespace {

using quanttest::BuildQuantisedConv;
using quanttest::Graph;
using tarvel2onnx::TensorRTQuantizeProcessor;

// The space before the line break is part of the header and of the comparison.
const char kHeader[] = "TRT-8XXX-EntropyCalibration2 \n";

TEST(QuantizeTensorRTProcessor, CalibrationCacheLines) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<float>>> records;
    std::string before;
    std::string expected;
  };
  // Each line holds the bits of the scale as a 32-bit float in hex: 0.5 is 3f000000, 1.0 is
  // 3f800000 and -1.0 is bf800000. Records with several scales, such as c, get no line. Text
  // already present is kept, and the header is added only if it is not there yet.
  const Case cases[] = {
      {{{"a", {1.0f}}, {"b", {0.5f}}, {"c", {1.0f, 2.0f}}},
       "",
       std::string(kHeader) + "b: 3f000000\n" + "a: 3f800000\n"},
      {{{"n", {-1.0f}}, {"z", {0.0f}}}, "", std::string(kHeader) + "z: 00000000\nn: bf800000\n"},
      {{}, "", kHeader},
      {{{"a", {1.0f}}}, "kept\n", std::string("kept\n") + kHeader + "a: 3f800000\n"},
      // A later graph of the same conversion adds its lines under the one header.
      {{{"body", {1.0f}}},
       std::string(kHeader) + "a: 3f800000\n",
       std::string(kHeader) + "a: 3f800000\nbody: 3f800000\n"},
  };
  for (const Case& c : cases) {
    Graph g;
    TensorRTQuantizeProcessor p;
    // Bind runs just the base Rewrite, which hands over the lists but writes no cache, so the call
    // below is tested alone. Records added afterwards are still seen, as the processor works on
    // the same helper.
    g.Bind(&p);
    for (const auto& [name, scales] : c.records) g.Record(name, scales);
    std::string cache = c.before;
    p.WriteCalibrationCache(&cache);
    EXPECT_EQ(cache, c.expected);
  }
}

TEST(QuantizeTensorRTProcessor, RewriteLeavesAFloatGraphAndWritesTheCache) {
  coretest::ExportOpset opset(13);
  Graph g;
  BuildQuantisedConv(&g);
  g.Record("x", {0.5f});
  g.Record("x.dq", {0.5f});
  // A weight with two scales, which must not appear in the cache.
  g.Record("w", {0.1f, 0.2f}, 0);
  TensorRTQuantizeProcessor p;
  g.Rewrite(&p);
  EXPECT_EQ(g.Wiring(), (std::vector<std::string>{"Conv(x,w->y)"}));
  EXPECT_EQ(g.cache, std::string(kHeader) + "x.dq: 3f000000\nx: 3f000000\n");
}

// The cache reaches the caller of the memory form of Export, next to the model.
TEST(QuantizeTensorRTProcessor, ExportHandsTheCacheOver) {
  FixtureDir files("quantize_fixtures");
  // Opened as binary, so the bytes of the serialised model arrive unchanged.
  auto read = [&](const std::string& name) {
    std::ifstream f(files.dir() + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  };
  const std::string program = read("activation_pair.tvmodel");
  const std::string params = read("activation_pair.tvparams");
  char* model = nullptr;
  int model_size = 0;
  char* cache = nullptr;
  int cache_size = 0;
  ASSERT_TRUE(tarvel2onnx::Export(program.data(), static_cast<int64_t>(program.size()),
                                  params.data(), static_cast<int64_t>(params.size()), &model,
                                  &model_size, 13, true, false, false, false, false, nullptr, 0,
                                  "tensorrt", &cache, &cache_size, "", nullptr, false, nullptr, 0));
  // Has to stop the test on null, because a std::string is built from the pointer next.
  ASSERT_NE(cache, nullptr);
  // The length comes from cache_size, so the test does not rely on a terminating zero.
  EXPECT_EQ(std::string(cache, static_cast<size_t>(cache_size)),
            std::string(kHeader) + "x@dequantized: 3f000000\nx: 3f000000\n");
  EXPECT_GT(model_size, 0);
  // Export allocates both buffers and leaves them to the caller, who frees them with delete[].
  delete[] model;
  delete[] cache;
}

}  // namespace
