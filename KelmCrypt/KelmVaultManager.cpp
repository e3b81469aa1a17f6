#include "kelmcrypt/KelmVaultManager.h"

#include <utility>

#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "Quarnel/Secret.h"
#include "Scrivant/AccessLogger.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/SecureKeyGenerator.h"

namespace KelmCrypt {

namespace {

using Tollvane::VaultCredentials;
using Tollvane::VaultError;

constexpr std::string_view masterName = "Master";
constexpr std::string_view masterContainer = "KeyChain";

// The operations an access-log row names.
enum class Operation { Store, Retrieve, Wipe, Delete };

std::string_view text(Operation operation) noexcept {
  switch (operation) {
    case Operation::Store:
      return "Store";
    case Operation::Retrieve:
      return "Retrieve";
    case Operation::Wipe:
      return "Wipe";
    case Operation::Delete:
      return "Delete";
  }
  return "";
}

Scrivant::AccessLogger makeAccessLogger() {
  return Scrivant::AccessLogger(KelmAgent::userLogsPath(), "vaultaccess",
                                {"Date & Time", "Process", "Operation", "Module", "Key"}, 35, "");
}

}  // namespace

struct KelmVaultManager::Rep {
  Rep(std::string moduleName, std::string subModuleName)
      : vaultDir(KelmAgent::vaultPath()),
        module(std::move(moduleName)),
        subModule(std::move(subModuleName)),
        accesslogger(makeAccessLogger()) {}

  void addAccessLog(Operation operation, std::string_view key) const {
    const Scrivant::LogFormatter& formatter = Scrivant::LogFormatter::shared();
    const std::string processName = formatter.currentProcessName();
    const std::int32_t pid = formatter.currentPID();
    std::string timestamp = formatter.timestamp();
    accesslogger.addRow({std::move(timestamp), processName + "(" + std::to_string(pid) + ")",
                         std::string(text(operation)), module + "-" + subModule, std::string(key)});
  }

  std::unique_ptr<Tollvane::VaultManager> vaultManager;
  SecureKeyGenerator keyGenerator;
  std::string vaultDir;
  std::string module;
  std::string subModule;
  Scrivant::AccessLogger accesslogger;
};

KelmVaultManager::KelmVaultManager(std::string_view module, std::string_view submodule)
    : rep_(std::make_unique<Rep>(std::string(module), std::string(submodule))) {
  // A module that can never name a vault gets no credentials record.
  Tollvane::VaultManager::checkName(module);
  // The master vault lives only as long as this constructor.
  KelmVaultManager master{MasterVault{}};
  const VaultCredentials credentials = detail::KelmVaultManagerAccess::credentialsCreatingIfAbsent(master, module);
  rep_->vaultManager =
      Tollvane::VaultManager::open({rep_->vaultDir, rep_->module, rep_->subModule, credentials});
}

KelmVaultManager::KelmVaultManager(MasterVault)
    : rep_(std::make_unique<Rep>(std::string(masterName), std::string(masterContainer))) {
  std::string password = rep_->keyGenerator.fetchMasterKey();
  const Quarnel::ScopedWipe wipe(password);
  const VaultCredentials credentials(password, rep_->keyGenerator.fetchAgentSalt(),
                                     Quarnel::CipherAlgorithm::blake2b);
  rep_->vaultManager =
      Tollvane::VaultManager::open({rep_->vaultDir, rep_->module, rep_->subModule, credentials});
}

KelmVaultManager::~KelmVaultManager() = default;

const std::string& KelmVaultManager::module() const noexcept { return rep_->module; }
const std::string& KelmVaultManager::subModule() const noexcept { return rep_->subModule; }

void KelmVaultManager::store(std::string_view value, std::string_view key) {
  rep_->vaultManager->store(value, key);
  rep_->addAccessLog(Operation::Store, key);
}

std::string KelmVaultManager::retrieveValue(std::string_view key) {
  std::string value = rep_->vaultManager->retrieveValue(key);
  rep_->addAccessLog(Operation::Retrieve, key);
  return value;
}

std::vector<std::string> KelmVaultManager::retrieveKeys() noexcept { return rep_->vaultManager->retrieveKeys(); }

void KelmVaultManager::remove(std::string_view key) {
  rep_->vaultManager->remove(key);
  rep_->addAccessLog(Operation::Delete, key);
}

void KelmVaultManager::wipeAll() {
  rep_->vaultManager->wipeAll();
  rep_->addAccessLog(Operation::Wipe, "--");
}

void KelmVaultManager::storeEncoded(std::string_view typeName, std::string_view encoded, std::string_view key) {
  rep_->vaultManager->storeEncoded(typeName, encoded, key);
  rep_->addAccessLog(Operation::Store, key);
}

std::string KelmVaultManager::retrieveEncoded(std::string_view key, std::string_view typeName) {
  std::string encoded = rep_->vaultManager->retrieveEncoded(key, typeName);
  rep_->addAccessLog(Operation::Retrieve, key);
  return encoded;
}

namespace detail {

VaultCredentials KelmVaultManagerAccess::credentialsCreatingIfAbsent(KelmVaultManager& master,
                                                                     std::string_view key) {
  try {
    return master.retrieve<VaultCredentials>(key);
  } catch (const VaultError& error) {
    // Only a record that is not there is made anew: replacing one that
    // cannot be read would lock every vault made under it away for good.
    if (error.code() != VaultError::Code::notFound) throw;
  }

  // Salt first, then key.
  const SecureKeyGenerator generator;
  std::string salt = generator.generateNewSalt();
  std::string password = generator.generateNewKey();
  const Quarnel::ScopedWipe wipe(password);
  const VaultCredentials fresh(password, std::move(salt), Quarnel::CipherAlgorithm::blake2b);

  // Another opener, in this process or another, may have created the record
  // since the retrieval: store ours only if the key is still empty, and use
  // whichever record the key holds afterwards.
  VaultCredentials held = master.rep_->vaultManager->storeIfAbsent(fresh, key);
  master.rep_->addAccessLog(held == fresh ? Operation::Store : Operation::Retrieve, key);
  return held;
}

}  // namespace detail

}  // namespace KelmCrypt
