/*
 * Copies, removes, moves and atomically replaces entries of one directory held open by descriptor.
 * Each public method first rejects names that are not plain and looks at the entry with fstatat
 * without following links. Trees are then walked recursively by copyEntry or removeEntry, which
 * reopen each subdirectory relative to its parent with O_NOFOLLOW. Any failing system call becomes
 * a std::filesystem::filesystem_error through fail. Each successful operation ends by flushing the
 * directory that holds the changed entry, so the new or removed name is durable once the call
 * returns.
 */
#include "Platform/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/FileDescriptor.h"
#include "Platform/TrustedFiles.h"

namespace KelmCrypt::Platform {

namespace fs = std::filesystem;

namespace {

// Wraps errno in generic_category; [[noreturn]] lets value-returning helpers such as statusAt end
// on a call to it.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, int error) {
  throw fs::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

// Owns a DIR*; closedir also closes the descriptor that fdopendir took over, so that descriptor
// must not be closed again.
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

// write may accept fewer bytes than asked, so the loop resumes at the first unwritten byte: for
// size 100, a first return of 60 leaves a second call writing the 40 bytes at data + 60.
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
  // With null offsets, copy_file_range advances both file offsets, so after a partial in-kernel
  // copy the read/write fallback continues from where it stopped rather than from the start.
  bool inKernel = true;
  std::vector<char> buffer;
  for (;;) {
    if (inKernel) {
      // At most 1 GiB per call; a return of 0 means end of input.
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      // These errors mean the kernel or file system cannot do this copy, and only they switch to
      // the 64 KiB buffered loop; any other error is fatal.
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

// The target of the symbolic link `name` in the directory `directory`.
std::string readLinkAt(int directory, const std::string& name, const fs::path& path, std::size_t sizeHint) {
  // readlinkat neither terminates nor reports truncation, so a result that fills the buffer may be
  // cut short and the buffer doubles. For st_size 10 the buffer is 11 and a 10-byte target returns
  // at once; if the link grew to 20 bytes, n is 11, the buffer becomes 22 and the next call
  // returns 20.
  std::string target(sizeHint + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(directory, name.c_str(), target.data(), target.size());
    if (n < 0) fail("cannot read the symbolic link", path, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The directory `name` of `parent`, never reached through a link.
FileDescriptor openDirectoryAt(int parent, const std::string& name, const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link at `name` fail to open instead of leading elsewhere.
  FileDescriptor fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open the directory", path, errno);
  return fd;
}

void syncDirectory(int directory, const fs::path& path) {
  // Some file systems cannot flush a directory (EINVAL); their entries are
  // as durable as they will get.
  if (::fsync(directory) != 0 && errno != EINVAL) fail("cannot flush the directory", path, errno);
}

// The names in the directory `directory`, "." and ".." left out.
std::vector<std::string> entriesOf(int directory, const fs::path& path) {
  // A description of its own: the stream moves its offset.
  const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) fail("cannot list the directory", path, errno);
  const DirectoryStream stream(::fdopendir(listed));
  // fdopendir failed, so `listed` is still ours to close; errno is saved first because close may
  // overwrite it.
  if (stream.get() == nullptr) {
    const int error = errno;
    ::close(listed);
    fail("cannot list the directory", path, error);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) fail("cannot list the directory", path, errno);
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// The status of `name` in `directory`, links not followed; nothing when it
// is gone.
std::optional<struct stat> statusAt(int directory, const std::string& name, const fs::path& path) {
  struct stat status {};
  // A vanished entry gives nullopt, which lets callers skip entries removed while a tree is
  // walked.
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return status;
  if (errno == ENOENT) return std::nullopt;
  fail("cannot examine", path, errno);
}

void copyEntry(int fromDirectory, const std::string& fromName, int toDirectory, const std::string& toName,
               const fs::path& fromPath, const fs::path& toPath, const struct stat& status,
               const FileManager::FileCopier& copier) {
  if (S_ISDIR(status.st_mode)) {
    // Owner-only while it fills: the tree may hold secrets.
    if (::mkdirat(toDirectory, toName.c_str(), 0700) != 0) fail("cannot create the directory", toPath, errno);
    const FileDescriptor from = openDirectoryAt(fromDirectory, fromName, fromPath);
    const FileDescriptor to = openDirectoryAt(toDirectory, toName, toPath);
    for (const std::string& name : entriesOf(from.get(), fromPath)) {
      // Removed since it was listed: skipped.
      const std::optional<struct stat> entry = statusAt(from.get(), name, fromPath / name);
      if (!entry) continue;
      copyEntry(from.get(), name, to.get(), name, fromPath / name, toPath / name, *entry, copier);
    }
    if (::fchmod(to.get(), status.st_mode & 07777) != 0) fail("cannot set the mode of", toPath, errno);
    // Flushes the entries just made in the copy; the directory holding the copy itself is flushed
    // by the caller.
    syncDirectory(to.get(), toPath);
  } else if (S_ISREG(status.st_mode)) {
    // CopiedFile carries one name for both sides, so only a top-level copyItem can differ here;
    // inside a tree the names always match.
    if (fromName != toName) fail("cannot copy a file under another name", fromPath, toPath, EINVAL);
    const FileManager::CopiedFile file{fromDirectory, toDirectory, fromName, fromPath, toPath};
    // The copier decides first; true means the file is handled or left out, false falls through to
    // a byte copy.
    if (copier && copier(file)) return;
    copyFileDurably(file);
  } else if (S_ISLNK(status.st_mode)) {
    const std::string target = readLinkAt(fromDirectory, fromName, fromPath, static_cast<std::size_t>(status.st_size));
    if (::symlinkat(target.c_str(), toDirectory, toName.c_str()) != 0) {
      fail("cannot create the symbolic link", toPath, errno);
    }
  } else {
    fail("cannot copy: not a file, directory or symbolic link", fromPath, toPath, ENOTSUP);
  }
}

// Removes `name` of `directory`, a whole tree below it for a directory,
// walked by descriptor: a link is removed, never followed.
void removeEntry(int directory, const std::string& name, const fs::path& path, const struct stat& status) {
  if (S_ISDIR(status.st_mode)) {
    const FileDescriptor below = openDirectoryAt(directory, name, path);
    for (const std::string& entry : entriesOf(below.get(), path)) {
      const std::optional<struct stat> entryStatus = statusAt(below.get(), entry, path / entry);
      if (entryStatus) removeEntry(below.get(), entry, path / entry, *entryStatus);
    }
  }
  // Children are removed first because AT_REMOVEDIR needs an empty directory; ENOENT means someone
  // else removed it, which is not an error.
  if (::unlinkat(directory, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    fail("cannot remove", path, errno);
  }
}

void checkName(std::string_view name, const fs::path& path) {
  // Rejects names that would name the directory itself, its parent or a path below another entry.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    fail("not a plain name", path, EINVAL);
  }
}

}  // namespace

FileManager::~FileManager() = default;

void FileManager::copyItem(const TrustedDirectory& directory, std::string_view fromView, std::string_view toView,
                           const FileCopier& copier) {
  const std::string from(fromView);
  const std::string to(toView);
  const fs::path fromPath = directory.pathOf(from);
  const fs::path toPath = directory.pathOf(to);
  checkName(from, fromPath);
  checkName(to, toPath);
  // The destination is refused up front, so an existing entry is never overwritten or merged into.
  if (statusAt(directory.fd(), to, toPath)) fail("cannot copy", fromPath, toPath, EEXIST);
  const std::optional<struct stat> status = statusAt(directory.fd(), from, fromPath);
  if (!status) fail("cannot copy", fromPath, toPath, ENOENT);
  copyEntry(directory.fd(), from, directory.fd(), to, fromPath, toPath, *status, copier);
  // copyEntry flushed the inner directories; this makes the new top-level name durable.
  syncDirectory(directory.fd(), directory.path());
}

bool FileManager::removeItem(const TrustedDirectory& directory, std::string_view nameView) {
  const std::string name(nameView);
  const fs::path path = directory.pathOf(name);
  checkName(name, path);
  const std::optional<struct stat> status = statusAt(directory.fd(), name, path);
  if (!status) return false;
  removeEntry(directory.fd(), name, path, *status);
  syncDirectory(directory.fd(), directory.path());
  return true;
}

void FileManager::moveItem(const TrustedDirectory& directory, std::string_view fromView, std::string_view toView) {
  const std::string from(fromView);
  const std::string to(toView);
  const fs::path fromPath = directory.pathOf(from);
  const fs::path toPath = directory.pathOf(to);
  checkName(from, fromPath);
  checkName(to, toPath);
  const int fd = directory.fd();
  // RENAME_NOREPLACE fails with EEXIST rather than replace `to`; EINVAL or ENOSYS means the file
  // system or kernel lacks the flag.
  if (::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) fail("cannot move", fromPath, toPath, errno);
    // A file system without RENAME_NOREPLACE: look first. Callers that race
    // on one destination serialise themselves.
    if (statusAt(fd, to, toPath)) fail("cannot move", fromPath, toPath, EEXIST);
    if (::renameat(fd, from.c_str(), fd, to.c_str()) != 0) fail("cannot move", fromPath, toPath, errno);
  }
  syncDirectory(fd, directory.path());
}

void FileManager::writeFileAtomically(const TrustedDirectory& directory, std::string_view nameView,
                                      std::string_view content, mode_t mode) {
  const std::string name(nameView);
  const fs::path path = directory.pathOf(name);
  checkName(name, path);
  // Made with exactly `mode` (set on the descriptor: the umask must not
  // decide it) under a name nobody else holds.
  auto [temporary, out] = directory.createTemporaryFile("." + name + ".", O_WRONLY, mode);
  try {
    writeAll(out.get(), content.data(), content.size(), path);
    if (::fsync(out.get()) != 0) fail("cannot flush", path, errno);
    // A delayed write error can surface only at close, so its result decides success before the
    // rename.
    if (out.close() != 0) fail("cannot write", path, errno);
    directory.renameReplacing(temporary, name);
  } catch (...) {
    ::unlinkat(directory.fd(), temporary.c_str(), 0);
    throw;
  }
  // Flushes the directory so that the rename, and with it the new content under `name`, survives a
  // crash.
  syncDirectory(directory.fd(), directory.path());
}

void copyFileDurably(const FileManager::CopiedFile& file) {
  const FileDescriptor in(
      ::openat(file.fromDirectory, file.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (in.get() < 0) fail("cannot copy", file.fromPath, file.toPath, errno);
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) fail("cannot copy", file.fromPath, file.toPath, errno);
  if (!S_ISREG(status.st_mode)) fail("cannot copy: not a regular file", file.fromPath, file.toPath, EINVAL);

  FileDescriptor out(
      ::openat(file.toDirectory, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) fail("cannot copy", file.fromPath, file.toPath, errno);
  try {
    copyBytes(in.get(), out.get(), file.fromPath, file.toPath);
    if (::fchmod(out.get(), status.st_mode & 07777) != 0) fail("cannot set the mode of", file.toPath, errno);
    if (::fsync(out.get()) != 0) fail("cannot flush", file.toPath, errno);
    if (out.close() != 0) fail("cannot write", file.toPath, errno);
  } catch (...) {
    ::unlinkat(file.toDirectory, file.name.c_str(), 0);
    throw;
  }
}

}  // namespace KelmCrypt::Platform
