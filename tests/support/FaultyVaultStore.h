// A fault-injecting vault store for tests: given to an Env as its vault
// store (store(), or env() for an Env of real parts with it), it opens the
// vaults of the store it wraps (the SQLite store unless given another) and
// wraps each so that a chosen operation throws a chosen VaultError. Other
// Envs in the process, the process default among them, never see it.
#ifndef KELMCRYPT_TESTS_FAULTY_VAULT_STORE_H
#define KELMCRYPT_TESTS_FAULTY_VAULT_STORE_H

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Env.h"
#include "Tollvane/VaultManager.h"

namespace KelmCrypt::Testing {

class FaultyVaultStore {
 public:
  enum class Operation {
    open,
    store,
    retrieveValue,
    retrieveEncoded,
    storeEncoded,
    storeEncodedIfAbsent,
    remove,
    wipeAll,
    rotateVaultKays,
    listKeys,
  };

  struct Fault {
    Operation operation = Operation::open;
    Tollvane::VaultError::Code code = Tollvane::VaultError::Code::storage;
    std::string description = "injected vault fault";
    // Only calls on this vault name / container count and fail; any when
    // unset.
    std::optional<std::string> vaultName;
    std::optional<std::string> container;
    // 0: every matching call fails. n: only the n-th matching call (from 1).
    std::size_t onCall = 0;
    // A fault that throws nothing: a rotateVaultKays it hits re-keys under
    // credentials other than those given and reports success, leaving a
    // vault the new credentials do not open.
    bool rekeysWrongly = false;

    // A fault of `operation` on the vault `vaultName` (every vault when
    // absent), in `container` (every container when absent), on the n-th
    // matching call (every call for 0).
    static Fault on(Operation operation, std::optional<std::string> vaultName = std::nullopt,
                    std::optional<std::string> container = std::nullopt, std::size_t onCall = 0) {
      Fault fault;
      fault.operation = operation;
      fault.vaultName = std::move(vaultName);
      fault.container = std::move(container);
      fault.onCall = onCall;
      return fault;
    }

    // The same fault of rotateVaultKays, re-keying wrongly without a word
    // instead of throwing.
    Fault silentlyWrong() && {
      rekeysWrongly = true;
      return std::move(*this);
    }

    // The same fault throwing VaultError(code, description).
    Fault thrown(Tollvane::VaultError::Code errorCode, std::string errorDescription) && {
      code = errorCode;
      description = std::move(errorDescription);
      return std::move(*this);
    }
  };

  // A store that wraps `inner` (nullptr: the SQLite store).
  explicit FaultyVaultStore(Fault fault, std::shared_ptr<const Tollvane::VaultStore> inner = nullptr);
  FaultyVaultStore(const FaultyVaultStore&) = delete;
  FaultyVaultStore& operator=(const FaultyVaultStore&) = delete;
  ~FaultyVaultStore();

  // The store, for Env::Parts::vaults. Vaults it opened keep counting after
  // this object is gone.
  std::shared_ptr<const Tollvane::VaultStore> store() const;
  // `base` with this store in place of its vault store: the same files,
  // cipher, sink and base path.
  Platform::Env env(const Platform::Env& base) const;

  // Matching calls of `operation` seen so far, failed ones included.
  std::size_t calls(Operation operation) const;
  // Faults thrown (or, for a silent one, done) so far.
  std::size_t faultsThrown() const;

  class State;  // shared with the wrapped vaults, which may outlive this object

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<const Tollvane::VaultStore> store_;
};

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_FAULTY_VAULT_STORE_H
