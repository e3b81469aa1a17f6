// The vault directory and everything beside it that belongs to it: the one
// owner of those files (docs/vault-store.md, "File layout" and "Concurrency and locking";
// docs/rotation.md). It opens containers, lists a database's containers,
// holds the directory's lock, and takes, puts back and clears the backup of
// a rotation. Nobody else names, creates or removes a file there.
#ifndef KELMCRYPT_TOLLVANE_VAULT_DIRECTORY_H
#define KELMCRYPT_TOLLVANE_VAULT_DIRECTORY_H

#include <cstdint>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Env.h"
#include "Platform/FileManager.h"
#include "Platform/TrustedFiles.h"
#include "Tollvane/DirectoryLock.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Tollvane {

class VaultManager;

// Thrown when a container would be created in a directory that a rotation,
// restore or recovery changed since the caller read the credentials it
// creates it with: the caller reads them again and retries. Code storage.
class DirectoryChanged : public VaultError {
 public:
  using VaultError::VaultError;
};

// Thrown by an open vault whose container was re-keyed since it was opened:
// the caller must open it again with the new credentials. Code
// wrongCredentials.
class ReKeyed : public VaultError {
 public:
  using VaultError::VaultError;
};

// Thrown when credentials do not open an existing container whose
// credential fingerprints were recorded (docs/vault-store.md, "Credential
// fingerprints"): says which of the password and the salt differs from what
// the container was sealed with. Code wrongCredentials.
class CredentialsMismatch : public VaultError {
 public:
  CredentialsMismatch(const std::string& description, bool passwordDiffers, bool saltDiffers)
      : VaultError(Code::wrongCredentials, description), passwordDiffers_(passwordDiffers), saltDiffers_(saltDiffers) {}
  bool passwordDiffers() const noexcept { return passwordDiffers_; }
  bool saltDiffers() const noexcept { return saltDiffers_; }

 private:
  bool passwordDiffers_;
  bool saltDiffers_;
};

// Thrown by a write that waited for a rotation and found, once it was over,
// that the rotation had re-keyed the container (code wrongCredentials) or
// put a backup in place of the file (code storage): nothing was written.
// The caller, who could not have known, opens the vault again and retries.
class RotatedDuringCall : public VaultError {
 public:
  using VaultError::VaultError;
};

// Thrown by a vault that this process inherited from its parent through
// fork(): connections do not cross a fork, so the vault must be opened again
// in this process. Nothing was read or written. Code storage.
class OpenedBeforeFork : public VaultError {
 public:
  using VaultError::VaultError;
};

// How a container is opened.
struct OpenOptions {
  // existingOnly: nothing is created; a missing directory, database or
  // container is VaultError(notFound).
  Platform::Creation creation = Platform::Creation::createMissing;
  // When given, a container is created only if the directory's generation
  // still has this value inside the creating transaction (DirectoryChanged
  // otherwise).
  std::optional<std::uint64_t> generation;
};

class VaultDirectory : public std::enable_shared_from_this<VaultDirectory> {
 public:
  // Opens the vault directory at `location`. With createMissing the
  // directory (0700, and missing parents) and its lock file are created when
  // absent; with existingOnly nothing is returned when the directory does
  // not exist and no rotation record says that a restore is to finish it (a
  // missing lock file beside an existing directory is made either way:
  // vaults are never used without it). Throws VaultError(storage)
  // for a directory or lock file that is not ours (owner, mode, type; a
  // symbolic link at the vault directory's own name) and for I/O failures,
  // VaultError(invalidName) for a location that names no directory.
  // A recovery it makes uses the files of `env` and logs there.
  static std::shared_ptr<VaultDirectory> open(const Platform::Env& env, const std::string& location,
                                              Platform::Creation creation);

  // The directory this process opened at `location` before, without looking
  // at the path; nothing when there is none. Only for openContainer with
  // `pathUnchecked`, which looks at the vault file's path itself.
  static std::shared_ptr<VaultDirectory> openedBefore(const std::string& location);

  // The directory this thread has pinned for `location` (Pin); nothing when
  // there is none.
  static std::shared_ptr<VaultDirectory> pinned(const std::string& location);

  VaultDirectory(const VaultDirectory&) = delete;
  VaultDirectory& operator=(const VaultDirectory&) = delete;
  ~VaultDirectory();

  // The location as the caller gave it.
  const std::string& location() const noexcept { return location_; }
  DirectoryLock& lock() noexcept { return *lock_; }
  std::uint64_t generation() const noexcept { return lock_->generation(); }

  // Returns at once when no rotation is under way; otherwise waits for it
  // (lockTimeout()) and puts back an interrupted one first (one diagnostic
  // entry). The guard, held shared, keeps a new rotation from starting
  // until it goes. The recovery uses the files of `env` and logs there.
  // Throws VaultError(storage) when the wait runs out or the recovery fails.
  DirectoryLock::Guard waitUntilIdle(const Platform::Env& env);

