// KelmVaultManager: the agent's encrypted vaults, one per module and
// submodule, unlocked through the machine-bound master vault.
#ifndef KELMCRYPT_KELM_VAULT_MANAGER_H
#define KELMCRYPT_KELM_VAULT_MANAGER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmcrypt/VaultTypes.h"
#include "kelmcrypt/export.h"

namespace KelmCrypt {

namespace detail {
struct KelmVaultManagerAccess;
}

// A handle on one opened vault.
//
// A module vault (module M, submodule S) is container S of the vault database
// M under KelmAgent::vaultPath(). It opens with the credentials record kept
// under the key M in the master vault (vault "Master", container "KeyChain"),
// which is created with fresh random values when the module has none yet; the
// master vault itself opens with the master key and the agent salt.
//
// Every successful store, retrieve, delete and wipe writes one row to the
// access log ("vaultaccess" in KelmAgent::userLogsPath()): time,
// process(PID), operation, module-submodule, key. Values never reach the log.
// A failed operation writes no row and throws the vault store's
// Tollvane::VaultError unchanged.
//
// A manager is opened fully or not at all; it is not thread-safe (open one
// per thread), while managers in any number of threads and processes may use
// the same vault at once. Not copyable. A process may fork with managers
// open: the parent's go on, and a manager that a child inherited opens its
// vault again in the child at its first operation (docs/vault-store.md,
// "Connections").
class KELMCRYPT_EXPORT KelmVaultManager : public Tollvane::VaultManaging {
 public:
  // Selects the master-vault constructors.
  struct MasterVault {};
  // Selects the constructors that open only what exists.
  struct ExistingOnly {};

  // Opens the vault of `module` and `submodule`, creating the vault, and the
  // module's credentials record, when absent. A module name that cannot name
  // a file, and the two names the master vault keeps for itself ("Master",
  // its own database, and "Utility", the common credential), give
  // VaultError(invalidName). Waits while a rotation of the vault directory
  // is under way (up to the lock timeout, see docs/vault-store.md) and puts
  // back an interrupted one first. Throws Tollvane::VaultError: from opening
  // the master vault, from reading the module's record (any failure but its
  // absence: an unreadable record is never replaced), from storing a new
  // record, or from opening the vault.
  KelmVaultManager(std::string_view module, std::string_view submodule);

  // The same, but creates nothing (no directory, vault, container or
  // record): VaultError(notFound) when the vault directory, the master
  // vault, the module's record, its database or the container is missing.
  KelmVaultManager(std::string_view module, std::string_view submodule, ExistingOnly);

  // Opens the master vault, creating it when absent. Throws
  // Tollvane::VaultError.
  explicit KelmVaultManager(MasterVault);
  // Opens the master vault only if it exists (VaultError(notFound)
  // otherwise).
  KelmVaultManager(MasterVault, ExistingOnly);

  ~KelmVaultManager() override;

  // The vault's name (module or "Master") and container (submodule or
  // "KeyChain").
  const std::string& module() const noexcept;
  const std::string& subModule() const noexcept;

  // The vault operations; see Tollvane::VaultManaging for their contracts.
  // Each writes its access-log row after the vault store succeeded.
  //
  // Writes wait while a rotation of the vault directory is under way (up to
  // the lock timeout) and go on afterwards, under the module's record as the
  // rotation left it. A manager whose container was re-keyed by a rotation
  // that ended before the call finds out at its next operation: reads open
  // the vault again with the module's new record by themselves; writes
  // throw VaultError(wrongCredentials) and never seal anything under the old
  // record. A manager whose file was replaced or removed since it was opened
  // (a backup put back by an interrupted rotation's recovery, a removed
  // directory) reads what the directory holds now and throws
  // VaultError(storage) on writes: it never acknowledges a write that no
  // later opening could read.
  //
  // retrieveKeys() lists nothing when the vault cannot be read, and then
  // logs why and sets lastFailure() (kelmcrypt/Failure.h) to the reason;
  // one that lists the keys clears it. No row.
  void store(std::string_view value, std::string_view key) override;
  std::string retrieveValue(std::string_view key) override;
  std::vector<std::string> retrieveKeys() noexcept override;  // no row
  void remove(std::string_view key) override;                 // a "Delete" row
  void wipeAll() override;                                    // a "Wipe" row, key "--"
  void storeEncoded(std::string_view typeName, std::string_view encoded, std::string_view key) override;
  std::string retrieveEncoded(std::string_view key, std::string_view typeName) override;

