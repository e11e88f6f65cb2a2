/*
 * Checks the exact text a Logger puts on standard output, and how Fatal and a failed Assert end
 * the process. Capture collects what one captureless lambda prints, and a table pairs each lambda
 * with its expected text. The fatal cases run in death-test children, where a pattern is matched
 * against standard error.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "common/logger.h"

using tarvel2onnx::Logger;

namespace {

std::string Capture(void (*body)()) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Logger, FormatsValuesLikeADefaultStream) {
  struct Case {
    void (*body)();
    const char* expected;
  };
  const Case cases[] = {
      {[] { Logger() << "Failed to load program of TarvelTarvel model." << std::endl; },
       "[Tarvel2ONNX] Failed to load program of TarvelTarvel model.\n"},
      {[] { Logger() << 0.5f << " " << 3.0f << " " << 0.1f << " " << 65504.0f << std::endl; },
       "[Tarvel2ONNX] 0.5 3 0.1 65504\n"},
      {[] { Logger() << 1234567.0f << " " << 0.0000001f << std::endl; },
       "[Tarvel2ONNX] 1.23457e+06 1e-07\n"},
      {[] { Logger() << int64_t{-1} << "," << int32_t{-42} << std::endl; },
       "[Tarvel2ONNX] -1,-42\n"},
      {[] { Logger() << std::endl; }, "[Tarvel2ONNX] \n"},
      {[] { Logger(false) << "hidden" << 3 << std::endl; }, ""},
      {[] { Logger(true, "[P]") << "x" << std::endl; }, "[P] x\n"},
      {[] {
         // One logger writes two lines, and the prefix must come back after the first std::endl.
         Logger l;
         l << "a" << std::endl;
         l << "b" << std::endl;
       },
       "[Tarvel2ONNX] a\n[Tarvel2ONNX] b\n"},
      {[] {
         // Without std::endl the text must not appear, even though the logger is destroyed when
         // the lambda returns.
         Logger l;
         l << "never written";
       },
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Capture(c.body), c.expected);
}

TEST(LoggerDeathTest, FatalPrintsErrorLineAndEnds) {
  EXPECT_DEATH(tarvel2onnx::Fatal("Unexpected data type: 22"),
               "^\\[ERROR\\] Unexpected data type: 22\n$");
  EXPECT_DEATH(tarvel2onnx::Assert(false, "boom"), "\\[ERROR\\] boom");
}
