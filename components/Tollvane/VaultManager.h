// The encrypted vault store.
#ifndef KELMCRYPT_TOLLVANE_VAULT_MANAGER_H
#define KELMCRYPT_TOLLVANE_VAULT_MANAGER_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Tollvane/VaultDirectory.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Tollvane {

// An opened vault: container `container` of the vault database at
// location + "/" + name (docs/vault-store.md). Every value is sealed under
// a key derived from the credentials, bound to the vault name, container and
// key, so a row moved elsewhere does not open.
class VaultManager : public VaultManaging {
 public:
  // Opens the vault of `details` through the vault store of `env`
  // (env.vaults(): the SQLite store unless the Env was given another, such
  // as a test's fault-injecting one). The SQLite store creates the
  // directory (0700), its lock file, the database file (0600) and the
  // container when they are absent; otherwise verifies the credentials
  // before anything else. Waits while a rotation of the directory is under
  // way, and puts back an interrupted one first. `options.creation`
  // existingOnly creates nothing and throws VaultError(notFound) for a
  // missing directory, database or container. Throws VaultError:
  // invalidName, wrongCredentials, corruptData or storage.
  static std::unique_ptr<VaultManager> open(const Platform::Env& env, const VaultDetails& details,
                                            const OpenOptions& options = {});

  // Throws VaultError(invalidName) for a name no vault can have: one that is
  // not a single path component (empty, ".", "..", holding "/" or NUL), is
  // too long, or is reserved for the store's own files. open() makes the
  // same check before it touches anything.
  static void checkName(std::string_view name);

  // Every key of the vault, in ascending byte order, like retrieveKeys(), but
  // a vault that cannot be read throws VaultError instead of listing
  // nothing.
  virtual std::vector<std::string> listKeys() = 0;

  // Re-seals every entry of the container under `newCredentials` in one
  // transaction: afterwards only the new credentials open it; on failure
  // nothing has changed. Throws VaultError.
  virtual void rotateVaultKays(const VaultCredentials& newCredentials) = 0;

  // Stores `value` under `key` only if the key holds nothing, in one
  // transaction, and returns what the key holds afterwards: `value` when it
  // was stored, the earlier value otherwise. Throws VaultError.
  template <Codable T>
  T storeIfAbsent(const T& value, std::string_view key) {
    const Secret encoded = Secret::adopt(Coding<T>::encode(value), Secret::Memory::ordinary);
    const Secret held =
        Secret::adopt(storeEncodedIfAbsent(Coding<T>::typeName, encoded, key), Secret::Memory::ordinary);
    return Coding<T>::decode(held);
  }

  // The encoded form under storeIfAbsent: returns the encoded value the key
  // holds afterwards (of type `typeName`, else VaultError(corruptData)).
  virtual std::string storeEncodedIfAbsent(std::string_view typeName, std::string_view encoded,
                                           std::string_view key) = 0;
};

// Where an Env's vaults are opened (Platform::Env::vaults()). The library
// uses sqliteVaultStore(); tests wrap it to make chosen operations fail.
// Implementations are thread-safe.
class VaultStore {
 public:
  VaultStore() = default;
  VaultStore(const VaultStore&) = delete;
  VaultStore& operator=(const VaultStore&) = delete;
  virtual ~VaultStore() = default;

  // Opens the vault of `details` as VaultManager::open describes; `env` is
  // the environment of the opening (its files, random source and
  // diagnostics). Never returns nullptr.
  virtual std::unique_ptr<VaultManager> open(const Platform::Env& env, const VaultDetails& details,
                                             const OpenOptions& options) const = 0;
};

// The SQLite store (docs/vault-store.md). Stateless: one shared object.
std::shared_ptr<const VaultStore> sqliteVaultStore();

// Opens a vault of the SQLite store directly, whatever store `env` names.
std::unique_ptr<VaultManager> openSqliteVault(const Platform::Env& env, const VaultDetails& details,
                                              const OpenOptions& options = {});

}  // namespace KelmCrypt::Tollvane

#endif  // KELMCRYPT_TOLLVANE_VAULT_MANAGER_H
