// Damaged and foreign files at a vault path: whatever the bytes, the store
// answers with the stored value or a VaultError, never with another value,
// never "not found" for a key that was stored, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Tollvane/VaultManager.h"
#include "components/Tollvane/VaultTestHelpers.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Tollvane {
namespace {

namespace fs = std::filesystem;
using Testing::vaultCredentials;
using Testing::vaultDetails;

const std::map<std::string, std::string>& storedValues() {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 40; ++i) entries["key " + std::to_string(i)] = "value " + std::string(static_cast<std::size_t>(i) * 7, 'v');
    entries["large"] = std::string(20'000, 'L');
    return entries;
  }();
  return values;
}

// The bytes of a healthy vault file with two containers.
std::string healthyVaultFile() {
  Testing::TempDirectory directory;
  {
    auto vault = VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault"));
    for (const auto& [key, value] : storedValues()) vault->store(value, key);
    vault->store(vaultCredentials("record"), "record");
    VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault", "Agent", "KeyShare"))->store("share", "key");
  }
  // The last connection folded the write-ahead log into the file.
  Tollvane::VaultDirectory::closeIdleConnections();
  EXPECT_FALSE(fs::exists(directory / "vault" / "Agent-wal"));
  return Testing::readFileText(directory / "vault" / "Agent");
}

std::string foreignSqliteFile(const std::function<void(Testing::RawVaultFile&)>& fill) {
  Testing::TempDirectory directory;
  {
    Testing::RawVaultFile raw(directory / "foreign");
    fill(raw);
  }
  return Testing::readFileText(directory / "foreign");
}

// Opens the file as a vault and reads everything; fails the test on any
// answer other than the stored value or a VaultError.
void exercise(const std::string& bytes, const std::string& name) {
  SCOPED_TRACE(name);
  Testing::TempDirectory directory;
  fs::create_directories(directory / "vault");
  Testing::writeFileText(directory / "vault" / "Agent", bytes);
  const VaultDetails details = vaultDetails(directory / "vault");
  std::unique_ptr<VaultManager> vault;
  const auto openCode = Testing::vaultErrorCode([&] { vault = VaultManager::open(Testing::realEnv(), details); });
  if (!vault) {
    ASSERT_TRUE(openCode.has_value());
    EXPECT_NE(*openCode, VaultError::Code::notFound);
    EXPECT_NE(*openCode, VaultError::Code::invalidName);
  } else {
    for (const auto& [key, value] : storedValues()) {
      std::string read;
      // An init-capture: clang 14 cannot capture a structured binding.
      const auto code = Testing::vaultErrorCode([&, &key = key] { read = vault->retrieveValue(key); });
      if (!code) {
        EXPECT_EQ(read, value) << "a wrong value for " << key;
      } else {
        EXPECT_NE(*code, VaultError::Code::notFound) << "a stored key read as absent: " << key;
      }
    }
    VaultCredentials record;
    if (!Testing::vaultErrorCode([&] { record = vault->retrieve<VaultCredentials>("record"); })) {
      EXPECT_TRUE(record == vaultCredentials("record"));
    }
    vault->retrieveKeys();
    // Writing into a damaged file either works and reads back, or fails.
    if (!Testing::vaultErrorCode([&] { vault->store("fresh", "fresh key"); })) {
      std::string read;
      if (!Testing::vaultErrorCode([&] { read = vault->retrieveValue("fresh key"); })) {
        EXPECT_EQ(read, "fresh");
      }
    }
  }
  Testing::vaultErrorCode([&] { Testing::containerNames(directory / "vault", "Agent"); });
}

TEST(VaultFuzz, TruncatedFiles) {
  Testing::CapturedLog quiet;  // retrieveKeys logs what it cannot read
  const std::string healthy = healthyVaultFile();
  exercise(healthy, "the healthy file");
  std::vector<std::size_t> lengths = {0, 1, 15, 16, 50, 99, 100, 101, 512, 1024, 4095, 4096, 4097};
  for (std::size_t length = 8192; length < healthy.size(); length += 4096) {
    lengths.push_back(length - 1);
    lengths.push_back(length);
    lengths.push_back(length + 100);
  }
  lengths.push_back(healthy.size() / 2);
  lengths.push_back(healthy.size() - 1);
  for (const std::size_t length : lengths) {
    if (length < healthy.size()) exercise(healthy.substr(0, length), "cut to " + std::to_string(length));
  }
}

