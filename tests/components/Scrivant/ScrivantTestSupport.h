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

// Sets the process umask while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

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

// Forks `count` children that all wait at one gate, opened only once every
// child exists, so that they start their work together. Child `index` leaves
// with _exit(body(index)) (124 when body throws). Returns each child's exit
// status, or 128 + the signal that killed it.
inline std::vector<int> runGatedChildren(int count, const std::function<int(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int index = 0; index < count; ++index) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
      ::close(gate[1]);
      char ignored;
      // Returns 0 (end of file) when the parent closes its end.
      while (::read(gate[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      int status = 124;
      try {
        status = body(index);
      } catch (...) {
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> statuses;
  for (const pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return statuses;
}

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_SCRIVANT_SUPPORT_H
