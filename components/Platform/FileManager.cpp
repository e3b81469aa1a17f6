#include "Platform/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/FileDescriptor.h"

namespace KelmCrypt::Platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error) {
  throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

class DirectoryStream {
 public:
  explicit DirectoryStream(DIR* dir) noexcept : dir_(dir) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const noexcept { return dir_; }

 private:
  DIR* dir_;
};

// The directory that holds the entry `path`: "." for a bare name. A trailing
// slash does not make the path its own parent.
fs::path parentOf(const fs::path& path) {
  fs::path tidy = path;
  while (tidy.has_relative_path() && !tidy.has_filename()) tidy = tidy.parent_path();
  fs::path parent = tidy.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
}

// copy_file_range where the kernel and file system allow it (it may share
// extents or copy inside the kernel), plain reads and writes otherwise.
void copyBytes(int in, int out, const fs::path& from, const fs::path& to) {
  bool inKernel = true;
  std::vector<char> buffer;
  for (;;) {
    if (inKernel) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) {
        fail("cannot copy", from, to, errno);
      }
      inKernel = false;
      buffer.resize(std::size_t{1} << 16);
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", from, errno);
    }
    writeAll(out, buffer.data(), static_cast<std::size_t>(n), to);
  }
}

std::string readLink(const fs::path& path, std::size_t sizeHint) {
  std::string target(sizeHint + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) fail("cannot read the symbolic link", path, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

void copyEntry(const fs::path& from, const fs::path& to, const struct stat& status,
               const FileManager::FileCopier& copier) {
  if (S_ISDIR(status.st_mode)) {
    // Owner-only while it fills: the tree may hold secrets.
    if (::mkdir(to.c_str(), 0700) != 0) fail("cannot create the directory", to, errno);
    const DirectoryStream dir(::opendir(from.c_str()));
    if (dir.get() == nullptr) fail("cannot list the directory", from, errno);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) fail("cannot list the directory", from, errno);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path source = from / name;
      struct stat entryStatus {};
      if (::lstat(source.c_str(), &entryStatus) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        fail("cannot examine", source, errno);
      }
      copyEntry(source, to / name, entryStatus, copier);
    }
    if (::chmod(to.c_str(), status.st_mode & 07777) != 0) fail("cannot set the mode of", to, errno);
    syncDirectory(to);
  } else if (S_ISREG(status.st_mode)) {
    if (copier && copier(from, to)) return;
    copyFileDurably(from, to);
  } else if (S_ISLNK(status.st_mode)) {
    const std::string target = readLink(from, static_cast<std::size_t>(status.st_size));
    if (::symlink(target.c_str(), to.c_str()) != 0) fail("cannot create the symbolic link", to, errno);
  } else {
    fail("cannot copy: not a file, directory or symbolic link", from, to, ENOTSUP);
  }
}

}  // namespace

FileManager::~FileManager() = default;

void FileManager::copyItem(const fs::path& from, const fs::path& to, const FileCopier& copier) {
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) fail("cannot copy", from, to, EEXIST);
  if (errno != ENOENT) fail("cannot copy", from, to, errno);
  struct stat status {};
  if (::lstat(from.c_str(), &status) != 0) fail("cannot copy", from, to, errno);
  copyEntry(from, to, status, copier);
  syncDirectory(parentOf(to));
}

bool FileManager::removeItem(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t removed = fs::remove_all(path, error);
  if (error) throw fs::filesystem_error("cannot remove", path, error);
  if (removed == 0) return false;
  syncDirectory(parentOf(path));
  return true;
}

void FileManager::moveItem(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) fail("cannot move", from, to, errno);
    // A file system without RENAME_NOREPLACE: look first. Callers that race
    // on one destination serialise themselves.
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) fail("cannot move", from, to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot move", from, to, errno);
  }
  const fs::path toParent = parentOf(to);
  const fs::path fromParent = parentOf(from);
  syncDirectory(toParent);
  if (fromParent != toParent) syncDirectory(fromParent);
}

void FileManager::writeFileAtomically(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path temporary = path.string() + ".new";
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) fail("cannot remove", temporary, errno);
  FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) fail("cannot create", temporary, errno);
  try {
    // fchmod after creation: the umask must not decide the mode.
    if (::fchmod(out.get(), mode) != 0) fail("cannot set the mode of", temporary, errno);
    writeAll(out.get(), content.data(), content.size(), temporary);
    if (::fsync(out.get()) != 0) fail("cannot flush", temporary, errno);
    if (out.close() != 0) fail("cannot write", temporary, errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace", temporary, path, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  syncDirectory(parentOf(path));
}

void copyFileDurably(const fs::path& from, const fs::path& to) {
  const FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (in.get() < 0) fail("cannot copy", from, to, errno);
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) fail("cannot copy", from, to, errno);
  if (!S_ISREG(status.st_mode)) fail("cannot copy: not a regular file", from, to, EINVAL);

  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) fail("cannot copy", from, to, errno);
  try {
    copyBytes(in.get(), out.get(), from, to);
    if (::fchmod(out.get(), status.st_mode & 07777) != 0) fail("cannot set the mode of", to, errno);
    if (::fsync(out.get()) != 0) fail("cannot flush", to, errno);
    if (out.close() != 0) fail("cannot write", to, errno);
  } catch (...) {
    ::unlink(to.c_str());
    throw;
  }
}

void syncDirectory(const fs::path& directory) {
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail("cannot open the directory", directory, errno);
  // Some file systems cannot flush a directory (EINVAL); their entries are
  // as durable as they will get.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) fail("cannot flush the directory", directory, errno);
}

DirectoryLock::DirectoryLock(const fs::path& directory)
    : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) fail("cannot open the directory to lock it", directory, errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    fail("cannot lock the directory", directory, error);
  }
}

DirectoryLock::~DirectoryLock() {
  // Closing the last descriptor of the open file releases the lock.
  ::close(fd_);
}

}  // namespace KelmCrypt::Platform
