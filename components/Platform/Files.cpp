#include "Platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "Platform/FileDescriptor.h"

namespace KelmCrypt::Platform {

std::optional<std::vector<unsigned char>> readWholeFile(const std::string& path, std::size_t maxBytes,
                                                        bool* tooLarge) {
  if (tooLarge != nullptr) *tooLarge = false;
  // Symbolic links are followed on purpose: installers link property lists.
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it has
  // no effect on reading a regular file.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;

  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > maxBytes) {
    if (tooLarge != nullptr) *tooLarge = true;
    return std::nullopt;
  }

  // The size is only a hint: the file may grow or shrink while it is read
  // (and some files report 0). Read to the end, but never past the cap.
  std::vector<unsigned char> content(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > maxBytes) {
        if (tooLarge != nullptr) *tooLarge = true;
        return std::nullopt;
      }
      const std::size_t grown = content.size() < maxBytes / 2 ? content.size() * 2 : maxBytes + 1;
      content.resize(grown);
    }
    const ssize_t got = ::read(file.get(), content.data() + used, content.size() - used);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    used += static_cast<std::size_t>(got);
  }
  if (used > maxBytes) {
    if (tooLarge != nullptr) *tooLarge = true;
    return std::nullopt;
  }
  content.resize(used);
  return content;
}

std::string deletingLastPathComponent(std::string_view path) {
  // The platform rule reads a run of slashes as one separator and ignores
  // trailing slashes, so "/a//b//" is "/a/b" before its last component goes.
  std::string tidy;
  tidy.reserve(path.size());
  for (const char c : path) {
    if (c == '/' && !tidy.empty() && tidy.back() == '/') continue;
    tidy.push_back(c);
  }
  if (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
  if (tidy == "/" || tidy.empty()) return tidy;

  const std::size_t slash = tidy.rfind('/');
  if (slash == std::string::npos) return {};  // one relative component
  if (slash == 0) return "/";                 // one absolute component
  tidy.resize(slash);
  return tidy;
}

}  // namespace KelmCrypt::Platform
