// Reading a whole access log back, for tests of what was written to it.
#ifndef KELMCRYPT_TESTS_SUPPORT_ACCESS_LOG_ROWS_H
#define KELMCRYPT_TESTS_SUPPORT_ACCESS_LOG_ROWS_H

#include <string>
#include <string_view>
#include <vector>

namespace KelmCrypt::Testing {

// Every row of the access log at `path`, the heading row included, in file
// order, each as Scrivant::AccessLogger::parseRow gives it for `delimiter`.
// Lines that are not rows are skipped; a final line without its line feed
// is read like the others. The file is opened with the checks the logger
// makes before it writes (Platform::TrustedDirectory::openBase). Throws
// std::system_error when the file cannot be opened or read, and
// Platform::UntrustedPathError when it is refused.
std::vector<std::vector<std::string>> readAccessLogRows(const std::string& path, std::string_view delimiter);

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_SUPPORT_ACCESS_LOG_ROWS_H
