// Huge-page advice for large buffers changes nothing a caller can see.
#include <gtest/gtest.h>

#include <string>

#include "common/large_buffer.h"

namespace {

TEST(LargeBuffer, ResizeGivesAZeroFilledStringOfTheSize) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{6} << 20}) {
    std::string bytes;
    char* data = tarvel2onnx::ResizeWithHugePages(&bytes, size);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(data, bytes.data());
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
  }
}

TEST(LargeBuffer, AdviceOnAnyRangeIsHarmless) {
  std::string bytes(5 << 20, 'x');
  tarvel2onnx::AdviseHugePages(&bytes[0], bytes.size());
  tarvel2onnx::AdviseHugePages(&bytes[1], 100);
  tarvel2onnx::AdviseHugePages(nullptr, 1 << 30);
  EXPECT_EQ(bytes.find_first_not_of('x'), std::string::npos);
}

}  // namespace
