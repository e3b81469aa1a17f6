// The vault store on SQLite: one database file per vault name, one catalogue
// row and one table per container, every value sealed under the container's
// key (docs/vault-store.md).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "Pellarium/Database.h"
#include "Pellarium/VaultFile.h"
#include "Quarnel/Primitives.h"
#include "Scrivant/Logger.h"
#include "Tollvane/VaultManager.h"
#include "Tollvane/VaultSealing.h"

namespace KelmCrypt::Tollvane {

namespace {

using Pellarium::Database;
using Pellarium::quotedForMessage;
using Pellarium::Statement;
using Pellarium::StatementScope;
using Pellarium::Transaction;
using Code = VaultError::Code;

// Plain strings are stored under the empty type name; Codable types name
// themselves and may not use it.
constexpr std::string_view stringType;

// Longest vault name: the longest side file name ("-journal") must still fit
// a file name of 255 bytes.
constexpr std::size_t maxVaultNameBytes = 255 - 8;

// Names of our own temporary files in the vault directory.
constexpr std::string_view temporaryPrefix = ".kelmcrypt-new-";

std::string describeType(std::string_view typeName) {
  return typeName.empty() ? std::string("a string") : "a value of type " + quotedForMessage(typeName);
}

std::string toString(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The refusals that need no file system: a vault name that is not one plain
// path component, a location that is not a path, an empty password.
void validate(const VaultDetails& details, const std::string& vault) {
  VaultManager::checkName(details.name);
  if (details.location.empty() || details.location.find('\0') != std::string::npos) {
    throw VaultError(Code::invalidName, vault + ": the vault location must be a directory path without NUL");
  }
  if (details.credentials.password.empty()) {
    throw VaultError(Code::wrongCredentials, vault + ": an empty password opens no vault");
  }
}

// One row of the catalogue, checked field by field: a file from disk may
// hold anything.
struct ContainerRecord {
  std::int64_t id = 0;
  Quarnel::CipherAlgorithm algorithm = Quarnel::CipherAlgorithm::blake2b;
  Quarnel::Argon2Parameters argon2{0, 0};
  Sealing::ContainerSalt salt{};
  Sealing::Nonce checkNonce{};
  std::vector<unsigned char> checkSealed;
  Sealing::Digest keySetDigest{};
};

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

constexpr const char* selectRecordSql =
    "SELECT id, algorithm, kdf_passes, kdf_memory_kib, salt, check_nonce, check_sealed, key_set_digest"
    " FROM kelmcrypt_containers WHERE name = ?1";

std::optional<ContainerRecord> readRecord(const Database& database, std::string_view container) {
  Statement select = database.prepare(selectRecordSql);
  select.bind(1, container);
  if (!select.step()) return std::nullopt;
  ContainerRecord record;
  bool ok = select.isInteger(0) && select.isInteger(1) && select.isInteger(2) && select.isInteger(3) &&
            select.isBlob(4) && select.isBlob(5) && select.isBlob(6) && select.isBlob(7);
  if (ok) {
    record.id = select.integer(0);
    const std::int64_t algorithm = select.integer(1);
    ok = algorithm == static_cast<std::int64_t>(Quarnel::CipherAlgorithm::argon2id) ||
         algorithm == static_cast<std::int64_t>(Quarnel::CipherAlgorithm::blake2b);
    record.algorithm = static_cast<Quarnel::CipherAlgorithm>(algorithm);
    record.argon2.opsLimit = toUint32(select.integer(2), ok);
    record.argon2.memLimitKiB = toUint32(select.integer(3), ok);
    ok = ok && copyExact(select.blob(4), record.salt) && copyExact(select.blob(5), record.checkNonce) &&
         copyExact(select.blob(7), record.keySetDigest);
    const auto sealed = select.blob(6);
    record.checkSealed.assign(sealed.begin(), sealed.end());
  }
  if (!ok) {
    throw VaultError(Code::corruptData,
                     database.label() + ": the catalogue row of container " + quotedForMessage(container) +
                         " is malformed");
  }
  return record;
}

Quarnel::Argon2Parameters argon2For(Quarnel::CipherAlgorithm algorithm) noexcept {
  return algorithm == Quarnel::CipherAlgorithm::argon2id ? Quarnel::Argon2Parameters::defaults()
                                                         : Quarnel::Argon2Parameters{0, 0};
}

// Turns whatever escaped from below into the store's one error type, so that
// callers have a single thing to catch. The label is made only on failure.
template <class Label, class Body>
auto guarded(Label&& label, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const VaultError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw VaultError(Code::storage, label() + ": out of memory");
  } catch (const std::exception& error) {
    throw VaultError(Code::storage, label() + ": " + error.what());
  }
}

class SqliteVault final : public VaultManager {
 public:
  SqliteVault(std::unique_ptr<Database> database, const VaultDetails& details, ContainerRecord record,
              Sealing::ContainerKeys keys)
      : database_(std::move(database)),
        vaultName_(details.name),
        container_(details.container),
        table_(Pellarium::VaultFile::containerTable(record.id)),
        record_(std::move(record)),
        keys_(std::move(keys)) {}