TEST(VaultFuzz, FlippedBits) {
  Testing::CapturedLog quiet;
  const std::string healthy = healthyVaultFile();
  std::mt19937_64 generator(20240611);  // fixed: a failure must be reproducible
  std::uniform_int_distribution<std::size_t> position(0, healthy.size() - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  for (int round = 0; round < 400; ++round) {
    std::string damaged = healthy;
    const int flips = 1 + round % 4;
    std::string name = "round " + std::to_string(round) + ", bits";
    for (int flip = 0; flip < flips; ++flip) {
      const std::size_t at = position(generator);
      const int which = bit(generator);
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << which));
      // Appended piece by piece: for " " + std::string, GCC 12 at -O3
      // reports a false -Wrestrict overlap.
      name.append(" ").append(std::to_string(at)).append(".").append(std::to_string(which));
    }
    exercise(damaged, name);
  }
}

TEST(VaultFuzz, ForeignFiles) {
  Testing::CapturedLog quiet;
  std::string randomBytes(8192, '\0');
  std::mt19937 generator(7);
  for (char& c : randomBytes) c = static_cast<char>(generator());
  const std::string healthy = healthyVaultFile();

  exercise("", "an empty file");
  exercise("just some text\nin a file\n", "a text file");
  exercise(randomBytes, "random bytes");
  exercise(healthy.substr(0, 100) + randomBytes, "a vault header over random pages");
  exercise(foreignSqliteFile([](Testing::RawVaultFile& raw) {
             raw.run("CREATE TABLE people (name TEXT, age INTEGER)");
             raw.run("INSERT INTO people VALUES ('someone', 42)");
           }),
           "another application's database");
  exercise(foreignSqliteFile([](Testing::RawVaultFile& raw) {
             raw.run("CREATE TABLE kelmcrypt_containers (name TEXT)");
             raw.run("INSERT INTO kelmcrypt_containers VALUES ('Security')");
           }),
           "a database with a look-alike catalogue");
  exercise(foreignSqliteFile([](Testing::RawVaultFile& raw) {
             raw.run("PRAGMA application_id = 1262704177");
             raw.run("PRAGMA user_version = 1");
             raw.run("CREATE VIEW kelmcrypt_containers AS SELECT 1 AS id");
           }),
           "a catalogue that is a view");
}

