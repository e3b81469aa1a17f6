#include "kelmcrypt/KelmVaultManager.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "KelmCrypt/AccessLogInternal.h"
#include "KelmCrypt/FailureRecord.h"
#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "KelmCrypt/MachineBinding.h"
#include "KelmCrypt/ProcessEnv.h"
#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "Platform/Env.h"
#include "Platform/FileManager.h"
#include "Platform/Files.h"
#include "Platform/TrustedFiles.h"
#include "Quarnel/Secret.h"
#include "Scrivant/AccessLogger.h"
#include "Scrivant/Formatting.h"
#include "Scrivant/Logger.h"
#include "Tollvane/VaultDirectory.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"

namespace KelmCrypt {

namespace {

using Tollvane::VaultCredentials;
using Tollvane::VaultError;

constexpr std::string_view masterName = "Master";
constexpr std::string_view masterContainer = "KeyChain";
constexpr std::string_view commonCredentialKey = "Utility";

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

// This process's machine binding, or VaultError(bindingUnreadable): the
// master vault is never opened, nor made, with credentials from an empty
// endpoint key.
const detail::MachineBinding& requireMachineBinding(const Platform::Env& env, bool createSecret) {
  try {
    return detail::machineBinding(env, createSecret);
  } catch (const detail::BindingUnreadable& error) {
    // No binding where this machine keeps one, yet a master vault to open:
    // most often an installation copied from another machine.
    const std::string remedy =
        error.nothingThere() ? "; if this installation comes from another machine, move it to this one with "
                               "kelmcrypt rebind --from-binding-file OLD (or --from-uuid-file OLD) (docs/rotation.md, "
                               "\"Re-binding\")"
                             : "";
    throw VaultError(VaultError::Code::bindingUnreadable, std::string(error.what()) + "; nothing was opened" + remedy);
  }
}

// The master vault's credentials do not open it, and its fingerprints say
// what changed since it was sealed: this machine's binding, the master-key
// table, or both.
VaultError bindingChanged(const Platform::Env& env, const Tollvane::CredentialsMismatch& mismatch) {
  std::string what;
  std::string remedy;
  if (mismatch.saltDiffers()) {
    std::string binding = "this process's machine binding";
    try {
      const detail::MachineBinding& current = detail::machineBinding(env, false);
      binding += " (" + std::string(detail::describe(current.source)) + " " + current.path + ")";
    } catch (const detail::BindingUnreadable&) {
    }
    what = "for another machine binding than " + binding;
    remedy = "--from-uuid-file OLD or --from-binding-file OLD";
  }
  std::string tableAdvice;
  if (mismatch.passwordDiffers()) {
    const std::optional<std::string> table = env.setting("KELMCRYPT_MASTER_KEY_TABLE");
    what += std::string(what.empty() ? "" : " and ") + "with another master-key table than this process's (" +
            (table ? "the file " + *table + " that KELMCRYPT_MASTER_KEY_TABLE names" : std::string("the built-in one")) +
            ")";
    remedy += std::string(remedy.empty() ? "" : ", with ") + "--from-master-table SEALED (the table it was sealed with)";
    // After a rotation to a new table, the usual case: this process simply
    // lacks the setting.
    tableAdvice = "; or, when it was re-keyed by kelmcrypt rotate --to-master-table SEALED, run with "
                  "KELMCRYPT_MASTER_KEY_TABLE=SEALED";
  }
  return VaultError(VaultError::Code::bindingChanged,
                    "the master vault was sealed " + what + "; to move it to this one, run kelmcrypt rebind " +
                        remedy + tableAdvice + " (docs/rotation.md, \"Re-binding\")");
}

// A new credentials record, made as every record the library creates is:
// a new salt first, then a new key as the password, the second algorithm.
VaultCredentials freshCredentials(const Platform::Env& env) {
  const detail::EnvKeyGenerator generator(env);
  std::string salt = generator.generateNewSalt();
  // The new key goes straight into the record, which wipes what it lets go.
  return VaultCredentials(generator.generateNewKey(), std::move(salt), Quarnel::CipherAlgorithm::blake2b);
}

// The access logger of the current log directory, one per directory for the
// whole process: a logger keeps the directory it checked open for its life
// (docs/access-log.md), so that managers opened one after another find it
// again with a stat and an fstat rather than walking and checking its path.
// A manager holds the logger itself, not a copy of it: copying its path,
// headings and delimiter cost every opening more than its row's checks.
std::shared_ptr<const Scrivant::AccessLogger> makeAccessLogger(const Platform::Env& env) {
  static std::mutex mutex;
  static auto* const loggers = new std::map<std::string, std::shared_ptr<const Scrivant::AccessLogger>>();
  std::string directory = detail::userLogsPath(env);
  const std::lock_guard guard(mutex);
  auto found = loggers->find(directory);
  if (found == loggers->end()) {
    if (loggers->size() >= 8) loggers->clear();
    auto logger = std::make_shared<const Scrivant::AccessLogger>(
        directory, std::string(detail::accessLogName), detail::accessLogHeadings(), detail::accessLogPadding,
        std::string(detail::accessLogDelimiter));
    found = loggers->emplace(std::move(directory), std::move(logger)).first;
  }
  return found->second;
}

// The names the master vault keeps for itself: its own database, and the
// record of the common credential. A module of either name would share
// them: "Master" would put module containers into the master vault's file,
// "Utility" would make the agent key a module's credentials, which every
// rotation then changes.
void checkModuleName(std::string_view module) {
  Tollvane::VaultManager::checkName(module);
  if (module == masterName || module == commonCredentialKey) {
    throw VaultError(VaultError::Code::invalidName,
                     "module \"" + std::string(module) + "\": the name is reserved for the master vault's own use");
  }
}

}  // namespace

struct KelmVaultManager::Rep {
  Rep(const Platform::Env& givenEnv, std::string moduleName, std::string subModuleName, bool masterVault,
      Platform::Creation openCreation)
      : env(givenEnv),
        keyGenerator(givenEnv),
        vaultDir(detail::vaultPath(givenEnv)),
        module(std::move(moduleName)),
        subModule(std::move(subModuleName)),
        accesslogger(makeAccessLogger(givenEnv)),
        isMaster(masterVault),
        creation(openCreation) {}

