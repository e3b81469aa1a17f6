#include "Pellarium/Database.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace KelmCrypt::Pellarium {

namespace {

using Kind = DatabaseError::Kind;

// Damage and foreign content must never be taken for an absent value or a
// passing lock.
Kind classify(int rc) noexcept {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
      return Kind::damaged;
    case SQLITE_BUSY:
      return Kind::busy;
    default:
      return Kind::other;
  }
}

// A zero-length blob bound from a null pointer would be NULL, not an empty
// value; every empty blob is bound from this byte instead.
constexpr unsigned char emptyBlob = 0;

// The errno behind a failure that the operating system caused; 0 for the
// others, whose sqlite3_system_errno may still hold an older failure's.
int systemErrorOf(sqlite3* db, int rc) noexcept {
  if (db == nullptr) return 0;
  switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM:
      return sqlite3_system_errno(db);
    default:
      return 0;
  }
}

// A file path as the path of a "file:" URI: every byte but unreserved
// characters and slashes percent-encoded.
std::string uriPath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '/' ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0f]);
    }
  }
  return out;
}

// SQLite's reason, with the system's and the file's name when the
// operating system failed ("disk I/O error (No space left on device: PATH)").
std::string withSystemError(std::string reason, int error, const std::string& path) {
  if (error == 0) return reason;
  const std::string text = std::strerror(error);
  if (reason.find(text) == std::string::npos) reason += " (" + text + ": " + path + ")";
  return reason;
}

// ---- Waiting for the write lock ----------------------------------------------
//
// SQLite's own busy handler (sqlite3_busy_timeout) sleeps 1, 2, 5, 10, 15,
// 20, 25, 25, 25, 50, 50 ms and then 100 ms between looks at the lock: a
// writer that has waited a while looks ten times a second, and finds the
// lock free only when it happens to look in the gap between two
// transactions of writers that loop without waiting (on a disk about
// 0.15 ms in every 4 ms), so it could wait out the whole timeout while they
// went on. Here the pause starts at 0.1 ms and doubles up to 2 ms: a waiter
// notices a free lock within about 2 ms. That alone still leaves a waiter
// to land in a gap that may be a few microseconds long. Where the file's
// writers take turns (WriterTurns), a waiter that has waited for 1 ms also
// posts a notice and sleeps on a futex word that the end of every write
// transaction raises while a notice stands, and a writer about to begin
// that finds the notice lets it go first. Shorter waits are left to the
// race, which costs no hand-over: on a RAM disk a transaction takes about
// as long as waking another process.

using MonotonicClock = std::chrono::steady_clock;

constexpr std::chrono::microseconds firstPause{100};
constexpr std::chrono::microseconds longestPause{2'000};
// How long a notice stands: longer than a waiter's longest pause, so that a
// waiter that is alive keeps it current; short, so that one that was killed
// holds nobody back for long.
constexpr std::chrono::nanoseconds noticeLife{std::chrono::milliseconds(4)};
// How long a writer waits before it posts a notice.
constexpr std::chrono::microseconds patience{1'000};

// Notices are compared across processes: the clock must be the machine's
// monotonic clock (the steady clock, CLOCK_MONOTONIC), as every real Env's is.
std::uint64_t monotonicNanoseconds(const Platform::Env::MonotonicClock& clock) noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count());
}

template <class T>
std::atomic_ref<T> shared(T& field) noexcept {
  return std::atomic_ref<T>(field);
}

// A tag for the file, never 0 (the empty slot).
std::uint64_t fileTag(ino_t inode) noexcept { return static_cast<std::uint64_t>(inode) | (std::uint64_t{1} << 63); }

// How long the notice in `turns` about `file` still stands; nothing when
// there is none. The clock is read only when the slot holds a notice about
// the file. A notice further ahead than a notice's life (another boot's
// clock, a stray write) is not believed.
std::optional<std::chrono::nanoseconds> noticeLeft(WriterTurns& turns, std::uint64_t file,
                                                   const Platform::Env::MonotonicClock& clock) {
  if (shared(turns.file).load() != file) return std::nullopt;
  const std::uint64_t until = shared(turns.noticeUntil).load();
  if (until == 0) return std::nullopt;
  const std::uint64_t now = monotonicNanoseconds(clock);
  if (until <= now || until - now > static_cast<std::uint64_t>(noticeLife.count())) return std::nullopt;
  return std::chrono::nanoseconds(until - now);
}