  void store(std::string_view value, std::string_view key) override {
    guarded([&] { return keyLabel(key); }, [&] { put(stringType, value, key); });
  }

  std::string retrieveValue(std::string_view key) override {
    return guarded([&] { return keyLabel(key); }, [&] { return get(key, stringType); });
  }

  void storeEncoded(std::string_view typeName, std::string_view encoded, std::string_view key) override {
    guarded([&] { return keyLabel(key); }, [&] {
      requireTypeName(typeName, key);
      put(typeName, encoded, key);
    });
  }

  std::string retrieveEncoded(std::string_view key, std::string_view typeName) override {
    return guarded([&] { return keyLabel(key); }, [&] {
      requireTypeName(typeName, key);
      return get(key, typeName);
    });
  }

  std::string storeEncodedIfAbsent(std::string_view typeName, std::string_view encoded,
                                   std::string_view key) override {
    return guarded([&] { return keyLabel(key); }, [&] {
      requireTypeName(typeName, key);
      return putIfAbsent(typeName, encoded, key);
    });
  }

  std::vector<std::string> retrieveKeys() noexcept override {
    try {
      // The keys are read from the table's index, which a damaged file can
      // hold anything in; the key-set digest, read in the same snapshot,
      // tells a listing of exactly the stored keys from anything else.
      std::optional<Transaction> snapshot;
      if (!database_->inTransaction()) snapshot.emplace(*database_, Transaction::Kind::read);
      const Sealing::Digest stored = currentDigest();
      Statement& list = cached(listKeys_, "SELECT entry_key FROM {T} ORDER BY entry_key");
      StatementScope scope(list);
      std::vector<std::string> keys;
      Sealing::Digest computed{};
      while (list.step()) {
        if (!list.isBlob(0)) throw VaultError(Code::corruptData, label() + ": a stored key is malformed");
        keys.emplace_back(list.blobText(0));
        Sealing::toggle(computed, Sealing::keyDigest(keys_.keySet, keys.back()));
      }
      if (computed != stored) {
        throw VaultError(Code::corruptData,
                         label() + ": the container's keys do not match their digest: rows were lost or altered");
      }
      // The set is the stored one; the order is the index's, so it is made
      // sure of here rather than trusted.
      std::sort(keys.begin(), keys.end());
      return keys;
    } catch (const std::exception& error) {
      Scrivant::logError(
          [&] {
            return Scrivant::Logger::Message("Listing the keys of " + label() + " failed: " + error.what());
          },
          __FILE__, __func__, __LINE__);
    } catch (...) {
      Scrivant::logError([&] { return Scrivant::Logger::Message("Listing the keys of " + label() + " failed"); },
                         __FILE__, __func__, __LINE__);
    }
    return {};
  }

  void remove(std::string_view key) override {
    guarded([&] { return keyLabel(key); }, [&] {
      prepareWrites();
      Transaction transaction(*database_, Transaction::Kind::write);
      Sealing::Digest digest = currentDigest();
      Statement& erase = cached(deleteEntry_, "DELETE FROM {T} WHERE entry_key = ?1");
      {
        StatementScope scope(erase);
        erase.bind(1, key).step();
      }
      if (database_->changes() == 1) {
        Sealing::toggle(digest, Sealing::keyDigest(keys_.keySet, key));
        writeDigest(digest);
      }
      transaction.commit();
    });
  }