  void addAccessLog(Operation operation, std::string_view key) const {
    const Scrivant::LogFormatter& formatter = Scrivant::LogFormatter::shared();
    const std::string process =
        formatter.currentProcessName().append("(").append(std::to_string(formatter.currentPID())).append(")");
    const std::string vault = std::string(module).append("-").append(subModule);
    accesslogger->addRow(env, {Scrivant::Formatting::utcTimestamp(env.now()), process, text(operation), vault, key});
  }

  // Opens the master vault with the credentials the library derives: the
  // master key and the agent salt, from this machine's binding. A binding
  // secret is made only for a master vault that is made too.
  std::unique_ptr<Tollvane::VaultManager> openMaster(Platform::Creation how) {
    checkBinding(how);
    Quarnel::SecretString password = detail::masterKey(env);
    // Not through fetchAgentSalt, a public operation of its own that would
    // set this thread's last failure (vault operations leave it alone).
    std::string why;
    const std::string_view endpointKey = detail::endpointSpecificKey(env, &why);
    if (endpointKey.empty()) throw VaultError(VaultError::Code::bindingUnreadable, why + "; nothing was opened");
    // Ordinary memory, as the master key and salt came: this runs at every
    // opening of a module vault (docs/security.md, "Secrets in memory").
    const VaultCredentials credentials(std::move(password), detail::agentSaltFor(keyGenerator, endpointKey),
                                       Quarnel::CipherAlgorithm::blake2b);
    try {
      return Tollvane::VaultManager::open(
          env, {vaultDir, std::string(masterName), std::string(masterContainer), credentials}, {how, std::nullopt});
    } catch (const Tollvane::CredentialsMismatch& mismatch) {
      throw bindingChanged(env, mismatch);
    }
  }

