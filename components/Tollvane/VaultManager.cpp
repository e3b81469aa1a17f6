/*
 * VaultManager::open goes through whatever store the Env supplies, and a null result becomes a
 * storage error. The default store is a stateless SQLite store that hands each call to
 * openSqliteVault.
 */
#include "Tollvane/VaultManager.h"

#include "Platform/Env.h"
#include "Tollvane/VaultLayout.h"

namespace KelmCrypt::Tollvane {

namespace {

class SqliteVaultStore final : public VaultStore {
 public:
  std::unique_ptr<VaultManager> open(const Platform::Env& env, const VaultDetails& details,
                                     const OpenOptions& options) const override {
    return openSqliteVault(env, details, options);
  }
};

}  // namespace

std::unique_ptr<VaultManager> VaultManager::open(const Platform::Env& env, const VaultDetails& details,
                                                 const OpenOptions& options) {
  std::unique_ptr<VaultManager> manager = env.vaults().open(env, details, options);
  // A store that breaks its promise never to return nullptr is reported here, before any caller
  // dereferences the result.
  if (!manager) throw VaultError(VaultError::Code::storage, "the vault store returned no vault");
  return manager;
}

void VaultManager::checkName(std::string_view name) { Layout::checkVaultName(name); }

std::shared_ptr<const VaultStore> sqliteVaultStore() {
  // The function-local static is made once, and its initialisation is thread-safe, so every call
  // shares one object.
  static const auto store = std::make_shared<const SqliteVaultStore>();
  return store;
}

}  // namespace KelmCrypt::Tollvane
