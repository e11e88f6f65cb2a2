// Huge-page advice for large buffers changes nothing a caller can see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/large_buffer.h"

namespace {

TEST(LargeBuffer, ResizeGivesAZeroFilledStringOfTheSize) {
  // The sizes cover an empty string, a single byte, 4096 bytes and 6 MiB (6291456 bytes).
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{6} << 20}) {
    std::string bytes;
    char* data = tarvel2onnx::ResizeWithHugePages(&bytes, size);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(data, bytes.data());
    // The search also gives npos on an empty string, so size 0 passes.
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

TEST(LargeBuffer, ReleasedPagesReadAsZerosAndTheRestStays) {
  std::string bytes(size_t{8} << 20, 'x');
  // The range runs from byte 100 to byte 4 MiB + 100, so it can cut through a page at both ends.
  tarvel2onnx::ReleasePages(&bytes[100], size_t{4} << 20);
  // Only whole pages inside the range are given back.
  EXPECT_EQ(bytes.substr(0, 100), std::string(100, 'x'));
  EXPECT_EQ(bytes.substr((size_t{4} << 20) + 100),
            std::string(bytes.size() - (size_t{4} << 20) - 100, 'x'));
  const size_t zeros = std::count(bytes.begin(), bytes.end(), '\0');
  // With 4096-byte pages each end keeps less than one page, so fewer than 8192 bytes of the 4 MiB
  // range still hold 'x'.
  EXPECT_GT(zeros, (size_t{4} << 20) - 8192);
  EXPECT_LE(zeros, size_t{4} << 20);
  tarvel2onnx::ReleasePages(&bytes[0], 100);  // too small: nothing happens
  EXPECT_EQ(bytes[0], 'x');
}

}  // namespace
