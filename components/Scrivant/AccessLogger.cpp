#include "Scrivant/AccessLogger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <system_error>
#include <unordered_set>

#include "Platform/FileDescriptor.h"
#include "Platform/TrustedFiles.h"
#include "Scrivant/Formatting.h"
#include "Scrivant/Logger.h"

namespace KelmCrypt::Scrivant {

namespace {

constexpr mode_t directoryMode = S_IRWXU;
constexpr mode_t fileMode = S_IRUSR | S_IWUSR;

}  // namespace

// The log directory as this logger last opened and checked it. Walking and
// checking every component of its path costs more than the row itself, so
// the descriptor is kept for the logger's life, and each row finds the
// directory again with one stat of its path and one fstat of the
// descriptor: when both name the same directory, still this user's and
// writable by nobody else, it is used as it is; anything else (removed,
// moved, replaced, its mode changed) is opened and checked afresh, as for
// the first row. (Threads share one TrustedDirectory: only its const
// members are called, which change nothing in it.)
class AccessLogger::OpenedDirectory {
 public:
  explicit OpenedDirectory(std::string path) : path_(std::move(path)) {}

  std::shared_ptr<const Platform::TrustedDirectory> get() {
    std::shared_ptr<const Platform::TrustedDirectory> kept;
    {
      const std::lock_guard guard(mutex_);
      kept = directory_;
    }
    if (kept && stillInPlace(*kept)) return kept;
    std::optional<Platform::TrustedDirectory> opened =
        Platform::TrustedDirectory::open(path_, Platform::Creation::createMissing, directoryMode);
    // Removed again between its creation and its opening.
    if (!opened) {
      throw std::filesystem::filesystem_error("cannot open the directory", path_,
                                              std::make_error_code(std::errc::no_such_file_or_directory));
    }
    auto fresh = std::make_shared<const Platform::TrustedDirectory>(std::move(*opened));
    const std::lock_guard guard(mutex_);
    directory_ = fresh;
    return fresh;
  }

 private:
  bool stillInPlace(const Platform::TrustedDirectory& directory) const {
    struct stat byPath {};
    struct stat byDescriptor {};
    return ::stat(path_.c_str(), &byPath) == 0 && ::fstat(directory.fd(), &byDescriptor) == 0 &&
           byPath.st_dev == byDescriptor.st_dev && byPath.st_ino == byDescriptor.st_ino &&
           !Platform::ownedEntryProblem(byDescriptor, true, Platform::Sensitivity::plain);
  }

  const std::string path_;
  std::mutex mutex_;
  std::shared_ptr<const Platform::TrustedDirectory> directory_;
};

namespace {

// What went wrong with a row, as the diagnostic entry says it after the log
// file's path.
struct Failure {
  std::string step;    // "cannot write to", "cannot use"
  std::string reason;  // the path at fault and the problem, or the errno text
};

Failure failureOf(const std::string& step, const std::filesystem::filesystem_error& error) {
  if (dynamic_cast<const Platform::UntrustedPathError*>(&error) != nullptr) return {step, error.what()};
  std::string reason = error.code().message();
  if (!error.path1().empty()) reason = error.path1().string() + ": " + reason;
  return {step, std::move(reason)};
}

std::pair<std::string, std::string> directoryAndName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Puts the file in place already holding its heading row: readers and other
// writers never see it empty, and of several processes creating it at once
// exactly one wins, so the file has one heading row and it comes first.
void createLogFile(const Platform::TrustedDirectory& directory, const std::string& name,
                   const std::string& headingLine) {
  auto [temporary, file] = directory.createTemporaryFile("." + name + ".", O_WRONLY, fileMode);
  bool placed = false;
  try {
    if (!writeAll(file.get(), headingLine) || ::fsync(file.get()) != 0) {
      throw std::filesystem::filesystem_error("cannot write", directory.pathOf(temporary),
                                              std::error_code(errno, std::generic_category()));
    }
    file.close();
    placed = directory.renameIfAbsent(temporary, name);
  } catch (...) {
    directory.removeFile(temporary);
    throw;
  }
  // Taken: another process created it first, and its file is used.
  if (!placed) directory.removeFile(temporary);
}

// An exclusive lock on the log file for one append, waited for briefly: a
// writer that holds it longer (stopped, or stuck on a full disk) must not
// stop every vault operation, so after the wait the row goes without it.
class AppendLock {
 public:
  explicit AppendLock(int fd) noexcept : fd_(fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      ::usleep(1000);
    }
  }
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;
  ~AppendLock() {
    if (held_) ::flock(fd_, LOCK_UN);
  }

 private:
  int fd_;
  bool held_ = false;
};

// True when the file is empty or its last byte ends a line.
bool endsWithLineFeed(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size <= 0) return true;
  char last = '\n';
  ssize_t got;
  do {
    got = ::pread(fd, &last, 1, status.st_size - 1);
  } while (got < 0 && errno == EINTR);
  return got != 1 || last == '\n';
}