  // Every key of the vault, like retrieveKeys(), but throws VaultError when
  // the vault cannot be read instead of listing nothing. No row.
  std::vector<std::string> listKeys();

  // store(codable, key) and retrieve<T>(key), as for every vault.
  using Tollvane::VaultManaging::retrieve;
  using Tollvane::VaultManaging::store;

  // ---- Rotation of every vault's credentials -------------------------------

  // One step of a rotation, reported to a RotationObserver as it happens.
  // Names only: never a password, salt or value.
  struct RotationProgress {
    enum class Step {
      restoredInterrupted,  // an earlier rotation was found interrupted; its backup was put back first
      backedUp,             // the vault directory has been copied aside
      moduleStarted,        // the credentials record `module` is next
      containerRekeyed,     // container `container` of `module` re-keyed, its new record stored
      moduleUnchanged,      // `module` has no vault database: its record was left as it was
      masterRekeyed,        // the master vault now opens only with the new master credentials
      committed,            // every step succeeded; the backup goes
      rolledBack,           // a step failed and the vault directory was put back; the error follows
    };
    Step step;
    // Valid during the call only.
    std::string_view module{};     // for moduleStarted, containerRekeyed, moduleUnchanged
    std::string_view container{};  // for containerRekeyed
    std::size_t moduleIndex = 0;   // 1-based position of `module` among the master vault's
    std::size_t moduleCount = 0;   // moduleCount records
  };
  // Called on the rotating thread. An exception it throws fails the rotation
  // at that point like a failed step (except from rolledBack, where it is
  // dropped).
  using RotationObserver = std::function<void(const RotationProgress&)>;

  // Rotates every vault (rotateVaultKeys) and re-keys the master vault to
  // `newPassword` and `newSalt` with the second cipher algorithm. Afterwards
  // the master vault opens only with those credentials, and the library
  // opens the master vault only with the credentials it derives (the master
  // key and the agent salt): this form is for callers who manage their own
  // derivation; rotateVaultKeysToMaster derives them from files. Throws as
  // rotateVaultKeys. The arguments are copied and the copies wiped.
  static void rotateMasterVault(std::string_view newPassword, std::string_view newSalt,
                                const RotationObserver& observer = {});

  // Gives every module vault new credentials in one all-or-nothing pass over
  // KelmAgent::vaultPath() (docs/rotation.md):
  //   1. The vault directory's lock is taken exclusively: openings and
  //      writes in every process wait until the rotation ends (reads of open
  //      vaults go on). The whole vault directory is copied aside to
  //      vaultPath() + ".backup" (each database as one committed state) and
  //      flushed; then the record vaultPath() + ".rotating" (0600) marks the
  //      rotation as under way.
  //   2. For each key K of the master vault, in ascending order: its record
  //      is read (a "Retrieve" row, module "Master-KeyChain"), a new record is
  //      made (a new salt, then a new key), and every container of the
  //      database K is opened with the old record, re-keyed to the new one,
  //      and the new record stored (one "Store" row per container). A key
  //      with no database keeps its record, and so does "Utility", the common
  //      credential, whatever databases exist.
  //   3. When `newMasterCredentials` is given, the master vault is re-keyed to
  //      it (no row), and a fresh connection must open it with them before
  //      the rotation commits; absent, the master vault keeps its
  //      credentials.
  //   4. The record is removed, then the backup.
  // When any step of 2 to 4 fails (listing the master vault's keys or a
  // database's containers included), everything opened is released and the
  // backup is put back in place of the vault directory: the step's error is
  // then thrown, or the error of putting the backup back when that fails too
  // (the backup and the record then stay; the next opening, rotation or
  // recoverInterruptedRotation puts it back). When the copy in 1 fails, its
  // error is thrown and nothing has changed.
  //
  // A rotation that finds the record of an earlier, interrupted rotation
  // (killed, or whose restore failed) first puts that backup back, says so
  // (a diagnostic entry and restoredInterrupted), then proceeds; a backup
  // without the record is stale and is removed.
  //
  // Throws Tollvane::VaultError (the vault store, reading the database
  // catalogues, the lock; wrongCredentials before anything happens for new
  // master credentials with an empty password) and
  // std::filesystem::filesystem_error (a missing vault directory, copying,
  // moving or removing directories, writing the record).
  //
  // Thread-safe and process-safe: rotations and recoveries of one vault
  // directory take turns. A manager opened before the rotation finds out at
  // its next operation (see store()).
  static void rotateVaultKeys(const std::optional<Tollvane::VaultCredentials>& newMasterCredentials,
                              const RotationObserver& observer = {});

