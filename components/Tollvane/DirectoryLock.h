// The lock file of a vault directory and the small state every process that
// uses the directory shares through it (docs/vault-store.md, "The lock file and
// the directory's shared state").
//
// The file <vault>.lock (mode 0600, owned by the effective user) holds one
// page, mapped by every process that opens a vault of the directory:
//   - the generation, a counter raised by every rotation, restore and
//     recovery, so that a process learns with one memory load whether
//     anything replaced or re-keyed files since it last looked;
//   - the busy flag, set while a rotation is under way, and left set when one
//     was interrupted, until the backup is put back.
// Writers read the flag inside their write transaction and, when it is set,
// back off and wait for the directory lock, so no write ever lands while a
// rotation copies, re-keys or restores files. Two byte-range locks on the
// file (open file description locks, released by the kernel when a process
// dies) give the directory lock: shared for waiting out a rotation,
// exclusive for rotating and recovering. A rotation first takes a gate
// that stops new shared holders, so a steady stream of them cannot starve
// it.
#ifndef KELMCRYPT_TOLLVANE_DIRECTORY_LOCK_H
#define KELMCRYPT_TOLLVANE_DIRECTORY_LOCK_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Env.h"
#include "Platform/FileDescriptor.h"
#include "Platform/TrustedFiles.h"

namespace KelmCrypt::Pellarium {
struct WriterTurns;
}

namespace KelmCrypt::Tollvane {

// How long a process waits for a rotation of a vault directory, or for a
// vault database another process holds locked, before it gives up with
// VaultError(storage): the setting KELMCRYPT_LOCK_TIMEOUT in seconds
// (0 to 3600, as `env` gives it now), 30 seconds by default.
std::chrono::milliseconds lockTimeout(const Platform::Env& env);

class DirectoryLock {
 public:
  // The lock of the vault directory `vaultName` inside `parent` for this
  // process, opened and mapped once per process and file and shared by every
  // vault of the directory. With createMissing the file is made (atomically,
  // already holding its page) when absent; when it is made while an older
  // rotation record is there, it starts busy. Nothing when it is absent and
  // existingOnly. Throws VaultError(storage) for a file that is not a lock
  // file of ours (wrong type, owner, mode or size) and for I/O failures. On
  // a read-only file system the lock is opened for reading only (see
  // exclusive and markBusy).
  static std::shared_ptr<DirectoryLock> of(const Platform::TrustedDirectory& parent, std::string_view vaultName,
                                           Platform::Creation creation);

  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

  // The vault directory's path, for messages.
  const std::string& vaultPath() const noexcept { return vaultPath_; }

  std::uint64_t generation() const noexcept;
  bool busy() const noexcept;

  // Where the writers of the vault file with inode `file`, in every process
  // that uses the directory, take turns for its write lock
  // (Pellarium::Transaction): a slot of the lock file's page, valid while
  // this object lives. Nothing on a read-only file system.
  Pellarium::WriterTurns* writerTurns(ino_t file) noexcept;

  // True when this thread holds the lock exclusively: its own writes then
  // go ahead although the busy flag is set.
  bool heldExclusivelyByThisThread() const noexcept;
  // True when this thread holds it, shared or exclusively.
  bool heldByThisThread() const noexcept;
  // True when another process holds it exclusively: a rotation, re-binding
  // or recovery runs there now (the kernel lets go of a dead process's
  // locks). Takes no lock; the answer may be out of date when it is used.
  bool heldExclusivelyByOtherProcess() const noexcept;

  // Held while the object lives. A thread that already holds the lock gets
  // a guard that does nothing. Not copyable; movable.
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    explicit operator bool() const noexcept { return lock_ != nullptr; }

   private:
    friend class DirectoryLock;
    Guard(DirectoryLock* lock, bool exclusive) noexcept : lock_(lock), exclusive_(exclusive) {}
    void release() noexcept;
    DirectoryLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  // Waits up to lockTimeout() for the lock, shared: while a rotation holds
  // it, or one is waiting for it. Throws VaultError(storage) naming the
  // cause ("a rotation of DIR is in progress") when the wait runs out.
  // The deadline is lockTimeout(env) on env's monotonic clock.
  Guard shared(const Platform::Env& env);
  // The same, exclusively. Throws VaultError(storage) at once for a lock on
  // a read-only file system.
  Guard exclusive(const Platform::Env& env);

  // Waits until no rotation is under way: returns at once when the busy flag
  // is clear; otherwise takes the lock shared (so waits for the rotation)
  // and, when the flag is still set, the rotation was interrupted: runs
  // `recover` under the exclusive lock. Returns a shared guard held, so that
  // no rotation starts before the caller's next step; a thread that holds
  // the lock already gets an empty guard. Throws as shared() and whatever
  // `recover` throws.
  template <class Recover>
  Guard waitUntilIdle(const Platform::Env& env, Recover&& recover) {
    for (;;) {
      Guard guard = shared(env);
      if (!busy() || heldExclusivelyByThisThread()) return guard;
      guard = Guard();
      {
        const Guard exclusiveGuard = exclusive(env);
        if (busy()) recover();
      }
    }
  }

  // For the exclusive holder: sets or clears the busy flag and raises the
  // generation, durably (the page is flushed before this returns).
  void markBusy(bool busy);
  // For the exclusive holder: raises the generation (files were replaced).
  void advanceGeneration() noexcept;

 private:
  struct Page;
  static constexpr std::size_t turnSlots = 64;

  DirectoryLock(Platform::FileDescriptor fd, Page* page, std::string vaultPath, bool readOnly) noexcept;
  void requireWritable() const;

  void acquire(const Platform::Env& env, bool exclusive);
  void releaseLock(bool exclusive) noexcept;
  bool tryFileLock(short type, off_t start, off_t length) noexcept;
  void flushPage();

  Platform::FileDescriptor fd_;
  Page* page_;
  std::string vaultPath_;
  // Opened for reading only, on a read-only file system: shared() works;
  // exclusive() and markBusy() throw VaultError(storage).
  bool readOnly_;

  // Threads of this process share one open file description, hence one set
  // of file locks: the first shared holder takes the file's shared lock and
  // the last one drops it; an exclusive holder excludes everybody else here.
  std::mutex mutex_;
  std::condition_variable changed_;
  int sharedHolders_ = 0;
  bool exclusiveHeld_ = false;
  int exclusiveWaiting_ = 0;
};

}  // namespace KelmCrypt::Tollvane

#endif  // KELMCRYPT_TOLLVANE_DIRECTORY_LOCK_H
