// A thin, throwing layer over one SQLite connection: statements,
// transactions, and SQLite's result codes as DatabaseError. It knows nothing
// of vaults; the vault store above it translates its errors once.
#ifndef KELMCRYPT_PELLARIUM_DATABASE_H
#define KELMCRYPT_PELLARIUM_DATABASE_H

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Env.h"

struct sqlite3;
struct sqlite3_stmt;

namespace KelmCrypt::Pellarium {

// A failed SQLite call. The description says what was being done and
// SQLite's message; it never holds bound values.
class DatabaseError : public std::runtime_error {
 public:
  enum class Kind {
    damaged,  // not a database, corrupt, of a foreign schema, or a constraint it should never break
    busy,     // another connection held a lock for longer than the busy timeout
    other,    // I/O, a full disk, permissions, memory, a moved file
  };

  DatabaseError(Kind kind, int resultCode, const std::string& description, int systemError = 0)
      : std::runtime_error(description), kind_(kind), resultCode_(resultCode), systemError_(systemError) {}

  Kind kind() const noexcept { return kind_; }
  // SQLite's extended result code.
  int resultCode() const noexcept { return resultCode_; }
  // The errno of the system call that failed (sqlite3_system_errno), 0 when
  // the failure was not the operating system's. The description names it.
  int systemError() const noexcept { return systemError_; }

 private:
  Kind kind_;
  int resultCode_;
  int systemError_;
};

class Database;

// Where the writers of one database file, in every process, take turns for
// its write lock: a few words in memory that every process writing the file
// maps (for a vault, a slot of its directory's lock file; docs/vault-store.md,
// "Concurrency and locking"). A writer that has waited 1 ms for the lock
// posts a notice here and then sleeps until a writer ends its transaction
// (or a pause of at most 2 ms passes) before it looks again; a writer about
// to begin that finds a current notice lets the waiter go first, for at
// most 4 ms. Nothing in it is ever held: a process killed at any point
// leaves at most a notice that lapses within milliseconds. Zero bytes are a
// valid start. Fields are only ever read and written atomically.
struct WriterTurns {
  // The file the notice is about (its inode: files may share a slot). 0: none.
  std::uint64_t file;
  // Until when (CLOCK_MONOTONIC, nanoseconds) a writer is known to wait;
  // the waiter that posted the notice takes it back when it gets the lock.
  std::uint64_t noticeUntil;
  // Who posted the notice last: a connection's number (process ID and a
  // count), so that a waiter never holds itself back.
  std::uint64_t poster;
  // Raised, and its sleepers woken, when a transaction ends while a
  // notice is current.
  std::uint32_t releases;
  // Raised, and its sleepers woken, when a writer that waited got the lock.
  std::uint32_t grants;
};
static_assert(sizeof(WriterTurns) == 32);

// One prepared statement of a Database. Move-only; finalized when it goes.
// Not thread-safe (neither is its Database). Every blob and text bound to it
// must stay alive until the statement is reset.
class Statement {
 public:
  Statement() = default;
  Statement(const Database& database, sqlite3_stmt* statement) noexcept
      : database_(&database), statement_(statement) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  explicit operator bool() const noexcept { return statement_ != nullptr; }

  // Binds bytes as a BLOB (an empty span binds an empty BLOB, never NULL).
  // Parameters are numbered from 1.
  Statement& bind(int index, std::span<const unsigned char> bytes);
  Statement& bind(int index, std::string_view bytes);
  Statement& bind(int index, std::int64_t value);

  // Runs the statement one step: true when a result row is ready, false when
  // it has finished. Throws DatabaseError.
  bool step();

  // Resets the statement and clears its bindings. Ends the implicit read
  // transaction a SELECT holds while it is not reset.
  void reset() noexcept;

  // Columns of the current row, numbered from 0.
  bool isBlob(int column) const noexcept;
  bool isInteger(int column) const noexcept;
  bool isText(int column) const noexcept;
  std::span<const unsigned char> blob(int column) const noexcept;
  std::string_view blobText(int column) const noexcept;
  std::int64_t integer(int column) const noexcept;

