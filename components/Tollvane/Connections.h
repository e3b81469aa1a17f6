// The connections a process keeps to vault files between calls, and their
// lifecycle (docs/vault-store.md, "Connections"): one process-wide cache,
// bounded, given back before fork(), closed at exit.
//
// A connection is either idle in the cache, or leased to one vault, which
// holds it "in a call" for the length of each operation. Between calls the
// cache may close a leased connection's database (the least recently used
// beyond the bound, or all of them before a fork); the vault opens the same
// file again at its next call. A connection in a call is never closed.
#ifndef KELMCRYPT_TOLLVANE_CONNECTIONS_H
#define KELMCRYPT_TOLLVANE_CONNECTIONS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Pellarium/Database.h"
#include "Platform/Env.h"
#include "Quarnel/Primitives.h"
#include "Tollvane/StoreSupport.h"
#include "Tollvane/VaultFormat.h"
#include "Tollvane/VaultSealing.h"

namespace KelmCrypt::Tollvane {

class VaultDirectory;

// One row of the catalogue, checked field by field: a file from disk may
// hold anything.
struct ContainerRecord {
  std::int64_t id = 0;
  std::string name;
  Quarnel::CipherAlgorithm algorithm = Quarnel::CipherAlgorithm::blake2b;
  Quarnel::Argon2Parameters argon2{0, 0};
  Sealing::ContainerSalt salt{};
  Sealing::Nonce checkNonce{};
  std::vector<unsigned char> checkSealed;
  Sealing::Digest keySetDigest{};
};

// What credentialsTag gives.
using CredentialsTag = Quarnel::FieldsTag;

// One connection to a vault file, kept by the process for every vault of the
// file: the statements prepared on it, and the containers unlocked through
// it with their keys, valid while the directory's generation holds.
struct PooledConnection {
  struct Unlocked {
    ContainerRecord record;
    CredentialsTag credentials{};  // credentialsTag of what unlocked it
    std::shared_ptr<const Sealing::ContainerKeys> keys;
  };

  // Nothing once the cache closed it between two calls of its vault.
  std::unique_ptr<Pellarium::Database> database;
  std::uint64_t generation = 0;  // the directory's generation when last found current
  std::int64_t dataVersion = -1; // SQLite's data_version when the format was last checked
  // The database's change counter (Database::changeCounter) in the
  // transaction where `unlocked` was last found current: a read that sees
  // the same counter read the file as it was then. Nothing when unknown.
  std::optional<std::uint32_t> currentAt;
  struct stat file {};           // the file at the path when the connection was last given back
  // `file` still describes the file: it was taken from the path for this
  // use and nothing was written through the connection since.
  bool fileKnown = false;
  // When the connection was taken and the file at the path found to be the
  // connection's own: a read that follows within freshCheck need not look
  // again (an opening and its first read, as the vault manager makes them).
  std::optional<std::chrono::steady_clock::time_point> fileCheckedAt;
  static constexpr std::chrono::milliseconds freshCheck{10};
  bool writesPrepared = false;
  // The file at the path was another one (or none) when the connection was
  // to be opened again after the cache closed it: its vault's file went
  // away (a restore, a removed directory) while it was closed.
  bool moved = false;
  // Opened another way because the usual one could not read (a full or a
  // read-only file system, docs/vault-store.md "Connections"): closed at
  // the end of every call, never kept, opened again the usual way first
  // by the next call.
  bool transient = false;
  // For a connection reading an immutable file: the file as it was when
  // opened; what was read counts only when it is still so.
  std::optional<struct stat> immutableFile;
  // The file the connection was opened on, also once it is closed.
  dev_t fileDevice = 0;
  ino_t fileInode = 0;
  std::map<std::string, Unlocked> unlocked;
  // Declared after the database: statements go first.
  std::unordered_map<std::string, Pellarium::Statement> statements;

  // Where it belongs, for the cache.
  const VaultDirectory* directory = nullptr;
  std::string name;
  pid_t process = 0;  // the process that made it; any other inherited it through fork()
  // When a vault last used it (the cache's clock), for least-recently-used
  // closing.
  std::atomic<std::uint64_t> lastUse{0};
  bool idle = false;  // in the cache, leased to nobody
  // Held by the vault using it for the length of each call; tried by the
  // cache before it closes a leased connection.
  std::mutex inCall;

  // The kept containers, when a rotation, restore or recovery may have
  // re-keyed or replaced them.
  void forgetUnlocked() noexcept {
    unlocked.clear();
    currentAt.reset();
  }

  Pellarium::Statement& statement(const std::string& sql) {
    Pellarium::Statement& slot = statements[sql];
    if (!slot) slot = database->prepare(sql, true);
    return slot;
  }

  // Puts a newly opened `opened` in place of whatever the connection held,
  // forgetting everything it knew about the file. The old database is
  // returned for the caller to close.
  std::unique_ptr<Pellarium::Database> replaceDatabase(std::unique_ptr<Pellarium::Database> opened,
                                                        std::uint64_t currentGeneration) noexcept;
};

// A vault's hold on one connection. Move-only. Made by the cache in a call
// (see beginCall); given back to the cache when it goes.
class ConnectionLease {
 public:
  ConnectionLease() noexcept = default;
  ConnectionLease(ConnectionLease&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), inCall_(std::exchange(other.inCall_, false)) {}
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease();