  // Before anything is opened or made: this process can read the machine
  // binding (a binding secret is made only with a new master vault).
  void checkBinding(Platform::Creation how) const {
    try {
      detail::machineBinding(env, false);
    } catch (const detail::BindingUnreadable&) {
      bool newMaster = false;
      // No binding secret is made for an installation that is not there.
      if (how == Platform::Creation::createMissing && !installationExists()) throw noInstallation();
      if (how == Platform::Creation::createMissing) {
        try {
          newMaster = !masterVaultExists();
        } catch (const std::exception&) {
          // A directory this process cannot look into: the binding's own
          // error says more.
        }
      }
      requireMachineBinding(env, newMaster);
    }
  }

  bool masterVaultExists() const {
    const auto directory = Tollvane::VaultDirectory::open(env, vaultDir, Platform::Creation::existingOnly);
    return directory && directory->holdsVault(masterName);
  }

  // Opens the module vault: reads (or creates) the module's record in the
  // master vault, then opens (or creates) the container with it. A rotation
  // that replaces the record in between is noticed (the directory's
  // generation moved), and the opening starts again, holding the directory
  // lock shared so that it cannot be overtaken twice.
  //
  // The first attempt takes the directory this process opened before
  // without looking at its path. The master vault's opening looks at its
  // file's path (docs/vault-store.md, "Connections"), and when it finds the
  // location naming another directory it opens that one, which then takes
  // the place of ours: so once the record is read, ours is confirmed (its
  // generation, read before the record, is the one to compare with) or the
  // opening starts again with the directory at the path.
  std::unique_ptr<Tollvane::VaultManager> openModule(Platform::Creation how) {
    checkBinding(how);
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Tollvane::VaultDirectory> directory =
          attempt == 0 ? Tollvane::VaultDirectory::openedBefore(vaultDir) : nullptr;
      const bool unchecked = directory != nullptr;
      if (!unchecked) directory = Tollvane::VaultDirectory::open(env, vaultDir, how);
      if (!directory) {
        throw VaultError(VaultError::Code::notFound,
                         "module \"" + module + "\": there is no vault directory " + vaultDir);
      }
      Tollvane::DirectoryLock::Guard held;
      if (attempt > 0 || directory->lock().busy()) held = directory->waitUntilIdle(env);
      const std::uint64_t generation = directory->generation();
      const VaultCredentials credentials = readRecord(how);
      if (unchecked && Tollvane::VaultDirectory::openedBefore(vaultDir) != directory) continue;
      try {
        return Tollvane::VaultManager::open(env, {vaultDir, module, subModule, credentials}, {how, generation});
      } catch (const Tollvane::DirectoryChanged&) {
        if (attempt > 0) throw;
      } catch (const VaultError& error) {
        if (error.code() != VaultError::Code::wrongCredentials || attempt > 0 ||
            directory->generation() == generation) {
          throw;
        }
      }
    }
  }

  VaultCredentials readRecord(Platform::Creation how) {
    const std::unique_ptr<KelmVaultManager> masterVault = detail::KelmVaultManagerAccess::openMaster(env, how);
    if (how == Platform::Creation::createMissing) {
      return detail::KelmVaultManagerAccess::credentialsCreatingIfAbsent(*masterVault, module);
    }
    try {
      return masterVault->retrieve<VaultCredentials>(module);
    } catch (const VaultError& error) {
      if (error.code() != VaultError::Code::notFound) throw;
      throw VaultError(VaultError::Code::notFound,
                       "module \"" + module + "\": the master vault holds no credentials record for it");
    }
  }

  // The library fills in an existing installation (its data and vault
  // directories), never makes one: a base path that does not exist is said
  // to be so, whatever was to be created.
  std::unique_ptr<Tollvane::VaultManager> open(Platform::Creation how) {
    try {
      return isMaster ? openMaster(how) : openModule(how);
    } catch (const VaultError& error) {
      if (error.code() != VaultError::Code::notFound || installationExists()) throw;
      throw noInstallation();
    }
  }