// Sleeps while `word` holds `expected`, for at most `limit` (a shared
// futex: the words live in memory that several processes map).
void sleepOn(std::uint32_t& word, std::uint32_t expected, std::chrono::nanoseconds limit) noexcept {
  if (limit <= std::chrono::nanoseconds::zero()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timespec relative{static_cast<time_t>(seconds.count()), static_cast<long>((limit - seconds).count())};
  ::syscall(SYS_futex, &word, FUTEX_WAIT, expected, &relative, nullptr, 0);
}

void wakeAll(std::uint32_t& word) noexcept {
  ::syscall(SYS_futex, &word, FUTEX_WAKE, std::numeric_limits<int>::max(), nullptr, nullptr, 0);
}

// A number for each connection, distinct across the processes of one
// machine while they live.
std::uint64_t nextConnectionNumber() noexcept {
  static std::atomic<std::uint32_t> count{0};
  return (static_cast<std::uint64_t>(::getpid()) << 32) | (count.fetch_add(1) + 1u);
}

// Takes back the notice `poster` posted, unless another waiter posted one
// since (which then stands).
void withdrawNotice(WriterTurns& turns, std::uint64_t poster) noexcept {
  std::uint64_t until = shared(turns.noticeUntil).load();
  if (until != 0 && shared(turns.poster).load() == poster) shared(turns.noticeUntil).compare_exchange_strong(until, 0);
}

}  // namespace

// Every connection of this process, and the gate that fork() closes while
// it reads them: no connection is made or closed while it is shut, so no
// thread is inside sqlite3_open_v2 or sqlite3_close at the fork (SQLite
// holds its process-wide file bookkeeping's mutex there).
struct OpenDatabases {
  std::mutex mutex;
  std::condition_variable changed;
  int passing = 0;  // threads making or closing a connection now
  bool forking = false;
  std::unordered_set<Database*> open;
  // In a forked child: the files that connections carried across the fork
  // have open.
  std::vector<std::pair<dev_t, ino_t>> carried;
  std::vector<Database::ForkHooks> hooks;

  static OpenDatabases& instance() {
    // Never destroyed: connections may close during static destruction.
    static OpenDatabases* const databases = [] {
      auto* made = new OpenDatabases();
      ::pthread_atfork(+[] { instance().prepareFork(); }, +[] { instance().afterForkInParent(); },
                       +[] { instance().afterForkInChild(); });
      return made;
    }();
    return *databases;
  }

  // Held while a connection is made or closed.
  class Passage {
   public:
    explicit Passage(OpenDatabases& databases) : databases_(databases) {
      std::unique_lock guard(databases_.mutex);
      databases_.changed.wait(guard, [this] { return !databases_.forking; });
      ++databases_.passing;
    }
    Passage(const Passage&) = delete;
    Passage& operator=(const Passage&) = delete;
    ~Passage() {
      const std::lock_guard guard(databases_.mutex);
      --databases_.passing;
      databases_.changed.notify_all();
    }

   private:
    OpenDatabases& databases_;
  };

  bool isCarried(const struct stat& status) {
    const std::lock_guard guard(mutex);
    return std::find(carried.begin(), carried.end(), std::pair{status.st_dev, status.st_ino}) != carried.end();
  }

  void add(Database* database) {
    const std::lock_guard guard(mutex);
    open.insert(database);
  }

  void remove(Database* database) noexcept {
    const std::lock_guard guard(mutex);
    open.erase(database);
  }

  std::vector<Database::ForkHooks> hooksNow() {
    const std::lock_guard guard(mutex);
    return hooks;
  }

