// Helpers for the logging tests: umask, file modes, lines, gated children.
#ifndef KELMCRYPT_TESTS_SCRIVANT_SUPPORT_H
#define KELMCRYPT_TESTS_SCRIVANT_SUPPORT_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace KelmCrypt::Testing {

// The permission bits of `path` (not following a final link), or -1.
inline int permissions(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777U);
}

// `text` split at line feeds; a final line feed ends the last line.
inline std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whether `text` has the form "YYYY-MM-DDThh:mm:ss.mmmZ" (digits where the
// letters are).
inline bool isTimestampShape(std::string_view text) {
  constexpr std::string_view shape = "0000-00-00T00:00:00.000Z";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_SCRIVANT_SUPPORT_H
