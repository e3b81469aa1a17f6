#include "Pellarium/DatabaseCopy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "Pellarium/Database.h"

namespace KelmCrypt::Pellarium {

namespace {

[[noreturn]] void failWriting(const char* what, const std::string& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A file being written, the entry `name` of the directory `directory`;
// removed again unless it was finished.
class OutputFile {
 public:
  OutputFile(int directory, std::string name, std::string path, mode_t mode)
      : directory_(directory), name_(std::move(name)), path_(std::move(path)), mode_(mode) {
    fd_ = ::openat(directory_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) failWriting("cannot create the database copy", path_, errno);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!finished_) ::unlinkat(directory_, name_.c_str(), 0);
  }

  void write(const unsigned char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
      const ssize_t n = ::write(fd_, data + written, size - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        failWriting("cannot write the database copy", path_, errno);
      }
      written += static_cast<std::size_t>(n);
    }
  }

  void finish() {
    if (::fchmod(fd_, mode_) != 0) failWriting("cannot set the mode of the database copy", path_, errno);
    if (::fsync(fd_) != 0) failWriting("cannot flush the database copy", path_, errno);
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) failWriting("cannot write the database copy", path_, errno);
  }

  void keep() noexcept { finished_ = true; }

 private:
  int directory_;
  std::string name_;
  std::string path_;
  mode_t mode_;
  int fd_ = -1;
  bool finished_ = false;
};

// Every byte of `file` as the connection sees it, through its own handle.
void copyThrough(const Database& database, sqlite3_file* file, OutputFile& out) {
  sqlite3_int64 size = 0;
  int rc = file->pMethods->xFileSize(file, &size);
  if (rc != SQLITE_OK) database.fail(rc, "measuring the file to copy");
  std::vector<unsigned char> buffer(std::size_t{1} << 16);
  for (sqlite3_int64 offset = 0; offset < size;) {
    const int amount = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buffer.size()), size - offset));
    rc = file->pMethods->xRead(file, buffer.data(), amount, offset);
    // A checkpoint elsewhere may shorten the database meanwhile; SQLite fills
    // the missing tail with zeros, and those pages lie beyond the size the
    // log's last commit records, so they are never read.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) database.fail(rc, "reading the file to copy");
    out.write(buffer.data(), static_cast<std::size_t>(amount));
    offset += amount;
  }
}

}  // namespace

bool copyDatabaseConsistently(const CopiedDatabase& file, const Database::Options& options) {
  const std::string& from = file.fromPath;
  const Database database(from, options);
  // Opened by its path, for SQLite: it must be the very file of the
  // directory the caller opened, not one a rename put at the path since.
  struct stat status {};
  if (::fstatat(file.fromDirectory, file.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    failWriting("cannot examine the database to copy", from, errno);
  }
  if (status.st_dev != database.device() || status.st_ino != database.inode()) {
    throw DatabaseError(DatabaseError::Kind::other, SQLITE_CANTOPEN,
                        "the database to copy is not the one in its directory any more (moved meanwhile)");
  }
  std::optional<Transaction> writeLock;
  bool writeAheadLog = false;
  try {
    writeLock.emplace(database, Transaction::Kind::write);
    Statement mode = database.prepare("PRAGMA journal_mode");
    const StatementScope scope(mode);
    writeAheadLog = mode.step() && mode.blobText(0) == "wal";
  } catch (const DatabaseError& error) {
    if (error.kind() == DatabaseError::Kind::damaged) return false;
    throw;
  }

  sqlite3_file* main = nullptr;
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(database.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK ||
      main == nullptr || main->pMethods == nullptr) {
    throw DatabaseError(DatabaseError::Kind::other, SQLITE_ERROR, "no file handle to copy from");
  }
  if (writeAheadLog &&
      (sqlite3_file_control(database.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
       (log != nullptr && log->pMethods == nullptr))) {
    log = nullptr;
  }

  // fstatat opens nothing, so it leaves the process's locks on the file
  // alone.
  const mode_t fileMode = status.st_mode & 07777;

  OutputFile databaseCopy(file.toDirectory, file.name, file.toPath, fileMode);
  copyThrough(database, main, databaseCopy);
  databaseCopy.finish();

  std::optional<OutputFile> logCopy;
  sqlite3_int64 logSize = 0;
  if (log != nullptr) {
    const int rc = log->pMethods->xFileSize(log, &logSize);
    if (rc != SQLITE_OK) database.fail(rc, "measuring the write-ahead log");
  }
  if (logSize > 0) {
    logCopy.emplace(file.toDirectory, file.name + "-wal", file.toPath + "-wal", fileMode);
    copyThrough(database, log, *logCopy);
    logCopy->finish();
    logCopy->keep();
  }
  databaseCopy.keep();
  return true;
}

}  // namespace KelmCrypt::Pellarium