  // In the forking thread: upper layers close what they keep, then the gate
  // shuts, and stays shut (the mutex held) until the fork is done.
  void prepareFork() noexcept {
    const std::vector<Database::ForkHooks> now = hooksNow();
    for (auto hook = now.rbegin(); hook != now.rend(); ++hook) hook->prepare();
    std::unique_lock guard(mutex);
    forking = true;
    changed.wait(guard, [this] { return passing == 0; });
    guard.release();
  }

  void afterForkInParent() noexcept {
    forking = false;
    changed.notify_all();
    mutex.unlock();
    for (const Database::ForkHooks& hook : hooks) hook.parent();
  }

  // One thread, the one that forked: every connection still open belongs to
  // the parent. The locks the parent's thread held are made anew.
  void afterForkInChild() noexcept {
    for (Database* database : open) {
      database->inherited_ = true;
      carried.emplace_back(database->device_, database->inode_);
    }
    open.clear();
    forking = false;
    passing = 0;
    new (&mutex) std::mutex();
    new (&changed) std::condition_variable();
    for (const Database::ForkHooks& hook : hooks) hook.child();
  }
};

void Database::addForkHooks(ForkHooks hooks) {
  OpenDatabases& databases = OpenDatabases::instance();
  const std::lock_guard guard(databases.mutex);
  databases.hooks.push_back(hooks);
}

// ---------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (database_ == nullptr || !database_->inherited()) sqlite3_finalize(statement_);
    database_ = std::exchange(other.database_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  // A statement of a connection carried into a forked child is the parent's.
  if (database_ != nullptr && database_->inherited()) return;
  sqlite3_finalize(statement_);
}

Statement& Statement::bind(int index, std::span<const unsigned char> bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    database_->fail(SQLITE_TOOBIG, "binding " + std::to_string(bytes.size()) + " bytes");
  }
  const void* data = bytes.empty() ? &emptyBlob : bytes.data();
  const int rc = sqlite3_bind_blob(statement_, index, data, static_cast<int>(bytes.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) database_->fail(rc, "binding a parameter");
  return *this;
}

Statement& Statement::bind(int index, std::string_view bytes) {
  return bind(index, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK) database_->fail(rc, "binding a parameter");
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  database_->fail(rc, "running a statement");
}

void Statement::reset() noexcept {
  if (statement_ == nullptr) return;
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

bool Statement::isBlob(int column) const noexcept { return sqlite3_column_type(statement_, column) == SQLITE_BLOB; }

bool Statement::isInteger(int column) const noexcept {
  return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}

bool Statement::isText(int column) const noexcept { return sqlite3_column_type(statement_, column) == SQLITE_TEXT; }

std::span<const unsigned char> Statement::blob(int column) const noexcept {
  const void* data = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const unsigned char*>(data), static_cast<std::size_t>(size)};
}

std::string_view Statement::blobText(int column) const noexcept {
  const auto bytes = blob(column);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::int64_t Statement::integer(int column) const noexcept { return sqlite3_column_int64(statement_, column); }

// ---------------------------------------------------------------------------

Database::Database(const std::string& path, const Options& options)
    : path_(path),
      busyTimeout_(options.busyTimeout),
      monotonic_(options.monotonic ? options.monotonic : Platform::Env::steadyClock()),
      number_(nextConnectionNumber()) {
  OpenDatabases& databases = OpenDatabases::instance();
  const OpenDatabases::Passage passage(databases);
  const auto refuseCarried = [&] {
    throw DatabaseError(Kind::other, SQLITE_CANTOPEN,
                        "cannot open the database file: it was open in the parent process when this process was "
                        "forked, and an SQLite connection must not cross fork() (opened before fork()): open it in "
                        "a process that did not inherit it, or fork before opening it");
  };
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && databases.isCarried(status)) refuseCarried();

  // No SQLITE_OPEN_CREATE: files are created by their owner, with their
  // permissions fixed before SQLite sees them. NOFOLLOW: a symbolic link
  // planted at the path is refused rather than followed.
  const bool readOnly = options.access == Access::readOnly || options.immutable;
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW |
              SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  // Immutability is said by a URI parameter; the path is escaped into it.
  const std::string name = options.immutable ? "file:" + uriPath(path) + "?immutable=1" : path;
  if (options.immutable) flags |= SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    const int error = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
    const std::string reason =
        withSystemError(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), error, path);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(classify(rc), rc, "cannot open the database file: " + reason, error);
  }
  if (::stat(path.c_str(), &status) == 0) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
    // Replaced by a carried file since it was looked at: closing the new
    // connection would drop the parent's locks on it too, so it is left.
    if (databases.isCarried(status)) {
      inherited_ = true;
      refuseCarried();
    }
  }
  databases.add(this);
  sqlite3_busy_handler(db_, &Database::onBusy, this);
  // Files reach us from disk, where anyone with write access may have shaped
  // them: no schema tricks, no functions with side effects from the schema,
  // no value larger than the caller allows (refused before it is
  // allocated), and every cell's size checked against its page.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, options.maxLength);
  sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, 100'000);
  sqlite3_exec(db_, "PRAGMA cell_size_check=ON", nullptr, nullptr, nullptr);
  if (options.exclusiveLocking) sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
}

