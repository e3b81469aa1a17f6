#include "Scrivant/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "Platform/Files.h"
#include "Scrivant/Formatting.h"

namespace KelmCrypt::Scrivant {

std::string_view levelName(Level level) noexcept {
  switch (level) {
    case Level::info: return "INFO";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "ERROR";
}

std::string LogEntry::fileName() const {
  std::string_view name = file;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  // A leading dot starts a hidden name, not an extension: ".profile" stays.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return std::string(name);
}

namespace {

// Writes all of `text`; a descriptor that accepts only part (a pipe under
// pressure) gets the rest in further calls. A regular file opened for
// appending takes it in one.
void writeFully(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Opens the log file for appending; a file this call creates is 0600 even
// under a umask that takes the owner's bits away.
int openLogFile(const std::string& path) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      ::fchmod(fd, S_IRUSR | S_IWUSR);
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Removed between the two opens: create it afresh.
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

class DefaultSink final : public LogSink {
 public:
  explicit DefaultSink(std::optional<std::string> path) : path_(std::move(path)) {}

  void write(const LogEntry& entry) override {
    using Formatting::Spaces;
    if (entry.level == Level::info && !path_) return;
    // Spaces separate the fields, so only the message, which comes last, may
    // keep its own.
    std::string line = Formatting::utcTimestamp(entry.time);
    line += ' ';
    line += levelName(entry.level);
    line += ' ';
    Formatting::appendEscaped(line, entry.fileName(), Spaces::escapeAll);
    line += ' ';
    Formatting::appendEscaped(line, entry.function, Spaces::escapeAll);
    line += ' ';
    line += std::to_string(entry.line);
    line += ' ';
    Formatting::appendEscaped(line, entry.message, Spaces::keep);
    line += '\n';

    // Opened per entry: entries are rare, a rotated or removed file is picked
    // up again, and no descriptor stays open in the host process.
    if (path_) {
      if (const int fd = openLogFile(*path_); fd >= 0) {
        writeFully(fd, line);
        ::close(fd);
        return;
      }
    }
    writeFully(STDERR_FILENO, line);
  }

 private:
  const std::optional<std::string> path_;
};

using SinkSlot = std::atomic<std::shared_ptr<LogSink>>;

// Never destroyed, so that entries written while other static objects are
// being destroyed still find a sink.
SinkSlot& sinkSlot() {
  static auto* const slot = new SinkSlot(makeDefaultSink());
  return *slot;
}

void log(Level level, const MessageProducer& message, std::string_view file, std::string_view function,
         std::uint64_t line) noexcept {
  try {
    LogEntry entry;
    entry.level = level;
    entry.time = std::chrono::system_clock::now();
    entry.message = message().text();
    entry.file = file;
    entry.function = function;
    entry.line = line;
    const std::shared_ptr<LogSink> sink = sinkSlot().load();
    if (sink) sink->write(entry);
  } catch (...) {
    // Diagnostics must never change the caller's outcome: the entry is lost.
  }
}

}  // namespace

std::shared_ptr<LogSink> makeDefaultSink() {
  std::optional<std::string> path = Platform::setting("KELMCRYPT_LOG_FILE");
  if (path && path->empty()) path.reset();
  return std::make_shared<DefaultSink>(std::move(path));
}

std::shared_ptr<LogSink> exchangeSink(std::shared_ptr<LogSink> sink) {
  // "The default" is a newly made one, so it reads the settings as they are now.
  if (!sink) sink = makeDefaultSink();
  return sinkSlot().exchange(std::move(sink));
}

void logError(MessageProducer message, std::string_view file, std::string_view function, std::uint64_t line) noexcept {
  log(Level::error, message, file, function, line);
}

void logInfo(MessageProducer message, std::string_view file, std::string_view function, std::uint64_t line) noexcept {
  log(Level::info, message, file, function, line);
}

void logCritical(MessageProducer message, std::string_view file, std::string_view function,
                 std::uint64_t line) noexcept {
  log(Level::critical, message, file, function, line);
}

}  // namespace KelmCrypt::Scrivant