  VaultError noInstallation() const {
    return VaultError(VaultError::Code::notFound,
                      "module \"" + module + "\": there is no agent installation at " + env.basePath() +
                          " (no such directory): an installation is made by the agent's installer or by kelmcrypt "
                          "init, and KelmAgent::setBasePath names another; nothing was created");
  }

  bool installationExists() const {
    try {
      return Platform::TrustedDirectory::openBase(env.basePath()).has_value();
    } catch (const std::exception&) {
      // A base path that is there but not to be trusted: the opening's own
      // error says why.
      return true;
    }
  }

  // Runs a read (or a store-if-absent), and when the container was re-keyed
  // since this manager opened it, opens it again (it exists: nothing is
  // created) and runs it once more. Also a write that waited for a
  // rotation which then re-keyed or replaced its file, and an operation on
  // a manager this process inherited through fork().
  template <class Operation>
  auto reopeningWhenReKeyed(Operation&& operation) -> decltype(operation()) {
    try {
      return operation();
    } catch (const Tollvane::ReKeyed&) {
    } catch (const Tollvane::RotatedDuringCall&) {
    } catch (const Tollvane::OpenedBeforeFork&) {
    }
    return reopened(operation);
  }

  // Runs a write; when it waited for a rotation that re-keyed or replaced
  // its file meanwhile, opens the vault again and writes once more. A
  // manager that was stale before the call is not reopened: its write
  // fails (docs/rotation.md, "Concurrency"). A manager this process
  // inherited through fork() is opened again in this process.
  template <class Operation>
  auto reopeningWhenRotatedDuringCall(Operation&& operation) -> decltype(operation()) {
    try {
      return operation();
    } catch (const Tollvane::RotatedDuringCall&) {
    } catch (const Tollvane::OpenedBeforeFork&) {
    }
    return reopened(operation);
  }

  // Opens the vault again, holding the directory lock shared so that no
  // rotation starts before the operation ran once more.
  template <class Operation>
  auto reopened(Operation& operation) -> decltype(operation()) {
    const std::shared_ptr<Tollvane::VaultDirectory> directory =
        Tollvane::VaultDirectory::open(env, vaultDir, Platform::Creation::existingOnly);
    Tollvane::DirectoryLock::Guard held;
    if (directory) held = directory->waitUntilIdle(env);
    vaultManager = open(Platform::Creation::existingOnly);
    return operation();
  }

  const Platform::Env env;
  const detail::EnvKeyGenerator keyGenerator;
  std::unique_ptr<Tollvane::VaultManager> vaultManager;
  std::string vaultDir;
  std::string module;
  std::string subModule;
  std::shared_ptr<const Scrivant::AccessLogger> accesslogger;
  bool isMaster;
  Platform::Creation creation;
};

namespace detail {

std::unique_ptr<KelmVaultManager::Rep> KelmVaultManagerAccess::moduleRep(const Platform::Env& env,
                                                                         std::string_view module,
                                                                         std::string_view submodule,
                                                                         Platform::Creation how) {
  // A module that can never name a vault gets no credentials record.
  checkModuleName(module);
  return std::make_unique<KelmVaultManager::Rep>(env, std::string(module), std::string(submodule), false, how);
}

std::unique_ptr<KelmVaultManager::Rep> KelmVaultManagerAccess::masterRep(const Platform::Env& env,
                                                                         Platform::Creation how) {
  return std::make_unique<KelmVaultManager::Rep>(env, std::string(masterName), std::string(masterContainer), true,
                                                 how);
}

}  // namespace detail

