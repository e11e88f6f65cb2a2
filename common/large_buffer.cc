#include "common/large_buffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvel2onnx {

namespace {

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Gives the advice for the whole pages of `align` bytes inside [data, data + size), for ranges of
// at least min_size bytes. Only advice: a refusal leaves the pages as they are.
void AdviseInside(void* data, size_t size, uintptr_t align, size_t min_size, int advice) {
#if defined(__linux__)
  if (data == nullptr || size < min_size) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + align - 1) & ~(align - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(align - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
#else
  (void)data;
  (void)size;
  (void)align;
  (void)min_size;
  (void)advice;
#endif
}

}  // namespace

void AdviseHugePages(void* data, size_t size) {
#if defined(MADV_HUGEPAGE)
  AdviseInside(data, size, kHugePage, 2 * kHugePage, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void ReleasePages(char* data, size_t size) {
#if defined(MADV_DONTNEED)
  AdviseInside(data, size, kPage, kHugePage, MADV_DONTNEED);
#else
  (void)data;
  (void)size;
#endif
}

void ReserveWithHugePages(std::string* bytes, size_t size) {
  bytes->reserve(size);
  AdviseHugePages(&(*bytes)[0], size);
}

char* ResizeWithHugePages(std::string* bytes, size_t size) {
  ReserveWithHugePages(bytes, size);
  bytes->resize(size);
  return &(*bytes)[0];
}

}  // namespace tarvel2onnx
