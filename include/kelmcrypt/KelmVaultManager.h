// KelmVaultManager: the agent's encrypted vaults, one per module and
// submodule, unlocked through the machine-bound master vault.
#ifndef KELMCRYPT_KELM_VAULT_MANAGER_H
#define KELMCRYPT_KELM_VAULT_MANAGER_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmcrypt/VaultTypes.h"
#include "kelmcrypt/export.h"

namespace KelmCrypt {

namespace detail {
struct KelmVaultManagerAccess;
}

// A handle on one opened vault.
//
// A module vault (module M, submodule S) is container S of the vault database
// M under KelmAgent::vaultPath(). It opens with the credentials record kept
// under the key M in the master vault (vault "Master", container "KeyChain"),
// which is created with fresh random values when the module has none yet; the
// master vault itself opens with the master key and the agent salt.
//
// Every successful store, retrieve, delete and wipe writes one row to the
// access log ("vaultaccess" in KelmAgent::userLogsPath()): time,
// process(PID), operation, module-submodule, key. Values never reach the log.
// A failed operation writes no row and throws the vault store's
// Tollvane::VaultError unchanged.
//
// A manager is opened fully or not at all; it is not thread-safe (open one
// per thread), while managers in any number of threads and processes may use
// the same vault at once. Not copyable.
class KELMCRYPT_EXPORT KelmVaultManager : public Tollvane::VaultManaging {
 public:
  // Selects the master-vault constructor.
  struct MasterVault {};

  // Opens the vault of `module` and `submodule` (any strings; a module name
  // that cannot name a file gives VaultError(invalidName)), creating the
  // vault, and the module's credentials record, when absent. Throws
  // Tollvane::VaultError: from opening the master vault, from reading the
  // module's record (any failure but its absence: an unreadable record is
  // never replaced), from storing a new record, or from opening the vault.
  KelmVaultManager(std::string_view module, std::string_view submodule);

  // Opens the master vault. Throws Tollvane::VaultError.
  explicit KelmVaultManager(MasterVault);

  ~KelmVaultManager() override;

  // The vault's name (module or "Master") and container (submodule or
  // "KeyChain").
  const std::string& module() const noexcept;
  const std::string& subModule() const noexcept;

  // The vault operations; see Tollvane::VaultManaging for their contracts.
  // Each writes its access-log row after the vault store succeeded.
  void store(std::string_view value, std::string_view key) override;
  std::string retrieveValue(std::string_view key) override;
  std::vector<std::string> retrieveKeys() noexcept override;  // no row
  void remove(std::string_view key) override;                 // a "Delete" row
  void wipeAll() override;                                    // a "Wipe" row, key "--"
  void storeEncoded(std::string_view typeName, std::string_view encoded, std::string_view key) override;
  std::string retrieveEncoded(std::string_view key, std::string_view typeName) override;

  // store(codable, key) and retrieve<T>(key), as for every vault.
  using Tollvane::VaultManaging::retrieve;
  using Tollvane::VaultManaging::store;

 private:
  friend struct detail::KelmVaultManagerAccess;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_KELM_VAULT_MANAGER_H
