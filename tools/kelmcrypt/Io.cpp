#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>

#include "kelmcrypt/Diagnostics.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/SecretFile.h"
#include "tools/kelmcrypt/Cli.h"

namespace KelmCrypt::Tool {

namespace {

// Reads to the end straight into secret storage: no chunk passes through
// another buffer, and each time the storage grows the block it leaves is
// wiped. A regular file gets one block of its size (and a byte more, to
// see the end without growing); a file that reports no size, a pipe or a
// terminal starts with one chunk.
SecretString readDescriptor(int fd, const std::string& name) {
  constexpr std::size_t chunk = std::size_t{1} << 16;
  struct stat status {};
  const bool sized = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
  SecretString content;
  content.resize(sized ? static_cast<std::size_t>(status.st_size) + 1 : chunk);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(2 * content.size());
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CommandError("cannot read " + name + ": " + std::strerror(errno));
    }
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

}  // namespace

SecretString readInput(const std::string& path) {
  if (path == "-") return readDescriptor(STDIN_FILENO, "standard input");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CommandError("cannot open " + path + ": " + std::strerror(errno));
  try {
    SecretString content = readDescriptor(fd, path);
    ::close(fd);
    return content;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

SecretString readSecret(const std::string& path) {
  SecretString secret = readInput(path);
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

void writeOutput(const std::string& path, std::string_view bytes) {
  if (path != "-") {
    // Never written into what is at the path (another user's file made
    // world-writable, a link): a new 0600 file beside it takes the bytes and
    // is renamed over it.
    try {
      writeSecretFile(path, bytes);
    } catch (const std::runtime_error& error) {
      throw CommandError(error.what());
    }
    return;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CommandError(std::string("cannot write standard output: ") + std::strerror(errno));
    }
    written += static_cast<std::size_t>(n);
  }
}

void quietDiagnostics() {
  // The tool's own error line says why a command failed (lastFailureReason);
  // the library's entries would say it again. They still go to the file
  // KELMCRYPT_LOG_FILE names, for whoever keeps that log.
  if (std::getenv("KELMCRYPT_LOG_FILE") == nullptr) KelmCrypt::silenceDiagnostics();
}

std::string lastFailureReason() {
  const std::optional<Failure> failure = lastFailure();
  return failure ? failure->description : std::string();
}

std::string displayed(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

SecretString require(std::optional<std::string> result, std::string_view operation) {
  if (result) return SecretString::adopt(std::move(*result));
  const std::string reason = lastFailureReason();
  throw CommandError(reason.empty() ? std::string(operation) + " failed" : reason);
}

SecretString requireNonEmpty(std::string result, std::string_view operation) {
  SecretString secret = SecretString::adopt(std::move(result));
  if (secret.empty()) return require(std::nullopt, operation);
  return secret;
}

void requireInstallation() {
  const std::string base = KelmAgent::basePath();
  struct stat status {};
  if (base.empty() || ::stat(base.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw CommandError("there is no agent installation at \"" + displayed(base) +
                       "\" (the base path is not a directory); give --base-path DIR of one");
  }
}

}  // namespace KelmCrypt::Tool
