// What the library itself needs of KelmVaultManager beyond its public
// operations. Not part of the installed interface.
#ifndef KELMCRYPT_KELM_VAULT_MANAGER_INTERNAL_H
#define KELMCRYPT_KELM_VAULT_MANAGER_INTERNAL_H

#include <memory>
#include <optional>
#include <string_view>

#include "Platform/Env.h"
#include "Platform/TrustedFiles.h"

#include "kelmcrypt/KelmVaultManager.h"

namespace KelmCrypt::detail {

struct KelmVaultManagerAccess {
  // The credentials under `key` in `master`, created when the key holds
  // none: fresh ones (a new salt first, then a new key) are stored only if
  // the key is still empty, in one transaction, and whatever the key holds
  // afterwards is returned, so that concurrent first users, in any process,
  // agree on one record. Writes a "Retrieve" row for a record found, a
  // "Store" row for one created. Any failure but absence throws unchanged.
  static Tollvane::VaultCredentials credentialsCreatingIfAbsent(KelmVaultManager& master, std::string_view key);

  // The public operations of KelmVaultManager in `env` instead of the
  // process default (Platform/Env.h): the constructors (`how` createMissing
  // or existingOnly) and the static rotation operations. Every vault a
  // manager opens, every row it writes and every entry it logs is `env`'s.
  static std::unique_ptr<KelmVaultManager> open(const Platform::Env& env, std::string_view module,
                                                std::string_view submodule, Platform::Creation how);
  static std::unique_ptr<KelmVaultManager> openMaster(const Platform::Env& env, Platform::Creation how);
  static void rotateVaultKeys(const Platform::Env& env,
                              const std::optional<Tollvane::VaultCredentials>& newMasterCredentials,
                              const KelmVaultManager::RotationObserver& observer = {});
  static void rotateVaultKeysToMaster(const Platform::Env& env, const KelmVaultManager::MasterCredentialsSource& to,
                                      const KelmVaultManager::RotationObserver& observer = {});
  static void rebindMasterVault(const Platform::Env& env, const KelmVaultManager::MasterCredentialsSource& from,
                                const KelmVaultManager::RotationObserver& observer = {});
  static bool recoverInterruptedRotation(const Platform::Env& env);

  // What the constructors open; a module's name is checked first.
  static std::unique_ptr<KelmVaultManager::Rep> moduleRep(const Platform::Env& env, std::string_view module,
                                                          std::string_view submodule, Platform::Creation how);
  static std::unique_ptr<KelmVaultManager::Rep> masterRep(const Platform::Env& env, Platform::Creation how);
};

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_KELM_VAULT_MANAGER_INTERNAL_H