 private:
  const Database* database_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// Resets a statement when the scope ends, also by an exception.
class StatementScope {
 public:
  explicit StatementScope(Statement& statement) noexcept : statement_(statement) {}
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;
  ~StatementScope() { statement_.reset(); }

 private:
  Statement& statement_;
};

// One connection to an existing database file. Neither copyable nor movable
// (statements refer to it); not thread-safe.
//
// Connections and fork(): SQLite connections must never cross a fork. Its
// POSIX locks belong to the process, and it keeps their bookkeeping per file
// per process, so a connection that a child opens to a file its inherited
// connections have open shares their bookkeeping, believes it holds locks
// that belong to the parent, and takes none. Every Database therefore
// counts itself in a process-wide register. Before fork() the hooks that
// upper layers installed (addForkHooks) close what they keep; the
// connections still open then are carried into the child, where they are
// never used or closed (their destructors leave SQLite alone) and where a
// new Database on a file one of them has open is refused, until the child
// execs.
class Database {
 public:
  // How the connection opens the file.
  enum class Access {
    readWrite,  // reads and writes; SQLite falls back to reading only when the file is write-protected (isReadOnly)
    readOnly,   // reads only
  };

  struct Options {
    // How long to wait for another connection's lock.
    std::chrono::milliseconds busyTimeout{30'000};
    // The largest string or blob the connection reads or writes; a larger
    // one, wherever it comes from (a hostile file included), is an error
    // before it is allocated.
    int maxLength = 1'000'000'000;
    Access access = Access::readWrite;
    // For a file system too full for the write-ahead log's shared memory:
    // the connection keeps the log's index in its own memory and holds the
    // file locked exclusively from its first read until it closes (SQLite's
    // locking_mode=EXCLUSIVE), so nobody else reads or writes meanwhile.
    bool exclusiveLocking = false;
    // For a file that cannot change while the connection is open, on a
    // read-only file system: no locks and no log are used at all (SQLite's
    // immutable), so a write-ahead log holding changes would be ignored.
    // Reads only.
    bool immutable = false;
    // The clock of the busy handler and of the writers' turns; empty: the
    // steady clock. Turns are shared between processes, so a clock given
    // here must be the machine's monotonic one (an Env's).
    Platform::Env::MonotonicClock monotonic{};
  };

  // Opens the database file at `path` for reading and writing (or reading
  // only, as `options` says); the file must exist and must not be a
  // symbolic link. Nothing is read yet. Sets the busy timeout and the
  // defensive settings for files that may be hostile: no triggers, views
  // or untrusted schema functions, checked cell sizes, a bounded length.
  // Throws DatabaseError; in a forked child, DatabaseError(other) for a file
  // that a connection carried across the fork has open.
  explicit Database(const std::string& path, const Options& options);
  explicit Database(const std::string& path) : Database(path, Options{}) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& path() const noexcept { return path_; }
  sqlite3* handle() const noexcept { return db_; }
  // The file the connection opened.
  dev_t device() const noexcept { return device_; }
  ino_t inode() const noexcept { return inode_; }

  // True when SQLite opened the file for reading only: asked to (Access),
  // or because the file was write-protected when it was opened. SQLite
  // does not say so otherwise, and such a connection stays read-only after
  // the file becomes writable again.
  bool isReadOnly() const noexcept;

  // Whether SQLite folds the write-ahead log back into the file when this
  // connection, the last of the process, closes (it does by default). A
  // connection closed in a hurry, before a fork, leaves that to the next.
  void checkpointOnClose(bool enabled) const noexcept;

  // A connection carried into a forked child: never used or closed there.
  bool inherited() const noexcept { return inherited_; }

  // Prepares one statement. `persistent` for statements kept for the life of
  // the connection. A statement that does not compile means that the file's
  // tables are not the ones asked for: DatabaseError(damaged).
  Statement prepare(std::string_view sql, bool persistent = false) const;

