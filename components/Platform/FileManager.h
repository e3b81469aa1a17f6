// Whole-tree copy, removal and move, durable small-file replacement and a
// directory lock: what a crash-safe replacement of a directory is built from.
#ifndef KELMCRYPT_PLATFORM_FILE_MANAGER_H
#define KELMCRYPT_PLATFORM_FILE_MANAGER_H

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace KelmCrypt::Platform {

// Every operation throws std::filesystem::filesystem_error naming the
// operation and the paths; nothing else (std::bad_alloc apart). When an
// operation returns, what it wrote is on disk: files and the directories
// holding their entries have been flushed (fsync).
//
// The operations are virtual so that tests can make chosen calls fail: the
// file manager reaches components through their Env (Platform/Env.h). The
// real manager is stateless and thread-safe.
class FileManager {
 public:
  // Decides how one regular file of a tree is copied: returns false to have
  // its bytes copied as they are, true when it has copied the file itself
  // (durably) or has chosen to leave it out.
  using FileCopier = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;

  FileManager() = default;
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;
  virtual ~FileManager();

  // Copies the file, symbolic link or directory tree at `from` to `to`, which
  // must not exist (EEXIST otherwise). Directories and files keep their
  // permission bits; a directory is 0700 while it is filled; symbolic links
  // are copied as links, never followed. Entries that vanish while the tree
  // is walked are skipped; other file types (sockets, devices, FIFOs) are an
  // error. On failure, what was copied so far stays at `to` for the caller
  // to remove.
  virtual void copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                        const FileCopier& copier = {});

  // Removes the item at `path`, the whole tree for a directory (symbolic
  // links are removed, not followed), and flushes its parent directory.
  // Returns whether anything was there; nothing there is not an error.
  virtual bool removeItem(const std::filesystem::path& path);

  // Renames `from` to `to` on one file system, atomically; `to` must not
  // exist (EEXIST otherwise, never replaced). Flushes both parents.
  virtual void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

  // Replaces the file at `path` atomically with `content`, created with
  // exactly `mode` whatever the umask: written to `path` + ".new", flushed,
  // renamed over `path`, parent flushed. Callers serialise writers of one
  // path.
  virtual void writeFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode);

};

// Copies the bytes of the regular file `from` (not a symbolic link) to the
// new file `to` with the permission bits of `from`, and flushes it. Throws
// std::filesystem::filesystem_error.
void copyFileDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the entries of `directory` (fsync of the directory). Throws
// std::filesystem::filesystem_error.
void syncDirectory(const std::filesystem::path& directory);

// An exclusive advisory lock (flock) on a directory, held while the object
// lives: a second lock on the same directory, in this or another process,
// waits. The kernel releases it when the process dies, so a killed holder
// never leaves it taken. Not copyable.
class DirectoryLock {
 public:
  // Waits for the lock. Throws std::filesystem::filesystem_error when the
  // directory cannot be opened or locked.
  explicit DirectoryLock(const std::filesystem::path& directory);
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  int fd_ = -1;
};

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_FILE_MANAGER_H
