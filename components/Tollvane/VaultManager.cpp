#include "Tollvane/VaultManager.h"

#include <mutex>
#include <utility>

namespace KelmCrypt::Tollvane {

namespace {

struct OpenerSlot {
  std::mutex mutex;
  VaultManager::Opener opener;
};

OpenerSlot& openerSlot() {
  static OpenerSlot slot;
  return slot;
}

}  // namespace

std::unique_ptr<VaultManager> VaultManager::open(const VaultDetails& details) {
  Opener opener;
  {
    OpenerSlot& slot = openerSlot();
    std::lock_guard lock(slot.mutex);
    opener = slot.opener;
  }
  // The opener runs outside the lock: it may itself open vaults.
  if (!opener) return openSqliteVault(details);
  std::unique_ptr<VaultManager> manager = opener(details);
  if (!manager) throw VaultError(VaultError::Code::storage, "the installed vault opener returned no vault");
  return manager;
}

VaultManager::Opener VaultManager::exchangeOpener(Opener opener) {
  OpenerSlot& slot = openerSlot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.opener, std::move(opener));
}

}  // namespace KelmCrypt::Tollvane
