#include "Tollvane/Connections.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "Platform/Files.h"
#include "Platform/Process.h"

namespace KelmCrypt::Tollvane {

namespace {

using Pellarium::Database;

// Idle connections kept per file: more are open only while more vaults of
// the file are open at once.
constexpr std::size_t keptIdlePerFile = 4;

constexpr std::size_t defaultBound = 64;
constexpr std::size_t largestBound = 4096;
// A connection holds up to three descriptors (the database, its log and the
// log's shared memory); the bound leaves most of the process's descriptors
// to the program.
constexpr rlim_t descriptorsPerKeptConnection = 16;
constexpr std::size_t smallestBound = 4;

// The setting, or the default when it is absent or not a number in range.
std::size_t boundFromSetting(const Platform::Env& env) {
  if (const std::optional<std::string> value = env.setting("KELMCRYPT_VAULT_CONNECTIONS")) {
    if (!value->empty() && value->size() <= 4 &&
        std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const auto asked = static_cast<std::size_t>(std::stoul(*value));
      if (asked >= 1 && asked <= largestBound) return asked;
    }
  }
  return defaultBound;
}

// The setting's bound, lowered to what the process's descriptor limit
// allows now.
std::size_t boundWithin(std::size_t setting) noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return setting;
  const auto allowed = static_cast<std::size_t>(
      std::max<rlim_t>(limit.rlim_cur / descriptorsPerKeptConnection, static_cast<rlim_t>(smallestBound)));
  return std::min(setting, allowed);
}

// The same file, neither written nor chmod-ed or chown-ed behind SQLite's
// back (the change time moves with either).
bool sameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

bool failedForWantOfDescriptors(const std::exception& error) noexcept {
  if (dynamic_cast<const OutOfDescriptors*>(&error) != nullptr) return true;
  if (const auto* database = dynamic_cast<const Pellarium::DatabaseError*>(&error)) {
    return isDescriptorShortage(database->systemError());
  }
  if (const auto* files = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    return isDescriptorShortage(files->code().value());
  }
  return false;
}

std::unique_ptr<Database> PooledConnection::replaceDatabase(std::unique_ptr<Database> opened,
                                                            std::uint64_t currentGeneration) noexcept {
  statements.clear();
  std::unique_ptr<Database> old = std::exchange(database, std::move(opened));
  if (database) {
    fileDevice = database->device();
    fileInode = database->inode();
  }
  generation = currentGeneration;
  dataVersion = -1;
  forgetUnlocked();
  fileKnown = false;
  fileCheckedAt.reset();
  writesPrepared = false;
  moved = false;
  transient = false;
  immutableFile.reset();
  return old;
}

// ---- ConnectionLease -------------------------------------------------------

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::exchange(other.connection_, nullptr);
    inCall_ = std::exchange(other.inCall_, false);
  }
  return *this;
}

ConnectionLease::~ConnectionLease() { release(); }

void ConnectionLease::release() noexcept {
  if (connection_ == nullptr) return;
  endCall();
  ConnectionCache::instance().give(std::exchange(connection_, nullptr));
}

bool ConnectionLease::ofThisProcess() const noexcept {
  return connection_ != nullptr && connection_->process == Platform::processId();
}

void ConnectionLease::beginCall() {
  connection_->inCall.lock();
  inCall_ = true;
  connection_->lastUse.store(ConnectionCache::instance().tick(), std::memory_order_relaxed);
}

void ConnectionLease::endCall() noexcept {
  if (!inCall_) return;
  inCall_ = false;
  connection_->inCall.unlock();
}

// ---- ConnectionCache -------------------------------------------------------

ConnectionCache& ConnectionCache::instance() {
  // Never destroyed: vaults may give their connections back during static
  // destruction.
  static ConnectionCache* const cache = [] {
    auto* made = new ConnectionCache();
    Database::addForkHooks({+[]() noexcept { instance().prepareFork(); },
                            +[]() noexcept { instance().afterForkInParent(); },
                            +[]() noexcept { instance().afterForkInChild(); }});
    // A process that ends normally closes what it kept open, so that SQLite
    // folds each write-ahead log back into its file and removes its side
    // files, as when the vaults themselves are closed.
    std::atexit([] { instance().closeIdle(); });
    return made;
  }();
  return *cache;
}

ConnectionCache::ConnectionCache() : setting_(defaultBound), bound_(boundWithin(setting_)) {}

void ConnectionCache::readSettingOnce(const Platform::Env& env) {
  std::call_once(settingRead_, [&] {
    const std::size_t setting = boundFromSetting(env);
    const std::lock_guard guard(mutex_);
    setting_ = setting;
    bound_ = boundWithin(setting_);
  });
}