  // Runs SQL without results, one or more statements.
  void execute(const char* sql) const;

  // The statements that begin and end transactions, prepared once per
  // connection (a transaction of one point read would otherwise spend as
  // much on compiling them as on the read).
  enum class Control { beginDeferred, beginImmediate, commit };
  void execute(Control control) const;

  std::int64_t lastInsertRowid() const noexcept;
  std::int64_t changes() const noexcept;
  bool inTransaction() const noexcept;

  // True when the file this connection has open is no longer at its path:
  // renamed, removed or replaced by another file. Throws DatabaseError.
  bool fileHasMoved() const;

  // A counter that moves whenever the main database changes, through this
  // connection or any other, as seen by the connection's latest
  // transaction (SQLite's SQLITE_FCNTL_DATA_VERSION). Unlike PRAGMA
  // data_version it also moves with this connection's own commits, and it
  // costs no statement. Nothing when SQLite cannot tell.
  std::optional<std::uint32_t> changeCounter() const noexcept;

  // Throws the DatabaseError for the SQLite result `rc` of the step `doing`.
  [[noreturn]] void fail(int rc, std::string_view doing) const;

  // What upper layers do around fork(): `prepare` closes what they keep
  // (it runs in the forking thread before the register is read, and may
  // keep its own locks until `parent` or `child` runs); `parent` and
  // `child` run after the fork in the process they name. Hooks run in the
  // order they were added (prepare in reverse). Thread-safe.
  struct ForkHooks {
    void (*prepare)() noexcept;
    void (*parent)() noexcept;
    void (*child)() noexcept;
  };
  static void addForkHooks(ForkHooks hooks);

 private:
  friend struct OpenDatabases;

  friend class Transaction;

  // SQLite's busy handler of every connection (Database.cpp).
  static int onBusy(void* self, int count) noexcept;
  // BEGIN IMMEDIATE, taking turns through `turns` when given; and what
  // follows the end of a write transaction.
  void beginWrite(WriterTurns* turns) const;
  void endWrite(WriterTurns* turns) const noexcept;

  std::string path_;
  std::chrono::milliseconds busyTimeout_;
  Platform::Env::MonotonicClock monotonic_;
  // When the connection began to wait for the lock it waits for now.
  std::chrono::steady_clock::time_point busySince_{};
  // While BEGIN IMMEDIATE runs: where the file's writers take turns, and
  // whether this connection posted a notice there.
  mutable WriterTurns* beginning_ = nullptr;
  mutable bool posted_ = false;
  // This connection's number in WriterTurns::poster.
  std::uint64_t number_ = 0;
  sqlite3* db_ = nullptr;
  mutable std::array<sqlite3_stmt*, 3> control_{};
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool inherited_ = false;
};

// A transaction on a Database: `write` begins with BEGIN IMMEDIATE, taking
// the write lock at once so that two writers never both read and then
// collide; `read` begins a deferred transaction, which pins one snapshot for
// several statements. Rolled back when it goes without commit().
//
// A write waits for another connection's write lock up to the busy timeout,
// looking again every 0.1 ms at first and every 2 ms at most. With `turns`
// (the file's WriterTurns, which must outlive the transaction) it also
// takes turns with the file's other writers that use them: it lets a
// writer that has been waiting go first (holding back for at most 4 ms),
// and once it has waited 1 ms itself it is woken when a transaction ends.
// Throws DatabaseError(busy) when the wait runs out.
class Transaction {
 public:
  enum class Kind { read, write };

  Transaction(const Database& database, Kind kind, WriterTurns* turns = nullptr);
  Transaction(Transaction&& other) noexcept
      : database_(other.database_), turns_(other.turns_), open_(std::exchange(other.open_, false)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  // Rolls back now (harmless when nothing is open).
  void rollback() noexcept;

 private:
  const Database& database_;
  WriterTurns* turns_ = nullptr;
  bool open_ = false;
};

}  // namespace KelmCrypt::Pellarium

#endif  // KELMCRYPT_PELLARIUM_DATABASE_H
