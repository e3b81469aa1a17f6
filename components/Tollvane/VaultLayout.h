// Every name the vault store gives a file, in one place (docs/vault-store.md,
// "File layout"). Inside the vault directory: one database per vault name, SQLite's
// side files beside each, and the store's temporary files. Beside it, in the
// same parent directory: the lock file and the files of a rotation.
#ifndef KELMCRYPT_TOLLVANE_VAULT_LAYOUT_H
#define KELMCRYPT_TOLLVANE_VAULT_LAYOUT_H

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace KelmCrypt::Tollvane::Layout {

// Inside the vault directory: a database being made by a process with this
// PID; renamed to its vault name once complete.
inline constexpr std::string_view temporaryPrefix = ".kelmcrypt-new-";

// Beside the vault directory <vault>, named <vault> + suffix.
inline constexpr std::string_view lockSuffix = ".lock";              // the lock file and shared state
inline constexpr std::string_view recordSuffix = ".rotating";        // a rotation under way: the backup is authoritative
inline constexpr std::string_view backupSuffix = ".backup";          // the copy a rotation puts back
inline constexpr std::string_view partialBackupSuffix = ".backup.partial";  // a copy being made
inline constexpr std::string_view discardSuffix = ".discard";        // a vault directory a restore replaced

// The temporary name prefix of a database this process is making:
// temporaryPrefix + PID + "-".
std::string temporaryPrefixOfThisProcess();

// The PID of the process that named the temporary file `name`; nothing for a
// name without one.
std::optional<pid_t> temporaryMaker(std::string_view name) noexcept;

// True while a process with this PID exists (it may be another program that
// reuses the number: its temporaries then wait for the next cleanup).
bool processIsAlive(pid_t pid) noexcept;

// The suffixes SQLite gives the side files of a database X: its write-ahead
// log, the log's shared memory, and a rollback journal (never ours, but a
// file of that name would be taken for one).
inline constexpr std::string_view walSuffix = "-wal";
inline constexpr std::string_view shmSuffix = "-shm";
inline constexpr std::array<std::string_view, 3> sideFileSuffixes = {walSuffix, shmSuffix, "-journal"};

// True for names SQLite gives its side files beside a database ("X-wal",
// "X-shm", "X-journal").
bool isSideFileName(std::string_view name) noexcept;

// True for every name in the vault directory that is not a vault database:
// side files and temporary files.
bool isStoreFileName(std::string_view name) noexcept;

// Throws VaultError(invalidName) for a name no vault can have: one that is
// not a single path component (empty, ".", "..", holding "/" or NUL), is too
// long for its side files' names, or is a store file name.
void checkVaultName(std::string_view name);

}  // namespace KelmCrypt::Tollvane::Layout

#endif  // KELMCRYPT_TOLLVANE_VAULT_LAYOUT_H