// SQLite calls this each time the lock it wants is taken, counting the
// calls of one wait from 0; returning 0 ends the wait with SQLITE_BUSY.
int Database::onBusy(void* self, int count) noexcept {
  auto& database = *static_cast<Database*>(self);
  const MonotonicClock::time_point now = database.monotonic_();
  if (count == 0) database.busySince_ = now;
  const MonotonicClock::time_point deadline = database.busySince_ + database.busyTimeout_;
  if (now >= deadline) return 0;
  const std::chrono::microseconds pause = count < 5 ? firstPause * (1 << count) : longestPause;
  // Cut to a point of its upper half, taken from the clock's low bits, so
  // that waiters that began together do not look in step.
  const auto spread = static_cast<std::int64_t>(now.time_since_epoch().count() % 1024);
  const std::chrono::nanoseconds sleep =
      std::min<std::chrono::nanoseconds>(pause / 2 + pause * spread / 2048, deadline - now);
  WriterTurns* turns = database.beginning_;
  if (turns == nullptr || now - database.busySince_ < patience) {
    std::this_thread::sleep_for(sleep);
    return 1;
  }
  database.posted_ = true;
  const std::uint32_t releases = shared(turns->releases).load();
  shared(turns->file).store(fileTag(database.inode_));
  shared(turns->poster).store(database.number_);
  shared(turns->noticeUntil)
      .store(monotonicNanoseconds(database.monotonic_) + static_cast<std::uint64_t>(noticeLife.count()));
  sleepOn(turns->releases, releases, sleep);
  return 1;
}

void Database::beginWrite(WriterTurns* turns) const {
  if (turns != nullptr) {
    // A writer is waiting: it goes first. Held back until one that waited
    // got the lock, or while the notice stands, for at most a notice's
    // life; then this one begins (and waits its turn when the lock is
    // taken).
    const std::uint64_t file = fileTag(inode_);
    std::optional<std::uint64_t> started;
    while (noticeLeft(*turns, file, monotonic_)) {
      const std::uint64_t now = monotonicNanoseconds(monotonic_);
      if (!started) started = now;
      const auto held = std::chrono::nanoseconds(now - *started);
      if (held >= noticeLife) break;
      const std::uint32_t grants = shared(turns->grants).load();
      // Looked at again after the count: a waiter takes its notice back
      // before it counts its grant.
      const std::optional<std::chrono::nanoseconds> left = noticeLeft(*turns, file, monotonic_);
      if (!left) break;
      sleepOn(turns->grants, grants, std::min(*left, noticeLife - held));
      if (shared(turns->grants).load() != grants) break;
    }
  }
  beginning_ = turns;
  posted_ = false;
  try {
    execute(Control::beginImmediate);
  } catch (...) {
    beginning_ = nullptr;
    if (turns != nullptr && posted_) withdrawNotice(*turns, number_);
    throw;
  }
  beginning_ = nullptr;
  if (turns != nullptr && posted_) {
    withdrawNotice(*turns, number_);
    shared(turns->grants).fetch_add(1);
    wakeAll(turns->grants);
  }
}

