/*
 * Creates, checks and catalogues the SQLite files that hold vaults. createIfAbsent builds a new
 * file under a temporary name, where initialise sets the write-ahead log, the header fields, the
 * catalogue and the one-row digest table, and then moves it to its path only if nothing is there
 * yet. checkFormat checks the header fields of an opened file. containerNames lists the
 * catalogue's names and compares them with the digest stored in kelmcrypt_file, and
 * recordContainerName folds one name into or out of that digest.
 */
#include "Pellarium/VaultFile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Quarnel/Primitives.h"

namespace KelmCrypt::Pellarium::VaultFile {

namespace {

using Tollvane::VaultError;

// Owner-only modes, set exactly with chmod and fchmod below, so the umask never widens or narrows
// them.
constexpr mode_t directoryMode = 0700;
constexpr mode_t fileMode = 0600;

constexpr const char* catalogueSchema =
    "CREATE TABLE kelmcrypt_containers ("
    " id INTEGER PRIMARY KEY,"
    " name BLOB NOT NULL UNIQUE,"
    " algorithm INTEGER NOT NULL,"
    " kdf_passes INTEGER NOT NULL,"
    " kdf_memory_kib INTEGER NOT NULL,"
    " salt BLOB NOT NULL,"
    " check_nonce BLOB NOT NULL,"
    " check_sealed BLOB NOT NULL,"
    " key_set_digest BLOB NOT NULL)";

// Holds exactly one row: the XOR of the hashes of every container name in the catalogue, which
// storedNameDigest checks.
constexpr const char* fileSchema = "CREATE TABLE kelmcrypt_file (name_set_digest BLOB NOT NULL)";

using NameDigest = std::array<unsigned char, 32>;

// XORs the 32-byte generic hash of `name` into `digest`. Toggling the same name twice cancels out,
// so one call both adds and removes a name, and the order of names does not matter: {a, b} gives
// H(a)^H(b) either way.
void toggleName(NameDigest& digest, std::string_view name) {
  Quarnel::ensureSodium();
  NameDigest hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                     nullptr, 0);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] ^= hash[i];
}

NameDigest storedNameDigest(const Database& database) {
  Statement select = database.prepare("SELECT name_set_digest FROM kelmcrypt_file");
  NameDigest digest{};
  // Anything but a first row holding a 32-byte BLOB, such as no row, a NULL or 31 bytes, counts as
  // malformed.
  bool wellFormed = select.step() && select.isBlob(0) && select.blob(0).size() == digest.size();
  if (wellFormed) {
    const auto bytes = select.blob(0);  // valid only until the next step
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    // A second row is malformed too, so the step after the copy must report that the statement has
    // finished.
    wellFormed = !select.step();
  }
  if (!wellFormed) {
    throw VaultError(VaultError::Code::corruptData, database.label() + ": the container name digest is malformed");
  }
  return digest;
}

[[noreturn]] void failErrno(const std::string& label, const std::string& doing, int error) {
  throw VaultError(VaultError::Code::storage, label + ": " + doing + " failed: " + std::strerror(error));
}

// Removes a half-made temporary database and whatever SQLite left beside it.
void removeTemporary(const std::string& path) noexcept {
  ::unlink(path.c_str());
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  ::unlink((path + "-journal").c_str());
}

// Best effort: flushing the directory makes the new entry durable, and a failure here is ignored
// rather than undoing a vault that is already in place.
void syncDirectory(const std::string& directory) noexcept {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Moves `from` to `to` only if `to` does not exist. False when it exists.
bool moveIntoPlace(const std::string& from, const std::string& to, const std::string& label) {
  // RENAME_NOREPLACE makes the check and the move one step, so a file that another process put at
  // `to` meanwhile is never replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL and ENOSYS mean that the file system or kernel lacks the flag; every other error is
  // final.
  if (errno != EINVAL && errno != ENOSYS) failErrno(label, "moving the new vault database into place", errno);
  // File systems without RENAME_NOREPLACE: link() refuses an existing name
  // just as well.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  failErrno(label, "moving the new vault database into place", errno);
}

// Runs on the temporary file, so no other process sees the file half made.
void initialise(const std::string& path, const std::string& label) {
  const Database database(path, label);
  // The write-ahead log lets readers go on while one process writes, which
  // is what many managers on one vault do. The mode is kept in the file, so
  // every later connection uses it too.
  {
    Statement mode = database.prepare("PRAGMA journal_mode=WAL");
    if (!mode.step() || mode.blobText(0) != "wal") {
      throw VaultError(VaultError::Code::storage, label + ": the file system does not support a write-ahead log");
    }
  }
  database.execute("PRAGMA synchronous=FULL");
  // One write transaction, so the header fields, both tables and the digest row are committed
  // together or not at all.
  Transaction transaction(database, Transaction::Kind::write);
  database.execute(("PRAGMA application_id=" + std::to_string(applicationId)).c_str());
  database.execute(("PRAGMA user_version=" + std::to_string(formatVersion)).c_str());
  database.execute(catalogueSchema);
  database.execute(fileSchema);
  // Zero is the digest of an empty set of names, the identity of the XOR in toggleName.
  database.prepare("INSERT INTO kelmcrypt_file (name_set_digest) VALUES (zeroblob(32))").step();
  transaction.commit();
}

}  // namespace

// Double-quoted identifier: id 7 gives "container_7" in quotes.
std::string containerTable(std::int64_t id) { return "\"container_" + std::to_string(id) + "\""; }