  // Files from which master credentials are derived the way the library
  // derives its own (docs/key-chain.md): the master key from a
  // master-key table, the agent salt from a machine binding. What is left
  // empty comes from this process: its table (KELMCRYPT_MASTER_KEY_TABLE or
  // the built-in one) and its machine binding.
  struct MasterCredentialsSource {
    std::string masterKeyTableFile;  // 49 integers, the format KELMCRYPT_MASTER_KEY_TABLE takes
    std::string uuidFile;            // a file holding a UUID, as KELMCRYPT_PLATFORM_UUID_FILE
    std::string bindingSecretFile;   // a binding secret (32 bytes), as KELMCRYPT_BINDING_FILE
  };

  // Moves the master vault to this process's credentials after the machine
  // binding or the master-key table changed: opens the master vault with the
  // credentials `from` derives (the old binding or table), re-keys it to
  // those this process derives now (making this machine's binding secret
  // when it has none yet), checks that a fresh opening succeeds, and only
  // then commits. Runs under the rotation's lock with its backup and record
  // (docs/rotation.md, "Re-binding"): a failure puts the backup back, a kill
  // is recovered by the next opening, nothing is lost. Module vaults and
  // their records are untouched. Throws VaultError (wrongCredentials when
  // `from` does not open the master vault either; bindingUnreadable),
  // std::invalid_argument (a file of `from` that cannot be read or parsed)
  // and std::filesystem::filesystem_error as rotateVaultKeys. Thread-safe and
  // process-safe as rotateVaultKeys.
  static void rebindMasterVault(const MasterCredentialsSource& from, const RotationObserver& observer = {});

  // rotateVaultKeys with new master credentials derived from `to` (a new
  // master-key table, or another binding), which are checked to open the
  // master vault in a fresh connection before the backup goes. Afterwards
  // only a process that derives the same credentials (that has the same
  // table and binding) opens the master vault.
  static void rotateVaultKeysToMaster(const MasterCredentialsSource& to, const RotationObserver& observer = {});

  // Finishes what an interrupted rotation left: when the record
  // vaultPath() + ".rotating" exists, puts the backup back in place of the
  // vault directory (or, when an earlier recovery already did, only clears
  // the record) and returns true, after a diagnostic entry; returns false
  // when there is no record. Every opening of a vault does the same by
  // itself before it reads anything; this is for operators. Restartable:
  // killed at any point, the next call finishes the job. Throws
  // std::filesystem::filesystem_error, leaving the record in place, and
  // Tollvane::VaultError (the lock). Thread-safe and process-safe as
  // rotateVaultKeys.
  static bool recoverInterruptedRotation();

  // True while the record vaultPath() + ".rotating" is there: a rotation or
  // re-binding is under way in some process, or was interrupted and its
  // backup waits to be put back (by the next opening of a vault, rotation or
  // recoverInterruptedRotation). False when there is no record, or no vault
  // directory's parent. Reads only; takes no lock, so the answer can be
  // out of date by the time it is used: for reports, not for deciding
  // whether to recover (recoverInterruptedRotation decides that itself).
  // Throws VaultError(storage) when the record cannot be examined, or is
  // there but was not made by this process's user (the library refuses to
  // act on it).
  static bool isRotationPending();

  // True while another process runs a rotation, re-binding or recovery of
  // the vault directory: it holds the directory's lock exclusively
  // (docs/vault-store.md, "The lock file and the directory's shared
  // state"). The lock goes with its process, so a record that
  // isRotationPending() reports while this is false was left by a rotation
  // that no longer runs, and waits for its recovery; while this is true the
  // record is that process's own and goes when it finishes. False when there
  // is no lock file, and for rotations of this process. Reads only; takes no
  // lock, so the answer can be out of date by the time it is used: for
  // reports. Throws VaultError(storage) when the lock file cannot be
  // examined or is not one of this user's (the library refuses to use it).
  // Thread-safe.
  static bool isRotationRunning();

  // Where a rotation keeps its copy of the vault directory while it runs
  // (vaultPath() + ".backup", docs/rotation.md); the copy exists only then
  // and while an interrupted rotation waits for its recovery. For messages.
  static std::string rotationBackupPath();

 private:
  friend struct detail::KelmVaultManagerAccess;
  struct Rep;
  // The library's own way to open a vault in an environment of its choosing
  // (detail::KelmVaultManagerAccess); not exported.
  KELMCRYPT_NO_EXPORT explicit KelmVaultManager(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_KELM_VAULT_MANAGER_H