ConnectionLease ConnectionCache::take(const Platform::Env& env, const VaultDirectory& directory,
                                      const std::string& name, std::uint64_t generation) {
  readSettingOnce(env);
  const pid_t process = Platform::processId();
  for (;;) {
    PooledConnection* found = nullptr;
    {
      const std::lock_guard guard(mutex_);
      std::size_t at = 0;
      for (std::size_t index = 0; index < idle_.size(); ++index) {
        const PooledConnection& connection = *idle_[index];
        if (connection.directory != &directory || connection.name != name || connection.process != process) continue;
        if (found == nullptr || connection.lastUse.load(std::memory_order_relaxed) >
                                    found->lastUse.load(std::memory_order_relaxed)) {
          found = idle_[index].get();
          at = index;
        }
      }
      if (found == nullptr) return {};
      leased_.push_back(std::move(idle_[at]));
      idle_[at] = std::move(idle_.back());
      idle_.pop_back();
      found->idle = false;
      // Nobody holds an idle connection's call lock but the cache, under
      // this mutex: this does not wait.
      found->inCall.lock();
    }
    ConnectionLease lease(found, true);
    struct stat now {};
    if (::stat(found->database->path().c_str(), &now) != 0 || !sameFile(now, found->file)) {
      // Another file, or this one changed by other means: dropped.
      lease.endCall();
      std::unique_ptr<PooledConnection> dropped;
      {
        const std::lock_guard guard(mutex_);
        dropped = removeLocked(std::exchange(lease.connection_, nullptr));
      }
      continue;
    }
    found->fileKnown = true;
    found->fileCheckedAt = env.monotonicNow();
    if (found->generation != generation) {
      found->forgetUnlocked();
      found->generation = generation;
    }
    found->lastUse.store(tick(), std::memory_order_relaxed);
    return lease;
  }
}

ConnectionLease ConnectionCache::admit(const VaultDirectory& directory, const std::string& name,
                                       std::unique_ptr<Database> database, std::uint64_t generation) {
  auto made = std::make_unique<PooledConnection>();
  made->replaceDatabase(std::move(database), generation);
  made->directory = &directory;
  made->name = name;
  made->process = Platform::processId();
  made->lastUse.store(tick(), std::memory_order_relaxed);
  made->inCall.lock();
  PooledConnection* const connection = made.get();
  // A new connection is what needs descriptors: the limit is looked at
  // again, for a program that lowered it since.
  const std::size_t bound = boundWithin(setting_);
  std::vector<std::unique_ptr<Database>> closingDatabases;
  std::vector<std::unique_ptr<PooledConnection>> closing;
  {
    const std::lock_guard guard(mutex_);
    bound_ = bound;
    leased_.push_back(std::move(made));
    trimLocked(bound_, connection, closingDatabases, closing);
  }
  return ConnectionLease(connection, true);
}

void ConnectionCache::trim(const PooledConnection* keep) noexcept {
  std::vector<std::unique_ptr<Database>> closingDatabases;
  std::vector<std::unique_ptr<PooledConnection>> closing;
  const std::lock_guard guard(mutex_);
  trimLocked(bound_, keep, closingDatabases, closing);
  // What is closed is closed when the lists go, after the mutex.
}

std::unique_ptr<PooledConnection> ConnectionCache::removeLocked(PooledConnection* connection) noexcept {
  std::vector<std::unique_ptr<PooledConnection>>& list = connection->idle ? idle_ : leased_;
  const auto found =
      std::find_if(list.begin(), list.end(), [connection](const auto& held) { return held.get() == connection; });
  if (found == list.end()) return nullptr;
  std::unique_ptr<PooledConnection> removed = std::move(*found);
  *found = std::move(list.back());
  list.pop_back();
  return removed;
}

void ConnectionCache::trimLocked(std::size_t limit, const PooledConnection* keep,
                                 std::vector<std::unique_ptr<Database>>& closingDatabases,
                                 std::vector<std::unique_ptr<PooledConnection>>& closing) noexcept {
  // Idle connections are always open.
  std::size_t open = idle_.size() + static_cast<std::size_t>(std::count_if(
                                        leased_.begin(), leased_.end(),
                                        [](const auto& connection) { return connection->database != nullptr; }));
  if (open <= limit) return;
  std::vector<PooledConnection*> candidates;
  for (const auto* list : {&idle_, &leased_}) {
    for (const auto& connection : *list) {
      if (connection->database && connection.get() != keep) candidates.push_back(connection.get());
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const PooledConnection* a, const PooledConnection* b) {
    return a->lastUse.load(std::memory_order_relaxed) < b->lastUse.load(std::memory_order_relaxed);
  });
  for (PooledConnection* connection : candidates) {
    if (open <= limit) break;
    if (connection->idle) {
      closing.push_back(removeLocked(connection));
      --open;
    } else if (connection->inCall.try_lock()) {
      // Leased, between two calls: its vault opens the file again when it
      // next needs it.
      closingDatabases.push_back(connection->replaceDatabase(nullptr, connection->generation));
      connection->inCall.unlock();
      --open;
    }
  }
}

