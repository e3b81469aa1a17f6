// Helpers of the vault store tests: details of a vault in a temporary
// directory, expectations on VaultError, and raw SQLite access to the vault
// file for tampering with it behind the store's back.
#ifndef KELMCRYPT_TESTS_VAULT_TEST_HELPERS_H
#define KELMCRYPT_TESTS_VAULT_TEST_HELPERS_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tollvane/VaultDirectory.h"
#include "support/TestSupport.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Testing {

inline Tollvane::VaultCredentials vaultCredentials(std::string password = "correct horse battery",
                                                   std::string salt = "pinch of salt",
                                                   Quarnel::CipherAlgorithm algorithm =
                                                       Quarnel::CipherAlgorithm::blake2b) {
  return {std::move(password), std::move(salt), algorithm};
}

inline Tollvane::VaultDetails vaultDetails(const std::filesystem::path& location, std::string name = "Agent",
                                           std::string container = "Security",
                                           Tollvane::VaultCredentials credentials = vaultCredentials()) {
  return {location.string(), std::move(name), std::move(container), std::move(credentials)};
}

// The container names of the vault `name` in the vault directory
// `location`: empty when there is no such directory or database.
inline std::vector<std::string> containerNames(const std::filesystem::path& location, std::string_view name) {
  const auto directory = Tollvane::VaultDirectory::open(Testing::realEnv(), location.string(), Platform::Creation::existingOnly);
  return directory ? directory->containerNames(name) : std::vector<std::string>{};
}

// The code of the VaultError that `body` throws, or nothing when it throws
// none; any other exception fails the calling test.
inline std::optional<Tollvane::VaultError::Code> vaultErrorCode(const std::function<void()>& body,
                                                                std::string* description = nullptr) {
  try {
    body();
  } catch (const Tollvane::VaultError& error) {
    if (description != nullptr) *description = error.what();
    return error.code();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "expected a VaultError, got another exception: " << error.what();
    return std::nullopt;
  }
  return std::nullopt;
}

inline const char* codeName(std::optional<Tollvane::VaultError::Code> code) {
  if (!code) return "no error";
  switch (*code) {
    case Tollvane::VaultError::Code::notFound:
      return "notFound";
    case Tollvane::VaultError::Code::wrongCredentials:
      return "wrongCredentials";
    case Tollvane::VaultError::Code::invalidName:
      return "invalidName";
    case Tollvane::VaultError::Code::corruptData:
      return "corruptData";
    case Tollvane::VaultError::Code::storage:
      return "storage";
    case Tollvane::VaultError::Code::bindingUnreadable:
      return "bindingUnreadable";
    case Tollvane::VaultError::Code::bindingChanged:
      return "bindingChanged";
    default:
      return "a code no vault operation gives";
  }
}

#define EXPECT_VAULT_ERROR(expectedCode, statement)                                        \
  do {                                                                                     \
    const auto actualCode = ::KelmCrypt::Testing::vaultErrorCode([&] { statement; });     \
    EXPECT_STREQ(::KelmCrypt::Testing::codeName(actualCode),                               \
                 ::KelmCrypt::Testing::codeName(::KelmCrypt::Tollvane::VaultError::expectedCode)) \
        << #statement;                                                                     \
  } while (false)

// A plain SQLite connection to a vault file, bypassing the store.
class RawVaultFile {
 public:
  explicit RawVaultFile(const std::filesystem::path& path) {
    // Connections this process keeps for reuse hold the write-ahead log
    // open; closing them folds it back so the file alone is the vault.
    Tollvane::VaultDirectory::closeIdleConnections();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 10'000);
  }
  RawVaultFile(const RawVaultFile&) = delete;
  RawVaultFile& operator=(const RawVaultFile&) = delete;
  ~RawVaultFile() { sqlite3_close_v2(db_); }

  sqlite3* handle() const noexcept { return db_; }

  // Runs `sql` with the given blobs bound as ?1, ?2, ...; returns the number
  // of rows changed, or the first column of the first row as an integer for
  // a query.
  std::int64_t run(const std::string& sql, std::initializer_list<std::string_view> blobs = {}) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot prepare " << sql << ": " << sqlite3_errmsg(db_);
      return -1;
    }
    int index = 1;
    for (const std::string_view blob : blobs) {
      sqlite3_bind_blob(statement, index++, blob.empty() ? "" : blob.data(), static_cast<int>(blob.size()),
                        SQLITE_TRANSIENT);
    }
    std::int64_t result = 0;
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      result = sqlite3_column_int64(statement, 0);
    } else if (rc == SQLITE_DONE) {
      result = sqlite3_changes64(db_);
    } else {
      ADD_FAILURE() << "cannot run " << sql << ": " << sqlite3_errmsg(db_);
      result = -1;
    }
    sqlite3_finalize(statement);
    return result;
  }

  // The quoted table name of a container.
  std::string table(std::string_view container) {
    const std::int64_t id = run("SELECT id FROM kelmcrypt_containers WHERE name = ?1", {container});
    EXPECT_GT(id, 0) << "no container " << container;
    return "\"container_" + std::to_string(id) + "\"";
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_VAULT_TEST_HELPERS_H
