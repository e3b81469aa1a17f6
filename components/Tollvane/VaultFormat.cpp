#include "Tollvane/VaultFormat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <set>
#include <string>

#include "Quarnel/Primitives.h"
#include "Tollvane/DirectoryLock.h"
#include "Tollvane/VaultLayout.h"

namespace KelmCrypt::Tollvane::VaultFormat {

namespace {

using Pellarium::Database;
using Pellarium::DatabaseError;
using Pellarium::Statement;
using Pellarium::Transaction;

constexpr mode_t fileMode = 0600;

// The schema exactly as SQLite keeps it (the text of each CREATE statement as
// it was run). checkFormat compares a file's schema with these texts.
constexpr std::string_view catalogueSchema =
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

constexpr std::string_view fileSchema = "CREATE TABLE kelmcrypt_file (name_set_digest BLOB NOT NULL)";

constexpr std::string_view fingerprintSchema =
    "CREATE TABLE kelmcrypt_fingerprints (container_id INTEGER PRIMARY KEY, password BLOB NOT NULL,"
    " salt BLOB NOT NULL)";

std::string containerSchema(std::int64_t id) {
  return "CREATE TABLE " + containerTable(id) +
         " (entry_key BLOB NOT NULL UNIQUE, type_name BLOB NOT NULL,"
         " nonce BLOB NOT NULL, sealed BLOB NOT NULL)";
}

// The most schema entries checkFormat reads before it calls a file damaged,
// so that a hostile schema cannot make the check walk without end: room for
// the fixed entries (the catalogue, its index, the file table, and the
// fingerprint table of files that have one) and a table and its index for
// each of about 100,000 containers. It bounds what a reader accepts, not
// what a writer makes: creating a container counts nothing. No caller comes
// near it: each container takes two pages of the file, and adding one first
// unlocks every container already there.
constexpr std::size_t maxSchemaRows = 2 * 100'000 + 3;

using NameDigest = std::array<unsigned char, 32>;

[[noreturn]] void damaged(const std::string& what) {
  throw DatabaseError(DatabaseError::Kind::damaged, SQLITE_CORRUPT, what);
}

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
  bool wellFormed = select.step() && select.isBlob(0) && select.blob(0).size() == digest.size();
  if (wellFormed) {
    const auto bytes = select.blob(0);  // valid only until the next step
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    wellFormed = !select.step();
  }
  if (!wellFormed) damaged("the container name digest is malformed");
  return digest;
}

void initialise(const Platform::Env& env, const std::string& path) {
  const Database database(path, connectionOptions(env));
  // The write-ahead log lets readers go on while one process writes, which
  // is what many managers on one vault do. The mode is kept in the file, so
  // every later connection uses it too.
  {
    Statement mode = database.prepare("PRAGMA journal_mode=WAL");
    if (!mode.step() || mode.blobText(0) != "wal") {
      throw DatabaseError(DatabaseError::Kind::other, SQLITE_IOERR,
                          "the file system does not support a write-ahead log");
    }
  }
  database.execute("PRAGMA synchronous=FULL");
  Transaction transaction(database, Transaction::Kind::write);
  database.execute(("PRAGMA application_id=" + std::to_string(applicationId)).c_str());
  database.execute(("PRAGMA user_version=" + std::to_string(formatVersion)).c_str());
  database.execute(std::string(catalogueSchema).c_str());
  database.execute(std::string(fileSchema).c_str());
  database.execute(std::string(fingerprintSchema).c_str());
  database.prepare("INSERT INTO kelmcrypt_file (name_set_digest) VALUES (zeroblob(32))").step();
  transaction.commit();
}

void removeWithSideFiles(const Platform::TrustedDirectory& directory, const std::string& name) noexcept {
  ::unlinkat(directory.fd(), name.c_str(), 0);
  for (const std::string_view suffix : Layout::sideFileSuffixes) {
    ::unlinkat(directory.fd(), (name + std::string(suffix)).c_str(), 0);
  }
}

// The container id of a name "container_<id>", or -1.
std::int64_t containerIdOf(std::string_view name) {
  constexpr std::string_view prefix = "container_";
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 19) return -1;
  std::int64_t id = -1;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.front() == '0') return -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  return error == std::errc() && end == digits.data() + digits.size() ? id : -1;
}

}  // namespace

Pellarium::Database::Options connectionOptions(const Platform::Env& env) {
  Pellarium::Database::Options options;
  options.busyTimeout = lockTimeout(env);
  options.monotonic = env.parts().monotonic;
  // A row holds a key, a type name, a nonce and a sealed value.
  options.maxLength = static_cast<int>(maxValueBytes + maxValueBytes / 64 + 4096);
  return options;
}

std::string containerTable(std::int64_t id) { return "\"container_" + std::to_string(id) + "\""; }

