// The vault database file: how it is created with safe permissions, how its
// format is recognised, and its catalogue of containers. The layout is
// documented in docs/vault-store.md; a change here is a change of that
// document and of formatVersion.
#ifndef KELMCRYPT_TOLLVANE_VAULT_FORMAT_H
#define KELMCRYPT_TOLLVANE_VAULT_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Pellarium/Database.h"
#include "Platform/Env.h"
#include "Platform/TrustedFiles.h"

namespace KelmCrypt::Tollvane::VaultFormat {

// Written into the SQLite header (PRAGMA application_id, "KCV1"), so that a
// vault file is told apart from any other SQLite database.
inline constexpr std::int32_t applicationId = 0x4B435631;
// PRAGMA user_version of the layout below.
inline constexpr std::int32_t formatVersion = 1;

// The largest key or value the store keeps, and so the largest string or
// blob a connection to a vault file reads at all (SQLITE_LIMIT_LENGTH): a
// hostile file cannot make an opening allocate more.
inline constexpr std::size_t maxValueBytes = 64u << 20;

// How every connection to a vault file is opened.
Pellarium::Database::Options connectionOptions(const Platform::Env& env);

// Internal tables: kelmcrypt_containers, the catalogue (one row per
// container), and kelmcrypt_file (one row: the digest of the set of container
// names, see containerNames). Container tables are named "container_<id>"
// after the catalogue row's id, so that no container name, whatever it holds,
// ever becomes (or collides with) an SQL identifier.

// The quoted SQL identifier of the entries table of container `id`.
std::string containerTable(std::int64_t id);

// Makes sure a vault database named `name` exists in `directory`. When none
// does, one is built and initialised (mode 0600 whatever the umask,
// write-ahead log, empty catalogue) under a temporary name and then moved
// into place only if the name is still free, so that no other process ever
// sees a half-made file there. Temporary files that killed processes left
// are removed first. Returns true when this call created it. Throws
// Pellarium::DatabaseError and std::filesystem::filesystem_error.
bool createIfAbsent(const Platform::Env& env, const Platform::TrustedDirectory& directory, const std::string& name);

// Before a connection opens the database `name` of `directory`: its side
// files, where they exist, must be regular files of this process's user.
// SQLite gives them the database's mode when it makes them, so a database
// write-protected for a while (chmod-ed, or used by a process that cannot
// write it) leaves them so, and every later connection would get the log's
// shared memory read-only and fail every write; such modes are set back to
// 0600. Throws Platform::UntrustedPathError naming a side file of another
// kind or owner, and how to clear it.
void repairSideFiles(const Platform::TrustedDirectory& directory, const std::string& name);

// Why the file at `path` cannot be written by this process, for messages:
// "the file system is read-only", "its mode is 0400", "it belongs to …".
std::string whyNotWritable(const std::string& path);

// Removes temporary databases in `directory` that no live process is making.
void removeAbandonedTemporaries(const Platform::TrustedDirectory& directory) noexcept;

// Checks that the opened file is a vault database of this format: its
// application id, its version, and a schema exactly as the store makes it
// (no other table, index, view, trigger or column). Throws
// Pellarium::DatabaseError(damaged) naming what is wrong.
void checkFormat(const Pellarium::Database& database);

// Creates the entries table of container `id` (inside the caller's write
// transaction).
void createContainerTable(const Pellarium::Database& database, std::int64_t id);

// The container names of the catalogue, in ascending byte order, after
// checking them against the file's name-set digest (an XOR of BLAKE2b hashes
// of the names, kept in a table of its own): a name damaged on disk would
// otherwise make its container look absent, and a new empty one would be
// made in its place. Throws DatabaseError(damaged) on a mismatch.
std::vector<std::string> containerNames(const Pellarium::Database& database);

// Credential fingerprints (kelmcrypt_fingerprints, one row per container
// made with keyed-BLAKE2b credentials; a file made by an older build has
// none until a container is created or re-keyed in it).
// Inside the caller's write transaction: replaces container `id`'s row, or
// only removes it when `fingerprints` is nothing (other credentials).
struct Fingerprints {
  std::vector<unsigned char> password;
  std::vector<unsigned char> salt;
};
void writeFingerprints(const Pellarium::Database& database, std::int64_t id, const std::optional<Fingerprints>& fingerprints);
// Container `id`'s row, if there is one.
std::optional<Fingerprints> readFingerprints(const Pellarium::Database& database, std::int64_t id);

// Adds `name` to the name-set digest (inside the write transaction that adds
// its catalogue row, after containerNames() checked the digest).
void recordContainerName(const Pellarium::Database& database, std::string_view name);

}  // namespace KelmCrypt::Tollvane::VaultFormat

#endif  // KELMCRYPT_TOLLVANE_VAULT_FORMAT_H
