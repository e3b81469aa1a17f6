// A throwaway agent installation for tests of the vault manager and of what
// stands on it, and a reader of its access log.
#ifndef KELMCRYPT_TESTS_VAULT_TEST_SUPPORT_H
#define KELMCRYPT_TESTS_VAULT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "kelmcrypt/KelmAgent.h"
#include "support/AccessLogRows.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {

// The last three cells of an access-log row: what, where, which key.
struct Row {
  std::string operation;
  std::string module;
  std::string key;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.operation << ", " << row.module << ", " << row.key << "}";
  }
};

// Points KelmAgent at a fresh base directory for the test's lifetime.
class AgentInstallation : public ::testing::Test {
 protected:
  void SetUp() override { KelmAgent::setBasePath(base.string()); }

  std::filesystem::path vaultPath() const { return base / "data" / "vault"; }
  std::filesystem::path accessLogPath() const { return base / "logs" / "UserLogs" / "vaultaccess.log"; }

  // Every row of the access log after its heading row, whole.
  std::vector<std::vector<std::string>> fullRows() const {
    if (!std::filesystem::exists(accessLogPath())) return {};
    auto rows = Testing::readAccessLogRows(accessLogPath().string(), "");
    EXPECT_FALSE(rows.empty());
    if (!rows.empty()) {
      EXPECT_EQ(rows.front(),
                (std::vector<std::string>{"Date & Time", "Process", "Operation", "Module", "Key"}));
      rows.erase(rows.begin());
    }
    return rows;
  }

  // Operation, module and key of every row, in order.
  std::vector<Row> rows() const {
    std::vector<Row> result;
    for (const auto& cells : fullRows()) {
      EXPECT_EQ(cells.size(), 5U);
      if (cells.size() == 5) result.push_back({cells[2], cells[3], cells[4]});
    }
    return result;
  }

  // The rows written since the last call (or since the test began).
  std::vector<Row> newRows() {
    std::vector<Row> all = rows();
    std::vector<Row> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return fresh;
  }

  TempDirectory base;

 private:
  std::size_t seen_ = 0;
};

// The vault of `module` and `submodule`, and the master vault, opened in
// `env` as the public constructors open them in the process default.
inline std::unique_ptr<KelmVaultManager> vaultIn(const Platform::Env& env, std::string_view module,
                                                 std::string_view submodule,
                                                 Platform::Creation how = Platform::Creation::createMissing) {
  return detail::KelmVaultManagerAccess::open(env, module, submodule, how);
}
inline std::unique_ptr<KelmVaultManager> masterIn(const Platform::Env& env,
                                                  Platform::Creation how = Platform::Creation::createMissing) {
  return detail::KelmVaultManagerAccess::openMaster(env, how);
}

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_VAULT_TEST_SUPPORT_H