  void wipeAll() override {
    guarded([&] { return label(); }, [&] {
      prepareWrites();
      Transaction transaction(*database_, Transaction::Kind::write);
      currentDigest();
      Statement& erase = cached(deleteAll_, "DELETE FROM {T}");
      {
        StatementScope scope(erase);
        erase.step();
      }
      writeDigest(Sealing::Digest{});
      transaction.commit();
    });
  }

  void rotateVaultKays(const VaultCredentials& newCredentials) override {
    guarded([&] { return label(); }, [&] { rotate(newCredentials); });
  }

 private:
  std::string label() const { return database_->label(); }
  std::string keyLabel(std::string_view key) const { return label() + " key " + quotedForMessage(key); }

  void requireTypeName(std::string_view typeName, std::string_view key) const {
    if (typeName.empty()) {
      throw VaultError(Code::invalidName, keyLabel(key) + ": an encoded value needs a type name");
    }
  }

  // Statements live as long as the connection; each is compiled on first use.
  Statement& cached(Statement& slot, std::string_view sqlTemplate) {
    if (!slot) {
      std::string sql(sqlTemplate);
      for (std::size_t at = sql.find("{T}"); at != std::string::npos; at = sql.find("{T}", at)) {
        sql.replace(at, 3, table_);
      }
      slot = database_->prepare(sql, true);
    }
    return slot;
  }

  // Settings that only writes need, made once per connection. Full sync: a
  // committed credentials record must survive a power cut, or the vaults it
  // opens are lost with it. Secure delete: replaced sealed values and old
  // keys' key checks do not linger in free pages.
  void prepareWrites() {
    if (writesPrepared_) return;
    database_->execute("PRAGMA synchronous=FULL; PRAGMA secure_delete=ON");
    writesPrepared_ = true;
  }

  // Inside a transaction: the stored key-set digest, after making sure that
  // nobody re-keyed the container since this manager opened it. A manager
  // holding the old key must not seal new values under it.
  Sealing::Digest currentDigest() {
    Statement& state =
        cached(readState_, "SELECT check_nonce, key_set_digest FROM kelmcrypt_containers WHERE id = ?1");
    StatementScope scope(state);
    state.bind(1, record_.id);
    Sealing::Nonce checkNonce{};
    Sealing::Digest digest{};
    if (!state.step() || !state.isBlob(0) || !state.isBlob(1) || !copyExact(state.blob(0), checkNonce) ||
        !copyExact(state.blob(1), digest)) {
      throw VaultError(Code::corruptData, label() + ": the catalogue row of the container is missing or malformed");
    }
    if (checkNonce != record_.checkNonce) {
      throw VaultError(Code::wrongCredentials,
                       label() + ": the container was re-keyed since this manager opened it; open it again");
    }
    return digest;
  }

  void writeDigest(const Sealing::Digest& digest) {
    Statement& write = cached(writeDigest_, "UPDATE kelmcrypt_containers SET key_set_digest = ?1 WHERE id = ?2");
    StatementScope scope(write);
    write.bind(1, digest).bind(2, record_.id).step();
  }

  // After a value failed to authenticate: was it re-keyed under us (the
  // caller's credentials are stale) or is the row damaged?
  [[noreturn]] void failUnauthenticated(std::string_view key) {
    Transaction transaction(*database_, Transaction::Kind::read);
    currentDigest();
    throw VaultError(Code::corruptData, keyLabel(key) +
                                            ": the stored value does not authenticate (altered, or moved from "
                                            "another key, container or vault)");
  }

  // Checks one row's columns and opens its sealed value.
  Quarnel::SecretBytes openRow(const Statement& row, int firstColumn, std::string_view key,
                               std::string_view typeName, const Quarnel::SecretBytes& sealingKey, bool& ok) {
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
    Statement& select = cached(selectEntry_, "SELECT type_name, nonce, sealed FROM {T} WHERE entry_key = ?1");
    StatementScope scope(select);
    select.bind(1, key);
    if (!select.step()) return std::nullopt;
    bool ok = false;
    Quarnel::SecretBytes value = openRow(select, 0, key, typeName, keys_.sealing, ok);
    authentic = ok;
    return value;
  }