  explicit operator bool() const noexcept { return connection_ != nullptr; }
  PooledConnection* operator->() const noexcept { return connection_; }
  PooledConnection& operator*() const noexcept { return *connection_; }

  // True when the connection was made by this process: in a forked child a
  // lease from before the fork holds the parent's connection, which is
  // never used (its vault must be opened again).
  bool ofThisProcess() const noexcept;

  // A call holds the connection: the cache does not close it meanwhile.
  // After beginCall the connection's database may be missing (closed since
  // the last call): the caller opens the file again.
  void beginCall();
  void endCall() noexcept;

 private:
  friend class ConnectionCache;
  ConnectionLease(PooledConnection* connection, bool inCall) noexcept : connection_(connection), inCall_(inCall) {}
  void release() noexcept;

  PooledConnection* connection_ = nullptr;
  bool inCall_ = false;
};

// The process's connections to vault files. Thread-safe.
class ConnectionCache {
 public:
  static ConnectionCache& instance();

  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // An idle connection to the database `name` of `directory` whose file at
  // the path is unchanged since it was given back (same device, inode, size,
  // modification and change time: a file replaced, written by other means
  // than SQLite, chmod-ed or chown-ed is opened anew); its unlocked
  // containers are forgotten when the directory's generation moved. Leased
  // in a call. Empty when there is none.
  ConnectionLease take(const Platform::Env& env, const VaultDirectory& directory, const std::string& name,
                       std::uint64_t generation);

  // A connection on `database`, just opened, leased in a call; the least
  // recently used connections beyond the bound are closed.
  ConnectionLease admit(const VaultDirectory& directory, const std::string& name,
                        std::unique_ptr<Pellarium::Database> database, std::uint64_t generation);

  // After a leased connection opened a database again: closes the least
  // recently used connections beyond the bound, never `keep`.
  void trim(const PooledConnection* keep) noexcept;

  // Closes every idle connection (of every directory when `directory` is
  // null), checkpointing each write-ahead log that nobody else uses.
  void closeIdle(const VaultDirectory* directory = nullptr) noexcept;

  // Closes every connection not in a call, idle or leased, but `keep`: for a
  // process out of descriptors. True when it closed any.
  bool closeAllNotInCall(const PooledConnection* keep = nullptr) noexcept;

  // How many connections the process keeps open between calls at most: the
  // setting KELMCRYPT_VAULT_CONNECTIONS (1 to 4096, 64 by default; read
  // once, from the Env of the first opening: readSettingOnce), and never more than one for every 16 descriptors
  // the process may open (RLIMIT_NOFILE, looked at again whenever a new
  // connection is made), at least 4.
  // Reads KELMCRYPT_VAULT_CONNECTIONS from `env` at the first call of the
  // process; later calls do nothing. Every opening of a vault calls it
  // before it takes a connection.
  void readSettingOnce(const Platform::Env& env);

  std::size_t bound() noexcept {
    const std::lock_guard guard(mutex_);
    return bound_;
  }

  // What the cache holds now, for tests and benchmarks.
  struct Counts {
    std::size_t open = 0;  // connections with an open database
    std::size_t idle = 0;
    std::size_t leased = 0;
  };
  Counts counts();

  // The cache's clock, for PooledConnection::lastUse.
  std::uint64_t tick() noexcept { return clock_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  friend class ConnectionLease;
  ConnectionCache();

  // The cache's part of fork() (Pellarium::Database::addForkHooks).
  void prepareFork() noexcept;
  void afterForkInParent() noexcept;
  void afterForkInChild() noexcept;

  // Under mutex_: removes `connection` from the cache; it is destroyed by
  // whoever holds the returned pointer, after the mutex is let go (closing
  // may checkpoint).
  std::unique_ptr<PooledConnection> removeLocked(PooledConnection* connection) noexcept;
  // Under mutex_: closes the least recently used connections not in a call
  // until no more than `limit` are open; what is to be closed is handed to
  // `closing`.
  void trimLocked(std::size_t limit, const PooledConnection* keep,
                  std::vector<std::unique_ptr<Pellarium::Database>>& closingDatabases,
                  std::vector<std::unique_ptr<PooledConnection>>& closing) noexcept;
  void give(PooledConnection* connection) noexcept;

  std::mutex mutex_;
  // Every connection of the process, idle (always open) or leased.
  std::vector<std::unique_ptr<PooledConnection>> idle_;
  std::vector<std::unique_ptr<PooledConnection>> leased_;
  std::atomic<std::uint64_t> clock_{0};
  std::once_flag settingRead_;
  std::size_t setting_;  // under mutex_
  std::size_t bound_;    // under mutex_
};

// True when `error` says that a file could not be opened for want of
// descriptors (OutOfDescriptors, or EMFILE or ENFILE from below).
bool failedForWantOfDescriptors(const std::exception& error) noexcept;

// Runs `body`, which opens files; when it fails for want of descriptors,
// closes every connection the process keeps but `keep` and runs it once
// more.
template <class Body>
auto retryingOutOfDescriptors(const PooledConnection* keep, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    if (!failedForWantOfDescriptors(error) || !ConnectionCache::instance().closeAllNotInCall(keep)) throw;
  }
  return body();
}

}  // namespace KelmCrypt::Tollvane

#endif  // KELMCRYPT_TOLLVANE_CONNECTIONS_H
