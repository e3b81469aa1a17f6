#include "Scrivant/AccessLogger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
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

// The byte at `offset`, or nothing when it cannot be read.
std::optional<char> byteAt(int fd, off_t offset) {
  char byte = 0;
  ssize_t got;
  do {
    got = ::pread(fd, &byte, 1, offset);
  } while (got < 0 && errno == EINTR);
  if (got != 1) return std::nullopt;
  return byte;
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

  bool held() const noexcept { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Forks seen by this process. A kept descriptor belongs to the process that
// opened it: a child shares its parent's open file description, and with it
// the parent's flock, which would then not keep the two apart.
std::atomic<unsigned> forkCount{0};

unsigned forkGeneration() {
  static const int registered =
      ::pthread_atfork(nullptr, nullptr, +[] { forkCount.fetch_add(1, std::memory_order_relaxed); });
  static_cast<void>(registered);
  return forkCount.load(std::memory_order_relaxed);
}

}  // namespace

// The log file as this logger last opened and checked it (docs/access-log.md,
// "Concurrency"). Walking and checking the directory's path and opening and
// checking the file cost several times the row itself, so the descriptor is
// kept, and each row makes sure with one lstat of the file's path that the
// path still names the kept file and that the file is still this user's and
// writable by nobody else. Anything else (the file or a directory on its way
// removed, moved or replaced, the file's owner or mode changed) drops the
// descriptor, and the row opens and checks the directory and the file
// afresh, as the first row did, so a rotated or replaced log is picked up by
// the next row and nothing placed by somebody else is ever written.
//
// The lstat is made under the append lock, which every writer holds for its
// write, so the size it gives is where this row will go. While that is
// where this logger's own last row ended, the file ends with that row's line
// feed; otherwise another writer came in between, and the last byte is read
// so that a row cut short (by a full disk, or a writer killed in the middle
// of it) is ended before this one.
//
// Rows of one logger are written one at a time: its copies and threads
// share the descriptor, and a flock does not keep apart the holders of one
// descriptor.
class AccessLogger::OpenedLog {
 public:
  OpenedLog(std::string directory, std::string path)
      : directory_(std::move(directory)), path_(std::move(path)), name_(directoryAndName(path_).second) {}

  std::optional<Failure> append(const AccessLogger& logger, std::string_view line) {
    const std::lock_guard guard(mutex_);
    if (generation_ != forkGeneration()) forget();
    // More than one pass when the file is created now, or is replaced or
    // removed between the checks and the write.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (file_.get() < 0) {
        bool opened = false;
        if (std::optional<Failure> failure = open(logger, opened)) return failure;
        if (!opened) continue;
      }
      std::optional<Failure> failure;
      if (writeIfInPlace(line, failure)) return failure;
      forget();
    }
    return Failure{"cannot use", Formatting::errnoText(ENOENT)};
  }

  AppendHook exchangeBeforeAppend(AppendHook hook) noexcept {
    return beforeAppend_.exchange(hook, std::memory_order_acq_rel);
  }

 private:
  // Opens and checks the directory and the file, creating what is missing;
  // `opened` stays false when the file was only created now, or was removed
  // again before it could be opened.
  std::optional<Failure> open(const AccessLogger& logger, bool& opened) {
    std::optional<Platform::TrustedDirectory> directory;
    try {
      // The log's directory and the one holding it (logs/UserLogs below the
      // installation's base path) are made when missing, nothing above.
      directory = Platform::TrustedDirectory::open(directory_, Platform::Creation::createMissing, directoryMode, 2);
    } catch (const std::filesystem::filesystem_error& error) {
      return failureOf("cannot use the directory of", error);
    }
    // Removed again between its creation and its opening.
    if (!directory) return Failure{"cannot use the directory of", directory_ + ": " + Formatting::errnoText(ENOENT)};
    try {
      std::optional<Platform::FileDescriptor> file =
          directory->openFile(name_, O_RDWR | O_APPEND, Platform::Sensitivity::plain);
      if (!file) {
        createLogFile(*directory, name_, logger.formatRow(logger.headings()) + "\n");
        return std::nullopt;
      }
      struct stat status {};
      if (::fstat(file->get(), &status) != 0) return Failure{"cannot use", Formatting::errnoText(errno)};
      file_ = std::move(*file);
      device_ = status.st_dev;
      inode_ = status.st_ino;
      owner_ = status.st_uid;
    } catch (const std::filesystem::filesystem_error& error) {
      return failureOf("cannot use", error);
    }
    generation_ = forkGeneration();
    opened = true;
    return std::nullopt;
  }

  // Appends `line` when the path still names the kept file and the file
  // still passes the checks; false, with nothing written, when not.
  bool writeIfInPlace(std::string_view line, std::optional<Failure>& failure) {
    const int fd = file_.get();
    const AppendLock appending(fd);
    struct stat status {};
    if (::fstatat(AT_FDCWD, path_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !isKeptFile(status)) return false;
    // A row cut short has no line feed; the next row must not be glued to
    // it, whoever wrote it.
    const off_t size = status.st_size;
    std::string ended;
    if (size > 0 && size != knownEnd_ && byteAt(fd, size - 1).value_or('\n') != '\n') {
      ended.reserve(line.size() + 1);
      ended.push_back('\n');
      ended.append(line);
      line = ended;
    }
    if (const AppendHook hook = beforeAppend_.load(std::memory_order_acquire)) hook(path_);
    knownEnd_ = -1;
    ssize_t written;
    do {
      written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
      failure = Failure{"cannot write to", Formatting::errnoText(errno)};
    } else if (static_cast<std::size_t>(written) != line.size()) {
      // A full disk: end the torn line so that the next row starts on its own.
      const ssize_t ignored = ::write(fd, "\n", 1);
      static_cast<void>(ignored);
      failure = Failure{"cannot write to",
                        "wrote " + std::to_string(written) + " of " + std::to_string(line.size()) + " bytes"};
    } else if (appending.held()) {
      // Every other writer waited for the lock: the row went where the
      // lstat said the file ended.
      knownEnd_ = size + written;
    }
    return true;
  }

  // Whether `status` is the kept file's, with the owner it had when it was
  // checked and still writable by nobody else. (Its owner is compared with
  // the one checked rather than with the effective user, which would take a
  // system call per row.)
  bool isKeptFile(const struct stat& status) const noexcept {
    return status.st_dev == device_ && status.st_ino == inode_ && S_ISREG(status.st_mode) &&
           status.st_uid == owner_ && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }

  void forget() noexcept {
    file_.close();
    knownEnd_ = -1;
  }

  const std::string directory_;
  const std::string path_;
  const std::string name_;
  std::mutex mutex_;
  Platform::FileDescriptor file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uid_t owner_ = 0;
  off_t knownEnd_ = -1;  // where this logger's last row ended; -1: unknown
  unsigned generation_ = 0;
  std::atomic<AppendHook> beforeAppend_{nullptr};
};