  std::string get(std::string_view key, std::string_view typeName) {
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
  }

  // In one snapshot: true when `key` is absent and the container's keys
  // match its key-set digest, false when the key is present after all.
  // Throws corruptData when the keys do not match the digest.
  bool confirmAbsent(std::string_view key) {
    std::optional<Transaction> snapshot;
    if (!database_->inTransaction()) snapshot.emplace(*database_, Transaction::Kind::read);
    const Sealing::Digest stored = currentDigest();
    Statement& list = cached(listKeys_, "SELECT entry_key FROM {T} ORDER BY entry_key");
    StatementScope scope(list);
    Sealing::Digest computed{};
    bool present = false;
    while (list.step()) {
      if (!list.isBlob(0)) throw VaultError(Code::corruptData, label() + ": a stored key is malformed");
      const std::string_view storedKey = list.blobText(0);
      present = present || storedKey == key;
      Sealing::toggle(computed, Sealing::keyDigest(keys_.keySet, storedKey));
    }
    if (computed != stored) {
      throw VaultError(Code::corruptData, keyLabel(key) +
                                              ": no value stored, and the container's keys do not match their "
                                              "digest: rows were lost or altered");
    }
    return !present;
  }

  // Seals `plain` under `key` (inside the caller's write transaction) and
  // writes it; the digest changes only when the key is new.
  void write(std::string_view typeName, std::string_view plain, std::string_view key, bool keyIsNew,
             Sealing::Digest& digest) {
    const Sealing::Nonce nonce = Sealing::freshNonce();
    const auto associated = Sealing::entryAssociatedData(vaultName_, container_, key, typeName);
    const auto sealed = Quarnel::aeadSeal(keys_.sealing, nonce, Quarnel::bytesOf(plain), associated);
    Statement& statement =
        keyIsNew ? cached(insertEntry_,
                          "INSERT INTO {T} (entry_key, type_name, nonce, sealed) VALUES (?1, ?2, ?3, ?4)")
                 : cached(updateEntry_, "UPDATE {T} SET type_name = ?2, nonce = ?3, sealed = ?4 WHERE entry_key = ?1");
    {
      StatementScope scope(statement);
      statement.bind(1, key).bind(2, typeName).bind(3, nonce).bind(4, sealed).step();
    }
    if (keyIsNew) {
      Sealing::toggle(digest, Sealing::keyDigest(keys_.keySet, key));
      writeDigest(digest);
    }
  }

  bool holds(std::string_view key) {
    Statement& exists = cached(existsEntry_, "SELECT 1 FROM {T} WHERE entry_key = ?1");
    StatementScope scope(exists);
    exists.bind(1, key);
    return exists.step();
  }

  void put(std::string_view typeName, std::string_view plain, std::string_view key) {
    prepareWrites();
    Transaction transaction(*database_, Transaction::Kind::write);
    Sealing::Digest digest = currentDigest();
    write(typeName, plain, key, !holds(key), digest);
    transaction.commit();
  }

  std::string putIfAbsent(std::string_view typeName, std::string_view plain, std::string_view key) {
    prepareWrites();
    Transaction transaction(*database_, Transaction::Kind::write);
    Sealing::Digest digest = currentDigest();
    bool authentic = true;
    if (const auto held = lookUp(key, typeName, authentic)) {
      if (!authentic) {
        throw VaultError(Code::corruptData, keyLabel(key) + ": the stored value does not authenticate");
      }
      return toString(*held);
    }
    // The same guard as a lookup: a lost row must not be replaced silently.
    confirmAbsent(key);
    write(typeName, plain, key, true, digest);
    transaction.commit();
    return std::string(plain);
  }