void Database::endWrite(WriterTurns* turns) const noexcept {
  if (turns == nullptr || !noticeLeft(*turns, fileTag(inode_), monotonic_)) return;
  shared(turns->releases).fetch_add(1);
  wakeAll(turns->releases);
}

Database::~Database() {
  // Carried into a forked child: the parent's, never touched here.
  if (inherited_) return;
  OpenDatabases& databases = OpenDatabases::instance();
  const OpenDatabases::Passage passage(databases);
  databases.remove(this);
  for (sqlite3_stmt* statement : control_) sqlite3_finalize(statement);
  sqlite3_close_v2(db_);
}

bool Database::isReadOnly() const noexcept { return sqlite3_db_readonly(db_, "main") == 1; }

void Database::checkpointOnClose(bool enabled) const noexcept {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1, nullptr);
}

Statement Database::prepare(std::string_view sql, bool persistent) const {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0u, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    // Our statements are fixed: when one does not compile against the file
    // (no such table, no such column), the file is not a vault database of
    // this format.
    if ((rc & 0xff) == SQLITE_ERROR) {
      throw DatabaseError(Kind::damaged, rc, std::string("the file's tables are not as expected: ") + sqlite3_errmsg(db_));
    }
    fail(rc, "reading the database schema");
  }
  return Statement(*this, statement);
}

void Database::execute(const char* sql) const {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, "running a statement");
}

void Database::execute(Control control) const {
  static constexpr std::array<const char*, 3> texts = {"BEGIN DEFERRED", "BEGIN IMMEDIATE", "COMMIT"};
  const auto index = static_cast<std::size_t>(control);
  sqlite3_stmt*& statement = control_[index];
  if (statement == nullptr) {
    const int rc = sqlite3_prepare_v3(db_, texts[index], -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) fail(rc, "running a statement");
  }
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) fail(rc, "running a statement");
}

std::int64_t Database::lastInsertRowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const noexcept { return sqlite3_changes64(db_); }

bool Database::inTransaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

bool Database::fileHasMoved() const {
  int moved = 0;
  const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (rc != SQLITE_OK) fail(rc, "checking the file's identity");
  return moved != 0;
}

std::optional<std::uint32_t> Database::changeCounter() const noexcept {
  unsigned int counter = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &counter) != SQLITE_OK) return std::nullopt;
  return counter;
}

void Database::fail(int rc, std::string_view doing) const {
  std::string reason = sqlite3_errstr(rc);
  if (db_ != nullptr && sqlite3_extended_errcode(db_) == rc) reason = sqlite3_errmsg(db_);
  if ((rc & 0xff) == SQLITE_BUSY) {
    reason += " (another connection held the lock for more than " + std::to_string(busyTimeout_.count()) + " ms)";
  }
  int error = systemErrorOf(db_, rc);
  // SQLite reports a write that found no room as SQLITE_FULL and keeps no
  // errno for it.
  if (error == 0 && (rc & 0xff) == SQLITE_FULL) error = ENOSPC;
  throw DatabaseError(classify(rc), rc, std::string(doing) + " failed: " + withSystemError(reason, error, path_), error);
}

// ---------------------------------------------------------------------------

Transaction::Transaction(const Database& database, Kind kind, WriterTurns* turns) : database_(database) {
  if (kind == Kind::write) {
    database_.beginWrite(turns);
    turns_ = turns;
  } else {
    database_.execute(Database::Control::beginDeferred);
  }
  open_ = true;
}

Transaction::~Transaction() { rollback(); }

void Transaction::commit() {
  database_.execute(Database::Control::commit);
  open_ = false;
  database_.endWrite(turns_);
}

void Transaction::rollback() noexcept {
  if (!open_) return;
  // SQLite may have rolled back already after an I/O error; ROLLBACK then
  // fails harmlessly.
  if (database_.inTransaction()) sqlite3_exec(database_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  open_ = false;
  database_.endWrite(turns_);
}

}  // namespace KelmCrypt::Pellarium