void repairSideFiles(const Platform::TrustedDirectory& directory, const std::string& name) {
  for (const std::string_view suffix : {Layout::walSuffix, Layout::shmSuffix}) {
    const std::string side = name + std::string(suffix);
    const std::optional<struct stat> status = directory.status(side);
    if (!status) continue;
    if (const auto problem = Platform::ownedEntryProblem(*status, false, Platform::Sensitivity::plain);
        problem && (!S_ISREG(status->st_mode) || status->st_uid != ::geteuid())) {
      throw Platform::UntrustedPathError(directory.pathOf(side),
                                         *problem + "; SQLite would use it beside the vault database: remove it while "
                                                    "no process uses the vault, or run as its owner");
    }
    if ((status->st_mode & 07777) == fileMode) continue;
    // The directory is ours and nobody else can change it: the entry just
    // looked at is the one whose mode is set.
    // A read-only file system cannot be put right, and needs not be: only
    // reads happen there.
    if (::fchmodat(directory.fd(), side.c_str(), fileMode, 0) != 0 && errno != ENOENT && errno != EROFS) {
      throw std::filesystem::filesystem_error("cannot set the mode of the side file", directory.pathOf(side),
                                              std::error_code(errno, std::generic_category()));
    }
  }
}

std::string whyNotWritable(const std::string& path) {
  struct statvfs fileSystem {};
  if (::statvfs(path.c_str(), &fileSystem) == 0 && (fileSystem.f_flag & ST_RDONLY) != 0) {
    return "the file system is read-only";
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::strerror(errno);
  if (status.st_uid != ::geteuid()) {
    return "it belongs to uid " + std::to_string(status.st_uid) + ", not to this process's user (uid " +
           std::to_string(::geteuid()) + ")";
  }
  if ((status.st_mode & S_IWUSR) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string("its mode is ") + mode;
  }
  if (::access(path.c_str(), W_OK) != 0) return std::strerror(errno);
  return "SQLite opened it for reading only";
}

void removeAbandonedTemporaries(const Platform::TrustedDirectory& directory) noexcept {
  const int listed = ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(Layout::temporaryPrefix) || Layout::isSideFileName(name)) continue;
    // Named after the process making it: a live maker (this process
    // included) is left alone. A temporary is opened only when its maker is
    // gone: closing a descriptor of a file that a connection of this
    // process has open would drop that connection's locks.
    if (const std::optional<pid_t> maker = Layout::temporaryMaker(name); maker && Layout::processIsAlive(*maker)) {
      continue;
    }
    // Older builds named temporaries without their maker but held a lock on
    // them while making them: a lock we can take means that the maker died.
    const Platform::FileDescriptor file(
        ::openat(directory.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) continue;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) abandoned.push_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : abandoned) removeWithSideFiles(directory, name);
}

bool createIfAbsent(const Platform::Env& env, const Platform::TrustedDirectory& directory, const std::string& name) {
  if (directory.status(name)) return false;
  removeAbandonedTemporaries(directory);
  for (int attempt = 0;; ++attempt) {
    if (directory.status(name)) return false;
    auto [temporary, fd] =
        directory.createTemporaryFile(Layout::temporaryPrefixOfThisProcess(), O_RDWR, fileMode);
    // Held while the file is made: others take a temporary they can lock for
    // one whose maker died. SQLite gives its side files the mode of the
    // database file, 0600.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    try {
      initialise(env, directory.pathOf(temporary));
      // Closed before the file takes its name: once it is a vault, closing a
      // descriptor of it would drop the locks that other connections of
      // this process hold on it.
      fd.close();
      const bool moved = directory.renameIfAbsent(temporary, name);
      removeWithSideFiles(directory, temporary);
      if (moved) directory.sync();
      return moved;
    } catch (const std::filesystem::filesystem_error& error) {
      removeWithSideFiles(directory, temporary);
      // Taken for abandoned in the moment between close and rename.
      if (error.code() != std::errc::no_such_file_or_directory || attempt == 2) throw;
    } catch (...) {
      removeWithSideFiles(directory, temporary);
      throw;
    }
  }
}

