// The vault store on SQLite: one database file per vault name, one catalogue
// row and one table per container, every value sealed under the container's
// key (docs/vault-store.md).
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <cstdint>
#include <limits>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Pellarium/Database.h"
#include "Platform/Env.h"
#include "Platform/Random.h"
#include "Quarnel/Primitives.h"
#include "Scrivant/Logger.h"
#include "Tollvane/Connections.h"
#include "Tollvane/StoreSupport.h"
#include "Tollvane/VaultDirectory.h"
#include "Tollvane/VaultFormat.h"
#include "Tollvane/VaultLayout.h"
#include "Tollvane/VaultManager.h"
#include "Tollvane/VaultSealing.h"

namespace KelmCrypt::Tollvane {

namespace {

using Pellarium::Database;
using Pellarium::DatabaseError;
using Pellarium::Statement;
using Pellarium::StatementScope;
using Pellarium::Transaction;
using Code = VaultError::Code;
using Platform::Creation;

// Plain strings are stored under the empty type name; Codable types name
// themselves and may not use it.
constexpr std::string_view stringType;

// The largest key the store keeps.
constexpr std::size_t maxKeyBytes = 1u << 20;

std::string describeType(std::string_view typeName) {
  return typeName.empty() ? std::string("a string") : "a value of type " + quotedForMessage(typeName);
}

std::string toString(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string labelOf(std::string_view name, std::string_view container) {
  return "vault " + quotedForMessage(name) + " container " + quotedForMessage(container);
}

// The refusals that need no file system: a vault name that is not one plain
// path component, an empty password.
void validate(const VaultDetails& details) {
  Layout::checkVaultName(details.name);
  if (details.credentials.password.empty()) {
    throw VaultError(Code::wrongCredentials,
                     labelOf(details.name, details.container) + ": an empty password opens no vault");
  }
}

template <std::size_t N>
bool copyExact(std::span<const unsigned char> from, std::array<unsigned char, N>& to) noexcept {
  if (from.size() != N) return false;
  std::copy(from.begin(), from.end(), to.begin());
  return true;
}

std::uint32_t toUint32(std::int64_t value, bool& ok) noexcept {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    ok = false;
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

constexpr std::string_view recordColumns =
    "id, name, algorithm, kdf_passes, kdf_memory_kib, salt, check_nonce, check_sealed, key_set_digest";

ContainerRecord recordFrom(const Statement& select, const std::string& label) {
  ContainerRecord record;
  bool ok = select.isInteger(0) && select.isBlob(1) && select.isInteger(2) && select.isInteger(3) &&
            select.isInteger(4) && select.isBlob(5) && select.isBlob(6) && select.isBlob(7) && select.isBlob(8);
  if (ok) {
    record.id = select.integer(0);
    record.name = std::string(select.blobText(1));
    const std::int64_t algorithm = select.integer(2);
    ok = algorithm == static_cast<std::int64_t>(Quarnel::CipherAlgorithm::argon2id) ||
         algorithm == static_cast<std::int64_t>(Quarnel::CipherAlgorithm::blake2b);
    record.algorithm = static_cast<Quarnel::CipherAlgorithm>(algorithm);
    record.argon2.opsLimit = toUint32(select.integer(3), ok);
    record.argon2.memLimitKiB = toUint32(select.integer(4), ok);
    ok = ok && copyExact(select.blob(5), record.salt) && copyExact(select.blob(6), record.checkNonce) &&
         copyExact(select.blob(8), record.keySetDigest);
    const auto sealed = select.blob(7);
    record.checkSealed.assign(sealed.begin(), sealed.end());
  }
  if (!ok) {
    throw VaultError(Code::corruptData, label + ": the catalogue row of container " + quotedForMessage(record.name) +
                                            " is malformed");
  }
  return record;
}

std::optional<ContainerRecord> readRecord(const Database& database, std::string_view container,
                                          const std::string& label) {
  Statement select =
      database.prepare("SELECT " + std::string(recordColumns) + " FROM kelmcrypt_containers WHERE name = ?1");
  select.bind(1, container);
  if (!select.step()) return std::nullopt;
  return recordFrom(select, label);
}

std::vector<ContainerRecord> readAllRecords(const Database& database, const std::string& label) {
  Statement select = database.prepare("SELECT " + std::string(recordColumns) + " FROM kelmcrypt_containers");
  std::vector<ContainerRecord> records;
  while (select.step()) records.push_back(recordFrom(select, label));
  return records;
}

Quarnel::Argon2Parameters argon2For(Quarnel::CipherAlgorithm algorithm) noexcept {
  return algorithm == Quarnel::CipherAlgorithm::argon2id ? Quarnel::Argon2Parameters::defaults()
                                                         : Quarnel::Argon2Parameters{0, 0};
}

// Checks the credentials against a container's key check; returns its keys,
// or nothing when they do not open it.
std::optional<Sealing::ContainerKeys> tryUnlock(const ContainerRecord& record, std::string_view vaultName,
                                                const VaultCredentials& credentials, const std::string& label) {
  if (record.algorithm != credentials.algorithm) return std::nullopt;
  Sealing::ContainerKeys keys = Sealing::deriveContainerKeys(credentials, record.salt, record.argon2);
  const auto check = Quarnel::aeadOpen(keys.sealing(), record.checkNonce, record.checkSealed,
                                       Sealing::keyCheckAssociatedData(vaultName, record.name));
  if (!check) return std::nullopt;
  const auto expected = Sealing::keyCheckText();
  if (!std::equal(check->begin(), check->end(), expected.begin(), expected.end())) {
    throw VaultError(Code::corruptData, label + ": the key check holds an unexpected text");
  }
  return keys;
}

Sealing::ContainerKeys unlock(const ContainerRecord& record, std::string_view vaultName,
                              const VaultCredentials& credentials, const std::string& label) {
  auto keys = tryUnlock(record, vaultName, credentials, label);
  if (!keys) throw VaultError(Code::wrongCredentials, label + ": the credentials do not open the vault");
  return std::move(*keys);
}

// The fingerprints recorded for a container made with `credentials`: for
// keyed-BLAKE2b credentials only (machine-made keys). A cheap hash of a
// person's password would be a far cheaper target for guessing than the
// Argon2id key check.
std::optional<VaultFormat::Fingerprints> fingerprintsOf(const VaultCredentials& credentials,
                                                        const Sealing::ContainerSalt& containerSalt) {
  if (credentials.algorithm != Quarnel::CipherAlgorithm::blake2b) return std::nullopt;
  const auto password =
      Sealing::credentialFingerprint(Sealing::CredentialField::password, credentials.password, containerSalt);
  const auto salt = Sealing::credentialFingerprint(Sealing::CredentialField::salt, credentials.salt, containerSalt);
  return VaultFormat::Fingerprints{{password.begin(), password.end()}, {salt.begin(), salt.end()}};
}

// Credentials that do not open a container: when the container's
// fingerprints are there, which field differs.
[[noreturn]] void failToOpen(const Database& database, const ContainerRecord& record,
                             const VaultCredentials& credentials, const std::string& label) {
  std::optional<VaultFormat::Fingerprints> stored;
  try {
    stored = VaultFormat::readFingerprints(database, record.id);
  } catch (const DatabaseError&) {
  }
  const std::optional<VaultFormat::Fingerprints> given = fingerprintsOf(credentials, record.salt);
  if (stored && given && record.algorithm == credentials.algorithm) {
    const bool passwordDiffers = stored->password != given->password;
    const bool saltDiffers = stored->salt != given->salt;
    if (passwordDiffers || saltDiffers) {
      const char* which = passwordDiffers && saltDiffers ? "password and salt differ"
                          : passwordDiffers              ? "password differs"
                                                         : "salt differs";
      throw CredentialsMismatch(label + ": the credentials do not open the vault (their " + std::string(which) +
                                    " from those it was sealed with)",
                                passwordDiffers, saltDiffers);
    }
  }
  throw VaultError(Code::wrongCredentials, label + ": the credentials do not open the vault");
}

// Whether a container's catalogue row is the one a connection unlocked.
bool sameRecord(const ContainerRecord& a, const ContainerRecord& b) {
  return a.id == b.id && a.algorithm == b.algorithm && a.argon2 == b.argon2 && a.salt == b.salt &&
         a.checkNonce == b.checkNonce && a.checkSealed == b.checkSealed;
}

// The message of a file that is no longer at its path.
std::string replacedMessage(const std::string& label) {
  return label +
         ": the vault file was replaced or removed since this vault was opened (a rotation was put back, or "
         "the vault directory was removed); open it again";
}

// Begins a write transaction. A rotation holds a database's write lock
// while it copies or re-keys it: a writer that waited for it longer than the
// lock timeout is told so.
Transaction beginWrite(const Database& database, VaultDirectory& directory, const std::string& label) {
  try {
    return Transaction(database, Transaction::Kind::write, directory.lock().writerTurns(database.inode()));
  } catch (const DatabaseError& error) {
    if (error.kind() == DatabaseError::Kind::busy && directory.lock().busy()) {
      throw VaultError(Code::storage, label + ": a rotation of " + directory.lock().vaultPath() +
                                          " is in progress (" + error.what() + ")");
    }
    throw;
  }
}

}  // namespace

namespace {

// SQLite's count of commits by other connections, which tells a connection
// whether anybody changed the file since it last looked.
std::int64_t dataVersionOf(PooledConnection& connection) {
  Statement& version = connection.statement("PRAGMA data_version");
  const StatementScope scope(version);
  return version.step() ? version.integer(0) : -1;
}

// Inside a transaction: when another connection committed since this one
// last looked, the file's format is checked again and the records the
// connection kept are forgotten (any of them may have been re-keyed or
// removed). True when that happened.
bool refreshIfCommittedElsewhere(PooledConnection& connection) {
  const std::int64_t now = dataVersionOf(connection);
  const bool committedElsewhere = now != connection.dataVersion;
  if (committedElsewhere) {
    VaultFormat::checkFormat(*connection.database);
    connection.unlocked.clear();
    connection.dataVersion = now;
  }
  connection.currentAt = connection.database->changeCounter();
  return committedElsewhere;
}

// Recognises the credentials that unlocked a container without keeping
// them: a keyed tag (Quarnel::fieldsTag) of the algorithm, the password and
// the salt under a random key of this process (drawn from the random source
// of the first opening's Env), taken for every opening.
CredentialsTag credentialsTag(const Platform::Env& env, const VaultCredentials& credentials) {
  static const std::array<unsigned char, Quarnel::fieldsTagKeyBytes> processKey = [&env] {
    std::array<unsigned char, Quarnel::fieldsTagKeyBytes> key{};
    env.random().fill(key);
    return key;
  }();
  const auto algorithm = static_cast<unsigned char>(credentials.algorithm);
  return Quarnel::fieldsTag(processKey, {std::span(&algorithm, 1), Quarnel::bytesOf(credentials.password),
                                         Quarnel::bytesOf(credentials.salt)});
}

// The copy an opened vault keeps of its credentials, for as long as it is
// open: in ordinary memory, wiped, whatever memory the caller's are in. A
// copy into guarded memory would cost every opening a block's system calls
// (docs/security.md, "Secrets in memory"), several times the warm opening
// itself; the keys these credentials unlock are kept in guarded memory.
VaultCredentials keptCopyOf(const VaultCredentials& credentials) {
  return {Secret(credentials.password.view(), Secret::Memory::ordinary),
          Secret(credentials.salt.view(), Secret::Memory::ordinary), credentials.algorithm};
}

// Opens the database of a vault as found on disk (no creation): checks the
// file, then connects. Nothing when there is no file.
std::unique_ptr<Database> connect(const Platform::Env& env, const Platform::TrustedDirectory& vault,
                                  const std::string& name, const std::string& label) {
  const std::optional<struct stat> status = vault.status(name);
  if (!status) return nullptr;
  if (const auto problem = Platform::ownedEntryProblem(*status, false, Platform::Sensitivity::secret)) {
    throw VaultError(Code::storage, label + ": refusing " + vault.pathOf(name) + ": it " + *problem);
  }
  VaultFormat::repairSideFiles(vault, name);
  auto database = std::make_unique<Database>(vault.pathOf(name), VaultFormat::connectionOptions(env));
  // SQLite opens by path: the file it opened must be the one of the
  // directory opened, not one that a directory renamed or swapped above it
  // put at the path meanwhile.
  if (database->device() != status->st_dev || database->inode() != status->st_ino) {
    throw VaultError(Code::storage, label + ": " + vault.pathOf(name) +
                                        " is not the file of the vault directory opened any more (a directory on its "
                                        "path was moved or swapped meanwhile); nothing was read or written");
  }
  return database;
}

// Whether the file system holding `vault` is mounted read-only.
bool onReadOnlyFileSystem(const Platform::TrustedDirectory& vault) noexcept {
  struct statvfs fileSystem {};
  return ::fstatvfs(vault.fd(), &fileSystem) == 0 && (fileSystem.f_flag & ST_RDONLY) != 0;
}

// Runs `read` in a read snapshot of a connection just opened to the vault
// `name`, and returns the connection. When the usual way cannot read, the
// file is opened another way and `read` runs again (docs/vault-store.md,
// "Connections"; `transient` then says so):
//   - on a full file system SQLite cannot give the write-ahead log its
//     shared memory: the connection keeps the log's index in its own memory
//     and holds the file locked exclusively while it is open (when another
//     process has the file open meanwhile, the shared memory exists and the
//     usual way is tried once more);
//   - on a read-only file system it cannot create the log and its shared
//     memory: a file whose log is absent or empty cannot change there, and
//     is read as immutable (its status is kept, to check after every call
//     that it did not change after all); one whose log holds changes cannot
//     be read correctly without its shared memory, and is refused, saying so.
struct Readable {
  std::unique_ptr<Database> database;
  bool transient = false;                    // see PooledConnection::transient
  std::optional<struct stat> immutableFile;  // see PooledConnection::immutableFile

  // Hands the connection to `connection`, which opened nothing else since.
  void into(PooledConnection& connection, std::uint64_t generation) {
    connection.replaceDatabase(std::move(database), generation);
    connection.transient = transient;
    connection.immutableFile = immutableFile;
  }
};

template <class Read>
Readable readFirst(const Platform::Env& env, const Platform::TrustedDirectory& vault, const std::string& name,
                   std::unique_ptr<Database> database, const std::string& label, Read&& read) {
  const auto attempt = [&](const Database& opened) {
    Transaction snapshot(opened, Transaction::Kind::read);
    read(opened);
    snapshot.commit();
  };
  try {
    attempt(*database);
    return {std::move(database), false, std::nullopt};
  } catch (const DatabaseError& error) {
    const bool full = error.resultCode() == SQLITE_IOERR_SHMSIZE || (error.resultCode() & 0xff) == SQLITE_FULL ||
                      error.systemError() == ENOSPC || error.systemError() == EDQUOT;
    const bool readOnlyFileSystem = !full && onReadOnlyFileSystem(vault);
    if (!full && !readOnlyFileSystem) throw;
    database.reset();
    Pellarium::Database::Options options = VaultFormat::connectionOptions(env);
    std::optional<struct stat> before;
    if (readOnlyFileSystem) {
      const std::optional<struct stat> log = vault.status(name + std::string(Layout::walSuffix));
      if (log && log->st_size > 0) {
        throw VaultError(Code::storage,
                         label + ": " + vault.pathOf(name) +
                             " cannot be read on this read-only file system: its write-ahead log holds changes "
                             "that only a connection able to make the log's shared memory can read (" +
                             error.what() + "); mount it writable, or open the vault where it is writable");
      }
      before = vault.status(name);
      options.immutable = true;
    } else {
      options.exclusiveLocking = true;
      // Refused at once while another process has the file open: then the
      // shared memory exists, and the usual way reads.
      options.busyTimeout = std::chrono::milliseconds(100);
    }
    database = std::make_unique<Database>(vault.pathOf(name), options);
    try {
      attempt(*database);
    } catch (const DatabaseError& again) {
      if (!options.exclusiveLocking || again.kind() != DatabaseError::Kind::busy) throw;
      database = connect(env, vault, name, label);
      if (!database) throw;
      attempt(*database);
      return {std::move(database), false, std::nullopt};
    }
    return {std::move(database), true, before};
  }
}

class SqliteVault final : public VaultManager {
 public:
  // Takes the opening's lease on its connection, in the opening's call,
  // and ends that call.
  SqliteVault(const Platform::Env& env, std::shared_ptr<VaultDirectory> directory, ConnectionLease connection,
              const VaultDetails& details, ContainerRecord record, std::shared_ptr<const Sealing::ContainerKeys> keys)
      : env_(env),
        directory_(std::move(directory)),
        connection_(std::move(connection)),
        vaultName_(details.name),
        container_(details.container),
        credentials_(keptCopyOf(details.credentials)),
        table_(VaultFormat::containerTable(record.id)),
        record_(std::move(record)),
        keys_(std::move(keys)) {
    endCall();
  }

  SqliteVault(const SqliteVault&) = delete;
  SqliteVault& operator=(const SqliteVault&) = delete;
  // The connection goes back to the process's cache for the next opening.
  ~SqliteVault() override = default;

  // Opened from what the connection kept: the first operation makes sure
  // that nobody changed the file meanwhile. A first write does so inside
  // its write transaction (writing, revalidate). A first read first runs as
  // any read does, and keeps what it got when the file's change counter is
  // still the one at which the kept record was found current; otherwise it
  // reads again inside a read transaction, after revalidate (reading).
  void revalidateOnFirstUse() noexcept { unchecked_ = true; }

  void store(std::string_view value, std::string_view key) override {
    guarded(key, [&] { put(stringType, value, key); });
  }

  std::string retrieveValue(std::string_view key) override {
    return guarded(key, [&] { return get(key, stringType); });
  }

  void storeEncoded(std::string_view typeName, std::string_view encoded, std::string_view key) override {
    guarded(key, [&] {
      requireTypeName(typeName, key);
      put(typeName, encoded, key);
    });
  }

  std::string retrieveEncoded(std::string_view key, std::string_view typeName) override {
    return guarded(key, [&] {
      requireTypeName(typeName, key);
      return get(key, typeName);
    });
  }

  std::string storeEncodedIfAbsent(std::string_view typeName, std::string_view encoded,
                                   std::string_view key) override {
    return guarded(key, [&] {
      requireTypeName(typeName, key);
      return putIfAbsent(typeName, encoded, key);
    });
  }

  std::vector<std::string> retrieveKeys() noexcept override {
    try {
      return listKeys();
    } catch (const std::exception& error) {
      Scrivant::logError(
          env_,
          [&] { return Scrivant::Logger::Message("Listing the keys of " + label() + " failed: " + error.what()); },
          __FILE__, __func__, __LINE__);
    } catch (...) {
      Scrivant::logError(
          env_, [&] { return Scrivant::Logger::Message("Listing the keys of " + label() + " failed"); }, __FILE__,
          __func__, __LINE__);
    }
    return {};
  }

  std::vector<std::string> listKeys() override {
    return translated([this] { return label(); }, [&] {
      return inCall([&] {
      return reading([&] {
        std::optional<Transaction> snapshot;
        if (!database().inTransaction()) snapshot.emplace(database(), Transaction::Kind::read);
        std::optional<std::vector<std::string>> keys = verifiedKeys();
        if (!keys) {
          throw VaultError(Code::corruptData,
                           label() + ": the container's keys do not match their digest: rows were lost or altered");
        }
        return std::move(*keys);
      });
      });
    });
  }

  void remove(std::string_view key) override {
    guarded(key, [&] {
      writing([&] {
        Sealing::Digest digest = currentDigest();
        Statement& erase = cached("DELETE FROM {T} WHERE entry_key = ?1");
        {
          StatementScope scope(erase);
          erase.bind(1, key).step();
        }
        if (database().changes() == 1) {
          Sealing::toggle(digest, Sealing::keyDigest(keys_->keySet(), key));
          writeDigest(digest);
        }
      });
    });
  }

  void wipeAll() override {
    translated([this] { return label(); }, [&] {
      inCall([&] {
      writing([&] {
        currentDigest();
        Statement& erase = cached("DELETE FROM {T}");
        {
          StatementScope scope(erase);
          erase.step();
        }
        writeDigest(Sealing::Digest{});
      });
      });
    });
  }

  void rotateVaultKays(const VaultCredentials& newCredentials) override {
    translated([this] { return label(); }, [&] { inCall([&] { rotate(newCredentials); }); });
  }

 private:
  const Database& database() const noexcept { return *connection_->database; }

  // Every operation is one call on the connection, so that the process's
  // cache does not close it meanwhile. A connection the cache closed since
  // the last call (the process keeps only so many open, and none across a
  // fork) is opened again first; one from before a fork is never used.
  template <class Body>
  auto inCall(Body&& body) -> decltype(body()) {
    if (!connection_.ofThisProcess()) {
      throw OpenedBeforeFork(Code::storage,
                             label() + ": opened before fork(): this process inherited the vault from its parent, "
                                       "and connections must not cross a fork; open it again in this process");
    }
    connection_.beginCall();
    struct EndCall {
      SqliteVault& vault;
      ~EndCall() { vault.endCall(); }
    } const end{*this};
    if (!connection_->database && !connection_->moved) reattach();
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      checkImmutableFile();
    } else {
      auto result = body();
      checkImmutableFile();
      return result;
    }
  }

  // Ends the call. A connection opened another way for want of the usual
  // one is closed now: an exclusive lock keeps every other process out
  // while it is open.
  void endCall() noexcept {
    if (connection_->transient) connection_->replaceDatabase(nullptr, connection_->generation);
    connection_.endCall();
  }

  // What a connection read from a file as immutable counts only when the
  // file did not change after all (another mount of the same file system
  // may be writable).
  void checkImmutableFile() const {
    if (!connection_->immutableFile) return;
    const std::string& path = connection_->database->path();
    struct stat now {};
    struct stat log {};
    const struct stat& then = *connection_->immutableFile;
    const bool same = ::stat(path.c_str(), &now) == 0 && now.st_ino == then.st_ino && now.st_size == then.st_size &&
                      now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
                      now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
    const bool noLog = ::stat((path + std::string(Layout::walSuffix)).c_str(), &log) != 0 || log.st_size == 0;
    if (!same || !noLog) {
      throw VaultError(Code::storage, label() + ": " + path +
                                          " changed while it was read on a read-only file system (another mount "
                                          "writes it); try again");
    }
  }

  // The vault and container for messages, made only when one is written.
  std::string label() const { return labelOf(vaultName_, container_); }

  std::string keyLabel(std::string_view key) const { return label() + " key " + quotedForMessage(key); }

  template <class Body>
  auto guarded(std::string_view key, Body&& body) -> decltype(body()) {
    if (key.size() > maxKeyBytes) {
      throw VaultError(Code::invalidName, label() + ": a key of " + std::to_string(key.size()) +
                                              " bytes; keys hold at most " + std::to_string(maxKeyBytes));
    }
    return translated([&] { return keyLabel(key); }, [&] { return inCall(std::forward<Body>(body)); });
  }

  void requireTypeName(std::string_view typeName, std::string_view key) const {
    if (typeName.empty()) {
      throw VaultError(Code::invalidName, keyLabel(key) + ": an encoded value needs a type name");
    }
  }

  // Statements live as long as the connection, shared by every vault that
  // uses it; each is compiled on first use. "{T}" stands for this
  // container's table.
  Statement& cached(std::string_view sqlTemplate) {
    std::string sql(sqlTemplate);
    for (std::size_t at = sql.find("{T}"); at != std::string::npos; at = sql.find("{T}", at)) {
      sql.replace(at, 3, table_);
    }
    return connection_->statement(sql);
  }

  // Every read goes through here. A file that is no longer at its path (a
  // restore put a backup in its place, the directory was removed) is opened
  // again with the same credentials: the values a reader gets are the
  // directory's, never a discarded file's.
  template <class Body>
  auto reading(Body&& body) -> decltype(body()) {
    // The opening that took the connection from its pool has just found the
    // file at the path to be the connection's own.
    const auto checkedAt = std::exchange(connection_->fileCheckedAt, std::nullopt);
    const bool fresh = checkedAt && env_.monotonicNow() - *checkedAt < PooledConnection::freshCheck;
    if (connection_->moved || (!fresh && database().fileHasMoved())) reconnect();
    const std::uint64_t generation = directory_->generation();
    if (generation != connection_->generation) {
      connection_->forgetUnlocked();
      connection_->generation = generation;
    }
    if (!unchecked_) return body();
    // The kept containers were found current at a change counter: a body
    // that read the file at that same counter read what was checked, and
    // needs no transaction of its own to ask. Otherwise (another connection
    // committed, this one wrote, or nothing is known) what it got, value
    // or failure, is dropped and the read is made again after the check.
    if (const std::optional<std::uint32_t> currentAt = connection_->currentAt) {
      const auto unchangedSince = [&]() noexcept { return database().changeCounter() == currentAt; };
      try {
        if constexpr (std::is_void_v<decltype(body())>) {
          body();
          if (unchangedSince()) {
            unchecked_ = false;
            return;
          }
        } else {
          auto result = body();
          if (unchangedSince()) {
            unchecked_ = false;
            return result;
          }
        }
      } catch (...) {
        if (unchangedSince()) {
          unchecked_ = false;
          throw;
        }
      }
    }
    Transaction snapshot(database(), Transaction::Kind::read);
    revalidate();
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      snapshot.commit();
    } else {
      auto result = body();
      snapshot.commit();
      return result;
    }
  }

  // Inside the first operation's transaction, for a vault opened from what
  // its connection kept: when another connection committed since, the
  // container's record is read again; a changed record must still open with
  // this vault's credentials (as an opening would check) or the vault is
  // stale and must be opened again.
  void revalidate() {
    unchecked_ = false;
    if (!refreshIfCommittedElsewhere(*connection_)) return;
    std::optional<ContainerRecord> current = readRecord(database(), container_, label());
    if (!current) {
      throw ReKeyed(Code::wrongCredentials, label() + ": the container changed since it was opened; open it again");
    }
    if (!sameRecord(*current, record_)) {
      std::optional<Sealing::ContainerKeys> keys = tryUnlock(*current, vaultName_, credentials_, label());
      if (!keys) throw ReKeyed(Code::wrongCredentials, label() + ": the container was re-keyed; open it again");
      table_ = VaultFormat::containerTable(current->id);
      record_ = std::move(*current);
      keys_ = std::make_shared<const Sealing::ContainerKeys>(std::move(*keys));
    }
    connection_->unlocked[container_] = {record_, credentialsTag(env_, credentials_), keys_};
  }

  // Every write goes through here: one write transaction, which backs off
  // while a rotation is under way (the busy flag, read inside the
  // transaction, after the write lock is held) and waits for it with the
  // directory lock held, so that no write ever lands in a file that a
  // rotation has copied, is re-keying or is putting back. A file that is
  // not at its path any more (a restore, a removed directory) is never
  // written: its writes could not be read by any later opening. A
  // connection that SQLite opened read-only, or that finds its file's side
  // files read-only, is opened again once (the file may be writable again
  // since), never kept for writes.
  template <class Body>
  void writing(Body&& body) {
    if (connection_->moved) throw VaultError(Code::storage, replacedMessage(label()));
    connection_->fileKnown = false;
    connection_->fileCheckedAt.reset();
    bool reopened = false;
    if (database().isReadOnly()) {
      reopenWritable();
      reopened = true;
    }
    DirectoryLock::Guard waited;
    DirectoryLock& lock = directory_->lock();
    for (;;) {
      prepareWrites();
      std::optional<Transaction> begun;
      try {
        begun.emplace(beginWrite(database(), *directory_, label()));
      } catch (const DatabaseError& error) {
        if (reopened || !refusedAsReadOnly(error)) throw;
        reopenWritable();
        reopened = true;
        continue;
      }
      Transaction& transaction = *begun;
      if (lock.busy() && !lock.heldExclusivelyByThisThread()) {
        transaction.rollback();
        waited = directory_->waitUntilIdle(env_);
        continue;
      }
      // A write that waited for a rotation finds the rotation's outcome:
      // the caller is told apart from one whose vault was stale before it
      // called.
      if (database().fileHasMoved()) {
        if (waited) throw RotatedDuringCall(Code::storage, replacedMessage(label()));
        throw VaultError(Code::storage, replacedMessage(label()));
      }
      // The write lock keeps every other commit out until ours: when the
      // kept containers were current as the transaction began, they are
      // still current after it, at the counter our commit moved on to.
      bool wasCurrent = false;
      try {
        if (unchecked_) revalidate();
        wasCurrent = connection_->currentAt && connection_->currentAt == database().changeCounter();
        body();
      } catch (const ReKeyed& error) {
        if (waited) throw RotatedDuringCall(Code::wrongCredentials, error.what());
        throw;
      }
      try {
        transaction.commit();
      } catch (const DatabaseError& error) {
        if (reopened || !refusedAsReadOnly(error)) throw;
        begun.reset();
        reopenWritable();
        reopened = true;
        continue;
      }
      connection_->currentAt.reset();
      if (wasCurrent) connection_->currentAt = database().changeCounter();
      return;
    }
  }

  // SQLite refused to write because it has the file or its log's shared
  // memory open for reading only (not because the file moved).
  static bool refusedAsReadOnly(const DatabaseError& error) noexcept {
    return (error.resultCode() & 0xff) == SQLITE_READONLY && error.resultCode() != SQLITE_READONLY_DBMOVED;
  }

  // Opens the vault's file again for a write that its connection could not
  // make: the side files' modes are put right on the way (connect). Throws
  // VaultError(storage) saying why when the file still cannot be written.
  void reopenWritable() {
    const std::uint64_t generation = directory_->generation();
    std::unique_ptr<Database> database = retryingOutOfDescriptors(&*connection_, [&]() -> std::unique_ptr<Database> {
      const std::shared_ptr<const Platform::TrustedDirectory> vault = directory_->existingVault();
      return vault ? connect(env_, *vault, vaultName_, label()) : nullptr;
    });
    if (!database || database->device() != connection_->fileDevice || database->inode() != connection_->fileInode) {
      throw VaultError(Code::storage, replacedMessage(label()));
    }
    if (database->isReadOnly()) {
      throw VaultError(Code::storage, label() + ": " + database->path() + " cannot be written by this process (" +
                                          VaultFormat::whyNotWritable(database->path()) + "); nothing was stored");
    }
    connection_->replaceDatabase(std::move(database), generation);
    unchecked_ = true;
    ConnectionCache::instance().trim(&*connection_);
  }

  // Settings that only writes need, made once per connection. Full sync: a
  // committed credentials record must survive a power cut, or the vaults it
  // opens are lost with it. Secure delete: replaced sealed values and old
  // keys' key checks do not linger in free pages. A log size limit: once a
  // checkpoint has folded the write-ahead log back (SQLite runs one after a
  // commit that leaves 1,000 pages or more in it), the next write starts it
  // afresh and cuts it to 1 MiB, so that a kept file's log does not stay as
  // large as its largest transaction.
  void prepareWrites() {
    if (connection_->writesPrepared) return;
    database().execute("PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; PRAGMA journal_size_limit=1048576");
    connection_->writesPrepared = true;
  }

  // The cache closed the connection between two calls: the same file is
  // opened again, and what the connection knew is checked again by the
  // first operation (as for a connection taken from the cache). When the
  // file at the path is another one, or none, this vault's file went away
  // meanwhile (a restore, a removed directory): reads then open the file now
  // at the path, writes fail, as for a file replaced under an open
  // connection.
  void reattach() {
    const std::uint64_t generation = directory_->generation();
    std::optional<Readable> readable = retryingOutOfDescriptors(&*connection_, [&]() -> std::optional<Readable> {
      const std::shared_ptr<const Platform::TrustedDirectory> vault = directory_->existingVault();
      std::unique_ptr<Database> database = vault ? connect(env_, *vault, vaultName_, label()) : nullptr;
      if (!database || database->device() != connection_->fileDevice ||
          database->inode() != connection_->fileInode) {
        return std::nullopt;
      }
      return readFirst(env_, *vault, vaultName_, std::move(database), label(),
                       [](const Database& opened) { VaultFormat::checkFormat(opened); });
    });
    if (!readable) {
      connection_->moved = true;
      return;
    }
    readable->into(*connection_, generation);
    unchecked_ = true;
    ConnectionCache::instance().trim(&*connection_);
  }

  // A replaced file: the same credentials open its successor, or the
  // container was re-keyed meanwhile. The connection to the old file is
  // closed, not kept for others.
  void reconnect() {
    const std::uint64_t generation = directory_->generation();
    std::optional<ContainerRecord> record;
    Readable readable = retryingOutOfDescriptors(&*connection_, [&]() -> Readable {
      const std::optional<Platform::TrustedDirectory> vault = directory_->vaultNow();
      std::unique_ptr<Database> database = vault ? connect(env_, *vault, vaultName_, label()) : nullptr;
      if (!database) throw VaultError(Code::storage, replacedMessage(label()));
      return readFirst(env_, *vault, vaultName_, std::move(database), label(), [&](const Database& opened) {
        VaultFormat::checkFormat(opened);
        record = readRecord(opened, container_, label());
      });
    });
    if (!record) throw VaultError(Code::storage, replacedMessage(label()));
    std::optional<Sealing::ContainerKeys> keys = tryUnlock(*record, vaultName_, credentials_, label());
    if (!keys) throw ReKeyed(Code::wrongCredentials, label() + ": the container was re-keyed; open it again");
    readable.into(*connection_, generation);
    unchecked_ = false;
    table_ = VaultFormat::containerTable(record->id);
    record_ = std::move(*record);
    keys_ = std::make_shared<const Sealing::ContainerKeys>(std::move(*keys));
    ConnectionCache::instance().trim(&*connection_);
  }

  // Inside a transaction: the stored key-set digest, after making sure that
  // nobody re-keyed the container since this vault opened it. A vault
  // holding the old key must not seal new values under it.
  Sealing::Digest currentDigest() {
    Statement& state =
        cached("SELECT check_nonce, key_set_digest FROM kelmcrypt_containers WHERE id = ?1");
    StatementScope scope(state);
    state.bind(1, record_.id);
    Sealing::Nonce checkNonce{};
    Sealing::Digest digest{};
    if (!state.step() || !state.isBlob(0) || !state.isBlob(1) || !copyExact(state.blob(0), checkNonce) ||
        !copyExact(state.blob(1), digest)) {
      throw VaultError(Code::corruptData, label() + ": the catalogue row of the container is missing or malformed");
    }
    if (checkNonce != record_.checkNonce) {
      throw ReKeyed(Code::wrongCredentials,
                    label() + ": the container was re-keyed since this manager opened it; open it again");
    }
    return digest;
  }

  void writeDigest(const Sealing::Digest& digest) {
    Statement& write =
        cached("UPDATE kelmcrypt_containers SET key_set_digest = ?1 WHERE id = ?2");
    StatementScope scope(write);
    write.bind(1, digest).bind(2, record_.id).step();
  }

  // After a value failed to authenticate: was it re-keyed under us (the
  // caller's credentials are stale) or is the row damaged?
  [[noreturn]] void failUnauthenticated(std::string_view key) {
    std::optional<Transaction> snapshot;
    if (!database().inTransaction()) snapshot.emplace(database(), Transaction::Kind::read);
    currentDigest();
    throw VaultError(Code::corruptData, keyLabel(key) +
                                            ": the stored value does not authenticate (altered, or moved from "
                                            "another key, container or vault)");
  }

  // Checks one row's columns and opens its sealed value.
  Quarnel::SecretBytes openRow(const Statement& row, int firstColumn, std::string_view key,
                               std::string_view typeName, std::span<const unsigned char> sealingKey, bool& ok) {
    const int typeColumn = firstColumn;
    const int nonceColumn = firstColumn + 1;
    const int sealedColumn = firstColumn + 2;
    Sealing::Nonce nonce{};
    if (!row.isBlob(typeColumn) || !row.isBlob(nonceColumn) || !row.isBlob(sealedColumn) ||
        !copyExact(row.blob(nonceColumn), nonce)) {
      throw VaultError(Code::corruptData, keyLabel(key) + ": the stored row is malformed");
    }
    const std::string_view storedType = row.blobText(typeColumn);
    if (storedType != typeName) {
      throw VaultError(Code::corruptData,
                       keyLabel(key) + " holds " + describeType(storedType) + ", not " + describeType(typeName));
    }
    const auto associated = Sealing::entryAssociatedData(vaultName_, container_, key, typeName);
    auto opened = Quarnel::aeadOpen(sealingKey, nonce, row.blob(sealedColumn), associated);
    ok = opened.has_value();
    return opened ? std::move(*opened) : Quarnel::SecretBytes{};
  }

  // The value under `key`, opened: nothing when the key holds no row.
  // `authentic` turns false when the row is there but does not open.
  std::optional<Quarnel::SecretBytes> lookUp(std::string_view key, std::string_view typeName, bool& authentic) {
    Statement& select =
        cached("SELECT type_name, nonce, sealed FROM {T} WHERE entry_key = ?1");
    StatementScope scope(select);
    select.bind(1, key);
    if (!select.step()) return std::nullopt;
    bool ok = false;
    Quarnel::SecretBytes value = openRow(select, 0, key, typeName, keys_->sealing(), ok);
    authentic = ok;
    return value;
  }

  std::string get(std::string_view key, std::string_view typeName) {
    return reading([&] {
      for (int attempt = 0; attempt < 2; ++attempt) {
        bool authentic = true;
        const std::optional<Quarnel::SecretBytes> value = lookUp(key, typeName, authentic);
        if (!authentic) failUnauthenticated(key);
        if (value) return toString(*value);
        // Nothing under the key. Before saying so, make sure the container's
        // key set is whole: callers answer "not found" by making new secrets,
        // which must never happen because a row was lost or damaged.
        if (!confirmAbsent(key)) continue;  // stored meanwhile: read it
        throw VaultError(Code::notFound, keyLabel(key) + ": no value stored");
      }
      throw VaultError(Code::storage, keyLabel(key) + ": the value changed during the lookup");
    });
  }

  // In one snapshot: true when `key` is absent and the container's keys
  // match its key-set digest, false when the key is present after all.
  // Throws corruptData when the keys do not match the digest.
  bool confirmAbsent(std::string_view key) {
    std::optional<Transaction> snapshot;
    if (!database().inTransaction()) snapshot.emplace(database(), Transaction::Kind::read);
    const std::optional<std::vector<std::string>> keys = verifiedKeys();
    if (!keys) {
      throw VaultError(Code::corruptData, keyLabel(key) +
                                              ": no value stored, and the container's keys do not match their "
                                              "digest: rows were lost or altered");
    }
    return !std::binary_search(keys->begin(), keys->end(), key);
  }

  // The container's keys in ascending byte order, or nothing when they are
  // not the set the key-set digest was made of. Called inside a snapshot.
  // The keys come from the table's index, which a damaged file can hold
  // anything in: the digest tells the stored set from anything else, but it
  // is an XOR over the keys, in which a key listed twice cancels out; so a
  // key listed twice is damage too, whatever the digest says.
  std::optional<std::vector<std::string>> verifiedKeys() {
    const Sealing::Digest stored = currentDigest();
    Statement& list = cached("SELECT entry_key FROM {T} ORDER BY entry_key");
    StatementScope scope(list);
    std::vector<std::string> keys;
    Sealing::Digest computed{};
    while (list.step()) {
      if (!list.isBlob(0)) throw VaultError(Code::corruptData, label() + ": a stored key is malformed");
      keys.emplace_back(list.blobText(0));
      Sealing::toggle(computed, Sealing::keyDigest(keys_->keySet(), keys.back()));
    }
    // The order is the index's, so it is made sure of rather than trusted.
    std::sort(keys.begin(), keys.end());
    if (computed != stored || std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::nullopt;
    return keys;
  }

  void checkValueSize(std::string_view plain, std::string_view key) const {
    if (plain.size() > VaultFormat::maxValueBytes) {
      throw VaultError(Code::storage, keyLabel(key) + ": a value of " + std::to_string(plain.size()) +
                                          " bytes; the store keeps values of at most " +
                                          std::to_string(VaultFormat::maxValueBytes) + " bytes");
    }
  }

  // Seals `plain` under `key` (inside the caller's write transaction) and
  // writes it; the digest changes only when the key is new.
  void write(std::string_view typeName, std::string_view plain, std::string_view key, bool keyIsNew,
             Sealing::Digest& digest) {
    const Sealing::Nonce nonce = Sealing::freshNonce(env_.random());
    const auto associated = Sealing::entryAssociatedData(vaultName_, container_, key, typeName);
    const auto sealed = Quarnel::aeadSeal(keys_->sealing(), nonce, Quarnel::bytesOf(plain), associated);
    Statement& statement =
        keyIsNew ? cached("INSERT INTO {T} (entry_key, type_name, nonce, sealed) VALUES (?1, ?2, ?3, ?4)")
                 : cached("UPDATE {T} SET type_name = ?2, nonce = ?3, sealed = ?4 WHERE entry_key = ?1");
    {
      StatementScope scope(statement);
      statement.bind(1, key).bind(2, typeName).bind(3, nonce).bind(4, sealed).step();
    }
    if (keyIsNew) {
      Sealing::toggle(digest, Sealing::keyDigest(keys_->keySet(), key));
      writeDigest(digest);
    }
  }

  bool holds(std::string_view key) {
    Statement& exists = cached("SELECT 1 FROM {T} WHERE entry_key = ?1");
    StatementScope scope(exists);
    exists.bind(1, key);
    return exists.step();
  }

  void put(std::string_view typeName, std::string_view plain, std::string_view key) {
    checkValueSize(plain, key);
    writing([&] {
      Sealing::Digest digest = currentDigest();
      write(typeName, plain, key, !holds(key), digest);
    });
  }

  std::string putIfAbsent(std::string_view typeName, std::string_view plain, std::string_view key) {
    checkValueSize(plain, key);
    std::string result;
    writing([&] {
      Sealing::Digest digest = currentDigest();
      bool authentic = true;
      if (const auto held = lookUp(key, typeName, authentic)) {
        if (!authentic) {
          throw VaultError(Code::corruptData, keyLabel(key) + ": the stored value does not authenticate");
        }
        result = toString(*held);
        return;
      }
      // The same guard as a lookup: a lost row must not be replaced silently.
      confirmAbsent(key);
      write(typeName, plain, key, true, digest);
      result = std::string(plain);
    });
    return result;
  }

  void rotate(const VaultCredentials& newCredentials) {
    if (newCredentials.password.empty()) {
      throw VaultError(Code::wrongCredentials, label() + ": an empty password opens no vault");
    }
    // Derive before taking the write lock: Argon2id may take a second.
    ContainerRecord next;
    next.id = record_.id;
    next.name = record_.name;
    next.algorithm = newCredentials.algorithm;
    next.argon2 = argon2For(newCredentials.algorithm);
    next.salt = Sealing::freshSalt(env_.random());
    Sealing::ContainerKeys nextKeys = Sealing::deriveContainerKeys(newCredentials, next.salt, next.argon2);

    writing([&] {
      const Sealing::Digest storedDigest = currentDigest();
      Sealing::Digest oldDigest{};
      next.keySetDigest = Sealing::Digest{};
      Statement rows = database().prepare("SELECT rowid, entry_key, type_name, nonce, sealed FROM " + table_ +
                                          " ORDER BY rowid");
      Statement update = database().prepare("UPDATE " + table_ + " SET nonce = ?1, sealed = ?2 WHERE rowid = ?3");
      std::vector<std::string> keys;  // a key twice cancels out of the digest: see verifiedKeys
      while (rows.step()) {
        if (!rows.isInteger(0) || !rows.isBlob(1)) {
          throw VaultError(Code::corruptData, label() + ": a stored row is malformed; nothing was re-keyed");
        }
        const std::int64_t rowid = rows.integer(0);
        const std::string key(rows.blobText(1));
        const std::string typeName(rows.blobText(2));
        bool ok = false;
        const Quarnel::SecretBytes plain = openRow(rows, 2, key, typeName, keys_->sealing(), ok);
        if (!ok) {
          throw VaultError(Code::corruptData,
                           keyLabel(key) + ": the stored value does not authenticate; nothing was re-keyed");
        }
        Sealing::toggle(oldDigest, Sealing::keyDigest(keys_->keySet(), key));
        Sealing::toggle(next.keySetDigest, Sealing::keyDigest(nextKeys.keySet(), key));
        keys.push_back(key);
        const Sealing::Nonce nonce = Sealing::freshNonce(env_.random());
        const auto associated = Sealing::entryAssociatedData(vaultName_, container_, key, typeName);
        const auto sealed = Quarnel::aeadSeal(nextKeys.sealing(), nonce, plain, associated);
        StatementScope scope(update);
        update.bind(1, nonce).bind(2, sealed).bind(3, rowid).step();
      }
      std::sort(keys.begin(), keys.end());
      if (oldDigest != storedDigest || std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        throw VaultError(Code::corruptData, label() +
                                                ": the container's keys do not match their digest (rows were lost "
                                                "or altered); nothing was re-keyed");
      }
      next.checkNonce = Sealing::freshNonce(env_.random());
      next.checkSealed = Quarnel::aeadSeal(nextKeys.sealing(), next.checkNonce, Sealing::keyCheckText(),
                                           Sealing::keyCheckAssociatedData(vaultName_, container_));
      Statement header = database().prepare(
          "UPDATE kelmcrypt_containers SET algorithm = ?1, kdf_passes = ?2, kdf_memory_kib = ?3, salt = ?4,"
          " check_nonce = ?5, check_sealed = ?6, key_set_digest = ?7 WHERE id = ?8");
      header.bind(1, static_cast<std::int64_t>(next.algorithm))
          .bind(2, static_cast<std::int64_t>(next.argon2.opsLimit))
          .bind(3, static_cast<std::int64_t>(next.argon2.memLimitKiB))
          .bind(4, next.salt)
          .bind(5, next.checkNonce)
          .bind(6, next.checkSealed)
          .bind(7, next.keySetDigest)
          .bind(8, next.id)
          .step();
      header.reset();
      rows.reset();
      VaultFormat::writeFingerprints(database(), next.id, fingerprintsOf(newCredentials, next.salt));
    });
    record_ = std::move(next);
    keys_ = std::make_shared<const Sealing::ContainerKeys>(std::move(nextKeys));
    credentials_ = keptCopyOf(newCredentials);
    // Connections elsewhere keep this container unlocked under the old
    // credentials until the generation moves.
    DirectoryLock& lock = directory_->lock();
    lock.advanceGeneration();
    connection_->forgetUnlocked();
    connection_->unlocked[container_] = {record_, credentialsTag(env_, credentials_), keys_};
    connection_->generation = lock.generation();
  }

  const Platform::Env env_;
  std::shared_ptr<VaultDirectory> directory_;
  ConnectionLease connection_;
  std::string vaultName_;
  std::string container_;
  VaultCredentials credentials_;
  std::string table_;
  ContainerRecord record_;
  std::shared_ptr<const Sealing::ContainerKeys> keys_;
  bool unchecked_ = false;  // see revalidateOnFirstUse
};

// Adds container `details.container` to the catalogue and creates its table,
// unless another process did so first: then that record is returned, and no
// keys, for the caller to check the credentials against it. Refuses a
// container whose credentials do not open the file's other containers: all
// containers of one vault share one credentials record, and a record read
// before a rotation replaced it must never seal new data.
struct CreatedContainer {
  ContainerRecord record;
  std::optional<Sealing::ContainerKeys> keys;
};

CreatedContainer createContainer(const Platform::Env& env, VaultDirectory& directory, const Database& database,
                                 const VaultDetails& details, const OpenOptions& options, const std::string& label) {
  // Derive before taking the write lock: Argon2id may take a second.
  ContainerRecord record;
  record.name = details.container;
  record.algorithm = details.credentials.algorithm;
  record.argon2 = argon2For(record.algorithm);
  record.salt = Sealing::freshSalt(env.random());
  Sealing::ContainerKeys keys = Sealing::deriveContainerKeys(details.credentials, record.salt, record.argon2);
  record.checkNonce = Sealing::freshNonce(env.random());
  record.checkSealed = Quarnel::aeadSeal(keys.sealing(), record.checkNonce, Sealing::keyCheckText(),
                                         Sealing::keyCheckAssociatedData(details.name, details.container));

  DirectoryLock& lock = directory.lock();
  DirectoryLock::Guard waited;
  for (;;) {
    Transaction transaction = beginWrite(database, directory, label);
    if (lock.busy() && !lock.heldExclusivelyByThisThread()) {
      transaction.rollback();
      waited = directory.waitUntilIdle(env);
      continue;
    }
    if (options.generation && lock.generation() != *options.generation) {
      throw DirectoryChanged(Code::storage, label + ": the vault directory was rotated while the vault was opened");
    }
    if (database.fileHasMoved()) {
      if (options.generation) throw DirectoryChanged(Code::storage, replacedMessage(label));
      throw VaultError(Code::storage, replacedMessage(label));
    }
    if (auto existing = readRecord(database, details.container, label)) return {std::move(*existing), std::nullopt};
    // A container can look absent because its name was damaged on disk; then
    // a new, empty one must not take its place.
    VaultFormat::containerNames(database);
    for (const ContainerRecord& other : readAllRecords(database, label)) {
      if (!tryUnlock(other, details.name, details.credentials, label)) {
        throw VaultError(Code::wrongCredentials,
                         label + ": the credentials do not open the vault's other containers (" +
                             quotedForMessage(other.name) + "); a container is never added under other credentials");
      }
    }
    VaultFormat::recordContainerName(database, details.container);
    {
      Statement insert = database.prepare(
          "INSERT INTO kelmcrypt_containers (name, algorithm, kdf_passes, kdf_memory_kib, salt, check_nonce,"
          " check_sealed, key_set_digest) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      insert.bind(1, details.container)
          .bind(2, static_cast<std::int64_t>(record.algorithm))
          .bind(3, static_cast<std::int64_t>(record.argon2.opsLimit))
          .bind(4, static_cast<std::int64_t>(record.argon2.memLimitKiB))
          .bind(5, record.salt)
          .bind(6, record.checkNonce)
          .bind(7, record.checkSealed)
          .bind(8, record.keySetDigest)
          .step();
    }
    record.id = database.lastInsertRowid();
    VaultFormat::createContainerTable(database, record.id);
    VaultFormat::writeFingerprints(database, record.id, fingerprintsOf(details.credentials, record.salt));
    transaction.commit();
    return {std::move(record), std::move(keys)};
  }
}

}  // namespace

std::unique_ptr<VaultManager> VaultDirectory::openContainer(const Platform::Env& env, const VaultDetails& details,
                                                            const OpenOptions& options, bool pathUnchecked) {
  // Messages only: made when one is written.
  const auto label = [&details] { return labelOf(details.name, details.container); };
  validate(details);
  return translated(label, [&]() -> std::unique_ptr<VaultManager> {
    // An interrupted rotation is put back before anything is read.
    DirectoryLock::Guard waited;
    if (lock_->busy() && !lock_->heldByThisThread()) waited = waitUntilIdle(env);
    const std::uint64_t generation = lock_->generation();
    ConnectionCache& cache = ConnectionCache::instance();
    ConnectionLease connection = cache.take(env, *this, details.name, generation);
    const CredentialsTag credentials = credentialsTag(env, details.credentials);
    auto self = shared_from_this();

    // A container this process unlocked with the same credentials, and
    // neither the directory nor the file replaced since: nothing to read or
    // derive now. Whether another connection committed meanwhile is left to
    // the first operation (SqliteVault::revalidateOnFirstUse says how); when
    // one did, SqliteVault::revalidate checks the format and reads the
    // record again.
    if (connection) {
      const auto found = connection->unlocked.find(details.container);
      if (found != connection->unlocked.end() &&
          sodium_memcmp(found->second.credentials.data(), credentials.data(), credentials.size()) == 0) {
        ContainerRecord record = found->second.record;
        std::shared_ptr<const Sealing::ContainerKeys> keys = found->second.keys;
        auto vault =
            std::make_unique<SqliteVault>(env, self, std::move(connection), details, std::move(record), std::move(keys));
        vault->revalidateOnFirstUse();
        return vault;
      }
      Transaction snapshot(*connection->database, Transaction::Kind::read);
      refreshIfCommittedElsewhere(*connection);
      snapshot.commit();
    } else {
      // A directory this thread pinned is the one meant, wherever its path
      // leads now.
      if (pathUnchecked && pinned(location_).get() != this) {
        struct stat status {};
        if (::stat(location_.c_str(), &status) != 0 || !isDirectory(status)) return nullptr;
      }
      const std::shared_ptr<const Platform::TrustedDirectory> vault = this->vault(env, options.creation);
      if (!vault) throw VaultError(Code::notFound, label() + ": there is no vault directory " + location_);
      if (options.creation == Creation::createMissing) VaultFormat::createIfAbsent(env, *vault, details.name);
      std::unique_ptr<Database> database = connect(env, *vault, details.name, label());
      if (!database) throw VaultError(Code::notFound, label() + ": there is no such vault");
      std::int64_t dataVersion = -1;
      std::optional<std::uint32_t> currentAt;
      Readable readable = readFirst(env, *vault, details.name, std::move(database), label(),
                                    [&](const Database& opened) {
        VaultFormat::checkFormat(opened);
        Statement version = opened.prepare("PRAGMA data_version");
        dataVersion = version.step() ? version.integer(0) : -1;
        version.reset();
        currentAt = opened.changeCounter();
      });
      connection = cache.admit(*this, details.name, std::move(readable.database), generation);
      connection->transient = readable.transient;
      connection->immutableFile = readable.immutableFile;
      connection->dataVersion = dataVersion;
      connection->currentAt = currentAt;
    }

    const Database& database = *connection->database;
    std::optional<ContainerRecord> record;
    {
      Transaction snapshot(database, Transaction::Kind::read);
      record = readRecord(database, details.container, label());
      // A container can look absent because its name was damaged on disk:
      // that is damage, never "no such container".
      if (!record) VaultFormat::containerNames(database);
      snapshot.commit();
    }
    if (record) {
      std::optional<Sealing::ContainerKeys> keys = tryUnlock(*record, details.name, details.credentials, label());
      if (!keys) {
        failToOpen(database, *record, details.credentials, label());
      }
      auto shared = std::make_shared<const Sealing::ContainerKeys>(std::move(*keys));
      connection->unlocked[details.container] = {*record, credentials, shared};
      return std::make_unique<SqliteVault>(env, self, std::move(connection), details, std::move(*record),
                                           std::move(shared));
    }
    if (options.creation == Creation::existingOnly) {
      throw VaultError(Code::notFound, label() + ": there is no such container");
    }
    CreatedContainer created = createContainer(env, *this, database, details, options, label());
    // When another process created the container first, its record is
    // checked like any other: the same credentials open it, others are
    // refused.
    Sealing::ContainerKeys keys = created.keys
                                      ? std::move(*created.keys)
                                      : unlock(created.record, details.name, details.credentials, label());
    auto shared = std::make_shared<const Sealing::ContainerKeys>(std::move(keys));
    connection->unlocked[details.container] = {created.record, credentials, shared};
    return std::make_unique<SqliteVault>(env, self, std::move(connection), details, std::move(created.record),
                                         std::move(shared));
  });
}

namespace {

std::unique_ptr<VaultManager> openSqliteVaultOnce(const Platform::Env& env, const VaultDetails& details,
                                                  const OpenOptions& options) {
  // A directory opened before: the vault file's own path is looked at
  // first, and the directory's only when the file has to be opened.
  if (const std::shared_ptr<VaultDirectory> known = VaultDirectory::openedBefore(details.location)) {
    if (std::unique_ptr<VaultManager> vault = known->openContainer(env, details, options, true)) return vault;
  }
  const std::shared_ptr<VaultDirectory> directory = VaultDirectory::open(env, details.location, options.creation);
  if (!directory) {
    throw VaultError(Code::notFound,
                     labelOf(details.name, details.container) + ": there is no vault directory " + details.location);
  }
  return directory->openContainer(env, details, options);
}

}  // namespace

std::unique_ptr<VaultManager> openSqliteVault(const Platform::Env& env, const VaultDetails& details,
                                              const OpenOptions& options) {
  // Refused before anything touches the file system.
  validate(details);
  // Out of descriptors: the connections the process keeps between calls
  // are given back, and the opening tried once more.
  return retryingOutOfDescriptors(nullptr, [&] { return openSqliteVaultOnce(env, details, options); });
}

}  // namespace KelmCrypt::Tollvane
