/*
 * Reads a file in 64 KiB pieces, and writes one through a mkstemp file in the target's own folder,
 * since rename replaces a file in one step only within one filesystem.
 */
#include "common/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tarvel2onnx {

bool ReadWholeFile(const std::string& path, std::string* bytes, size_t max_bytes) {
  bytes->clear();
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  char buffer[1 << 16];
  // A short last piece makes read fail while gcount is above zero; the second test still lets
  // those bytes be appended.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    bytes->append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes->size() > max_bytes) {
      bytes->resize(max_bytes + 1);
      return true;
    }
  }
  return !in.bad();
}

bool WriteFileReplacing(const std::string& path, const std::string& bytes) {
  std::string pattern = path + ".tmpXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  // The mask can only be read by setting it, hence the set and restore. mkstemp creates the file
  // as 0600; with mask 022 the fchmod gives 0644.
  const mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(name.data(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(name.data());
  return ok;
}

}  // namespace tarvel2onnx