bool isSideFileName(std::string_view name) noexcept {
  // The name must be longer than the suffix, so "x-wal" matches but "-wal" alone does not.
  for (const std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

void ensureDirectory(const std::string& location, const std::string& label) {
  struct stat status {};
  if (::stat(location.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) {
      throw VaultError(VaultError::Code::storage,
                       label + ": the vault location " + quotedForMessage(location) + " is not a directory");
    }
    return;
  }
  // Creates each missing prefix in turn. For "/a/b" the first search starts at 1, so it skips the
  // root and yields "/a" and then "/a/b". In "a//b" the prefix "a/" ends in a slash and is
  // skipped.
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = location.find('/', end + 1);
    const std::string prefix = location.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), directoryMode) == 0) {
      // mkdir applies the umask; the mode must not depend on it.
      if (::chmod(prefix.c_str(), directoryMode) != 0) failErrno(label, "setting the mode of the vault directory", errno);
      continue;
    }
    if (errno != EEXIST) failErrno(label, "creating the vault directory " + quotedForMessage(prefix), errno);
    // An existing prefix must be a directory; stat follows symbolic links, so a link to a
    // directory passes.
    if (::stat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      throw VaultError(VaultError::Code::storage,
                       label + ": " + quotedForMessage(prefix) + " on the vault location is not a directory");
    }
  }
}

// Returns false when anything already exists at `path` (lstat, so even a dangling link counts) or
// when another process got its file there first.
bool createIfAbsent(const std::string& path, const std::string& label) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return false;
  if (errno != ENOENT) failErrno(label, "examining the vault database file", errno);

  const std::size_t slash = path.rfind('/');
  // The parent directory: "/v" gives "/", "d/v" gives "d" and "v" gives ".", so the temporary file
  // lands on the same file system as `path`.
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string temporary = directory + "/.kelmcrypt-new-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) failErrno(label, "creating the vault database file", errno);
  // mkstemp already asks for 0600; fchmod makes it exact whatever the umask.
  // SQLite gives its side files the mode of the database file.
  const bool modeSet = ::fchmod(fd, fileMode) == 0;
  // Kept before close, which may change errno.
  const int modeError = errno;
  ::close(fd);
  try {
    if (!modeSet) failErrno(label, "setting the mode of the vault database file", modeError);
    initialise(temporary, label);
    const bool moved = moveIntoPlace(temporary, path, label);
    // After a successful move this removes only the side files SQLite left; when the move was
    // refused it also removes the unused temporary.
    removeTemporary(temporary);
    if (moved) syncDirectory(directory);
    return moved;
  } catch (...) {
    removeTemporary(temporary);
    throw;
  }
}

void checkFormat(const Database& database) {
  // Two plain pragmas: the table-valued pragma functions would cost as much
  // again as the whole point read of an opening.
  const auto headerField = [&](const char* pragma) {
    Statement field = database.prepare(pragma);
    // A missing row or a non-integer value means that the header is unreadable, which is reported
    // as corruptData.
    if (!field.step() || !field.isInteger(0)) {
      throw VaultError(VaultError::Code::corruptData, database.label() + ": the database header cannot be read");
    }
    return field.integer(0);
  };
  const std::int64_t id = headerField("PRAGMA application_id");
  if (id != applicationId) {
    throw VaultError(VaultError::Code::corruptData, database.label() + ": not a vault database (application id " +
                                                        std::to_string(id) + ", expected " +
                                                        std::to_string(applicationId) + ")");
  }
  const std::int64_t version = headerField("PRAGMA user_version");
  if (version != formatVersion) {
    throw VaultError(VaultError::Code::corruptData, database.label() + ": vault format version " +
                                                        std::to_string(version) + ", this build reads version " +
                                                        std::to_string(formatVersion));
  }
}

void createContainerTable(const Database& database, std::int64_t id) {
  const std::string sql = "CREATE TABLE " + containerTable(id) +
                          " (entry_key BLOB NOT NULL UNIQUE, type_name BLOB NOT NULL,"
                          " nonce BLOB NOT NULL, sealed BLOB NOT NULL)";
  database.execute(sql.c_str());
}

std::vector<std::string> containerNames(const Database& database) {
  // ORDER BY name gives the ascending list. Recomputing the digest over every row reveals any name
  // added, lost or altered without its matching toggle.
  Statement names = database.prepare("SELECT name FROM kelmcrypt_containers ORDER BY name");
  std::vector<std::string> result;
  NameDigest computed{};
  while (names.step()) {
    if (!names.isBlob(0)) {
      throw VaultError(VaultError::Code::corruptData, database.label() + ": a container name is not stored as bytes");
    }
    result.emplace_back(names.blobText(0));
    toggleName(computed, result.back());
  }
  if (computed != storedNameDigest(database)) {
    throw VaultError(VaultError::Code::corruptData,
                     database.label() + ": the container names do not match their digest: the catalogue is damaged");
  }
  return result;
}

// Reads the stored digest, which throws corruptData if it is malformed, toggles `name` in it and
// writes it back over the single row.
void recordContainerName(const Database& database, std::string_view name) {
  NameDigest digest = storedNameDigest(database);
  toggleName(digest, name);
  Statement update = database.prepare("UPDATE kelmcrypt_file SET name_set_digest = ?1");
  update.bind(1, digest).step();
}

}  // namespace KelmCrypt::Pellarium::VaultFile
