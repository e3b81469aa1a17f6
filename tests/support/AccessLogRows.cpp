/*
 * Opens the access log through Platform::TrustedDirectory, so the checks the logger makes before
 * writing also apply here. It reads every byte into one string, cuts that string at each line feed
 * and keeps only the lines that Scrivant::AccessLogger::parseRow turns into rows.
 */
#include "support/AccessLogRows.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "Platform/FileDescriptor.h"
#include "Platform/TrustedFiles.h"
#include "Scrivant/AccessLogger.h"

namespace KelmCrypt::Testing {

std::vector<std::vector<std::string>> readAccessLogRows(const std::string& path, std::string_view delimiter) {
  const auto slash = path.rfind('/');
  // A path with no slash names a file in the working directory; a slash at index 0, as in
  // "/log.csv", keeps the root "/" rather than an empty directory path.
  const std::string directoryPath =
      slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::optional<Platform::FileDescriptor> file;
  if (const auto directory = Platform::TrustedDirectory::openBase(directoryPath)) {
    file = directory->openFile(name, O_RDONLY, Platform::Sensitivity::plain);
  }
  // Both a directory that openBase does not give back and a file it does not open end here as
  // ENOENT.
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path);
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(file->get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  std::vector<std::vector<std::string>> rows;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // With no line feed left, the whole rest is the last line and the loop ends; otherwise the
    // line feed itself is dropped, so "a\nb" yields "a" and then "b".
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (auto row = Scrivant::AccessLogger::parseRow(line, delimiter)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace KelmCrypt::Testing
