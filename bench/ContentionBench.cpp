// Four writer processes storing into one vault at once, and how long each
// store waits for the vault file's write lock (docs/vault-store.md,
// "Concurrency and locking"). Each writer is a forked process; all four
// start together and store in a loop for KELMCRYPT_CONTENTION_SECONDS
// (5 by default), timing every store on the wall clock.
//
//   Contention/VaultKept       KelmVaultManager("Shared", "Box") opened once
//       per process and kept; each store writes 64 bytes under one of the
//       writer's own 8 keys.
//   Contention/VaultPerStore   the same, with the manager opened for each
//       store (the opening timed with its store).
//   Floor/BareSqlite   the floor: the same loop on bare SQLite, each process
//       with its own connection to a WAL database of one table
//       (synchronous=FULL, the library's lock timeout as
//       sqlite3_busy_timeout, hence SQLite's own busy handler):
//       BEGIN IMMEDIATE, one UPDATE of 64 bytes, COMMIT.
//   Floor/BareSqliteCounted   the same with a copy of SQLite's default busy
//       handler (the same sleeps: 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50,
//       100 ms, then 100 ms per retry, up to the same timeout) that counts
//       how often it was called for each store.
//
// Counters: stores, the stores of all writers; stores_per_s; p50_ms,
// p99_ms, p999_ms and max_ms, the latency of a store over every store of
// every writer; n0 to n3, each writer's stores; share_min and share_max, the
// least and the most served writer's share of all stores (0.25 each when
// the lock is shared fairly). The counted floor adds retries_p999 and
// retries_max (busy-handler calls per store) and max_store_retries (those
// of the store that waited longest). Each writer's count and slowest store
// are printed to standard error as well.
//
// The floor is the figure's floor for throughput and for the latency of an
// uncontended store; for the waits it shows what SQLite's own busy handler
// gives writers that loop without pause.
//
// Files go to the system's temporary directory (TMPDIR): run it once on the
// disk and once with TMPDIR=/dev/shm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Tollvane/DirectoryLock.h"
#include "Tollvane/VaultDirectory.h"
#include "kelmcrypt/KelmVaultManager.h"

#include "bench/BaselineVaultFile.h"
#include "bench/BenchInstallation.h"
#include "bench/BenchSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using KelmCrypt::KelmVaultManager;
using KelmCrypt::Bench::BenchDirectory;
using KelmCrypt::Bench::check;
using KelmCrypt::Bench::valueOfSize;

constexpr int writers = 4;
constexpr int keysPerWriter = 8;
constexpr std::size_t valueSize = 64;

std::chrono::seconds runLength() {
  const char* text = std::getenv("KELMCRYPT_CONTENTION_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

// One store of a writer; returns the busy-handler calls it counted (0 when
// it counts none).
using Store = std::function<int()>;
// Runs in the writer's process, before the start: opens what the writer
// keeps and returns its store.
using Prepare = std::function<Store(int writer)>;

struct Sample {
  std::int64_t nanoseconds;
  std::int32_t retries;
};

// The loop of one writer process: prepares, says it is ready, waits for the
// start (the end of the pipe), stores until the run's length has passed,
// and writes its samples to `out`. Returns the process's exit status.
int writerLoop(int writer, const Prepare& prepare, int ready, int start, const fs::path& out) {
  try {
    Store store = prepare(writer);
    store();  // the first store of a process pays for what it opens
    if (::write(ready, "r", 1) != 1) return 2;
    ::close(ready);
    char byte = 0;
    while (::read(start, &byte, 1) < 0 && errno == EINTR) {
    }
    std::vector<Sample> samples;
    samples.reserve(1 << 16);
    const auto deadline = Clock::now() + runLength();
    for (auto now = Clock::now(); now < deadline;) {
      const int retries = store();
      const auto stored = Clock::now();
      samples.push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(stored - now).count(), retries});
      now = stored;
    }
    store = {};
    KelmCrypt::Tollvane::VaultDirectory::closeIdleConnections();
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(Sample)));
    return file ? 0 : 3;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "writer %d: %s\n", writer, error.what());
    return 1;
  }
}

