// The access log: one row per vault operation, shared by every process.
#ifndef KELMCRYPT_SCRIVANT_ACCESS_LOGGER_H
#define KELMCRYPT_SCRIVANT_ACCESS_LOGGER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Env.h"

namespace KelmCrypt::Scrivant {

// Appends rows of cells to the file logDirectory + "/" + logName + ".log".
//
// The directory (mode 0700) and the file (mode 0600) are created when
// missing; a new file starts with one row of the headings. Both are used
// only when they belong to this process's user and nobody else can write
// them (Platform/TrustedFiles.h); a symbolic link, FIFO, device or directory
// in place of either is refused, never followed. Each row is
// written with a single append, so rows from concurrent threads and
// processes never interleave. Cells are escaped (docs/access-log.md) so
// that a row is always one line and parseRow gives back exactly the cells
// that were written, whatever they hold.
//
// The file's descriptor is kept open (shared by the logger's copies); each
// row makes sure that the path still names that file and that it still
// passes the checks, and opens and checks the directory and the file afresh
// when not, so a log that was rotated, replaced or removed is picked up by
// the next row. A row cut short by a full disk or a killed writer is ended
// before the next row (docs/access-log.md, "Concurrency").
//
// Immutable after construction (but for that descriptor) and thread-safe.
class AccessLogger {
 public:
  AccessLogger(std::string logDirectory, const std::string& logName, std::vector<std::string> headings,
               int paddingLength, std::string delimiter);

  // Appends one row. Never throws: a row that cannot be written is reported
  // once through the diagnostic log of `env` (error level) and dropped.
  void addRow(const Platform::Env& env, const std::vector<std::string>& cells) const noexcept;
  void addRow(const Platform::Env& env, std::initializer_list<std::string_view> cells) const noexcept;

  // Called with the log file's path after a row's checks and just before
  // its write, in the thread writing it, for the rows of this logger and its
  // copies. A seam for tests, which make other writers' bytes land there;
  // nullptr (the default) calls nothing. Returns the previous hook.
  // Thread-safe.
  using AppendHook = void (*)(const std::string& path);
  AppendHook exchangeBeforeAppend(AppendHook hook) const noexcept;

  // The path of the log file.
  const std::string& path() const noexcept { return path_; }
  const std::vector<std::string>& headings() const noexcept { return headings_; }

  // The line addRow writes for `cells`, without its line feed.
  std::string formatRow(const std::vector<std::string>& cells) const;

  // The cells of one line written by a logger with this padding length and
  // delimiter (without its line feed); nothing when the line is not such a row.
  static std::optional<std::vector<std::string>> parseRow(std::string_view line, std::string_view delimiter);

 private:
  void addCells(const Platform::Env& env, std::span<const std::string_view> cells) const noexcept;
  std::string formatCells(std::span<const std::string_view> cells) const;

  std::string directory_;
  std::string path_;
  std::vector<std::string> headings_;
  std::size_t paddingLength_;
  std::string delimiter_;
  std::string escapedDelimiter_;  // as it is written after each cell
  class OpenedLog;
  std::shared_ptr<OpenedLog> opened_;  // shared by copies of this logger
};

// The values of an access-log row's first two cells. Thread-safe.
class LogFormatter {
 public:
  static const LogFormatter& shared();

  // The time of `env`'s clock now, in UTC, as "YYYY-MM-DDThh:mm:ss.mmmZ".
  std::string timestamp(const Platform::Env& env) const;
  // The short name of this process's program.
  std::string currentProcessName() const;
  // This process's ID.
  std::int32_t currentPID() const;
};

}  // namespace KelmCrypt::Scrivant

#endif  // KELMCRYPT_SCRIVANT_ACCESS_LOGGER_H