void checkFormat(const Database& database) {
  // Two plain pragmas: the table-valued pragma functions would cost as much
  // again as the whole point read of an opening.
  const auto headerField = [&](const char* pragma) {
    Statement field = database.prepare(pragma);
    if (!field.step() || !field.isInteger(0)) damaged("the database header cannot be read");
    return field.integer(0);
  };
  const std::int64_t id = headerField("PRAGMA application_id");
  if (id != applicationId) {
    damaged("not a vault database (application id " + std::to_string(id) + ", expected " +
            std::to_string(applicationId) + ")");
  }
  const std::int64_t version = headerField("PRAGMA user_version");
  if (version != formatVersion) {
    damaged("vault format version " + std::to_string(version) + ", this build reads version " +
            std::to_string(formatVersion));
  }

  // Every schema entry must be one the store makes, with exactly the text it
  // makes it with: a table reshaped on disk (a generated column, a default,
  // a view or trigger) is refused before any of its rows is read.
  Statement schema = database.prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema");
  std::size_t rows = 0;
  bool catalogue = false;
  bool file = false;
  bool fingerprints = false;
  std::set<std::int64_t> tables;
  std::set<std::int64_t> indexes;
  while (schema.step()) {
    if (++rows > maxSchemaRows) damaged("the schema has more entries than any vault database");
    if (!schema.isText(0) || !schema.isText(1) || !schema.isText(2)) damaged("the schema is malformed");
    const std::string_view type = schema.blobText(0);
    const std::string_view name = schema.blobText(1);
    const std::string_view table = schema.blobText(2);
    const bool hasSql = schema.isText(3);
    const std::string_view sql = hasSql ? schema.blobText(3) : std::string_view();
    bool known = false;
    if (type == "table" && name == table && hasSql) {
      if (name == "kelmcrypt_containers" && sql == catalogueSchema && !catalogue) {
        known = catalogue = true;
      } else if (name == "kelmcrypt_file" && sql == fileSchema && !file) {
        known = file = true;
      } else if (name == "kelmcrypt_fingerprints" && sql == fingerprintSchema && !fingerprints) {
        known = fingerprints = true;
      } else if (const std::int64_t container = containerIdOf(name);
                 container > 0 && sql == containerSchema(container)) {
        known = tables.insert(container).second;
      }
    } else if (type == "index" && !hasSql) {
      // The indexes SQLite makes for UNIQUE columns.
      constexpr std::string_view automatic = "sqlite_autoindex_";
      if (name == "sqlite_autoindex_kelmcrypt_containers_1" && table == "kelmcrypt_containers") {
        known = true;
      } else if (name.starts_with(automatic) && name.ends_with("_1")) {
        const std::string_view indexed = name.substr(automatic.size(), name.size() - automatic.size() - 2);
        const std::int64_t container = containerIdOf(indexed);
        known = container > 0 && indexed == table && indexes.insert(container).second;
      }
    }
    if (!known) {
      damaged("the schema holds an entry the store does not make (" + std::string(type) + " " +
              std::string(name.substr(0, 64)) + ")");
    }
  }
  if (!catalogue || !file || tables != indexes) damaged("the schema lacks tables the store makes");
}

void createContainerTable(const Database& database, std::int64_t id) {
  database.execute(containerSchema(id).c_str());
}

std::vector<std::string> containerNames(const Database& database) {
  Statement names = database.prepare("SELECT name FROM kelmcrypt_containers ORDER BY name");
  std::vector<std::string> result;
  NameDigest computed{};
  while (names.step()) {
    if (!names.isBlob(0)) damaged("a container name is not stored as bytes");
    result.emplace_back(names.blobText(0));
    toggleName(computed, result.back());
  }
  // The names come from the catalogue's index, whose order a damaged file
  // may break; and a name listed twice cancels out of the XOR digest, so it
  // is damage whatever the digest says.
  std::sort(result.begin(), result.end());
  if (computed != storedNameDigest(database) || std::adjacent_find(result.begin(), result.end()) != result.end()) {
    damaged("the container names do not match their digest: the catalogue is damaged");
  }
  return result;
}

void writeFingerprints(const Database& database, std::int64_t id, const std::optional<Fingerprints>& fingerprints) {
  Statement exists = database.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'kelmcrypt_fingerprints'");
  if (!exists.step()) {
    if (!fingerprints) return;
    exists.reset();
    database.execute(std::string(fingerprintSchema).c_str());
  }
  Statement erase = database.prepare("DELETE FROM kelmcrypt_fingerprints WHERE container_id = ?1");
  erase.bind(1, id).step();
  if (!fingerprints) return;
  Statement insert =
      database.prepare("INSERT INTO kelmcrypt_fingerprints (container_id, password, salt) VALUES (?1, ?2, ?3)");
  insert.bind(1, id).bind(2, fingerprints->password).bind(3, fingerprints->salt).step();
}

std::optional<Fingerprints> readFingerprints(const Database& database, std::int64_t id) {
  Statement exists = database.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'kelmcrypt_fingerprints'");
  if (!exists.step()) return std::nullopt;
  Statement select = database.prepare("SELECT password, salt FROM kelmcrypt_fingerprints WHERE container_id = ?1");
  select.bind(1, id);
  if (!select.step() || !select.isBlob(0) || !select.isBlob(1)) return std::nullopt;
  const auto password = select.blob(0);
  const auto salt = select.blob(1);
  return Fingerprints{{password.begin(), password.end()}, {salt.begin(), salt.end()}};
}

void recordContainerName(const Database& database, std::string_view name) {
  NameDigest digest = storedNameDigest(database);
  toggleName(digest, name);
  Statement update = database.prepare("UPDATE kelmcrypt_file SET name_set_digest = ?1");
  update.bind(1, digest).step();
}

}  // namespace KelmCrypt::Tollvane::VaultFormat