void ConnectionCache::give(PooledConnection* connection) noexcept {
  // Made before a fork, in the parent: never touched here.
  if (connection->process != Platform::processId()) return;
  std::vector<std::unique_ptr<Database>> closingDatabases;
  std::vector<std::unique_ptr<PooledConnection>> closing;
  const std::lock_guard guard(mutex_);
  // Only connections that can serve the next opening are kept: open, not in
  // a transaction, able to write, on the file still at the path.
  bool keep = connection->database && !connection->database->inTransaction() &&
              !connection->database->isReadOnly() && !connection->moved && !connection->transient;
  if (keep && !connection->fileKnown) {
    // Written to (or not looked at) since it was taken: the file as it is
    // now is what the next taker compares with.
    keep = ::stat(connection->database->path().c_str(), &connection->file) == 0;
  }
  if (keep) {
    const std::size_t idleForFile = static_cast<std::size_t>(
        std::count_if(idle_.begin(), idle_.end(), [connection](const auto& other) {
          return other->directory == connection->directory && other->name == connection->name;
        }));
    keep = idleForFile < keptIdlePerFile;
  }
  std::unique_ptr<PooledConnection> given = removeLocked(connection);
  if (!keep) {
    closing.push_back(std::move(given));
  } else if (given) {
    given->fileKnown = false;
    given->fileCheckedAt.reset();
    given->idle = true;
    given->lastUse.store(tick(), std::memory_order_relaxed);
    idle_.push_back(std::move(given));
  }
  trimLocked(bound_, nullptr, closingDatabases, closing);
}

void ConnectionCache::closeIdle(const VaultDirectory* directory) noexcept {
  std::vector<std::unique_ptr<PooledConnection>> closing;
  {
    const std::lock_guard guard(mutex_);
    const pid_t process = Platform::processId();
    for (std::size_t index = 0; index < idle_.size();) {
      PooledConnection* connection = idle_[index].get();
      if (connection->process == process && (directory == nullptr || connection->directory == directory)) {
        closing.push_back(removeLocked(connection));
      } else {
        ++index;
      }
    }
  }
}

bool ConnectionCache::closeAllNotInCall(const PooledConnection* keep) noexcept {
  std::vector<std::unique_ptr<Database>> closingDatabases;
  std::vector<std::unique_ptr<PooledConnection>> closing;
  {
    const std::lock_guard guard(mutex_);
    trimLocked(0, keep, closingDatabases, closing);
  }
  return !closingDatabases.empty() || !closing.empty();
}

ConnectionCache::Counts ConnectionCache::counts() {
  const std::lock_guard guard(mutex_);
  Counts counts;
  counts.idle = idle_.size();
  counts.leased = leased_.size();
  counts.open = idle_.size() + static_cast<std::size_t>(std::count_if(
                                   leased_.begin(), leased_.end(),
                                   [](const auto& connection) { return connection->database != nullptr; }));
  return counts;
}

// Before a fork, in the forking thread: every connection not in a call is
// closed, so that the child inherits none of them, and closed quickly (the
// write-ahead log is left for whoever closes last). The mutex stays held
// until the fork is done, so that nothing opens meanwhile.
void ConnectionCache::prepareFork() noexcept {
  mutex_.lock();
  std::vector<std::unique_ptr<Database>> closingDatabases;
  std::vector<std::unique_ptr<PooledConnection>> closing;
  trimLocked(0, nullptr, closingDatabases, closing);
  for (const auto& connection : closing) {
    if (connection->database) connection->database->checkpointOnClose(false);
  }
  for (const auto& database : closingDatabases) database->checkpointOnClose(false);
}

void ConnectionCache::afterForkInParent() noexcept { mutex_.unlock(); }

// In the child: every connection is the parent's. None is used, closed or
// freed here (a vault of the parent's may still hold one); the cache starts
// empty, its mutex made anew.
void ConnectionCache::afterForkInChild() noexcept {
  // Kept where they stay reachable, so that leak checkers do not count
  // them as lost.
  static auto* const inherited = new std::vector<std::unique_ptr<PooledConnection>>();
  for (auto* list : {&idle_, &leased_}) {
    for (auto& connection : *list) inherited->push_back(std::move(connection));
    list->clear();
  }
  new (&mutex_) std::mutex();
}

}  // namespace KelmCrypt::Tollvane
