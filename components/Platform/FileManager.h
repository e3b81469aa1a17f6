// Whole-tree copy, removal and move, and durable small-file replacement,
// inside one opened directory: what a crash-safe replacement of a directory
// is built from.
#ifndef KELMCRYPT_PLATFORM_FILE_MANAGER_H
#define KELMCRYPT_PLATFORM_FILE_MANAGER_H

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace KelmCrypt::Platform {

class TrustedDirectory;

// Every operation works on entries of one opened directory, named by a
// plain name (no slash), and walks trees below it by descriptor, never
// following a symbolic link: a directory above that is renamed or swapped
// meanwhile changes nothing of what is copied, moved or removed. Every
// operation throws std::filesystem::filesystem_error naming the operation
// and the paths (for messages: the directory's path and the names);
// nothing else (std::bad_alloc apart). When an operation returns, what it
// wrote is on disk: files and the directories holding their entries have
// been flushed (fsync).
//
// The operations are virtual so that tests can make chosen calls fail: the
// file manager reaches components through their Env (Platform/Env.h). The
// real manager is stateless and thread-safe.
class FileManager {
 public:
  // One regular file of a tree being copied: its directory and the copy's,
  // both opened, the name it has in both, and both paths for messages and
  // for libraries that take paths.
  struct CopiedFile {
    int fromDirectory;
    int toDirectory;
    std::string name;
    std::filesystem::path fromPath;
    std::filesystem::path toPath;
  };
  // Decides how one regular file of a tree is copied: returns false to have
  // its bytes copied as they are, true when it has copied the file itself
  // (durably, as `name` in `toDirectory`) or has chosen to leave it out.
  using FileCopier = std::function<bool(const CopiedFile& file)>;

  FileManager() = default;
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;
  virtual ~FileManager();

  // Copies the file, symbolic link or directory tree `from` of `directory`
  // to `to` in it, which must not exist (EEXIST otherwise). Directories and
  // files keep their permission bits; a directory is 0700 while it is
  // filled; symbolic links are copied as links, never followed. Entries that
  // vanish while the tree is walked are skipped; other file types (sockets,
  // devices, FIFOs) are an error. On failure, what was copied so far stays
  // at `to` for the caller to remove.
  virtual void copyItem(const TrustedDirectory& directory, std::string_view from, std::string_view to,
                        const FileCopier& copier = {});

  // Removes the entry `name` of `directory`, the whole tree for a directory
  // (symbolic links are removed, not followed), and flushes `directory`.
  // Returns whether anything was there; nothing there is not an error.
  virtual bool removeItem(const TrustedDirectory& directory, std::string_view name);

  // Renames `from` to `to` inside `directory`, atomically; `to` must not
  // exist (EEXIST otherwise, never replaced). Flushes `directory`.
  virtual void moveItem(const TrustedDirectory& directory, std::string_view from, std::string_view to);

  // Replaces the file `name` of `directory` atomically with `content`,
  // created with exactly `mode` whatever the umask: written under a fresh
  // temporary name, flushed, renamed over `name`, `directory` flushed.
  virtual void writeFileAtomically(const TrustedDirectory& directory, std::string_view name, std::string_view content,
                                   mode_t mode);
};

// Copies the bytes of the regular file `name` of the directory `from` (not
// a symbolic link) to the new file `name` of `to` with the permission bits
// of the original, and flushes it. `fromPath` and `toPath` name them in
// messages. Throws std::filesystem::filesystem_error.
void copyFileDurably(const FileManager::CopiedFile& file);

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_FILE_MANAGER_H