  // Opens container `details.container` of vault `details.name` in this
  // directory with `details.credentials` (see VaultManager::open). With
  // `pathUnchecked` (a directory from openedBefore): a connection the
  // process kept is used when the vault file at the path is still its own;
  // anything else first makes sure that the location still names this
  // directory, and returns nothing when it does not (open it again).
  // The vault lives in `env`: its random source seals, its diagnostics log.
  std::unique_ptr<VaultManager> openContainer(const Platform::Env& env, const VaultDetails& details,
                                              const OpenOptions& options, bool pathUnchecked = false);

  // Closes every connection this process keeps open without a vault using
  // it (docs/vault-store.md, "Connections"), in every vault directory: for a
  // process about to have its files copied or changed by other means.
  // Thread-safe.
  static void closeIdleConnections();

  // The vault directory itself as opened last (again after a restore);
  // nothing when it is missing. Creates nothing.
  std::shared_ptr<const Platform::TrustedDirectory> existingVault();

  // The directory now under the vault directory's name in the parent
  // opened, looked up afresh (a restore, or any rename inside the parent,
  // may have put another there); nothing when there is none. Creates
  // nothing.
  std::optional<Platform::TrustedDirectory> vaultNow() const;

  // While the object lives, this thread resolves the location of
  // `directory` to it, without a look at the path: what a rotation,
  // recovery or re-binding opens of its vault directory is of the directory
  // it locked, even when a directory on the path is moved or swapped
  // meanwhile. Not copyable; pins nest.
  class Pin {
   public:
    explicit Pin(std::shared_ptr<VaultDirectory> directory);
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin();
  };

  // The container names of the vault `name`, in ascending byte order; empty
  // when no database of that name exists (nothing is created). Throws
  // VaultError (corruptData for a file that is not a vault database or whose
  // catalogue is damaged; storage for I/O; invalidName).
  std::vector<std::string> containerNames(const Platform::Env& env, std::string_view name);

  // True when `name` is a database in this directory.
  bool holdsVault(std::string_view name);

  // ---- For the exclusive holder of lock(): rotations and recovery --------

  // True while the record of a rotation is there: the backup is then the
  // authoritative state of the directory.
  bool rotationRecorded() const;

  // Removes what a rotation leaves behind and no longer needs: a backup
  // without its record, a half-made copy, a directory a restore moved aside.
  // Failures are ignored (the next rotation tries again).
  void removeLeftovers(Platform::FileManager& files) noexcept;

  // Starts a rotation: sets the busy flag, so that writers wait; copies the
  // directory aside (each database as one committed state) and flushes it;
  // then writes the record. When the copy or the record fails, everything
  // it made is removed, the flag cleared, and the error thrown.
  void backUp(const Platform::Env& env);

  // Ends a rotation that succeeded: removes the record (from then on the
  // rotation stands), clears the busy flag and removes the backup (a
  // failure to remove it is ignored).
  void commit(Platform::FileManager& files);

  // Ends a rotation that failed, or an interrupted one: puts the backup in
  // place of the directory (moved aside first, then removed), clears the
  // record and the flag, and raises the generation, so that every process
  // notices that its files were replaced. Restartable: a kill at any point
  // leaves a state that the next call finishes. Throws
  // std::filesystem::filesystem_error, leaving the record and the flag.
  void restore(Platform::FileManager& files);

  // Finishes an interrupted rotation: with its record there, restores with
  // the files of `env`, logs one entry there and returns true; otherwise
  // clears a busy flag that a rotation killed before its record left, and
  // returns false.
  bool recoverInterrupted(const Platform::Env& env);

 private:
  VaultDirectory(std::string location, Platform::TrustedDirectory parent, std::string name,
                 std::shared_ptr<DirectoryLock> lock);

  // The name in parent_ of the vault directory's sibling with `suffix`.
  std::string siblingName(std::string_view suffix) const;
  static std::shared_ptr<VaultDirectory> openUncached(const Platform::Env& env, const std::string& location,
                                                      Platform::Creation creation);
  // True when `status` (of the location) is that of the directory opened.
  bool isDirectory(const struct stat& status) const;

  // The vault directory itself, opened (again after every restore); made
  // when missing and asked to, never while a rotation is under way.
  // Nothing when it is missing and existingOnly. Only a creation waits for
  // a rotation, and only it needs `env`.
  std::shared_ptr<const Platform::TrustedDirectory> vault(const Platform::Env& env, Platform::Creation creation);
  std::shared_ptr<const Platform::TrustedDirectory> vault(const Platform::Env* env, Platform::Creation creation);

  std::string location_;
  Platform::TrustedDirectory parent_;  // holds the vault directory and its siblings
  std::string name_;                   // the vault directory's name in parent_
  std::shared_ptr<DirectoryLock> lock_;

  mutable std::mutex vaultMutex_;
  std::shared_ptr<const Platform::TrustedDirectory> vault_;
  std::uint64_t vaultGeneration_ = 0;
  dev_t vaultDevice_ = 0;
  ino_t vaultInode_ = 0;
};

}  // namespace KelmCrypt::Tollvane

#endif  // KELMCRYPT_TOLLVANE_VAULT_DIRECTORY_H
