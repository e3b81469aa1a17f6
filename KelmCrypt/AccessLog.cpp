#include "kelmcrypt/AccessLog.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

#include "KelmCrypt/AccessLogInternal.h"
#include "Platform/TrustedFiles.h"
#include "Scrivant/AccessLogger.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt {

namespace {

using Tollvane::VaultError;

[[noreturn]] void failReading(const std::string& path, const std::string& problem) {
  throw VaultError(VaultError::Code::storage, "cannot read the access log " + path + ": " + problem);
}

// A digest of one line of the log, which says whether a later reading
// finds the same line where the last one ended (BLAKE2b, shortened).
std::uint64_t digestOf(std::string_view line) {
  unsigned char digest[crypto_generichash_BYTES_MIN];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(line.data()), line.size(),
                     nullptr, 0);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | digest[i];
  return value;
}

// The bytes of `fd` from `offset` to its end as it is now, or only `limit`
// of them.
std::string readFrom(int fd, std::uint64_t offset, const std::string& path,
                     std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
  std::string content;
  char buffer[65536];
  while (content.size() < limit) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - content.size()));
    const ssize_t count = ::pread(fd, buffer, wanted, static_cast<off_t>(offset + content.size()));
    if (count < 0) {
      if (errno == EINTR) continue;
      failReading(path, std::strerror(errno));
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace

AccessLogPage AccessLog::read(const AccessLogPosition& from) {
  const std::string directoryPath = KelmAgent::userLogsPath();
  const std::string name = std::string(detail::accessLogName) + ".log";
  const std::string path = directoryPath + "/" + name;
  AccessLogPage page{{}, from};
  std::optional<Platform::FileDescriptor> file;
  try {
    // The checks the logger makes before it writes (docs/access-log.md):
    // nothing planted in the log's place is followed, read or waited on.
    if (const auto directory = Platform::TrustedDirectory::openBase(directoryPath)) {
      file = directory->openFile(name, O_RDONLY, Platform::Sensitivity::plain);
    }
  } catch (const Platform::UntrustedPathError& error) {
    throw VaultError(VaultError::Code::storage, std::string("refusing to read the access log: ") + error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    failReading(path, error.code().message());
  }
  if (!file) return page;

  struct stat status {};
  if (::fstat(file->get(), &status) != 0) failReading(path, std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // Going on from `from` only in the file it was read from: one that ends
  // there with the line read last. Anything else (the log removed and made
  // afresh, cut short) is new from its beginning.
  std::uint64_t offset = from.offset;
  if (offset > 0) {
    const bool same = offset <= size && from.lastLineLength > 0 && from.lastLineLength <= offset &&
                      digestOf(readFrom(file->get(), offset - from.lastLineLength, path, from.lastLineLength)) ==
                          from.lastLineDigest;
    if (!same) offset = 0;
  }

  const std::string content = readFrom(file->get(), offset, path);
  const std::vector<std::string> headings = detail::accessLogHeadings();
  std::string_view rest = content;
  std::uint64_t consumed = 0;
  std::string_view lastLine;
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
    const std::string_view line = rest.substr(0, end);
    const bool first = offset + consumed == 0;
    lastLine = rest.substr(0, end + 1);
    rest.remove_prefix(end + 1);
    consumed += end + 1;
    std::optional<std::vector<std::string>> cells =
        Scrivant::AccessLogger::parseRow(line, detail::accessLogDelimiter);
    if (!cells || cells->size() != headings.size() || (first && *cells == headings)) continue;
    page.entries.push_back(AccessLogEntry{std::move((*cells)[0]), std::move((*cells)[1]), std::move((*cells)[2]),
                                          std::move((*cells)[3]), std::move((*cells)[4])});
  }
  // A reading that found no new complete line ends where `from` did.
  if (consumed > 0) page.next = AccessLogPosition{offset + consumed, lastLine.size(), digestOf(lastLine)};
  return page;
}

}  // namespace KelmCrypt
