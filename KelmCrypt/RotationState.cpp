// What an operator may ask about rotations without taking part in one: the
// files beside the vault directory are named by the vault store's layout
// (Tollvane/VaultLayout.h), nowhere else.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/TrustedFiles.h"
#include "Tollvane/DirectoryLock.h"
#include "Tollvane/VaultLayout.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"

namespace KelmCrypt {

namespace {

using Tollvane::VaultError;

// The vault directory's parent and its name in it. KelmAgent's vault path is
// always a parent path + "/vault".
std::pair<std::string, std::string> vaultLocation() {
  const std::filesystem::path vault(KelmAgent::vaultPath());
  return {vault.parent_path().string(), vault.filename().string()};
}

}  // namespace

bool KelmVaultManager::isRotationPending() {
  const auto [parentPath, name] = vaultLocation();
  const std::string record = name + std::string(Tollvane::Layout::recordSuffix);
  try {
    const std::optional<Platform::TrustedDirectory> parent = Platform::TrustedDirectory::openBase(parentPath);
    if (!parent) return false;
    const std::optional<struct stat> status = parent->status(record);
    if (!status) return false;
    // Only a record of this user's processes makes a rotation pending: the
    // library puts no backup back for one that somebody else placed.
    if (const auto problem = Platform::ownedEntryProblem(*status, false, Platform::Sensitivity::plain)) {
      throw Platform::UntrustedPathError(parent->pathOf(record), *problem);
    }
    return true;
  } catch (const Platform::UntrustedPathError& error) {
    throw VaultError(VaultError::Code::storage, std::string("refusing the rotation record: ") + error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    throw VaultError(VaultError::Code::storage,
                     "cannot examine the rotation record beside " + KelmAgent::vaultPath() + ": " +
                         error.code().message());
  }
}

bool KelmVaultManager::isRotationRunning() {
  const auto [parentPath, name] = vaultLocation();
  try {
    const std::optional<Platform::TrustedDirectory> parent = Platform::TrustedDirectory::openBase(parentPath);
    if (!parent) return false;
    const std::shared_ptr<Tollvane::DirectoryLock> lock =
        Tollvane::DirectoryLock::of(*parent, name, Platform::Creation::existingOnly);
    return lock && lock->heldExclusivelyByOtherProcess();
  } catch (const Platform::UntrustedPathError& error) {
    throw VaultError(VaultError::Code::storage,
                     std::string("refusing the vault directory's lock file: ") + error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    throw VaultError(VaultError::Code::storage,
                     "cannot examine the lock file beside " + KelmAgent::vaultPath() + ": " + error.code().message());
  }
}

std::string KelmVaultManager::rotationBackupPath() {
  return KelmAgent::vaultPath() + std::string(Tollvane::Layout::backupSuffix);
}

}  // namespace KelmCrypt
