// A plain SQLite file shaped like a vault container, for the floors of the
// vault benchmarks: the same table, the same rows, the same journal mode, the
// values sealed with the same primitive and the same associated data; only
// the store's own work is missing.
#ifndef KELMCRYPT_BENCH_BASELINE_VAULT_FILE_H
#define KELMCRYPT_BENCH_BASELINE_VAULT_FILE_H

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Quarnel/Primitives.h"
#include "Quarnel/Random.h"
#include "Tollvane/VaultSealing.h"

namespace KelmCrypt::Bench {

constexpr int fillerEntries = 100;  // other entries beside the one read

inline std::string valueOfSize(std::size_t size) {
  std::string value(size, '\0');
  for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>('a' + i % 26);
  return value;
}

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The file, with a random key of its own.
class BaselineFile {
 public:
  BaselineFile(const std::filesystem::path& path, std::size_t valueSize) : path_(path.string()) {
    Quarnel::Random().fill(key_);
    associated_ = Tollvane::Sealing::entryAssociatedData("Agent", "Security", "target", "");
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                       "CREATE TABLE entries (entry_key BLOB NOT NULL UNIQUE, type_name BLOB NOT NULL,"
                       " nonce BLOB NOT NULL, sealed BLOB NOT NULL)",
                       nullptr, nullptr, nullptr),
          db, "create");
    sqlite3_close(db);
    for (int i = 0; i < fillerEntries; ++i) insert("filler " + std::to_string(i), valueOfSize(valueSize));
    insert("target", valueOfSize(valueSize));
  }

  // One sealed insert in its own transaction (setting up the file).
  void insert(const std::string& key, const std::string& value) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO entries (entry_key, type_name, nonce, sealed) VALUES (?1, X'', ?2, ?3)",
                             -1, &statement, nullptr),
          db, "prepare");
    writeWith(db, statement, key, value);
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  static sqlite3_stmt* prepareUpdate(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, "UPDATE entries SET nonce = ?2, sealed = ?3 WHERE entry_key = ?1", -1, &statement,
                             nullptr),
          db, "prepare");
    return statement;
  }

  // Seals `value` for `key` and runs `statement` (?1 key, ?2 nonce, ?3
  // sealed value) in its own write transaction, as a store does.
  void writeWith(sqlite3* db, sqlite3_stmt* statement, const std::string& key, const std::string& value) {
    std::array<unsigned char, Quarnel::nonceBytes> nonce{};
    Quarnel::Random().fill(nonce);
    const auto associated = Tollvane::Sealing::entryAssociatedData("Agent", "Security", key, "");
    const auto sealed = Quarnel::aeadSeal(key_, nonce, Quarnel::bytesOf(value), associated);
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_bind_blob(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(statement, 2, nonce.data(), static_cast<int>(nonce.size()), SQLITE_STATIC);
    sqlite3_bind_blob(statement, 3, sealed.data(), static_cast<int>(sealed.size()), SQLITE_STATIC);
    check(sqlite3_step(statement), db, "write");
    sqlite3_reset(statement);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }

  // Open, point SELECT, aeadOpen, close.
  std::string read() const {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT nonce, sealed FROM entries WHERE entry_key = ?1", -1, &statement, nullptr),
          db, "prepare");
    sqlite3_bind_blob(statement, 1, "target", 6, SQLITE_STATIC);
    check(sqlite3_step(statement), db, "select");
    std::string value = openRow(statement);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }

  // The floor of a warm read: one connection kept open with its statement
  // prepared, so that a read is the point SELECT and the aeadOpen alone.
  class WarmReader {
   public:
    explicit WarmReader(const BaselineFile& file) : file_(file) {
      check(sqlite3_open_v2(file.path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), db_, "open");
      check(sqlite3_prepare_v2(db_, "SELECT nonce, sealed FROM entries WHERE entry_key = ?1", -1, &select_, nullptr),
            db_, "prepare");
    }
    WarmReader(const WarmReader&) = delete;
    WarmReader& operator=(const WarmReader&) = delete;
    ~WarmReader() {
      sqlite3_finalize(select_);
      sqlite3_close(db_);
    }

    std::string read() {
      sqlite3_bind_blob(select_, 1, "target", 6, SQLITE_STATIC);
      check(sqlite3_step(select_), db_, "select");
      std::string value = file_.openRow(select_);
      sqlite3_reset(select_);
      return value;
    }

   private:
    const BaselineFile& file_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
  };

  const std::string& path() const { return path_; }

 private:
  // The value of the row `statement` stands on (nonce, sealed), opened.
  std::string openRow(sqlite3_stmt* statement) const {
    const auto* nonce = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 0));
    const auto* sealed = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 1));
    const auto sealedSize = static_cast<std::size_t>(sqlite3_column_bytes(statement, 1));
    const auto opened = Quarnel::aeadOpen(key_, std::span<const unsigned char, Quarnel::nonceBytes>(nonce, Quarnel::nonceBytes),
                                          {sealed, sealedSize}, associated_);
    if (!opened) throw std::runtime_error("the baseline row does not open");
    return std::string(reinterpret_cast<const char*>(opened->data()), opened->size());
  }

  std::string path_;
  std::array<unsigned char, Quarnel::keyBytes> key_{};
  std::vector<unsigned char> associated_;
};

}  // namespace KelmCrypt::Bench

#endif  // KELMCRYPT_BENCH_BASELINE_VAULT_FILE_H
