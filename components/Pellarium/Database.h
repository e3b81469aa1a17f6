// A thin, throwing layer over one SQLite connection: statements,
// transactions, and SQLite's result codes as DatabaseError. It knows nothing
// of vaults; the vault store above it translates its errors once.
#ifndef KELMCRYPT_PELLARIUM_DATABASE_H
#define KELMCRYPT_PELLARIUM_DATABASE_H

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

  DatabaseError(Kind kind, int resultCode, const std::string& description)
      : std::runtime_error(description), kind_(kind), resultCode_(resultCode) {}

  Kind kind() const noexcept { return kind_; }
  // SQLite's extended result code.
  int resultCode() const noexcept { return resultCode_; }

 private:
  Kind kind_;
  int resultCode_;
};

class Database;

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
  bool isNull(int column) const noexcept;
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
class Database {
 public:
  struct Options {
    // How long to wait for another connection's lock.
    std::chrono::milliseconds busyTimeout{30'000};
    // The largest string or blob the connection reads or writes; a larger
    // one, wherever it comes from (a hostile file included), is an error
    // before it is allocated.
    int maxLength = 1'000'000'000;
  };

  // Opens the database file at `path` for reading and writing; the file must
  // exist and must not be a symbolic link. Nothing is read yet. Sets the
  // busy timeout and the defensive settings for files that may be hostile:
  // no triggers, views or untrusted schema functions, checked cell sizes,
  // a bounded length. Throws DatabaseError.
  explicit Database(const std::string& path, Options options);
  explicit Database(const std::string& path) : Database(path, Options{}) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& path() const noexcept { return path_; }
  sqlite3* handle() const noexcept { return db_; }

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

 private:
  std::string path_;
  std::chrono::milliseconds busyTimeout_;
  sqlite3* db_ = nullptr;
  mutable std::array<sqlite3_stmt*, 3> control_{};
};

// A transaction on a Database: `write` begins with BEGIN IMMEDIATE, taking
// the write lock at once so that two writers never both read and then
// collide; `read` begins a deferred transaction, which pins one snapshot for
// several statements. Rolled back when it goes without commit().
class Transaction {
 public:
  enum class Kind { read, write };

  Transaction(const Database& database, Kind kind);
  Transaction(Transaction&& other) noexcept : database_(other.database_), open_(std::exchange(other.open_, false)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  // Rolls back now (harmless when nothing is open).
  void rollback() noexcept;

 private:
  const Database& database_;
  bool open_ = false;
};

}  // namespace KelmCrypt::Pellarium

#endif  // KELMCRYPT_PELLARIUM_DATABASE_H
