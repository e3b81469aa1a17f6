#include "Tollvane/VaultManager.h"

#include <mutex>
#include <utility>

#include "Tollvane/VaultLayout.h"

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

std::unique_ptr<VaultManager> VaultManager::open(const VaultDetails& details) { return open(details, OpenOptions{}); }

std::unique_ptr<VaultManager> VaultManager::open(const VaultDetails& details, const OpenOptions& options) {
  Opener opener;
  {
    OpenerSlot& slot = openerSlot();
    std::lock_guard lock(slot.mutex);
    opener = slot.opener;
  }
  // The opener runs outside the lock: it may itself open vaults.
  if (!opener) return openSqliteVault(details, options);
  std::unique_ptr<VaultManager> manager = opener(details, options);
  if (!manager) throw VaultError(VaultError::Code::storage, "the installed vault opener returned no vault");
  return manager;
}

void VaultManager::checkName(std::string_view name) { Layout::checkVaultName(name); }

VaultManager::Opener VaultManager::exchangeOpener(Opener opener) {
  OpenerSlot& slot = openerSlot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.opener, std::move(opener));
}

}  // namespace KelmCrypt::Tollvane