  void rotate(const VaultCredentials& newCredentials) {
    if (newCredentials.password.empty()) {
      throw VaultError(Code::wrongCredentials, label() + ": an empty password opens no vault");
    }
    // Derive before taking the write lock: Argon2id may take a second.
    ContainerRecord next;
    next.id = record_.id;
    next.algorithm = newCredentials.algorithm;
    next.argon2 = argon2For(newCredentials.algorithm);
    next.salt = Sealing::freshSalt();
    Sealing::ContainerKeys nextKeys = Sealing::deriveContainerKeys(newCredentials, next.salt, next.argon2);

    prepareWrites();
    Transaction transaction(*database_, Transaction::Kind::write);
    const Sealing::Digest storedDigest = currentDigest();
    Sealing::Digest oldDigest{};
    Statement rows = database_->prepare("SELECT rowid, entry_key, type_name, nonce, sealed FROM " + table_ +
                                        " ORDER BY rowid");
    Statement update = database_->prepare("UPDATE " + table_ + " SET nonce = ?1, sealed = ?2 WHERE rowid = ?3");
    while (rows.step()) {
      if (!rows.isInteger(0) || !rows.isBlob(1)) {
        throw VaultError(Code::corruptData, label() + ": a stored row is malformed; nothing was re-keyed");
      }
      const std::int64_t rowid = rows.integer(0);
      const std::string key(rows.blobText(1));
      const std::string typeName(rows.blobText(2));
      bool ok = false;
      const Quarnel::SecretBytes plain = openRow(rows, 2, key, typeName, keys_.sealing, ok);
      if (!ok) {
        throw VaultError(Code::corruptData,
                         keyLabel(key) + ": the stored value does not authenticate; nothing was re-keyed");
      }
      Sealing::toggle(oldDigest, Sealing::keyDigest(keys_.keySet, key));
      Sealing::toggle(next.keySetDigest, Sealing::keyDigest(nextKeys.keySet, key));
      const Sealing::Nonce nonce = Sealing::freshNonce();
      const auto associated = Sealing::entryAssociatedData(vaultName_, container_, key, typeName);
      const auto sealed = Quarnel::aeadSeal(nextKeys.sealing, nonce, plain, associated);
      StatementScope scope(update);
      update.bind(1, nonce).bind(2, sealed).bind(3, rowid).step();
    }
    if (oldDigest != storedDigest) {
      throw VaultError(Code::corruptData, label() +
                                              ": the container's keys do not match their digest (rows were lost "
                                              "or altered); nothing was re-keyed");
    }
    next.checkNonce = Sealing::freshNonce();
    next.checkSealed = Quarnel::aeadSeal(nextKeys.sealing, next.checkNonce, Sealing::keyCheckText(),
                                         Sealing::keyCheckAssociatedData(vaultName_, container_));
    Statement header = database_->prepare(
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
    transaction.commit();
    record_ = std::move(next);
    keys_ = std::move(nextKeys);
  }

  std::unique_ptr<Database> database_;
  std::string vaultName_;
  std::string container_;
  std::string table_;
  ContainerRecord record_;
  Sealing::ContainerKeys keys_;
  bool writesPrepared_ = false;

  Statement selectEntry_;
  Statement existsEntry_;
  Statement insertEntry_;
  Statement updateEntry_;
  Statement deleteEntry_;
  Statement deleteAll_;
  Statement listKeys_;
  Statement readState_;
  Statement writeDigest_;
};

// Adds container `container` to the catalogue and creates its table, unless
// another process did so first: then that record is returned, and no keys,
// for the caller to check the credentials against it.
struct CreatedContainer {
  ContainerRecord record;
  std::optional<Sealing::ContainerKeys> keys;
};

CreatedContainer createContainer(const Database& database, const VaultDetails& details) {
  // Derive before taking the write lock: Argon2id may take a second.
  ContainerRecord record;
  record.algorithm = details.credentials.algorithm;
  record.argon2 = argon2For(record.algorithm);
  record.salt = Sealing::freshSalt();
  Sealing::ContainerKeys keys = Sealing::deriveContainerKeys(details.credentials, record.salt, record.argon2);
  record.checkNonce = Sealing::freshNonce();
  record.checkSealed = Quarnel::aeadSeal(keys.sealing, record.checkNonce, Sealing::keyCheckText(),
                                         Sealing::keyCheckAssociatedData(details.name, details.container));

  Transaction transaction(database, Transaction::Kind::write);
  if (auto existing = readRecord(database, details.container)) return {std::move(*existing), std::nullopt};
  // A container can look absent because its name was damaged on disk; then
  // a new, empty one must not take its place.
  Pellarium::VaultFile::containerNames(database);
  Pellarium::VaultFile::recordContainerName(database, details.container);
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
  Pellarium::VaultFile::createContainerTable(database, record.id);
  transaction.commit();
  return {std::move(record), std::move(keys)};
}

// Checks the credentials against a container's key check; returns its keys.
Sealing::ContainerKeys unlock(const ContainerRecord& record, const VaultDetails& details, const std::string& label) {
  if (record.algorithm != details.credentials.algorithm) {
    throw VaultError(Code::wrongCredentials, label + ": the credentials do not open the vault");
  }
  Sealing::ContainerKeys keys = Sealing::deriveContainerKeys(details.credentials, record.salt, record.argon2);
  const auto check = Quarnel::aeadOpen(keys.sealing, record.checkNonce, record.checkSealed,
                                       Sealing::keyCheckAssociatedData(details.name, details.container));
  if (!check) throw VaultError(Code::wrongCredentials, label + ": the credentials do not open the vault");
  const auto expected = Sealing::keyCheckText();
  if (!std::equal(check->begin(), check->end(), expected.begin(), expected.end())) {
    throw VaultError(Code::corruptData, label + ": the key check holds an unexpected text");
  }
  return keys;
}

std::string labelOf(const VaultDetails& details) {
  return "vault " + quotedForMessage(details.name) + " container " + quotedForMessage(details.container);
}

std::unique_ptr<VaultManager> openVault(const VaultDetails& details) {
  const std::string label = labelOf(details);
  validate(details, label);
  const std::string path = details.location + "/" + details.name;
  Pellarium::VaultFile::ensureDirectory(details.location, label);
  Pellarium::VaultFile::createIfAbsent(path, label);

  auto database = std::make_unique<Database>(path, label);
  // One read transaction for the reads of the opening: each statement on its
  // own would take and drop the log's read lock (system calls) again. The
  // catalogue first: the first statement pays for loading the schema, and a
  // foreign file fails right there.
  std::optional<ContainerRecord> record;
  {
    Transaction snapshot(*database, Transaction::Kind::read);
    record = readRecord(*database, details.container);
    Pellarium::VaultFile::checkFormat(*database);
    snapshot.commit();
  }
  if (record) {
    Sealing::ContainerKeys keys = unlock(*record, details, label);
    return std::make_unique<SqliteVault>(std::move(database), details, std::move(*record), std::move(keys));
  }
  CreatedContainer created = createContainer(*database, details);
  // When another process created the container first, its record is checked
  // like any other: the same credentials open it, others are refused.
  Sealing::ContainerKeys keys =
      created.keys ? std::move(*created.keys) : unlock(created.record, details, label);
  return std::make_unique<SqliteVault>(std::move(database), details, std::move(created.record), std::move(keys));
}

}  // namespace

void VaultManager::checkName(std::string_view name) {
  const std::string vault = "vault " + quotedForMessage(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw VaultError(Code::invalidName, vault + ": a vault name must be one path component (not empty, \".\" or "
                                                "\"..\", without \"/\" or NUL)");
  }
  if (name.size() > maxVaultNameBytes) {
    throw VaultError(Code::invalidName, "vault name of " + std::to_string(name.size()) + " bytes: at most " +
                                            std::to_string(maxVaultNameBytes) + " bytes allowed");
  }
  if (Pellarium::VaultFile::isSideFileName(name) || name.starts_with(temporaryPrefix)) {
    throw VaultError(Code::invalidName, vault + ": the name is reserved for the database's own side files");
  }
}

std::unique_ptr<VaultManager> openSqliteVault(const VaultDetails& details) {
  return guarded([&] { return labelOf(details); }, [&] { return openVault(details); });
}

}  // namespace KelmCrypt::Tollvane
