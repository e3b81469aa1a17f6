#include "kelmcrypt/KelmVaultManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "Pellarium/DatabaseCopy.h"
#include "Pellarium/KeyValueStorage.h"
#include "Platform/FileManager.h"
#include "Quarnel/Secret.h"
#include "Scrivant/AccessLogger.h"
#include "Scrivant/Logger.h"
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

// A new credentials record, made as every record the library creates is:
// a new salt first, then a new key as the password, the second algorithm.
VaultCredentials freshCredentials() {
  const SecureKeyGenerator generator;
  std::string salt = generator.generateNewSalt();
  std::string password = generator.generateNewKey();
  const Quarnel::ScopedWipe wipe(password);
  return VaultCredentials(password, std::move(salt), Quarnel::CipherAlgorithm::blake2b);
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

// ---- Rotation ----------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using Progress = KelmVaultManager::RotationProgress;
using Step = KelmVaultManager::RotationProgress::Step;

// Everything a rotation touches lies beside the vault directory, on its file
// system, so that every replacement is a rename (docs/rotation.md).
struct RotationPaths {
  std::string location;  // the vault directory as the vault store is given it
  fs::path vault;        // the same, without trailing slashes
  fs::path parent;       // the directory holding it, locked during a rotation
  fs::path backup;       // the copy a failed or interrupted rotation puts back
  fs::path partial;      // a copy being made; never put back
  fs::path record;       // exists exactly while a complete backup may be needed
  fs::path discard;      // the directory a restore replaced, being removed
};

RotationPaths rotationPaths() {
  RotationPaths paths;
  paths.location = KelmAgent::vaultPath();
  std::string vault = paths.location;
  while (vault.size() > 1 && vault.back() == '/') vault.pop_back();
  paths.vault = vault;
  paths.parent = paths.vault.parent_path();
  if (paths.parent.empty()) paths.parent = ".";
  paths.backup = vault + ".backup";
  paths.partial = vault + ".backup.partial";
  paths.record = vault + ".rotating";
  paths.discard = vault + ".discard";
  return paths;
}

constexpr std::string_view recordText = "KelmCrypt vault rotation under way; the backup beside this file is authoritative\n";

// Whether anything is at `path` (a symbolic link counts, unfollowed).
bool present(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return true;
  if (errno == ENOENT) return false;
  throw fs::filesystem_error("cannot examine", path, std::error_code(errno, std::generic_category()));
}

// For removals whose failure changes nothing that matters: a leftover is
// removed again by the next rotation.
template <class Operation>
void ignoringFailure(Operation&& operation) noexcept {
  try {
    operation();
  } catch (...) {
  }
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// How the backup copies one file of the vault directory. A database goes
// through a connection holding its write lock, so that the copy is one
// committed state even while other processes write; its write-ahead log is
// copied with it, and the shared-memory index is rebuilt from the log when
// the copy is next opened. Files the vault store is still creating
// (docs/vault-store.md) are not vaults yet. Anything SQLite cannot read is
// copied as it is.
bool copyVaultFile(const fs::path& from, const fs::path& to) {
  const std::string name = from.filename().string();
  if (name.starts_with(".kelmcrypt-new-")) return true;
  for (const std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm"),
                                        std::string_view("-journal")}) {
    if (!endsWith(name, suffix)) continue;
    struct stat status {};
    const fs::path database = from.parent_path() / name.substr(0, name.size() - suffix.size());
    if (::lstat(database.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return true;
  }
  return Pellarium::copyDatabaseConsistently(from.string(), to.string());
}

// Puts the backup in place of the vault directory and clears the record.
// Every state a kill can leave is finished by running this again: with the
// backup still there the restore has not happened yet (the vault directory
// may be present, half-removed or already moved aside); without it the
// backup is the vault directory already and only the record is left.
void putBackupBack(Platform::FileManager& files, const RotationPaths& paths) {
  if (present(paths.backup)) {
    if (present(paths.vault)) {
      files.removeItem(paths.discard);
      // Moved aside rather than removed in place: the directory is missing
      // for the moment between two renames, not for a whole tree removal.
      files.moveItem(paths.vault, paths.discard);
    }
    files.moveItem(paths.backup, paths.vault);
  }
  ignoringFailure([&] { files.removeItem(paths.discard); });
  files.removeItem(paths.record);
}

// Finishes an interrupted rotation if its record is there. The caller holds
// the rotation lock.
bool restoreInterrupted(Platform::FileManager& files, const RotationPaths& paths, const char* function,
                        std::uint64_t line) {
  if (!present(paths.record)) return false;
  putBackupBack(files, paths);
  Scrivant::logError(
      [] {
        return Scrivant::Logger::Message::stringLiteral(
            "An interrupted vault rotation was found: the vault directory was restored from its backup");
      },
      __FILE__, function, line);
  return true;
}

// The containers to re-key for the credentials record `name`: the tables of
// the database of that name. A key that can name no file has no database;
// the master vault's own container is re-keyed only to new master
// credentials, never to a module record.
std::vector<std::string> containersOf(const RotationPaths& paths, const std::string& name) {
  try {
    Tollvane::VaultManager::checkName(name);
  } catch (const VaultError&) {
    return {};
  }
  std::vector<std::string> tables = Pellarium::KeyValueStorage::tableNames((paths.vault / name).string());
  if (name == masterName) std::erase(tables, std::string(masterContainer));
  return tables;
}

}  // namespace

void KelmVaultManager::rotateMasterVault(std::string_view newPassword, std::string_view newSalt,
                                         const RotationObserver& observer) {
  const VaultCredentials credentials{std::string(newPassword), std::string(newSalt),
                                     Quarnel::CipherAlgorithm::blake2b};
  rotateVaultKeys(credentials, observer);
}

void KelmVaultManager::rotateVaultKeys(const std::optional<VaultCredentials>& newMasterCredentials,
                                       const RotationObserver& observer) {
  // Found only at the very end otherwise, after every module was re-keyed
  // and then rolled back.
  if (newMasterCredentials && newMasterCredentials->password.empty()) {
    throw VaultError(VaultError::Code::wrongCredentials,
                     "new master credentials: an empty password opens no vault; nothing was rotated");
  }
  const RotationPaths paths = rotationPaths();
  const std::shared_ptr<Platform::FileManager> files = Platform::FileManager::current();
  const Platform::DirectoryLock lock(paths.parent);
  const auto report = [&observer](const Progress& progress) {
    if (observer) observer(progress);
  };

  if (restoreInterrupted(*files, paths, "rotateVaultKeys(withNewMasterCredentials:)", __LINE__)) {
    report({.step = Step::restoredInterrupted});
  }
  // A backup copies a symbolic link as a link, and a restore would replace
  // the link by it: the vault directory's contents would have no copy.
  struct stat vaultStatus {};
  if (::lstat(paths.vault.c_str(), &vaultStatus) == 0 && S_ISLNK(vaultStatus.st_mode)) {
    throw fs::filesystem_error("cannot rotate: the vault directory is a symbolic link", paths.vault,
                               std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  // Without the record a backup is stale: its rotation committed, or never
  // got as far as needing it.
  ignoringFailure([&] { files->removeItem(paths.backup); });
  ignoringFailure([&] { files->removeItem(paths.partial); });
  ignoringFailure([&] { files->removeItem(paths.discard); });

  // The backup is complete and on disk before the record says it is needed.
  try {
    files->copyItem(paths.vault, paths.partial, copyVaultFile);
    files->moveItem(paths.partial, paths.backup);
  } catch (...) {
    ignoringFailure([&] { files->removeItem(paths.partial); });
    throw;
  }
  try {
    files->writeFileAtomically(paths.record, recordText, 0600);
  } catch (...) {
    ignoringFailure([&] { files->removeItem(paths.backup); });
    throw;
  }

  std::exception_ptr failure;
  try {
    report({.step = Step::backedUp});
    {
      KelmVaultManager master{MasterVault{}};
      const std::vector<std::string> keys = master.retrieveKeys();
      for (std::size_t index = 0; index < keys.size(); ++index) {
        const std::string& key = keys[index];
        const Progress position{.step = Step::moduleStarted, .module = key, .moduleIndex = index + 1,
                                .moduleCount = keys.size()};
        report(position);
        const VaultCredentials old = master.retrieve<VaultCredentials>(key);
        const VaultCredentials fresh = freshCredentials();

        const std::vector<std::string> containers = containersOf(paths, key);
        for (const std::string& container : containers) {
          Tollvane::VaultManager::open({paths.location, key, container, old})->rotateVaultKays(fresh);
          master.store(fresh, key);
          Progress rekeyed = position;
          rekeyed.step = Step::containerRekeyed;
          rekeyed.container = container;
          report(rekeyed);
        }
        if (containers.empty()) {
          Progress unchanged = position;
          unchanged.step = Step::moduleUnchanged;
          report(unchanged);
        }
      }
      if (newMasterCredentials) {
        master.rep_->vaultManager->rotateVaultKays(*newMasterCredentials);
        report({.step = Step::masterRekeyed});
      }
      report({.step = Step::committed});
    }
    // Once the record is gone the rotation stands; the backup is then stale.
    files->removeItem(paths.record);
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    ignoringFailure([&] { files->removeItem(paths.backup); });
    return;
  }
  // Everything opened above is closed by now. A restore that fails throws
  // its own error and leaves the backup and the record for recovery.
  putBackupBack(*files, paths);
  ignoringFailure([&] { report({.step = Step::rolledBack}); });
  std::rethrow_exception(failure);
}

bool KelmVaultManager::recoverInterruptedRotation() {
  const RotationPaths paths = rotationPaths();
  const std::shared_ptr<Platform::FileManager> files = Platform::FileManager::current();
  const Platform::DirectoryLock lock(paths.parent);
  return restoreInterrupted(*files, paths, "recoverInterruptedRotation()", __LINE__);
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

  const VaultCredentials fresh = freshCredentials();

  // Another opener, in this process or another, may have created the record
  // since the retrieval: store ours only if the key is still empty, and use
  // whichever record the key holds afterwards.
  VaultCredentials held = master.rep_->vaultManager->storeIfAbsent(fresh, key);
  master.rep_->addAccessLog(held == fresh ? Operation::Store : Operation::Retrieve, key);
  return held;
}

}  // namespace detail

}  // namespace KelmCrypt
