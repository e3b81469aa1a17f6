#include "kelmcrypt/AccessLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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

// The bytes of `fd` from `offset` to its end as it is now.
std::string readFrom(int fd, std::uint64_t offset, const std::string& path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset + content.size()));
    if (count < 0) {
      if (errno == EINTR) continue;
      failReading(path, std::strerror(errno));
    }
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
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
  const auto device = static_cast<std::uint64_t>(status.st_dev);
  const auto inode = static_cast<std::uint64_t>(status.st_ino);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // Another file than the last reading's (the log was removed and made
  // afresh), or this one cut short: all of it is new.
  std::uint64_t offset = from.offset;
  if (device != from.device || inode != from.inode || size < offset) offset = 0;

  const std::string content = readFrom(file->get(), offset, path);
  const std::vector<std::string> headings = detail::accessLogHeadings();
  std::string_view rest = content;
  std::uint64_t consumed = 0;
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;) {
    const std::string_view line = rest.substr(0, end);
    const bool first = offset + consumed == 0;
    rest.remove_prefix(end + 1);
    consumed += end + 1;
    std::optional<std::vector<std::string>> cells =
        Scrivant::AccessLogger::parseRow(line, detail::accessLogDelimiter);
    if (!cells || cells->size() != headings.size() || (first && *cells == headings)) continue;
    page.entries.push_back(AccessLogEntry{std::move((*cells)[0]), std::move((*cells)[1]), std::move((*cells)[2]),
                                          std::move((*cells)[3]), std::move((*cells)[4])});
  }
  page.next = AccessLogPosition{device, inode, offset + consumed};
  return page;
}

}  // namespace KelmCrypt
