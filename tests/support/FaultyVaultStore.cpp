/*
 * Wraps a real vault store so that a test can make one chosen vault operation fail. The Store
 * hands out FaultyVault objects that share one State with it and with FaultyVaultStore. Each call
 * first asks State::hit whether it is the faulted call: if so, hit throws the configured
 * VaultError, or, for rotateVaultKays with rekeysWrongly, the vault silently rekeys with a
 * different password. Otherwise the call passes to the wrapped manager. env() builds an Env whose
 * vaults come from this store, so code that opens vaults through it meets the fault.
 */
#include "support/FaultyVaultStore.h"

#include <utility>

namespace KelmCrypt::Testing {

using Tollvane::VaultCredentials;
using Tollvane::VaultDetails;
using Tollvane::VaultError;
using Tollvane::VaultManager;

// Kept behind one mutex, because the store and every vault opened from it share this state.
class FaultyVaultStore::State {
 public:
  explicit State(Fault fault) : fault_(std::move(fault)) {}

  // Counts a call and throws the fault when this call is the one; true when
  // it is the one and the fault is a silent one (Fault::rekeysWrongly).
  bool hit(Operation operation, const std::string& vaultName, const std::string& container) {
    std::lock_guard lock(mutex_);
    if (operation != fault_.operation) return false;
    if (fault_.vaultName && *fault_.vaultName != vaultName) return false;
    if (fault_.container && *fault_.container != container) return false;
    // Only calls that match the fault's operation, vault name and container are counted, so
    // calls() stays 0 for every other operation.
    const std::size_t call = ++calls_[operation];
    // An onCall of 0 faults every matching call; otherwise only the n-th is faulted. With onCall
    // 2, the first matching call passes, the second throws, and the third and later pass again.
    if (fault_.onCall != 0 && fault_.onCall != call) return false;
    ++thrown_;
    // Counted in thrown_ although nothing is thrown, so faultsThrown() includes silent faults.
    if (fault_.rekeysWrongly) return true;
    throw VaultError(fault_.code, fault_.description);
  }

  std::size_t calls(Operation operation) const {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
  }

  std::size_t thrown() const {
    std::lock_guard lock(mutex_);
    return thrown_;
  }

 private:
  mutable std::mutex mutex_;
  Fault fault_;
  std::map<Operation, std::size_t> calls_;
  std::size_t thrown_ = 0;
};

namespace {

// Passes every call on to the real vault, after giving the fault its chance.
class FaultyVault final : public VaultManager {
 public:
  FaultyVault(std::unique_ptr<VaultManager> inner, std::shared_ptr<FaultyVaultStore::State> state,
              std::string vaultName, std::string container)
      : inner_(std::move(inner)),
        state_(std::move(state)),
        vaultName_(std::move(vaultName)),
        container_(std::move(container)) {}

  using Operation = FaultyVaultStore::Operation;

  void store(std::string_view value, std::string_view key) override {
    hit(Operation::store);
    inner_->store(value, key);
  }
  std::string retrieveValue(std::string_view key) override {
    hit(Operation::retrieveValue);
    return inner_->retrieveValue(key);
  }
  // Not routed through hit, so listing keys this way is never faulted or counted.
  std::vector<std::string> retrieveKeys() noexcept override { return inner_->retrieveKeys(); }
  std::vector<std::string> listKeys() override {
    hit(Operation::listKeys);
    return inner_->listKeys();
  }
  void remove(std::string_view key) override {
    hit(Operation::remove);
    inner_->remove(key);
  }
  void wipeAll() override {
    hit(Operation::wipeAll);
    inner_->wipeAll();
  }
  void storeEncoded(std::string_view typeName, std::string_view encoded, std::string_view key) override {
    hit(Operation::storeEncoded);
    inner_->storeEncoded(typeName, encoded, key);
  }
  std::string retrieveEncoded(std::string_view key, std::string_view typeName) override {
    hit(Operation::retrieveEncoded);
    return inner_->retrieveEncoded(key, typeName);
  }
  void rotateVaultKays(const VaultCredentials& newCredentials) override {
    // The silent fault rekeys the real vault with a password other than the one the caller passed,
    // then returns as if the rotation had gone as asked.
    if (hit(Operation::rotateVaultKays)) {
      VaultCredentials other = newCredentials;
      other.password.append(" and then some");
      inner_->rotateVaultKays(other);
      return;
    }
    inner_->rotateVaultKays(newCredentials);
  }
  std::string storeEncodedIfAbsent(std::string_view typeName, std::string_view encoded,
                                   std::string_view key) override {
    hit(Operation::storeEncodedIfAbsent);
    return inner_->storeEncodedIfAbsent(typeName, encoded, key);
  }

 private:
  bool hit(Operation operation) { return state_->hit(operation, vaultName_, container_); }

  std::unique_ptr<VaultManager> inner_;
  std::shared_ptr<FaultyVaultStore::State> state_;
  std::string vaultName_;
  std::string container_;
};

class Store final : public Tollvane::VaultStore {
 public:
  Store(std::shared_ptr<FaultyVaultStore::State> state, std::shared_ptr<const Tollvane::VaultStore> inner)
      : state_(std::move(state)), inner_(std::move(inner)) {}

  std::unique_ptr<VaultManager> open(const Platform::Env& env, const VaultDetails& details,
                                     const Tollvane::OpenOptions& options) const override {
    // Hit comes before the inner open, so a faulted open throws before any vault is opened; a
    // silent result for open is ignored.
    state_->hit(FaultyVaultStore::Operation::open, details.name, details.container);
    return std::make_unique<FaultyVault>(inner_->open(env, details, options), state_, details.name,
                                         details.container);
  }

 private:
  std::shared_ptr<FaultyVaultStore::State> state_;
  std::shared_ptr<const Tollvane::VaultStore> inner_;
};

}  // namespace

FaultyVaultStore::FaultyVaultStore(Fault fault, std::shared_ptr<const Tollvane::VaultStore> inner)
    : state_(std::make_shared<State>(std::move(fault))),
      store_(std::make_shared<const Store>(state_, inner ? std::move(inner) : Tollvane::sqliteVaultStore())) {}

FaultyVaultStore::~FaultyVaultStore() = default;

std::shared_ptr<const Tollvane::VaultStore> FaultyVaultStore::store() const { return store_; }

Platform::Env FaultyVaultStore::env(const Platform::Env& base) const {
  Platform::Env::Parts parts = base.parts();
  parts.sink = base.sink();
  parts.vaults = store_;
  // The base path `base` has, then or later.
  parts.basePath = [base] { return base.basePath(); };
  return Platform::Env(std::move(parts));
}

// Only matching calls of the fault's operation are counted, as State::hit does.
std::size_t FaultyVaultStore::calls(Operation operation) const { return state_->calls(operation); }

std::size_t FaultyVaultStore::faultsThrown() const { return state_->thrown(); }

}  // namespace KelmCrypt::Testing