namespace {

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

AccessLogger::AccessLogger(std::string logDirectory, const std::string& logName, std::vector<std::string> headings,
                           int paddingLength, std::string delimiter)
    : directory_(std::move(logDirectory)),
      path_(directory_ + "/" + logName + ".log"),
      headings_(std::move(headings)),
      paddingLength_(static_cast<std::size_t>(std::max(paddingLength, 0))),
      delimiter_(std::move(delimiter)),
      opened_(std::make_shared<OpenedLog>(directory_, path_)) {
  Formatting::appendEscaped(escapedDelimiter_, delimiter_, Formatting::Spaces::keep);
}

namespace {

// Views of `cells`, for the calls that take views.
template <class Body>
auto withViews(const std::vector<std::string>& cells, Body&& body) {
  std::vector<std::string_view> views(cells.begin(), cells.end());
  return body(std::span<const std::string_view>(views));
}

}  // namespace

void AccessLogger::addRow(const Platform::Env& env, const std::vector<std::string>& cells) const noexcept {
  try {
    withViews(cells, [&](std::span<const std::string_view> views) { addCells(env, views); });
  } catch (...) {
    // Out of memory: the row is lost, the caller goes on.
  }
}

void AccessLogger::addRow(const Platform::Env& env, std::initializer_list<std::string_view> cells) const noexcept {
  addCells(env, std::span<const std::string_view>(cells.begin(), cells.size()));
}

void AccessLogger::addCells(const Platform::Env& env, std::span<const std::string_view> cells) const noexcept {
  try {
    std::string line = formatCells(cells);
    line += '\n';
    const std::optional<Failure> failure = opened_->append(*this, line);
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

AccessLogger::AppendHook AccessLogger::exchangeBeforeAppend(AppendHook hook) const noexcept {
  return opened_->exchangeBeforeAppend(hook);
}

std::string AccessLogger::formatRow(const std::vector<std::string>& cells) const {
  return withViews(cells, [&](std::span<const std::string_view> views) { return formatCells(views); });
}

std::string AccessLogger::formatCells(std::span<const std::string_view> cells) const {
  using Formatting::Spaces;
  std::string line;
  // Room for the cells as they usually are (nothing to escape), their
  // padding and the line feed addRow puts after them.
  std::size_t expected = 1;
  for (const std::string_view cell : cells) {
    expected += std::max(cell.size(), paddingLength_) + 1 + escapedDelimiter_.size();
  }
  line.reserve(expected);
  for (std::size_t index = 0; index < cells.size(); ++index) {
    if (index != 0) line += '\t';
    const std::size_t start = line.size();
    // A trailing space is escaped, so every space after the text is padding.
    Formatting::appendEscaped(line, cells[index], Spaces::escapeTrailing);
    const std::size_t width = Formatting::scalarCount(std::string_view(line).substr(start));
    if (width < paddingLength_) line.append(paddingLength_ - width, ' ');
    line += escapedDelimiter_;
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

}  // namespace KelmCrypt::Scrivant