// Appends `line` with one write(2) on an O_APPEND descriptor, which the
// kernel places at the end of the file as one piece, so rows of concurrent
// writers never interleave.
//
// The directory and the file are reached through TrustedDirectory: the
// process may write as root into a base path others can write to, so a
// link, a FIFO, a device, somebody else's file or a file others can write in
// place of the log, or of its directory, is refused and never followed,
// opened for writing or waited on.
std::optional<Failure> appendLine(const AccessLogger& logger, const Platform::TrustedDirectory& directory,
                                  std::string_view line) {
  const std::string name = directoryAndName(logger.path()).second;
  // More than one pass only when the file is removed between its creation
  // and our open.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<Platform::FileDescriptor> file;
    try {
      file = directory.openFile(name, O_RDWR | O_APPEND, Platform::Sensitivity::plain);
      if (!file) {
        createLogFile(directory, name, logger.formatRow(logger.headings()) + "\n");
        continue;
      }
    } catch (const std::filesystem::filesystem_error& error) {
      return failureOf("cannot use", error);
    }
    const int fd = file->get();
    // A row that a full disk cut short has no line feed; the next row must
    // not be glued to it, whoever wrote it. The last byte is looked at under
    // a lock that every writer takes for its append, or a row still being
    // copied in by another process would look cut short.
    const AppendLock appending(fd);
    std::string ended;
    if (!endsWithLineFeed(fd)) {
      ended.reserve(line.size() + 1);
      ended.push_back('\n');
      ended.append(line);
      line = ended;
    }
    ssize_t written;
    do {
      written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return Failure{"cannot write to", Formatting::errnoText(errno)};
    if (static_cast<std::size_t>(written) != line.size()) {
      // A full disk: end the torn line so that the next row starts on its own.
      const ssize_t ignored = ::write(fd, "\n", 1);
      static_cast<void>(ignored);
      return Failure{"cannot write to",
                     "wrote " + std::to_string(written) + " of " + std::to_string(line.size()) + " bytes"};
    }
    return std::nullopt;
  }
  return Failure{"cannot use", Formatting::errnoText(ENOENT)};
}

// A broken log would otherwise add one diagnostic entry per vault operation.
bool firstFailureFor(const std::string& path) {
  static std::mutex mutex;
  static auto* const reported = new std::unordered_set<std::string>();
  static pid_t owner = 0;
  std::lock_guard lock(mutex);
  // A forked child is a process of its own and reports its own failures.
  if (const pid_t pid = ::getpid(); pid != owner) {
    reported->clear();
    owner = pid;
  }
  return reported->insert(path).second;
}

}  // namespace

AccessLogger::AccessLogger(std::string logDirectory, std::string logName, std::vector<std::string> headings,
                           int paddingLength, std::string delimiter)
    : directory_(std::move(logDirectory)),
      path_(directory_ + "/" + logName + ".log"),
      headings_(std::move(headings)),
      paddingLength_(static_cast<std::size_t>(std::max(paddingLength, 0))),
      delimiter_(std::move(delimiter)),
      opened_(std::make_shared<OpenedDirectory>(directory_)) {}

void AccessLogger::addRow(const Platform::Env& env, const std::vector<std::string>& cells) const noexcept {
  try {
    std::string line = formatRow(cells);
    line += '\n';
    std::optional<Failure> failure;
    try {
      const std::shared_ptr<const Platform::TrustedDirectory> directory = opened_->get();
      failure = appendLine(*this, *directory, line);
    } catch (const std::filesystem::filesystem_error& error) {
      failure = failureOf("cannot use the directory of", error);
    }
    if (!failure || !firstFailureFor(path_)) return;
    // The message names the file and the cause; the cells may hold anything.
    logError(
        env,
        [&] {
          return Logger::Message(failure->step + " the access log " + path_ + ": " + failure->reason +
                                 "; rows are dropped");
        },
        __FILE__, "addRow(withCells:)", __LINE__);
  } catch (...) {
    // Out of memory: the row is lost, the caller goes on.
  }
}

std::string AccessLogger::formatRow(const std::vector<std::string>& cells) const {
  using Formatting::Spaces;
  std::string delimiter;
  Formatting::appendEscaped(delimiter, delimiter_, Spaces::keep);
  std::string line;
  for (std::size_t index = 0; index < cells.size(); ++index) {
    if (index != 0) line += '\t';
    const std::size_t start = line.size();
    // A trailing space is escaped, so every space after the text is padding.
    Formatting::appendEscaped(line, cells[index], Spaces::escapeTrailing);
    const std::size_t width = Formatting::scalarCount(std::string_view(line).substr(start));
    if (width < paddingLength_) line.append(paddingLength_ - width, ' ');
    line += delimiter;
  }
  return line;
}

std::optional<std::vector<std::string>> AccessLogger::parseRow(std::string_view line, std::string_view delimiter) {
  std::string escapedDelimiter;
  Formatting::appendEscaped(escapedDelimiter, delimiter, Formatting::Spaces::keep);
  std::vector<std::string> cells;
  // Cells hold no raw tab, and neither does the escaped delimiter, so every
  // tab separates two cells.
  while (true) {
    const auto tab = line.find('\t');
    std::string_view field = line.substr(0, tab);
    if (!field.ends_with(escapedDelimiter)) return std::nullopt;
    field.remove_suffix(escapedDelimiter.size());
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    std::optional<std::string> cell = Formatting::unescape(field);
    if (!cell) return std::nullopt;
    cells.push_back(std::move(*cell));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return cells;
}

std::vector<std::vector<std::string>> AccessLogger::readRows(const std::string& path, std::string_view delimiter) {
  // Read only when it is a log this user's processes wrote: the same checks
  // as for writing, so that nothing planted in its place is followed, read
  // or waited on (a FIFO).
  const auto [directoryPath, name] = directoryAndName(path);
  std::optional<Platform::FileDescriptor> file;
  if (const auto directory = Platform::TrustedDirectory::openBase(directoryPath)) {
    file = directory->openFile(name, O_RDONLY, Platform::Sensitivity::plain);
  }
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path);
  const int fd = file->get();
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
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
    // The last line may lack its line feed (a row being written, or torn).
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (auto row = parseRow(line, delimiter)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace KelmCrypt::Scrivant
