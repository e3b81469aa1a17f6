// The vault access log's file name and headings: written by KelmVaultManager,
// read back by AccessLog (docs/access-log.md). Not part of the public API.
#ifndef KELMCRYPT_ACCESS_LOG_INTERNAL_H
#define KELMCRYPT_ACCESS_LOG_INTERNAL_H

#include <string>
#include <string_view>
#include <vector>

namespace KelmCrypt::detail {

// The log's name in KelmAgent::userLogsPath(); the file is this + ".log".
inline constexpr std::string_view accessLogName = "vaultaccess";

// The heading row, in column order.
inline std::vector<std::string> accessLogHeadings() {
  return {"Date & Time", "Process", "Operation", "Module", "Key"};
}

// Padding length and delimiter of its rows.
inline constexpr int accessLogPadding = 35;
inline constexpr std::string_view accessLogDelimiter = "";

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_ACCESS_LOG_INTERNAL_H
