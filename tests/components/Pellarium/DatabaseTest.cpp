// The SQLite layer's own error type and the identity of an open file.
#include "Pellarium/Database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace KelmCrypt::Pellarium
