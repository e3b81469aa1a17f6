// A thin, throwing layer over one SQLite connection: the statements, the
// transactions and the translation of SQLite's result codes into VaultError.
// Internal to the components; nothing here is part of the public interface.
#ifndef KELMCRYPT_PELLARIUM_DATABASE_H
#define KELMCRYPT_PELLARIUM_DATABASE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kelmcrypt/VaultTypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace KelmCrypt::Pellarium {

// How long a connection waits for another connection's lock before it gives
// up with VaultError(storage).
inline constexpr std::chrono::milliseconds busyTimeout{10'000};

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
  // it has finished. Throws VaultError (see Database::fail).
  bool step();

  // Resets the statement and clears its bindings. Ends the implicit read
  // transaction a SELECT holds while it is not reset.
  void reset() noexcept;

  // Columns of the current row, numbered from 0.
  bool isBlob(int column) const noexcept;
  bool isInteger(int column) const noexcept;
  bool isNull(int column) const noexcept;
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
  // Opens the database file at `path` for reading and writing; the file must
  // exist and must not be a symbolic link. Nothing is read yet. `label`
  // ("vault \"Agent\"") starts every error description. Sets the busy
  // timeout and the defensive settings for files that may be hostile.
  // Throws VaultError(storage).
  Database(const std::string& path, std::string label);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& label() const noexcept { return label_; }
  const std::string& path() const noexcept { return path_; }
  sqlite3* handle() const noexcept { return db_; }

  // Prepares one statement. `persistent` for statements kept for the life of
  // the connection. A statement that does not compile means that the file's
  // tables are not ours: VaultError(corruptData).
  Statement prepare(std::string_view sql, bool persistent = false) const;

  // Runs SQL without results, one or more statements.
  void execute(const char* sql) const;

  std::int64_t lastInsertRowid() const noexcept;
  std::int64_t changes() const noexcept;
  bool inTransaction() const noexcept;

  // Throws the VaultError for the SQLite result `rc` of the step `doing`:
  // corruptData for a damaged or foreign file, storage for everything else
  // (I/O, locks held beyond the busy timeout, a full disk, permissions).
  [[noreturn]] void fail(int rc, std::string_view doing) const;

 private:
  std::string path_;
  std::string label_;
  sqlite3* db_ = nullptr;
};

// A transaction on a Database: `write` begins with BEGIN IMMEDIATE, taking
// the write lock at once so that two writers never both read and then
// collide; `read` begins a deferred transaction, which pins one snapshot for
// several statements. Rolled back when it goes without commit().
class Transaction {
 public:
  enum class Kind { read, write };

  Transaction(const Database& database, Kind kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  const Database& database_;
  bool open_ = false;
};

// The text of a name for error descriptions: quoted, with quotes,
// backslashes and control characters escaped, cut after 200 bytes.
std::string quotedForMessage(std::string_view name);

}  // namespace KelmCrypt::Pellarium

#endif  // KELMCRYPT_PELLARIUM_DATABASE_H
