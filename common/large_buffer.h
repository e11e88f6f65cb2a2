#pragma once
// Large buffers (parameter bytes, serialised models) cost more in page faults on first touch and
// in returning their pages than in copying: on Linux, where transparent huge pages are offered on
// request, advising them makes a 2 MiB page out of 512 small ones.

#include <cstddef>
#include <string>

namespace tarvel2onnx {

// Asks for huge pages over the whole 2 MiB pages inside [data, data + size), before the range is
// first touched. Does nothing for ranges under a few MiB, or where the system has no such advice.
void AdviseHugePages(void* data, size_t size);

// Reserves room for size bytes in an empty string, with huge pages advised before they are
// touched; the string stays empty, so appending up to size bytes fills them in one pass.
void ReserveWithHugePages(std::string* bytes, size_t size);

// Gives the whole pages inside [data, data + size) back to the system: their content is lost
// (they read as zeros afterwards). For buffers about to be freed whose bytes are already written
// elsewhere. Does nothing for small ranges or where the system has no such call.
void ReleasePages(char* data, size_t size);

// Resizes an empty string to size bytes, with huge pages advised before they are touched;
// returns its data.
char* ResizeWithHugePages(std::string* bytes, size_t size);

}  // namespace tarvel2onnx
