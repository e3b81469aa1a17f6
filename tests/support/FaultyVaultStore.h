// A fault-injecting vault store for tests: while it lives, every
// VaultManager::open() opens the real store (or the opener installed before
// it) and wraps the result so that a chosen operation throws a chosen
// VaultError.
#ifndef KELMCRYPT_TESTS_FAULTY_VAULT_STORE_H
#define KELMCRYPT_TESTS_FAULTY_VAULT_STORE_H

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    // The same fault throwing VaultError(code, description).
    Fault thrown(Tollvane::VaultError::Code errorCode, std::string errorDescription) && {
      code = errorCode;
      description = std::move(errorDescription);
      return std::move(*this);
    }
  };

  // Installs the wrapping opener; the destructor puts the previous one back.
  explicit FaultyVaultStore(Fault fault);
  FaultyVaultStore(const FaultyVaultStore&) = delete;
  FaultyVaultStore& operator=(const FaultyVaultStore&) = delete;
  ~FaultyVaultStore();

  // Matching calls of `operation` seen so far, failed ones included.
  std::size_t calls(Operation operation) const;
  // Faults thrown so far.
  std::size_t faultsThrown() const;

  class State;  // shared with the wrapped vaults, which may outlive this object

 private:
  std::shared_ptr<State> state_;
  Tollvane::VaultManager::Opener previous_;
};

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_FAULTY_VAULT_STORE_H