KelmVaultManager::KelmVaultManager(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {
  rep_->vaultManager = rep_->open(rep_->creation);
}

KelmVaultManager::KelmVaultManager(std::string_view module, std::string_view submodule)
    : KelmVaultManager(detail::KelmVaultManagerAccess::moduleRep(Platform::Env::processDefault(), module, submodule,
                                                                 Platform::Creation::createMissing)) {}

KelmVaultManager::KelmVaultManager(std::string_view module, std::string_view submodule, ExistingOnly)
    : KelmVaultManager(detail::KelmVaultManagerAccess::moduleRep(Platform::Env::processDefault(), module, submodule,
                                                                 Platform::Creation::existingOnly)) {}

KelmVaultManager::KelmVaultManager(MasterVault)
    : KelmVaultManager(detail::KelmVaultManagerAccess::masterRep(Platform::Env::processDefault(),
                                                                 Platform::Creation::createMissing)) {}

KelmVaultManager::KelmVaultManager(MasterVault, ExistingOnly)
    : KelmVaultManager(detail::KelmVaultManagerAccess::masterRep(Platform::Env::processDefault(),
                                                                 Platform::Creation::existingOnly)) {}

KelmVaultManager::~KelmVaultManager() = default;

const std::string& KelmVaultManager::module() const noexcept { return rep_->module; }
const std::string& KelmVaultManager::subModule() const noexcept { return rep_->subModule; }

void KelmVaultManager::store(std::string_view value, std::string_view key) {
  rep_->reopeningWhenRotatedDuringCall([&] { rep_->vaultManager->store(value, key); });
  rep_->addAccessLog(Operation::Store, key);
}

std::string KelmVaultManager::retrieveValue(std::string_view key) {
  std::string value = rep_->reopeningWhenReKeyed([&] { return rep_->vaultManager->retrieveValue(key); });
  rep_->addAccessLog(Operation::Retrieve, key);
  return value;
}

std::vector<std::string> KelmVaultManager::retrieveKeys() noexcept {
  // The one vault operation that cannot throw: it says why it lists nothing
  // the way the string operations do, in the diagnostic log and through
  // lastFailure(), so that a vault that cannot be read is not taken for an
  // empty one by a caller who asks.
  detail::OperationScope scope;
  try {
    std::vector<std::string> keys = listKeys();
    scope.succeeded();
    return keys;
  } catch (...) {
    constexpr std::string_view context = "Listing the keys failed: ";
    const std::string reason = detail::failureOfCurrentException().description;
    Scrivant::logError(
        rep_->env, [&] { return Scrivant::Logger::Message(std::string(context) + reason); }, __FILE__, __func__,
        __LINE__);
    detail::recordCurrentException(context);
    scope.failed();
    return {};
  }
}

std::vector<std::string> KelmVaultManager::listKeys() {
  return rep_->reopeningWhenReKeyed([&] { return rep_->vaultManager->listKeys(); });
}

void KelmVaultManager::remove(std::string_view key) {
  rep_->reopeningWhenRotatedDuringCall([&] { rep_->vaultManager->remove(key); });
  rep_->addAccessLog(Operation::Delete, key);
}

void KelmVaultManager::wipeAll() {
  rep_->reopeningWhenRotatedDuringCall([&] { rep_->vaultManager->wipeAll(); });
  rep_->addAccessLog(Operation::Wipe, "--");
}

void KelmVaultManager::storeEncoded(std::string_view typeName, std::string_view encoded, std::string_view key) {
  rep_->reopeningWhenRotatedDuringCall([&] { rep_->vaultManager->storeEncoded(typeName, encoded, key); });
  rep_->addAccessLog(Operation::Store, key);
}

std::string KelmVaultManager::retrieveEncoded(std::string_view key, std::string_view typeName) {
  std::string encoded =
      rep_->reopeningWhenReKeyed([&] { return rep_->vaultManager->retrieveEncoded(key, typeName); });
  rep_->addAccessLog(Operation::Retrieve, key);
  return encoded;
}

// ---- Rotation ----------------------------------------------------------------

namespace {

using Progress = KelmVaultManager::RotationProgress;
using Step = KelmVaultManager::RotationProgress::Step;

// The containers to re-key for the credentials record `name`: the containers
// of the database of that name. A key that can name no file has no
// database; the common credential is never re-keyed, whatever databases
// exist; the master vault's own container is re-keyed only to new master
// credentials, never to a module record.
std::vector<std::string> containersOf(const Platform::Env& env, Tollvane::VaultDirectory& directory,
                                      const std::string& name) {
  if (name == commonCredentialKey) return {};
  try {
    Tollvane::VaultManager::checkName(name);
  } catch (const VaultError&) {
    return {};
  }
  std::vector<std::string> containers = directory.containerNames(env, name);
  if (name == masterName) std::erase(containers, std::string(masterContainer));
  return containers;
}

// Before a re-keyed master vault's backup goes: a fresh connection opens it
// with the new credentials and lists its keys.
void verifyMasterOpens(const Platform::Env& env, const Tollvane::VaultDirectory& directory,
                       const VaultCredentials& credentials) {
  Tollvane::VaultManager::open(env, {directory.location(), std::string(masterName), std::string(masterContainer), credentials},
                               {Platform::Creation::existingOnly, std::nullopt})
      ->listKeys();
}

// Master credentials derived the way the library derives its own, from the
// files `source` names or, for what it leaves empty, from this process's
// table and binding.
VaultCredentials masterCredentialsFrom(const Platform::Env& env, const KelmVaultManager::MasterCredentialsSource& source,
                                       bool createSecret) {
  const detail::EnvKeyGenerator generator(env);
  Quarnel::SecretString password;
  if (!source.masterKeyTableFile.empty()) {
    std::string reason;
    const std::optional<detail::IntMatrix> table = detail::readMasterKeyTable(source.masterKeyTableFile, reason);
    if (!table) throw std::invalid_argument("master-key table " + source.masterKeyTableFile + ": " + reason);
    password = detail::deriveMasterKey(*table);
  } else {
    password = detail::masterKey(env);
    if (password.empty()) {
      throw std::invalid_argument("this process has no master-key table (KELMCRYPT_MASTER_KEY_TABLE is malformed)");
    }
  }
  if (!source.uuidFile.empty() && !source.bindingSecretFile.empty()) {
    throw std::invalid_argument("give either a UUID file or a binding secret file, not both");
  }
  Quarnel::SecretString endpointKey;
  try {
    if (!source.uuidFile.empty()) {
      endpointKey = detail::endpointKeyFromUuidFile(source.uuidFile);
    } else if (!source.bindingSecretFile.empty()) {
      endpointKey = detail::endpointKeyFromBindingSecret(env, source.bindingSecretFile);
    } else {
      endpointKey = Quarnel::SecretString(detail::machineBinding(env, createSecret).endpointKey.view());
    }
  } catch (const detail::BindingUnreadable& error) {
    throw VaultError(VaultError::Code::bindingUnreadable, error.what());
  }
  return VaultCredentials(std::move(password), detail::agentSaltFor(generator, endpointKey),
                          Quarnel::CipherAlgorithm::blake2b);
}

std::shared_ptr<Tollvane::VaultDirectory> existingVaultDirectory(const Platform::Env& env) {
  const std::string location = detail::vaultPath(env);
  std::shared_ptr<Tollvane::VaultDirectory> directory =
      Tollvane::VaultDirectory::open(env, location, Platform::Creation::existingOnly);
  if (!directory) {
    throw std::filesystem::filesystem_error("cannot rotate: there is no vault directory", location,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return directory;
}

// Runs `rekey` on the vault directory as a rotation: holding the directory
// lock exclusively, after an interrupted rotation is put back and a backup
// taken (with its rotation record); then commits, or on any failure puts
// the backup back and rethrows (docs/rotation.md). `rekey` is given the
// directory and the observer's reporter; its vaults are closed when it
// returns.
template <class Rekey>
void asRotation(const Platform::Env& env, const KelmVaultManager::RotationObserver& observer, Rekey&& rekey) {
  Platform::FileManager& files = env.files();
  const std::shared_ptr<Tollvane::VaultDirectory> directory = existingVaultDirectory(env);
  const auto report = [&observer](const Progress& progress) {
    if (observer) observer(progress);
  };
  const Tollvane::DirectoryLock::Guard exclusive = directory->lock().exclusive(env);
  // Everything the rotation opens of the vault directory is of the one it
  // locked, whatever happens to the path meanwhile.
  const Tollvane::VaultDirectory::Pin pin(directory);
  if (directory->recoverInterrupted(env)) report({.step = Step::restoredInterrupted});
  directory->removeLeftovers(files);
  directory->backUp(env);

  std::exception_ptr failure;
  try {
    report({.step = Step::backedUp});
    rekey(*directory, report);
    report({.step = Step::committed});
    directory->commit(files);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) return;
  // Everything `rekey` opened is closed by now. A restore that fails throws
  // its own error and leaves the backup and the record for recovery.
  directory->restore(files);
  try {
    report({.step = Step::rolledBack});
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

}  // namespace

void KelmVaultManager::rotateMasterVault(std::string_view newPassword, std::string_view newSalt,
                                         const RotationObserver& observer) {
  const VaultCredentials credentials{Secret(newPassword), Secret(newSalt), Quarnel::CipherAlgorithm::blake2b};
  rotateVaultKeys(credentials, observer);
}

void KelmVaultManager::rotateVaultKeys(const std::optional<VaultCredentials>& newMasterCredentials,
                                       const RotationObserver& observer) {
  detail::KelmVaultManagerAccess::rotateVaultKeys(Platform::Env::processDefault(), newMasterCredentials, observer);
}

void KelmVaultManager::rotateVaultKeysToMaster(const MasterCredentialsSource& to, const RotationObserver& observer) {
  detail::KelmVaultManagerAccess::rotateVaultKeysToMaster(Platform::Env::processDefault(), to, observer);
}

void KelmVaultManager::rebindMasterVault(const MasterCredentialsSource& from, const RotationObserver& observer) {
  detail::KelmVaultManagerAccess::rebindMasterVault(Platform::Env::processDefault(), from, observer);
}

bool KelmVaultManager::recoverInterruptedRotation() {
  return detail::KelmVaultManagerAccess::recoverInterruptedRotation(Platform::Env::processDefault());
}

namespace detail {

void KelmVaultManagerAccess::rotateVaultKeys(const Platform::Env& env,
                                             const std::optional<VaultCredentials>& newMasterCredentials,
                                             const KelmVaultManager::RotationObserver& observer) {
  // Found only at the very end otherwise, after every module was re-keyed
  // and then rolled back.
  if (newMasterCredentials && newMasterCredentials->password.empty()) {
    throw VaultError(VaultError::Code::wrongCredentials,
                     "new master credentials: an empty password opens no vault; nothing was rotated");
  }
  asRotation(env, observer, [&](Tollvane::VaultDirectory& directory, const auto& report) {
    const std::unique_ptr<KelmVaultManager> opened = openMaster(env, Platform::Creation::existingOnly);
    KelmVaultManager& master = *opened;
    // A master vault whose keys cannot be listed would look like one
    // without modules, and the rotation like a success.
    const std::vector<std::string> keys = master.listKeys();
    for (std::size_t index = 0; index < keys.size(); ++index) {
      const std::string& key = keys[index];
      const Progress position{.step = Step::moduleStarted, .module = key, .moduleIndex = index + 1,
                              .moduleCount = keys.size()};
      report(position);
      const VaultCredentials old = master.retrieve<VaultCredentials>(key);
      const VaultCredentials fresh = freshCredentials(env);
      const std::vector<std::string> containers = containersOf(env, directory, key);
      if (containers.empty()) {
        Progress unchanged = position;
        unchanged.step = Step::moduleUnchanged;
        report(unchanged);
        continue;
      }
      for (const std::string& container : containers) {
        Tollvane::VaultManager::open(env, {directory.location(), key, container, old},
                                     {Platform::Creation::existingOnly, std::nullopt})
            ->rotateVaultKays(fresh);
        master.store(fresh, key);
        Progress rekeyed = position;
        rekeyed.step = Step::containerRekeyed;
        rekeyed.container = container;
        report(rekeyed);
      }
    }
    if (newMasterCredentials) {
      master.rep_->vaultManager->rotateVaultKays(*newMasterCredentials);
      verifyMasterOpens(env, directory, *newMasterCredentials);
      report({.step = Step::masterRekeyed});
    }
  });
}

void KelmVaultManagerAccess::rotateVaultKeysToMaster(const Platform::Env& env,
                                                     const KelmVaultManager::MasterCredentialsSource& to,
                                                     const KelmVaultManager::RotationObserver& observer) {
  rotateVaultKeys(env, masterCredentialsFrom(env, to, false), observer);
}

void KelmVaultManagerAccess::rebindMasterVault(const Platform::Env& env,
                                               const KelmVaultManager::MasterCredentialsSource& from,
                                               const KelmVaultManager::RotationObserver& observer) {
  const VaultCredentials old = masterCredentialsFrom(env, from, false);
  // This machine's own binding: made here when it has none yet (a vault
  // directory moved to a machine without a firmware UUID).
  const VaultCredentials current = masterCredentialsFrom(env, {}, true);
  asRotation(env, observer, [&](Tollvane::VaultDirectory& directory, const auto& report) {
    {
      std::unique_ptr<Tollvane::VaultManager> master;
      try {
        master = Tollvane::VaultManager::open(
            env, {directory.location(), std::string(masterName), std::string(masterContainer), old},
            {Platform::Creation::existingOnly, std::nullopt});
      } catch (const VaultError& error) {
        if (error.code() != VaultError::Code::wrongCredentials) throw;
        throw VaultError(VaultError::Code::wrongCredentials,
                         std::string("the old binding given does not open the master vault either: ") + error.what());
      }
      master->rotateVaultKays(current);
    }
    verifyMasterOpens(env, directory, current);
    report({.step = Step::masterRekeyed});
  });
}

bool KelmVaultManagerAccess::recoverInterruptedRotation(const Platform::Env& env) {
  const std::shared_ptr<Tollvane::VaultDirectory> directory =
      Tollvane::VaultDirectory::open(env, vaultPath(env), Platform::Creation::existingOnly);
  if (!directory) return false;
  const Tollvane::DirectoryLock::Guard exclusive = directory->lock().exclusive(env);
  const Tollvane::VaultDirectory::Pin pin(directory);
  return directory->recoverInterrupted(env);
}

std::unique_ptr<KelmVaultManager> KelmVaultManagerAccess::open(const Platform::Env& env, std::string_view module,
                                                               std::string_view submodule, Platform::Creation how) {
  return std::unique_ptr<KelmVaultManager>(new KelmVaultManager(moduleRep(env, module, submodule, how)));
}

std::unique_ptr<KelmVaultManager> KelmVaultManagerAccess::openMaster(const Platform::Env& env,
                                                                     Platform::Creation how) {
  return std::unique_ptr<KelmVaultManager>(new KelmVaultManager(masterRep(env, how)));
}

VaultCredentials KelmVaultManagerAccess::credentialsCreatingIfAbsent(KelmVaultManager& master,
                                                                     std::string_view key) {
  try {
    return master.retrieve<VaultCredentials>(key);
  } catch (const VaultError& error) {
    // Only a record that is not there is made anew: replacing one that
    // cannot be read would lock every vault made under it away for good.
    if (error.code() != VaultError::Code::notFound) throw;
  }

  const VaultCredentials fresh = freshCredentials(master.rep_->env);

  // Another opener, in this process or another, may have created the record
  // since the retrieval: store ours only if the key is still empty, and use
  // whichever record the key holds afterwards.
  VaultCredentials held = master.rep_->reopeningWhenReKeyed(
      [&] { return master.rep_->vaultManager->storeIfAbsent(fresh, key); });
  master.rep_->addAccessLog(held == fresh ? Operation::Store : Operation::Retrieve, key);
  return held;
}

}  // namespace detail

}  // namespace KelmCrypt
