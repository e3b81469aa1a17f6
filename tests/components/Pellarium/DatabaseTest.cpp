// The SQLite layer's own error type, the identity of an open file, and how
// writers in several processes wait for a file's write lock.
#include "Pellarium/Database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace KelmCrypt::Pellarium {
namespace {

namespace fs = std::filesystem;
using Kind = DatabaseError::Kind;

std::optional<Kind> errorKind(const std::function<void()>& body) {
  try {
    body();
  } catch (const DatabaseError& error) {
    return error.kind();
  }
  return std::nullopt;
}

void makeDatabase(const fs::path& path) {
  Testing::writeFileText(path, "");
  const Database database(path.string());
  database.execute("PRAGMA journal_mode=WAL; CREATE TABLE t (v BLOB)");
}

TEST(Database, ErrorsSayWhetherTheFileIsDamagedOrBusy) {
  Testing::TempDirectory directory;
  Testing::writeFileText(directory / "text", std::string(4096, 'x'));
  EXPECT_EQ(errorKind([&] { Database(( directory / "text").string()).prepare("SELECT 1 FROM sqlite_schema").step(); }),
            Kind::damaged);
  makeDatabase(directory / "db");
  EXPECT_EQ(errorKind([&] { Database((directory / "db").string()).prepare("SELECT * FROM missing"); }), Kind::damaged);
  EXPECT_EQ(errorKind([&] { Database((directory / "absent").string()); }), Kind::other);

  const Database holder((directory / "db").string());
  Transaction held(holder, Transaction::Kind::write);
  const Database waiter((directory / "db").string(), {.busyTimeout = std::chrono::milliseconds(20)});
  EXPECT_EQ(errorKind([&] { Transaction(waiter, Transaction::Kind::write); }), Kind::busy);
}

TEST(Database, AStringLongerThanTheLimitIsRefusedBeforeItIsRead) {
  Testing::TempDirectory directory;
  makeDatabase(directory / "db");
  {
    const Database writer((directory / "db").string());
    writer.execute("INSERT INTO t VALUES (zeroblob(100000))");
  }
  const Database reader((directory / "db").string(), {.maxLength = 1000});
  EXPECT_EQ(errorKind([&] { reader.prepare("SELECT v FROM t").step(); }), Kind::damaged);
}

TEST(Database, AFileThatLeftItsPathIsNoticed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}},
      {"renamed", [](const fs::path& path) { fs::rename(path, path.string() + ".aside"); }},
      {"removed", [](const fs::path& path) { fs::remove(path); }},
      {"replaced", [](const fs::path& path) {
         fs::rename(path, path.string() + ".aside");
         makeDatabase(path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TempDirectory directory;
    makeDatabase(directory / "db");
    const Database database((directory / "db").string());
    database.prepare("SELECT count(*) FROM t").step();
    c.change(directory / "db");
    EXPECT_EQ(database.fileHasMoved(), std::string(c.name) != "unchanged");
  }
}

using Clock = std::chrono::steady_clock;
using Testing::SharedMemory;

// What each writer process saw.
struct WriterRecord {
  int transactions;
  Clock::duration longestWait;
};

constexpr int writers = 4;

struct Contention {
  WriterTurns turns;
  WriterRecord writer[writers];
};

// Four processes write to one file for 3 s, each holding the write lock for
// 5 ms per transaction (standing for a slow flush) and beginning the next
// at once. With SQLite's own busy handler a writer that has waited a while
// looks ten times a second, gets in only when it lands in the microseconds
// between two transactions, and so waits for as long as the others go on;
// looking every 2 ms it still lands there too rarely. Taking turns, every
// writer gets its share and none waits for long.
TEST(Database, WritersThatNeverPauseStillLetEveryWaiterIn) {
  Testing::TempDirectory directory;
  makeDatabase(directory / "db");
  const SharedMemory<Contention> shared;
  const std::vector<int> statuses = Testing::runGatedChildren(writers, [&](int index) {
    WriterRecord& record = shared->writer[index];
    const Database database((directory / "db").string());
    database.execute("PRAGMA synchronous=OFF");
    for (const auto end = Clock::now() + std::chrono::seconds(3); Clock::now() < end;) {
      const auto asked = Clock::now();
      Transaction transaction(database, Transaction::Kind::write, &shared->turns);
      record.longestWait = std::max(record.longestWait, Clock::now() - asked);
      database.execute("INSERT INTO t VALUES (zeroblob(16))");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      transaction.commit();
      ++record.transactions;
    }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(writers, 0));
  int total = 0;
  for (const WriterRecord& record : shared->writer) total += record.transactions;
  for (int index = 0; index < writers; ++index) {
    SCOPED_TRACE("writer " + std::to_string(index));
    const WriterRecord& record = shared->writer[index];
    EXPECT_GE(record.transactions * 10, total) << "less than a tenth of " << total << " transactions";
    EXPECT_LT(record.longestWait, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(record.longestWait).count() << " ms";
  }
}

// A writer killed while it waits leaves at most a notice that lapses within
// milliseconds: the writers after it are not held back for good. (A hundred
// transactions that were each held back for a notice's life, 4 ms, would
// take 400 ms.)
TEST(Database, AWriterKilledWhileItWaitsHoldsNobodyBack) {
  Testing::TempDirectory directory;
  makeDatabase(directory / "db");
  const SharedMemory<WriterTurns> turns;
  const std::string path = (directory / "db").string();
  int holding[2];
  int release[2];
  ASSERT_EQ(::pipe(holding), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The holder takes the write lock and keeps it until told.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(holding[0]);
    ::close(release[1]);
    const Database database(path);
    Transaction transaction(database, Transaction::Kind::write, turns.get());
    char byte = 'h';
    if (::write(holding[1], &byte, 1) != 1) ::_exit(1);
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    transaction.commit();
    ::_exit(0);
  }
  ::close(holding[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(holding[0], &byte, 1), 1);
  ::close(holding[0]);

  const pid_t waiter = ::fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    const Database database(path);
    const Transaction waiting(database, Transaction::Kind::write, turns.get());
    ::_exit(0);
  }
  // Killed once it has waited long enough to post its notice.
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (std::atomic_ref<std::uint64_t>(turns->noticeUntil).load() == 0 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(waiter, SIGKILL);
  ::waitpid(waiter, nullptr, 0);
  ::close(release[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_NE(std::atomic_ref<std::uint64_t>(turns->noticeUntil).load(), 0U) << "the waiter posted no notice";

  const Database database(path);
  database.execute("PRAGMA synchronous=OFF");
  const auto started = Clock::now();
  for (int i = 0; i < 100; ++i) {
    Transaction transaction(database, Transaction::Kind::write, turns.get());
    database.execute("INSERT INTO t VALUES (zeroblob(16))");
    transaction.commit();
  }
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace KelmCrypt::Pellarium
