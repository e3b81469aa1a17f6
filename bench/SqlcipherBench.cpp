// The comparison for the vault store's open + retrieve: SQLCipher opening a
// keyed database and reading one row, with the value sizes of VaultBench.
// Its own executable, linked with nothing of ours: SQLCipher exports SQLite's
// symbols under the same names.
//
// The settings are pinned to the defaults of the SQLCipher 3.4 series that
// the distribution ships, so that a newer library cannot change the figures
// silently:
//   PRAGMA cipher = 'aes-256-cbc'         page cipher
//   PRAGMA kdf_iter = 64000               PBKDF2-HMAC-SHA1 rounds on the passphrase
//   PRAGMA fast_kdf_iter = 2              rounds for the HMAC key
//   PRAGMA cipher_page_size = 1024
//   PRAGMA cipher_use_hmac = ON           HMAC-SHA1 on every page
//   PRAGMA cipher_hmac_pgno = le
//   PRAGMA cipher_hmac_salt_mask = "x'3a'"
// Two keys: a passphrase (the defaults' key derivation, what an application
// gets with PRAGMA key = '...') and a raw 256-bit key (no key derivation at
// all), which is the closer match to the vault store's fast algorithm.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/BenchSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int fillerEntries = 100;
constexpr const char* passphraseKey = "PRAGMA key = 'Zq3v8kT1mW0pL5sN2xR7cY4bH9dF6gJe'";
constexpr const char* rawKey =
    "PRAGMA key = \"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"";
constexpr const char* pinnedSettings =
    "PRAGMA cipher = 'aes-256-cbc';"
    "PRAGMA kdf_iter = 64000;"
    "PRAGMA fast_kdf_iter = 2;"
    "PRAGMA cipher_page_size = 1024;"
    "PRAGMA cipher_use_hmac = ON;"
    "PRAGMA cipher_hmac_pgno = le;"
    "PRAGMA cipher_hmac_salt_mask = \"x'3a'\";";

using KelmCrypt::Bench::BenchDirectory;

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

std::string valueOfSize(std::size_t size) {
  std::string value(size, '\0');
  for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>('a' + i % 26);
  return value;
}

sqlite3* openKeyed(const std::string& path, const char* key, int flags) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), db, "open");
  check(sqlite3_exec(db, key, nullptr, nullptr, nullptr), db, "key");
  check(sqlite3_exec(db, pinnedSettings, nullptr, nullptr, nullptr), db, "settings");
  return db;
}

std::string createDatabase(const fs::path& directory, const char* key, std::size_t valueSize) {
  const std::string path = (directory / "keyed.db").string();
  sqlite3* db = openKeyed(path, key, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  check(sqlite3_exec(db, "CREATE TABLE entries (entry_key TEXT PRIMARY KEY, value BLOB NOT NULL); BEGIN",
                     nullptr, nullptr, nullptr),
        db, "create");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO entries VALUES (?1, ?2)", -1, &insert, nullptr), db, "prepare");
  const std::string value = valueOfSize(valueSize);
  for (int i = 0; i <= fillerEntries; ++i) {
    const std::string name = i == fillerEntries ? "target" : "filler " + std::to_string(i);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  return path;
}

std::string readTarget(const std::string& path, const char* key) {
  sqlite3* db = openKeyed(path, key, SQLITE_OPEN_READWRITE);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT value FROM entries WHERE entry_key = 'target'", -1, &select, nullptr), db,
        "prepare");
  check(sqlite3_step(select), db, "select");
  std::string value(static_cast<const char*>(sqlite3_column_blob(select, 0)),
                    static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
  sqlite3_finalize(select);
  sqlite3_close(db);
  return value;
}

std::string versionLabel() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string label = "sqlcipher";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    label.append(" ").append(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return label;
}

void readWith(benchmark::State& state, const char* key) {
  const BenchDirectory directory;
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string path = createDatabase(directory.path(), key, size);
  if (readTarget(path, key) != valueOfSize(size)) throw std::runtime_error("the keyed database reads back wrong");
  for (auto _ : state) {
    std::string value = readTarget(path, key);
    benchmark::DoNotOptimize(value.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(versionLabel());
}

void Sqlcipher_OpenRead_Passphrase(benchmark::State& state) { readWith(state, passphraseKey); }
void Sqlcipher_OpenRead_RawKey(benchmark::State& state) { readWith(state, rawKey); }

}  // namespace

BENCHMARK(Sqlcipher_OpenRead_Passphrase)->Arg(32)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sqlcipher_OpenRead_RawKey)->Arg(32)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);
