// Directories and files the library creates, or takes from disk only after
// checking who placed them (docs/security.md). Everything below a
// directory is reached relative to its opened descriptor and never through a
// symbolic link; modes are set on descriptors, so the umask never decides
// them; an existing entry is used only when it has the expected type, belongs
// to this process's effective user and cannot be changed by anybody else.
#ifndef KELMCRYPT_PLATFORM_TRUSTED_FILES_H
#define KELMCRYPT_PLATFORM_TRUSTED_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/FileDescriptor.h"

namespace KelmCrypt::Platform {

// A path the library refuses to use as it is: of the wrong type, or owned
// or writable by somebody else. what() names the path and what is wrong.
// (Failures of the file system itself are std::filesystem::filesystem_error.)
class UntrustedPathError : public std::filesystem::filesystem_error {
 public:
  UntrustedPathError(const std::filesystem::path& path, const std::string& problem);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Whether an entry holds secrets: such files must not be readable by group
// or others either.
enum class Sensitivity { plain, secret };

// Whether a missing entry is created.
enum class Creation { existingOnly, createMissing };

// What is wrong with an entry of this status for this process, when it is
// to be a directory (`directory`) or a regular file owned by the effective
// user and changeable by nobody else; nothing when it is fine.
std::optional<std::string> ownedEntryProblem(const struct stat& status, bool directory, Sensitivity sensitivity);

// An opened, checked directory and the path it was opened under (for
// messages). Movable, not copyable; operations on one object are not
// thread-safe.
class TrustedDirectory {
 public:
  // Opens the directory at `path` as the caller gave it: symbolic links in
  // `path` are followed (the caller chose them) when they belong to the
  // effective user or to root, and refused otherwise (somebody else could
  // turn them anywhere). Every directory on the way, from "/" (a relative
  // path is taken from the working directory's absolute path) to the
  // directory itself, must be owned by the effective user or by root, and
  // writable by group or others only when its sticky bit is set (as /tmp:
  // nobody can then rename what we put in it): whoever can rename an entry
  // of a directory above can put another tree in the place of everything
  // below it. Nothing when it, or a directory on its way, does not exist.
  // Throws UntrustedPathError naming the first directory that fails and
  // why, and std::filesystem::filesystem_error.
  static std::optional<TrustedDirectory> openBase(const std::string& path);

  // Opens the directory at `path`, which the library owns: its last
  // component is never followed and must be an owned directory (owned by
  // the effective user, writable by nobody else); its parent is opened as a
  // base. With createMissing, the last `created` components of `path` (1:
  // the directory itself) are created when missing, with mode `mode`
  // (0700), each relative to its opened parent; what lies above them must
  // exist, so that nothing is made by accident far from where it belongs.
  // Nothing when it, or a directory above those it may create, is missing.
  static std::optional<TrustedDirectory> open(const std::string& path, Creation creation, mode_t mode = 0700,
                                               std::size_t created = 1);

  TrustedDirectory(TrustedDirectory&&) noexcept = default;
  TrustedDirectory& operator=(TrustedDirectory&&) noexcept = default;
  TrustedDirectory(const TrustedDirectory&) = delete;
  TrustedDirectory& operator=(const TrustedDirectory&) = delete;
  ~TrustedDirectory() = default;

  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }
  // path() + "/" + name, for messages and for libraries that take paths.
  std::string pathOf(std::string_view name) const;

  // The owned directory `name` inside this one, created with `mode` when
  // missing and createMissing. Nothing when missing and existingOnly.
  std::optional<TrustedDirectory> child(std::string_view name, Creation creation, mode_t mode = 0700) const;

  // The status of the entry `name`, not following a symbolic link; nothing
  // when there is no such entry.
  std::optional<struct stat> status(std::string_view name) const;

  // Opens the existing regular file `name` with `flags` (O_RDONLY, O_WRONLY
  // or O_RDWR, and O_APPEND), never following a symbolic link and never
  // blocking on a FIFO, and checks it on the descriptor: a regular file
  // owned by the effective user, writable by nobody else (and, when secret,
  // readable by nobody else). Nothing when there is no such entry.
  std::optional<FileDescriptor> openFile(std::string_view name, int flags, Sensitivity sensitivity) const;

  // Creates the file `name`, which must not exist (EEXIST), with exactly
  // `mode` whatever the umask, opened with `flags` (O_WRONLY or O_RDWR).
  FileDescriptor createFile(std::string_view name, int flags, mode_t mode) const;

  // Creates a file with a fresh name `prefix` + six random characters, as
  // createFile. Returns the name and the descriptor.
  std::pair<std::string, FileDescriptor> createTemporaryFile(std::string_view prefix, int flags, mode_t mode) const;

  // Renames `from` to `to` inside this directory only if `to` is free;
  // false when it is taken (then `from` is left as it was).
  bool renameIfAbsent(std::string_view from, std::string_view to) const;

  // Renames `from` over `to` inside this directory, atomically.
  void renameReplacing(std::string_view from, std::string_view to) const;

  // Removes the file `name`; true when it was there.
  bool removeFile(std::string_view name) const;

  // Flushes this directory's entries (fsync).
  void sync() const;

 private:
  TrustedDirectory(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  FileDescriptor fd_;
  std::string path_;
};

// Opens for reading the existing regular file at `path`, which a caller
// named (an input file of a command): its parent directory is opened as by
// TrustedDirectory::openBase, and a symbolic link at the name is followed on
// the same terms (only when it belongs to the effective user or to root; up
// to 40 links). The entry, of any owner, is looked at before it is opened
// and must be a regular file: a FIFO, device, socket or directory is refused
// without being opened. It is opened with O_NOFOLLOW and O_NONBLOCK and
// checked again on the descriptor, which is returned blocking. Throws
// UntrustedPathError (a link of another user, anything but a regular file,
// a parent that openBase refuses) and std::filesystem::filesystem_error (a
// missing file or directory: no_such_file_or_directory).
FileDescriptor openReadableFile(const std::string& path);

// Writes `content` to the file at `path`, which is replaced only by a rename:
// the bytes go to a new file created exclusively beside it with exactly
// `mode`, flushed, then renamed over `path`. A regular file at `path` (of
// another user too, outside sticky directories) is replaced, never written
// through; anything else there (a symbolic link, a device such as /dev/null,
// a FIFO, a directory) is refused and left as it is. The parent directory is
// opened as by TrustedDirectory::openBase. Throws
// std::filesystem::filesystem_error and UntrustedPathError (a parent
// directory that openBase refuses; in a sticky directory, a name that
// another user holds; a name that is not a regular file).
void writeFileReplacing(const std::string& path, std::string_view content, mode_t mode);

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_TRUSTED_FILES_H
