#include "Scrivant/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "Platform/FileDescriptor.h"
#include "Platform/Files.h"
#include "Platform/TrustedFiles.h"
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

// Opens the log file for appending, or says why not. The file is used only
// when it is a regular file of this process's user that nobody else can
// write: a symbolic link is never followed (the process may log as root into
// a directory others can write to), a FIFO never waited on, a device never
// opened. A file that others can write is refused, not mended: whoever could
// write it may still hold it open, and a mode changed now would not close
// their descriptor. A file this call creates is 0600 whatever the umask.
struct Opened {
  Platform::FileDescriptor file;
  std::string problem;  // when file is not open
};

Opened openLogFile(const std::string& path) {
  const std::string directoryPath = Platform::deletingLastPathComponent(path);
  std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  try {
    if (name.empty() || name == "." || name == "..") {
      return {{}, path + ": does not name a file"};
    }
    const std::optional<Platform::TrustedDirectory> directory =
        Platform::TrustedDirectory::openBase(directoryPath.empty() ? "." : directoryPath);
    if (!directory) return {{}, (directoryPath.empty() ? "." : directoryPath) + ": " + Formatting::errnoText(ENOENT)};
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (std::optional<Platform::FileDescriptor> file =
              directory->openFile(name, O_WRONLY | O_APPEND, Platform::Sensitivity::plain)) {
        return {std::move(*file), {}};
      }
      try {
        return {directory->createFile(name, O_WRONLY | O_APPEND, S_IRUSR | S_IWUSR), {}};
      } catch (const std::filesystem::filesystem_error& error) {
        // Made by another writer in between: open theirs.
        if (error.code() != std::errc::file_exists) throw;
      }
    }
    return {{}, path + ": " + Formatting::errnoText(EEXIST)};
  } catch (const Platform::UntrustedPathError& error) {
    return {{}, error.what()};
  } catch (const std::filesystem::filesystem_error& error) {
    return {{}, (error.path1().empty() ? path : error.path1().string()) + ": " + error.code().message()};
  }
}

std::string formatLine(const LogEntry& entry) {
  using Formatting::Spaces;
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
  return line;
}

class DefaultSink final : public LogSink {
 public:
  DefaultSink(std::optional<std::string> path, Platform::Env::Clock clock)
      : path_(std::move(path)), clock_(std::move(clock)) {}

  void write(const LogEntry& entry) override {
    if (entry.level == Level::info && !path_) return;
    const std::string line = formatLine(entry);

    // Opened per entry: entries are rare, a rotated or removed file is picked
    // up again, and no descriptor stays open in the host process.
    if (path_) {
      Opened opened = openLogFile(*path_);
      if (opened.file.get() >= 0) {
        writeFully(opened.file.get(), line);
        return;
      }
      sayWhyNotTheFile(opened.problem);
      if (entry.level == Level::info) return;
    }
    writeFully(STDERR_FILENO, line);
  }

 private:
  // One line on standard error saying why entries come there instead of the
  // file, again only when the reason changes.
  void sayWhyNotTheFile(const std::string& problem) {
    {
      const std::lock_guard guard(mutex_);
      if (reported_ == problem) return;
      reported_ = problem;
    }
    LogEntry entry;
    entry.level = Level::error;
    entry.time = clock_();
    entry.file = __FILE__;
    entry.function = "write(entry:)";
    entry.line = __LINE__;
    entry.message = "the log file KELMCRYPT_LOG_FILE names is not used: " + problem + "; entries go to standard error";
    writeFully(STDERR_FILENO, formatLine(entry));
  }

  const std::optional<std::string> path_;
  const Platform::Env::Clock clock_;
  std::mutex mutex_;
  std::string reported_;
};

void log(const Platform::Env& env, Level level, const MessageProducer& message, std::string_view file,
         std::string_view function, std::uint64_t line) noexcept {
  try {
    const std::shared_ptr<LogSink> sink = env.sink();
    if (!sink) return;
    LogEntry entry;
    entry.level = level;
    entry.time = env.now();
    entry.message = message().text();
    entry.file = file;
    entry.function = function;
    entry.line = line;
    sink->write(entry);
  } catch (...) {
    // Diagnostics must never change the caller's outcome: the entry is lost.
  }
}

}  // namespace

std::shared_ptr<LogSink> makeDefaultSink(const Platform::Env::Settings& settings, Platform::Env::Clock clock) {
  std::optional<std::string> path = settings("KELMCRYPT_LOG_FILE");
  if (path && path->empty()) path.reset();
  return std::make_shared<DefaultSink>(std::move(path), std::move(clock));
}

void logError(const Platform::Env& env, MessageProducer message, std::string_view file, std::string_view function,
              std::uint64_t line) noexcept {
  log(env, Level::error, message, file, function, line);
}

void logInfo(const Platform::Env& env, MessageProducer message, std::string_view file, std::string_view function,
             std::uint64_t line) noexcept {
  log(env, Level::info, message, file, function, line);
}

void logCritical(const Platform::Env& env, MessageProducer message, std::string_view file,
                 std::string_view function, std::uint64_t line) noexcept {
  log(env, Level::critical, message, file, function, line);
}

}  // namespace KelmCrypt::Scrivant
