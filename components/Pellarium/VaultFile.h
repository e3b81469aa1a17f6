// The vault database file: where it lives, how it is created with safe
// permissions, how its format is recognised, and its catalogue of containers.
// The layout is documented in docs/vault-store.md; a change here is a change
// of that document and of formatVersion.
#ifndef KELMCRYPT_PELLARIUM_VAULT_FILE_H
#define KELMCRYPT_PELLARIUM_VAULT_FILE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Pellarium/Database.h"

namespace KelmCrypt::Pellarium::VaultFile {

// Written into the SQLite header (PRAGMA application_id, "KCV1"), so that a
// vault file is told apart from any other SQLite database.
inline constexpr std::int32_t applicationId = 0x4B435631;
// PRAGMA user_version of the layout below.
inline constexpr std::int32_t formatVersion = 1;

// Internal tables: kelmcrypt_containers, the catalogue (one row per
// container), and kelmcrypt_file (one row: the digest of the set of container
// names, see containerNames). Container tables are named "container_<id>"
// after the catalogue row's id, so that no container name, whatever it holds,
// ever becomes (or collides with) an SQL identifier.

// The quoted SQL identifier of the entries table of container `id`.
std::string containerTable(std::int64_t id);

// True for names SQLite gives its side files beside a database ("X-wal",
// "X-shm", "X-journal"): a vault of such a name would be mistaken for, or
// destroyed as, the side file of vault "X".
bool isSideFileName(std::string_view name) noexcept;

// Creates the directory `location` and any missing parent, each with mode
// 0700 whatever the umask; existing directories are left as they are.
// Throws VaultError(storage), naming `label`.
void ensureDirectory(const std::string& location, const std::string& label);

// Makes sure a vault database exists at `path`. When none does, one is built
// and initialised (mode 0600 whatever the umask, write-ahead log, empty
// catalogue) under a temporary name beside it and then moved into place only
// if the path is still free, so that no other process ever sees a half-made
// file there. Returns true when this call created it. Throws
// VaultError(storage).
bool createIfAbsent(const std::string& path, const std::string& label);

// Checks that the opened file is a vault database of this format: its
// application id and its version. (A file without the internal tables fails
// when a statement on them is prepared.) Throws VaultError (corruptData for a
// foreign, damaged or newer file; storage for I/O).
void checkFormat(const Database& database);

// Creates the entries table of container `id` (inside the caller's write
// transaction).
void createContainerTable(const Database& database, std::int64_t id);

// The container names of the catalogue, in ascending byte order, after
// checking them against the file's name-set digest (an XOR of BLAKE2b hashes
// of the names, kept in a table of its own): a name damaged on disk would
// otherwise make its container look absent, and a new empty one would be
// made in its place. Throws VaultError(corruptData) on a mismatch.
std::vector<std::string> containerNames(const Database& database);

// Adds `name` to the name-set digest (inside the write transaction that adds
// its catalogue row, after containerNames() checked the digest).
void recordContainerName(const Database& database, std::string_view name);

}  // namespace KelmCrypt::Pellarium::VaultFile

#endif  // KELMCRYPT_PELLARIUM_VAULT_FILE_H
