#include "kelmcrypt/SecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "Platform/TrustedFiles.h"
#include "Quarnel/Secret.h"

namespace KelmCrypt {

namespace {

// One error type for callers across the library's boundary, where the
// component's own types are not visible: "<verb> PATH: problem".
template <class Body>
auto translated(const char* verb, const std::string& path, Body&& body) {
  try {
    return body();
  } catch (const Platform::UntrustedPathError& error) {
    throw std::runtime_error(std::string(verb) + " " + error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    const std::string at = error.path1().empty() ? path : error.path1().string();
    throw std::runtime_error(std::string(verb) + " " + path + ": " + (at == path ? "" : at + ": ") +
                             error.code().message());
  }
}

[[noreturn]] void tooLarge(const std::string& path) {
  throw std::runtime_error("cannot read " + path + ": it is larger than " + std::to_string(maxSecretFileBytes) +
                           " bytes, the most that is read");
}

}  // namespace

void writeSecretFile(const std::string& path, std::string_view content) {
  translated("cannot write", path, [&] { Platform::writeFileReplacing(path, content, 0600); });
}

std::string readSecretFile(const std::string& path) {
  const Platform::FileDescriptor fd = translated("cannot read", path, [&] { return Platform::openReadableFile(path); });
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    throw std::runtime_error("cannot read " + path + ": " + std::generic_category().message(errno));
  }
  if (status.st_size > static_cast<off_t>(maxSecretFileBytes)) tooLarge(path);
  // Read straight into storage that is wiped whenever it is given back: one
  // block of the file's size and a byte more (to see the end without
  // growing), grown only when the file grows while it is read, up to a byte
  // past the bound.
  Quarnel::SecretString content;
  content.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used > maxSecretFileBytes) tooLarge(path);
      content.resize(std::min(2 * used, maxSecretFileBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + path + ": " + std::generic_category().message(errno));
    }
    used += static_cast<std::size_t>(n);
  }
  if (used > maxSecretFileBytes) tooLarge(path);
  content.keep(0, used);
  return content.toString();
}

int openTrustedDirectory(const std::string& path) {
  return translated("cannot use", path, [&] {
    std::optional<Platform::TrustedDirectory> directory = Platform::TrustedDirectory::openBase(path);
    if (!directory) {
      throw std::filesystem::filesystem_error("", path, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // The descriptor openBase holds is opened O_RDONLY | O_DIRECTORY |
    // O_CLOEXEC; a duplicate outlives the object.
    const int fd = ::fcntl(directory->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw std::filesystem::filesystem_error("", path, std::error_code(errno, std::generic_category()));
    return fd;
  });
}

}  // namespace KelmCrypt