// A key is kept twice in the file: in its row and in the table's index, from
// which the listing reads. Damaging either copy must never list a key that
// was not stored, nor lose one from a listing silently: the listing is all
// stored keys, in order, or nothing.
TEST(VaultFuzz, DamagedKeysAreNeverListed) {
  Testing::CapturedLog quiet;
  const std::string healthy = healthyVaultFile();
  std::vector<std::string> stored{"record"};
  for (const auto& [key, value] : storedValues()) stored.push_back(key);
  std::sort(stored.begin(), stored.end());

  const std::string target = "key 17";
  std::size_t copies = 0;
  for (std::size_t at = healthy.find(target); at != std::string::npos; at = healthy.find(target, at + 1)) {
    for (const std::size_t offset : {std::size_t{0}, target.size() - 1}) {
      SCOPED_TRACE("byte " + std::to_string(at + offset));
      std::string damaged = healthy;
      damaged[at + offset] = static_cast<char>(damaged[at + offset] ^ 0x04);
      Testing::TempDirectory directory;
      fs::create_directories(directory / "vault");
      Testing::writeFileText(directory / "vault" / "Agent", damaged);
      std::unique_ptr<VaultManager> vault;
      if (Testing::vaultErrorCode([&] { vault = VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault")); })) continue;
      const std::vector<std::string> listed = vault->retrieveKeys();
      EXPECT_TRUE(listed.empty() || listed == stored) << "listed " << listed.size() << " keys";
    }
    ++copies;
  }
  // In its row and in the index at least; a page SQLite freed may hold an
  // older copy, which is damaged and checked like the others.
  EXPECT_GE(copies, 2u) << "the key should be in its row and in the index";
}

// Two rows put into a table and its unique index behind SQLite's back (the
// uniqueness taken off, the rows inserted, the schema put back as it was):
// `value` under `column` of `table`, the other columns copied from the
// table's first row. Both copies cancel out of a digest that XORs a hash
// per key or name, so a file damaged this way passes any check of that
// digest alone.
void insertTwiceBehindTheIndex(const fs::path& file, const std::string& table, const std::string& column,
                               const std::string& value) {
  const std::string unique = column + " BLOB NOT NULL UNIQUE";
  const std::string plain = column + " BLOB NOT NULL";
  const std::string autoIndex = "sqlite_autoindex_" + table + "_1";
  const std::string createIndex = "CREATE INDEX forged ON " + table + "(" + column + ")";
  {
    Testing::RawVaultFile raw(file);
    raw.run("PRAGMA writable_schema = ON");
    ASSERT_EQ(raw.run("UPDATE sqlite_schema SET sql = replace(sql, CAST(?1 AS TEXT), CAST(?2 AS TEXT)) WHERE name = CAST(?3 AS TEXT)", {unique, plain, table}), 1);
    ASSERT_EQ(raw.run("UPDATE sqlite_schema SET name = 'forged', sql = CAST(?1 AS TEXT) WHERE name = CAST(?2 AS TEXT)", {createIndex, autoIndex}),
              1);
  }
  {
    Testing::RawVaultFile raw(file);
    // The other columns of the copies come from the first row; an
    // INTEGER PRIMARY KEY is left to SQLite.
    const std::string columns = table == "kelmcrypt_containers"
                                    ? "algorithm, kdf_passes, kdf_memory_kib, salt, check_nonce, check_sealed, "
                                      "key_set_digest"
                                    : "type_name, nonce, sealed";
    for (int copy = 0; copy < 2; ++copy) {
      ASSERT_EQ(raw.run("INSERT INTO " + table + " (" + column + ", " + columns + ") SELECT ?1, " + columns +
                            " FROM " + table + " LIMIT 1",
                        {value}),
                1);
    }
  }
  {
    Testing::RawVaultFile raw(file);
    raw.run("PRAGMA writable_schema = ON");
    ASSERT_EQ(raw.run("UPDATE sqlite_schema SET sql = replace(sql, CAST(?1 AS TEXT), CAST(?2 AS TEXT)) WHERE name = CAST(?3 AS TEXT)", {plain, unique, table}), 1);
    ASSERT_EQ(raw.run("UPDATE sqlite_schema SET name = CAST(?1 AS TEXT), sql = NULL WHERE name = 'forged'", {autoIndex}), 1);
  }
}

// A key or container name listed more than once from a damaged index is
// damage, whatever the digest says: the listing fails rather than give it,
// a lookup of a missing key is not "not found", a rotation re-keys nothing.
// (Two more copies of a stored row: the two cancel out of the digest, and
// each still authenticates.)
TEST(VaultFuzz, AKeyOrNameListedTwiceIsDamage) {
  Testing::CapturedLog quiet;
  const Testing::TempDirectory directory;
  const fs::path file = directory / "vault" / "Agent";
  {
    auto vault = VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault"));
    vault->store("one", "a");
    vault->store("two", "b");
  }
  const std::vector<std::string> containers = Testing::containerNames(directory / "vault", "Agent");
  ASSERT_EQ(containers.size(), 1u);

  insertTwiceBehindTheIndex(file, "container_1", "entry_key", "a");
  {
    auto vault = VaultManager::open(Testing::realEnv(), vaultDetails(directory / "vault"));
    EXPECT_TRUE(vault->retrieveKeys().empty()) << "a key listed three times was taken for a stored one";
    EXPECT_EQ(Testing::vaultErrorCode([&] { vault->retrieveValue("absent"); }), VaultError::Code::corruptData);
    EXPECT_EQ(Testing::vaultErrorCode([&] { vault->rotateVaultKays(vaultCredentials("next")); }),
              VaultError::Code::corruptData);
    // What was stored is still read.
    EXPECT_EQ(vault->retrieveValue("a"), "one");
  }

  insertTwiceBehindTheIndex(file, "kelmcrypt_containers", "name", "Forged");
  EXPECT_EQ(Testing::vaultErrorCode([&] { Testing::containerNames(directory / "vault", "Agent"); }),
            VaultError::Code::corruptData);
}

}  // namespace
}  // namespace KelmCrypt::Tollvane
