#include "Tollvane/VaultDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include <exception>
#include <filesystem>
#include <system_error>

#include "Pellarium/DatabaseCopy.h"
#include "Platform/Process.h"
#include "Scrivant/Logger.h"
#include "Tollvane/Connections.h"
#include "Tollvane/StoreSupport.h"
#include "Tollvane/VaultFormat.h"
#include "Tollvane/VaultLayout.h"
#include "Tollvane/VaultManager.h"

namespace KelmCrypt::Tollvane {

namespace {

using Code = VaultError::Code;
using Platform::Creation;

constexpr std::string_view recordText =
    "KelmCrypt vault rotation under way; the backup beside this file is authoritative\n";

// The location less trailing slashes, split into the directory holding the
// vault directory and the vault directory's name.
std::pair<std::string, std::string> splitLocation(const std::string& location) {
  std::string tidy = location;
  while (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
  if (tidy.empty() || tidy == "/" || tidy.find('\0') != std::string::npos) {
    throw VaultError(Code::invalidName, "vault location " + quotedForMessage(location) +
                                            ": the vault location must be a directory path without NUL");
  }
  const std::size_t slash = tidy.rfind('/');
  std::string parent = slash == std::string::npos ? "." : tidy.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? tidy : tidy.substr(slash + 1);
  if (name == "." || name == "..") {
    throw VaultError(Code::invalidName,
                     "vault location " + quotedForMessage(location) + ": must end in a plain directory name");
  }
  return {std::move(parent), std::move(name)};
}

template <class Operation>
void ignoringFailure(Operation&& operation) noexcept {
  try {
    operation();
  } catch (...) {
  }
}

// How the backup copies one file of the vault directory: each database
// through a connection holding its write lock, so that the copy is one
// committed state (docs/rotation.md); side files with their database or not
// at all; temporary files not at all, they are not vaults yet. Anything
// SQLite cannot read is copied as it is.
bool copyVaultFile(const Platform::Env& env, const Platform::FileManager::CopiedFile& file) {
  const std::string& name = file.name;
  if (name.starts_with(Layout::temporaryPrefix)) return true;
  if (Layout::isSideFileName(name)) {
    const std::string database = name.substr(0, name.rfind('-'));
    struct stat status {};
    if (::fstatat(file.fromDirectory, database.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      return true;
    }
    return false;
  }
  try {
    return Pellarium::copyDatabaseConsistently(
        {file.fromDirectory, file.toDirectory, name, file.fromPath.string(), file.toPath.string()},
        VaultFormat::connectionOptions(env));
  } catch (const Pellarium::DatabaseError& error) {
    throw translate(error, "backing up the vault database " + file.fromPath.string());
  }
}

}  // namespace

namespace {

// The vault directories this process has opened, by location, so that the
// next opening of a vault costs one stat of the location rather than
// opening and checking the directories and the lock file again. An entry
// is used only while the location still names the directory it opened.
struct OpenedDirectories {
  std::mutex mutex;
  pid_t pid = 0;
  std::map<std::string, std::shared_ptr<VaultDirectory>> byLocation;
};

OpenedDirectories& openedDirectories() {
  static auto* const opened = new OpenedDirectories();
  return *opened;
}

constexpr std::size_t openedDirectoriesKept = 16;

}  // namespace

namespace {

// The directories this thread has pinned, innermost last, with the process
// that pinned them: a child forked meanwhile (by a rotation's observer, say)
// holds none of its parent's locks and opens its own directories.
struct PinnedDirectory {
  std::shared_ptr<VaultDirectory> directory;
  pid_t process;
};
thread_local std::vector<PinnedDirectory> pinnedByThread;

}  // namespace

VaultDirectory::Pin::Pin(std::shared_ptr<VaultDirectory> directory) {
  pinnedByThread.push_back({std::move(directory), Platform::processId()});
}

VaultDirectory::Pin::~Pin() { pinnedByThread.pop_back(); }

std::shared_ptr<VaultDirectory> VaultDirectory::pinned(const std::string& location) {
  for (auto held = pinnedByThread.rbegin(); held != pinnedByThread.rend(); ++held) {
    if (held->process == Platform::processId() && held->directory->location() == location) return held->directory;
  }
  return nullptr;
}

std::shared_ptr<VaultDirectory> VaultDirectory::open(const Platform::Env& env, const std::string& location,
                                                     Creation creation) {
  if (std::shared_ptr<VaultDirectory> held = pinned(location)) return held;
  OpenedDirectories& opened = openedDirectories();
  struct stat status {};
  const bool present = ::stat(location.c_str(), &status) == 0;
  {
    const std::lock_guard guard(opened.mutex);
    if (opened.pid != Platform::processId()) {
      // A forked child opens its own: it must not share its parent's lock
      // file descriptor, nor use (or close) its parent's database
      // connections, which SQLite forbids across a fork. The parent's are
      // left as they are, never touched again.
      static auto* const inherited = new std::vector<std::shared_ptr<VaultDirectory>>();
      for (auto& entry : opened.byLocation) inherited->push_back(std::move(entry.second));
      opened.byLocation.clear();
      opened.pid = Platform::processId();
    }
    if (const auto found = opened.byLocation.find(location); found != opened.byLocation.end()) {
      if (present && found->second->isDirectory(status)) return found->second;
      opened.byLocation.erase(found);
    }
  }
  std::shared_ptr<VaultDirectory> directory = openUncached(env, location, creation);
  if (directory) {
    const std::lock_guard guard(opened.mutex);
    if (opened.byLocation.size() >= openedDirectoriesKept) opened.byLocation.clear();
    opened.byLocation[location] = directory;
  }
  return directory;
}

std::shared_ptr<VaultDirectory> VaultDirectory::openedBefore(const std::string& location) {
  if (std::shared_ptr<VaultDirectory> held = pinned(location)) return held;
  OpenedDirectories& opened = openedDirectories();
  const std::lock_guard guard(opened.mutex);
  if (opened.pid != Platform::processId()) return nullptr;
  const auto found = opened.byLocation.find(location);
  return found == opened.byLocation.end() ? nullptr : found->second;
}

void VaultDirectory::closeIdleConnections() { ConnectionCache::instance().closeIdle(); }

bool VaultDirectory::isDirectory(const struct stat& status) const {
  const std::lock_guard guard(vaultMutex_);
  return vault_ && vaultDevice_ == status.st_dev && vaultInode_ == status.st_ino;
}

std::shared_ptr<VaultDirectory> VaultDirectory::openUncached(const Platform::Env& env, const std::string& location,
                                                             Creation creation) {
  // Not a structured binding: clang 14 does not let lambdas capture those.
  const std::pair<std::string, std::string> split = splitLocation(location);
  const std::string& parentPath = split.first;
  const std::string& name = split.second;
  return translated("vault directory " + quotedForMessage(location), [&]() -> std::shared_ptr<VaultDirectory> {
    std::optional<Platform::TrustedDirectory> parent = Platform::TrustedDirectory::openBase(parentPath);
    if (!parent) {
      if (creation == Creation::existingOnly) return nullptr;
      // A missing parent is the store's own, made 0700 like the directory;
      // what lies above it must exist: nothing is made far from where the
      // caller's own directories are.
      parent = Platform::TrustedDirectory::open(parentPath, Creation::createMissing);
      if (!parent) return nullptr;
    }
    // An interrupted restore may have left no vault directory, only its
    // backup and the record: that directory exists for every purpose.
    const bool exists = parent->child(name, Creation::existingOnly).has_value() ||
                        parent->status(name + std::string(Layout::recordSuffix)).has_value();
    if (!exists && creation == Creation::existingOnly) return nullptr;
    std::shared_ptr<DirectoryLock> lock = DirectoryLock::of(*parent, name, Creation::createMissing);
    std::shared_ptr<VaultDirectory> directory(
        new VaultDirectory(location, std::move(*parent), name, std::move(lock)));
    directory->vault(env, creation);
    return directory;
  });
}

VaultDirectory::VaultDirectory(std::string location, Platform::TrustedDirectory parent, std::string name,
                               std::shared_ptr<DirectoryLock> lock)
    : location_(std::move(location)), parent_(std::move(parent)), name_(std::move(name)), lock_(std::move(lock)) {}

// Its idle connections go with it: the cache knows them by the directory's
// address, which a later directory may be given.
VaultDirectory::~VaultDirectory() { ConnectionCache::instance().closeIdle(this); }

std::string VaultDirectory::siblingName(std::string_view suffix) const { return name_ + std::string(suffix); }

std::optional<Platform::TrustedDirectory> VaultDirectory::vaultNow() const {
  return parent_.child(name_, Creation::existingOnly);
}

std::shared_ptr<const Platform::TrustedDirectory> VaultDirectory::existingVault() {
  return vault(nullptr, Creation::existingOnly);
}

std::shared_ptr<const Platform::TrustedDirectory> VaultDirectory::vault(const Platform::Env& env, Creation creation) {
  return vault(&env, creation);
}

std::shared_ptr<const Platform::TrustedDirectory> VaultDirectory::vault(const Platform::Env* env, Creation creation) {
  const std::uint64_t generation = lock_->generation();
  {
    const std::lock_guard guard(vaultMutex_);
    // A rotation's restore replaces the directory and raises the
    // generation: until then the directory opened last is the one.
    if (vault_ && vaultGeneration_ == generation) return vault_;
  }
  std::optional<Platform::TrustedDirectory> opened = parent_.child(name_, Creation::existingOnly);
  if (!opened && creation == Creation::createMissing && env != nullptr) {
    // Made only with the lock held shared: a restore moves the directory
    // aside and its backup into place under the exclusive lock, and a
    // directory made in between would keep the backup out.
    const DirectoryLock::Guard idle = waitUntilIdle(*env);
    opened = parent_.child(name_, Creation::createMissing);
  }
  if (!opened) return nullptr;
  struct stat status {};
  if (::fstat(opened->fd(), &status) != 0) {
    throw VaultError(Code::storage, "vault directory " + quotedForMessage(location_) +
                                        ": cannot examine it: " + std::strerror(errno));
  }
  auto shared = std::make_shared<const Platform::TrustedDirectory>(std::move(*opened));
  const std::lock_guard guard(vaultMutex_);
  vault_ = shared;
  vaultGeneration_ = generation;
  vaultDevice_ = status.st_dev;
  vaultInode_ = status.st_ino;
  return shared;
}

DirectoryLock::Guard VaultDirectory::waitUntilIdle(const Platform::Env& env) {
  return lock_->waitUntilIdle(env, [this, &env] {
    translated("recovering the vault directory " + quotedForMessage(location_), [&] { recoverInterrupted(env); });
  });
}

bool VaultDirectory::holdsVault(std::string_view name) {
  const auto directory = existingVault();
  return directory && directory->status(name).has_value();
}

std::vector<std::string> VaultDirectory::containerNames(const Platform::Env& env, std::string_view name) {
  Layout::checkVaultName(name);
  const std::string label = "vault database " + quotedForMessage(name);
  return translated(label, [&]() -> std::vector<std::string> {
    // Asking about a vault that was never made must not make it: rotation
    // asks about every key of the master vault, and not every key names a
    // vault.
    const auto vault = existingVault();
    if (!vault) return {};
    const std::optional<struct stat> status = vault->status(name);
    if (!status) return {};
    if (!S_ISREG(status->st_mode)) throw VaultError(Code::corruptData, label + ": not a regular file");
    if (const auto problem = Platform::ownedEntryProblem(*status, false, Platform::Sensitivity::secret)) {
      throw VaultError(Code::storage, label + ": refusing " + vault->pathOf(name) + ": it " + *problem);
    }
    const Pellarium::Database database(vault->pathOf(name), VaultFormat::connectionOptions(env));
    Pellarium::Transaction snapshot(database, Pellarium::Transaction::Kind::read);
    VaultFormat::checkFormat(database);
    return VaultFormat::containerNames(database);
  });
}

bool VaultDirectory::rotationRecorded() const {
  // The record decides that the backup replaces the vault directory: one
  // that somebody else put here (the parent may be a sticky directory they
  // can write to) must never make a restore throw this directory away.
  const std::string name = name_ + std::string(Layout::recordSuffix);
  const std::optional<struct stat> status = parent_.status(name);
  if (!status) return false;
  if (const auto problem = Platform::ownedEntryProblem(*status, false, Platform::Sensitivity::plain)) {
    throw Platform::UntrustedPathError(parent_.pathOf(name), *problem);
  }
  return true;
}

void VaultDirectory::removeLeftovers(Platform::FileManager& files) noexcept {
  ignoringFailure([&] {
    // Without the record a backup is stale: its rotation committed, or never
    // got as far as needing it.
    if (!rotationRecorded()) files.removeItem(parent_, siblingName(Layout::backupSuffix));
  });
  ignoringFailure([&] { files.removeItem(parent_, siblingName(Layout::partialBackupSuffix)); });
  ignoringFailure([&] { files.removeItem(parent_, siblingName(Layout::discardSuffix)); });
  ignoringFailure([&] {
    if (const auto directory = existingVault()) VaultFormat::removeAbandonedTemporaries(*directory);
  });
}

void VaultDirectory::backUp(const Platform::Env& env) {
  Platform::FileManager& files = env.files();
  const std::string& vault = name_;
  const std::string partial = siblingName(Layout::partialBackupSuffix);
  const std::string backup = siblingName(Layout::backupSuffix);
  // Writers see the flag inside their transactions and wait from here on;
  // those already inside one finish before their database is copied.
  lock_->markBusy(true);
  try {
    // The backup is complete and on disk before the record says it is
    // needed.
    try {
      files.copyItem(parent_, vault, partial,
                     [&env](const Platform::FileManager::CopiedFile& file) { return copyVaultFile(env, file); });
      files.moveItem(parent_, partial, backup);
    } catch (...) {
      ignoringFailure([&] { files.removeItem(parent_, partial); });
      throw;
    }
    try {
      files.writeFileAtomically(parent_, siblingName(Layout::recordSuffix), recordText, 0600);
    } catch (...) {
      ignoringFailure([&] { files.removeItem(parent_, backup); });
      throw;
    }
  } catch (...) {
    ignoringFailure([&] { lock_->markBusy(false); });
    throw;
  }
}

void VaultDirectory::commit(Platform::FileManager& files) {
  // Once the record is gone the rotation stands; the backup is then stale.
  files.removeItem(parent_, siblingName(Layout::recordSuffix));
  lock_->markBusy(false);
  ignoringFailure([&] { files.removeItem(parent_, siblingName(Layout::backupSuffix)); });
}

void VaultDirectory::restore(Platform::FileManager& files) {
  const std::string& vault = name_;
  const std::string backup = siblingName(Layout::backupSuffix);
  const std::string discard = siblingName(Layout::discardSuffix);
  // With the backup still there the restore has not happened yet (the
  // vault directory may be present, half-removed or already moved aside);
  // without it the backup is the vault directory already and only the
  // record is left. Every step works in the directory opened: a parent
  // renamed or swapped meanwhile changes nothing of what is put back where.
  if (const std::optional<struct stat> status = parent_.status(backup)) {
    // Only a backup of ours is put in place: a directory of this user that
    // nobody else can write, or the link that backing up a vault directory
    // that was a link of this user's copied.
    const bool ourLink = S_ISLNK(status->st_mode) && status->st_uid == ::geteuid();
    const auto problem = Platform::ownedEntryProblem(*status, true, Platform::Sensitivity::plain);
    if (!ourLink && problem) throw Platform::UntrustedPathError(parent_.pathOf(backup), *problem);
    if (parent_.status(vault)) {
      files.removeItem(parent_, discard);
      // Moved aside rather than removed in place: the directory is missing
      // for the moment between two renames, not for a whole tree removal.
      files.moveItem(parent_, vault, discard);
    }
    files.moveItem(parent_, backup, vault);
  }
  // Connections to the files just replaced must find out.
  lock_->advanceGeneration();
  ignoringFailure([&] { files.removeItem(parent_, discard); });
  files.removeItem(parent_, siblingName(Layout::recordSuffix));
  lock_->markBusy(false);
}

bool VaultDirectory::recoverInterrupted(const Platform::Env& env) {
  if (!rotationRecorded()) {
    if (lock_->busy()) lock_->markBusy(false);
    return false;
  }
  restore(env.files());
  Scrivant::logError(
      env,
      [] {
        return Scrivant::Logger::Message::stringLiteral(
            "An interrupted vault rotation was found: the vault directory was restored from its backup");
      },
      __FILE__, __func__, __LINE__);
  return true;
}

}  // namespace KelmCrypt::Tollvane
