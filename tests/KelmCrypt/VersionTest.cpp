// The versions the library reports, checked against what it really writes
// and opens: the first byte of its cipher texts and the user_version of its
// vault files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "Tollvane/VaultDirectory.h"
#include "Quarnel/Primitives.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/version.h"
#include "tests/KelmCrypt/VaultTestSupport.h"

namespace KelmCrypt {
namespace {

using Quarnel::CipherAlgorithm;
using Quarnel::CryptorError;
using Tollvane::VaultError;

bool contains(std::span<const int> versions, int version) {
  return std::ranges::find(versions, version) != versions.end();
}

TEST(Version, TheCAndCxxFormsGiveTheHeadersVersion) {
  EXPECT_EQ(versionString(), KELMCRYPT_VERSION_STRING);
  EXPECT_EQ(versionString(), kelmcrypt_version_string());
}

TEST(FormatVersions, WrittenIsAmongTheAscendingVersionsRead) {
  for (const FormatVersions& versions : {cipherTextFormatVersions(), vaultFormatVersions()}) {
    EXPECT_TRUE(std::ranges::is_sorted(versions.read));
    EXPECT_TRUE(std::ranges::adjacent_find(versions.read) == versions.read.end());
    EXPECT_TRUE(contains(versions.read, versions.written)) << versions.written;
  }
}

TEST(FormatVersions, CipherTextsCarryTheVersionWrittenAndOnlyVersionsReadGetPastTheVersionCheck) {
  const FormatVersions cipher = cipherTextFormatVersions();
  const Quarnel::SodiumCryptor cheap(Quarnel::SodiumCryptor::Options{{1, 8}});
  for (const CipherAlgorithm algorithm : {CipherAlgorithm::argon2id, CipherAlgorithm::blake2b}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    // Through the public interface, as callers seal.
    const auto publicAlgorithm = static_cast<KelmCryptor::KelmCryptAlgorithm>(algorithm);
    const std::optional<std::string> sealed =
        KelmCryptor::shared().encrypt("text", "password", "salt", publicAlgorithm);
    ASSERT_TRUE(sealed.has_value());
    const std::vector<unsigned char> envelope = Quarnel::base64Decode(*sealed).value();
    // New texts of the first algorithm carry the version written; the
    // second algorithm's keep version 1, which is read too.
    EXPECT_EQ(envelope.at(0), algorithm == CipherAlgorithm::argon2id ? cipher.written : 1);
    EXPECT_TRUE(contains(cipher.read, envelope.at(0)));

    // Every other first byte: a version that is not read is refused as
    // such; one that is read gets past that check (and then fails on the
    // altered header).
    const std::string cheaplySealed = cheap.encrypt("text", "password", "salt", algorithm);
    const std::vector<unsigned char> original = Quarnel::base64Decode(cheaplySealed).value();
    for (int version = 0; version <= 0xff; ++version) {
      if (version == original[0]) continue;
      std::vector<unsigned char> altered = original;
      altered[0] = static_cast<unsigned char>(version);
      std::optional<CryptorError::Code> code;
      try {
        cheap.decrypt(Quarnel::base64Encode(altered), "password", "salt", algorithm);
      } catch (const CryptorError& error) {
        code = error.code();
      }
      ASSERT_TRUE(code.has_value()) << "version " << version << " opened";
      EXPECT_EQ(*code == CryptorError::Code::unsupportedVersion, !contains(cipher.read, version))
          << "version " << version;
    }
  }
}

// The user_version of a SQLite file, or sets it.
class SqliteHeader {
 public:
  explicit SqliteHeader(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  }
  SqliteHeader(const SqliteHeader&) = delete;
  SqliteHeader& operator=(const SqliteHeader&) = delete;
  ~SqliteHeader() { sqlite3_close(db_); }

  int userVersion() {
    sqlite3_stmt* statement = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return version;
  }

  void setUserVersion(int version) {
    std::string sql = "PRAGMA user_version=";
    sql += std::to_string(version);
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The header is changed behind the library's back: what this process keeps
// open is closed first, as a newer build's process would not share it.
class VaultFormatVersion : public Testing::AgentInstallation {
 protected:
  void TearDown() override { Tollvane::VaultDirectory::closeIdleConnections(); }
};

TEST_F(VaultFormatVersion, VaultFilesCarryTheVersionWrittenAndOpenOnlyInAVersionRead) {
  const FormatVersions vault = vaultFormatVersions();
  KelmVaultManager("Agent", "Security").store("value", "key");
  // The module's vault file and the master vault holding its record.
  for (const char* file : {"Agent", "Master"}) {
    EXPECT_EQ(SqliteHeader(vaultPath() / file).userVersion(), vault.written) << file;
  }

  // The file refuses to open in any version this build does not read.
  for (const int version : {0, vault.written + 1, 0x7fffffff}) {
    if (contains(vault.read, version)) continue;
    SCOPED_TRACE(version);
    Tollvane::VaultDirectory::closeIdleConnections();
    SqliteHeader(vaultPath() / "Agent").setUserVersion(version);
    std::optional<VaultError::Code> code;
    try {
      KelmVaultManager("Agent", "Security").retrieveValue("key");
    } catch (const VaultError& error) {
      code = error.code();
    }
    EXPECT_EQ(code, VaultError::Code::corruptData);
  }
  SqliteHeader(vaultPath() / "Agent").setUserVersion(vault.written);
  EXPECT_EQ(KelmVaultManager("Agent", "Security").retrieveValue("key"), "value");
}

}  // namespace
}  // namespace KelmCrypt