// Forks the writers, starts them together and collects their samples.
std::vector<std::vector<Sample>> runWriters(const fs::path& directory, const Prepare& prepare) {
  int ready[2];
  int start[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(start, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<pid_t> children;
  const auto outputOf = [&](int writer) { return directory / ("writer-" + std::to_string(writer)); };
  for (int writer = 0; writer < writers; ++writer) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::close(ready[0]);
      ::close(start[1]);
      ::_exit(writerLoop(writer, prepare, ready[1], start[0], outputOf(writer)));
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(start[0]);
  const auto stopAll = [&](const std::string& why) {
    for (const pid_t child : children) ::kill(child, SIGKILL);
    for (const pid_t child : children) ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(start[1]);
    throw std::runtime_error(why);
  };
  for (int seen = 0; seen < writers;) {
    pollfd waiting{ready[0], POLLIN, 0};
    char bytes[writers];
    if (::poll(&waiting, 1, 120'000) != 1) stopAll("a writer did not get ready");
    const ssize_t got = ::read(ready[0], bytes, sizeof bytes);
    if (got <= 0) stopAll("a writer failed before the start");
    seen += static_cast<int>(got);
  }
  ::close(ready[0]);
  ::close(start[1]);  // the start
  bool failed = false;
  for (const pid_t child : children) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  if (failed) throw std::runtime_error("a writer failed");
  std::vector<std::vector<Sample>> samples(writers);
  for (int writer = 0; writer < writers; ++writer) {
    std::ifstream file(outputOf(writer), std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::size_t>(file.tellg());
    samples[static_cast<std::size_t>(writer)].resize(size / sizeof(Sample));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(samples[static_cast<std::size_t>(writer)].data()),
              static_cast<std::streamsize>(size));
  }
  return samples;
}

double percentileMs(const std::vector<std::int64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(rank, sorted.size() - 1)]) / 1e6;
}

void report(benchmark::State& state, const char* name, const std::vector<std::vector<Sample>>& samples,
            bool countsRetries) {
  std::vector<std::int64_t> latencies;
  std::vector<std::int32_t> retries;
  Sample slowest{0, 0};
  std::size_t total = 0;
  for (const auto& writer : samples) total += writer.size();
  double shareMin = 1;
  double shareMax = 0;
  for (std::size_t writer = 0; writer < samples.size(); ++writer) {
    std::int64_t writerMax = 0;
    for (const Sample& sample : samples[writer]) {
      latencies.push_back(sample.nanoseconds);
      retries.push_back(sample.retries);
      writerMax = std::max(writerMax, sample.nanoseconds);
      if (sample.nanoseconds > slowest.nanoseconds) slowest = sample;
    }
    const double share = total > 0 ? static_cast<double>(samples[writer].size()) / static_cast<double>(total) : 0;
    shareMin = std::min(shareMin, share);
    shareMax = std::max(shareMax, share);
    static constexpr std::array<const char*, writers> counterNames = {"n0", "n1", "n2", "n3"};
    state.counters[counterNames.at(writer)] = static_cast<double>(samples[writer].size());
    std::fprintf(stderr, "%s: writer %zu: %zu stores (%.1f %%), slowest %.1f ms\n", name, writer,
                 samples[writer].size(), share * 100, static_cast<double>(writerMax) / 1e6);
  }
  std::sort(latencies.begin(), latencies.end());
  std::sort(retries.begin(), retries.end());
  const double seconds = std::chrono::duration<double>(runLength()).count();
  state.counters["stores"] = static_cast<double>(total);
  state.counters["stores_per_s"] = static_cast<double>(total) / seconds;
  state.counters["p50_ms"] = percentileMs(latencies, 0.50);
  state.counters["p99_ms"] = percentileMs(latencies, 0.99);
  state.counters["p999_ms"] = percentileMs(latencies, 0.999);
  state.counters["max_ms"] = latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1e6;
  state.counters["share_min"] = shareMin;
  state.counters["share_max"] = shareMax;
  if (countsRetries && !retries.empty()) {
    const auto rank = static_cast<std::size_t>(0.999 * static_cast<double>(retries.size() - 1) + 0.5);
    state.counters["retries_p999"] = retries[std::min(rank, retries.size() - 1)];
    state.counters["retries_max"] = retries.back();
    state.counters["max_store_retries"] = slowest.retries;
  }
}

void runContention(benchmark::State& state, const char* name, const fs::path& directory, const Prepare& prepare,
                   bool countsRetries) {
  try {
    for (auto _ : state) report(state, name, runWriters(directory, prepare), countsRetries);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// ---- The library -------------------------------------------------------------------

std::string keyOf(int writer, int n) {
  return "Writer" + std::to_string(writer) + "-" + std::to_string(n % keysPerWriter);
}

// The installation of the whole run, with the shared vault made once, so
// that the writers only open it.
class Installation {
 public:
  static Installation& get() {
    static Installation installation;
    return installation;
  }
  const fs::path& base() const { return base_.base(); }

 private:
  Installation() {
    // Never the machine's own binding secret.
    if (std::getenv("KELMCRYPT_BINDING_FILE") == nullptr) {
      ::setenv("KELMCRYPT_BINDING_FILE", (base_.base() / "binding").c_str(), 1);
    }
    KelmVaultManager("Shared", "Box").store(valueOfSize(valueSize), "Made");
    KelmCrypt::Tollvane::VaultDirectory::closeIdleConnections();
  }
  KelmCrypt::Bench::BenchInstallation base_;
};

void Contention_VaultKept(benchmark::State& state) {
  runContention(state, "Contention/VaultKept", Installation::get().base(),
                [](int writer) -> Store {
                  auto vault = std::make_shared<KelmVaultManager>("Shared", "Box");
                  return [vault, writer, n = 0]() mutable {
                    vault->store(valueOfSize(valueSize), keyOf(writer, n++));
                    return 0;
                  };
                },
                false);
}
BENCHMARK(Contention_VaultKept)->Name("Contention/VaultKept")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void Contention_VaultPerStore(benchmark::State& state) {
  runContention(state, "Contention/VaultPerStore", Installation::get().base(),
                [](int writer) -> Store {
                  return [writer, n = 0]() mutable {
                    KelmVaultManager("Shared", "Box").store(valueOfSize(valueSize), keyOf(writer, n++));
                    return 0;
                  };
                },
                false);
}
BENCHMARK(Contention_VaultPerStore)
    ->Name("Contention/VaultPerStore")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---- The floor: bare SQLite --------------------------------------------------------

// SQLite's default busy handler (sqliteDefaultBusyCallback), copied to be
// counted: the same sleeps, the same timeout.
struct CountingBusyHandler {
  int timeoutMs;
  int calls = 0;

  static int callback(void* self, int count) {
    static constexpr std::array<int, 12> delays = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr std::array<int, 12> totals = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    auto* handler = static_cast<CountingBusyHandler*>(self);
    ++handler->calls;
    int delay = 0;
    int prior = 0;
    if (count < static_cast<int>(delays.size())) {
      delay = delays[static_cast<std::size_t>(count)];
      prior = totals[static_cast<std::size_t>(count)];
    } else {
      delay = delays.back();
      prior = totals.back() + delay * (count - static_cast<int>(delays.size()) + 1);
    }
    if (prior + delay > handler->timeoutMs) {
      delay = handler->timeoutMs - prior;
      if (delay <= 0) return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return 1;
  }
};

class BareWriter {
 public:
  BareWriter(const fs::path& file, int writer, bool counted) : writer_(writer), value_(valueOfSize(valueSize)) {
    check(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), db_, "open");
    check(sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db_, "pragma");
    const int timeout =
        static_cast<int>(KelmCrypt::Tollvane::lockTimeout(KelmCrypt::Platform::Env::processDefault()).count());
    if (counted) {
      handler_ = std::make_unique<CountingBusyHandler>(CountingBusyHandler{timeout});
      sqlite3_busy_handler(db_, &CountingBusyHandler::callback, handler_.get());
    } else {
      sqlite3_busy_timeout(db_, timeout);
    }
    check(sqlite3_prepare_v2(db_, "BEGIN IMMEDIATE", -1, &begin_, nullptr), db_, "prepare");
    check(sqlite3_prepare_v2(db_, "UPDATE entries SET value = ?1 WHERE id = ?2", -1, &update_, nullptr), db_,
          "prepare");
    check(sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr), db_, "prepare");
  }
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;
  ~BareWriter() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(update_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }

  int operator()() {
    if (handler_) handler_->calls = 0;
    // A new value every time, as a vault's fresh nonce gives: SQLite writes
    // nothing, and so syncs nothing, for a row updated to the same bytes.
    const std::string count = std::to_string(n_);
    std::copy(count.begin(), count.end(), value_.begin());
    step(begin_, "begin");
    sqlite3_bind_blob(update_, 1, value_.data(), static_cast<int>(value_.size()), SQLITE_STATIC);
    sqlite3_bind_int(update_, 2, writer_ * keysPerWriter + n_++ % keysPerWriter);
    step(update_, "update");
    step(commit_, "commit");
    return handler_ ? handler_->calls : 0;
  }

 private:
  void step(sqlite3_stmt* statement, const char* what) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(what) + ": " + sqlite3_errstr(rc));
  }

  int writer_;
  int n_ = 0;
  std::string value_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::unique_ptr<CountingBusyHandler> handler_;
};

void makeBareFile(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
  const std::string rows = [] {
    std::string sql = "BEGIN;";
    for (int id = 0; id < writers * keysPerWriter; ++id) {
      sql += "INSERT INTO entries VALUES (" + std::to_string(id) + ", zeroblob(" + std::to_string(valueSize) + "));";
    }
    return sql + "COMMIT;";
  }();
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE entries (id INTEGER PRIMARY KEY, value BLOB NOT NULL)",
                     nullptr, nullptr, nullptr),
        db, "create");
  check(sqlite3_exec(db, rows.c_str(), nullptr, nullptr, nullptr), db, "insert");
  sqlite3_close(db);
}

void bareFloor(benchmark::State& state, bool counted) {
  const BenchDirectory directory;
  const fs::path file = directory.path() / "bare.db";
  makeBareFile(file);
  runContention(state, counted ? "Floor/BareSqliteCounted" : "Floor/BareSqlite", directory.path(),
                [&file, counted](int writer) -> Store {
                  auto bare = std::make_shared<BareWriter>(file, writer, counted);
                  return [bare] { return (*bare)(); };
                },
                counted);
}

void Floor_BareSqlite(benchmark::State& state) { bareFloor(state, false); }
BENCHMARK(Floor_BareSqlite)->Name("Floor/BareSqlite")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void Floor_BareSqliteCounted(benchmark::State& state) { bareFloor(state, true); }
BENCHMARK(Floor_BareSqliteCounted)
    ->Name("Floor/BareSqliteCounted")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
