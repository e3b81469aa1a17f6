// The public calls that tell an operator's tool what the library keeps on
// disk without it knowing where: the access log's rows, whether a rotation
// is pending, and the careful writing and reading of a secret file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "KelmCrypt/VaultTestSupport.h"
#include "kelmcrypt/AccessLog.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecretFile.h"

namespace KelmCrypt {
namespace {

using Testing::AgentInstallation;
using Testing::Row;
using Tollvane::VaultError;
namespace fs = std::filesystem;

// Keeps only operation, module and key, dropping time and process, so expectations do not depend
// on the clock or the process of the run.
std::vector<Row> rowsOf(const std::vector<AccessLogEntry>& entries) {
  std::vector<Row> rows;
  for (const AccessLogEntry& entry : entries) rows.push_back({entry.operation, entry.module, entry.key});
  return rows;
}

// Append mode puts the text after whatever the library wrote, as a second writer would; a failing
// ASSERT returns only from this helper.
void append(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  ASSERT_TRUE(out.good());
}

using AccessLogReading = AgentInstallation;

// Reading before any vault is used gives an empty page and a default position, and it must not
// create the logs directory as a side effect.
TEST_F(AccessLogReading, NoLogYetIsNoRowsAndCreatesNothing) {
  const AccessLogPage page = AccessLog::read();
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.next, AccessLogPosition{});
  EXPECT_FALSE(fs::exists(base / "logs"));
}

TEST_F(AccessLogReading, GivesEveryFieldOfEveryRowAndThenOnlyWhatWasAppended) {
  KelmVaultManager vault("Agent", "Security");
  vault.store("approval", "Approval\tKey\n");
  const AccessLogPage first = AccessLog::read();
  // The same rows as the log's own parser finds, every field of them.
  const auto full = fullRows();
  // fullRows() parses the same file independently, so all five fields, time and process included,
  // are checked against it.
  ASSERT_EQ(first.entries.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    const AccessLogEntry& entry = first.entries[i];
    EXPECT_EQ((std::vector<std::string>{entry.time, entry.process, entry.operation, entry.module, entry.key}),
              full[i]);
  }
  // The first store also writes a master-keychain row for "Agent". The key with a tab and a line
  // feed, both separators of the log, comes back intact.
  EXPECT_EQ(rowsOf(first.entries), (std::vector<Row>{{"Store", "Master-KeyChain", "Agent"},
                                                     {"Store", "Agent-Security", "Approval\tKey\n"}}));
  // After a full read, next sits at the end of the file, so a read from it sees only rows appended
  // later.
  EXPECT_EQ(first.next.offset, fs::file_size(accessLogPath()));

  EXPECT_TRUE(AccessLog::read(first.next).entries.empty());
  vault.remove("Approval\tKey\n");
  vault.wipeAll();
  const AccessLogPage second = AccessLog::read(first.next);
  EXPECT_EQ(rowsOf(second.entries), (std::vector<Row>{{"Delete", "Agent-Security", "Approval\tKey\n"},
                                                      {"Wipe", "Agent-Security", "--"}}));
  // A default position reads from the start again: the two earlier rows plus the two new ones make
  // four.
  EXPECT_EQ(AccessLog::read().entries.size(), 4U);
}

TEST_F(AccessLogReading, ARowWithoutItsLineFeedIsReadOnceItIsComplete) {
  KelmVaultManager vault("Agent", "Security");
  const AccessLogPosition start = AccessLog::read().next;
  // A row as another process writes it, caught half-way.
  append(accessLogPath(), "2026-12-12T23:53:00.123Z\tagentd(4711)\tStore\tAgent-Security\tHalf");
  const AccessLogPage torn = AccessLog::read(start);
  EXPECT_TRUE(torn.entries.empty());
  // The torn row is not returned, and next stays before it rather than moving past its bytes, so
  // completing the row later does not lose it.
  EXPECT_EQ(torn.next, start);
  append(accessLogPath(), "way\n");
  // Resuming from the same position reads the joined row, "Half" plus "way".
  const AccessLogPage whole = AccessLog::read(torn.next);
  ASSERT_EQ(whole.entries.size(), 1U);
  EXPECT_EQ(whole.entries[0].key, "Halfway");
  EXPECT_EQ(whole.entries[0].process, "agentd(4711)");
}

TEST_F(AccessLogReading, LinesThatAreNotRowsOfFiveCellsAreSkipped) {
  KelmVaultManager vault("Agent", "Security");
  const AccessLogPosition start = AccessLog::read().next;
  append(accessLogPath(),
         "not\\qa row\n"                      // an escape the log never writes
         "2026-12-12T23:53:00.123Z\tfour\tcells\tonly\n"
         "2026-12-12T23:53:00.124Z\tagentd(1)\tStore\tA-B\tkept\n");
  // A bad escape and a four-cell line are skipped without failing the read; only the five-cell row
  // is returned.
  EXPECT_EQ(rowsOf(AccessLog::read(start).entries), (std::vector<Row>{{"Store", "A-B", "kept"}}));
}

TEST_F(AccessLogReading, ALogMadeAfreshIsReadFromItsBeginning) {
  {
    KelmVaultManager vault("Agent", "Security");
    vault.store("v", "before");
  }
  // Position at the end of the old log, which is then deleted.
  const AccessLogPosition old = AccessLog::read().next;
  fs::remove(accessLogPath());
  KelmVaultManager("Agent", "Security").store("v", "after");
  // A new file exactly as long as the old position: only the line that
  // ends there tells the two apart, and all of the new one is new.
  ASSERT_EQ(fs::file_size(accessLogPath()), old.offset);
  // The sizes match, so only the content at the position can show that the file was replaced; both
  // rows of the new file come back.
  const AccessLogPage renewed = AccessLog::read(old);
  EXPECT_EQ(rowsOf(renewed.entries), (std::vector<Row>{{"Retrieve", "Master-KeyChain", "Agent"},
                                                       {"Store", "Agent-Security", "after"}}));
  // Cut short below the position (in the middle of its first row, which is
  // then no row): read from the beginning again.
  fs::resize_file(accessLogPath(), renewed.next.offset / 2);
  append(accessLogPath(), "\n2026-12-12T23:53:00.123Z\tagentd(1)\tStore\tA-B\tafter the cut\n");
  EXPECT_EQ(rowsOf(AccessLog::read(renewed.next).entries), (std::vector<Row>{{"Store", "A-B", "after the cut"}}));
  // And a new file that has grown past the old position as well.
  const AccessLogPosition second = AccessLog::read().next;
  fs::remove(accessLogPath());
  {
    KelmVaultManager vault("Agent", "Security");
    // The master vault still exists, so the new log starts with a Retrieve row; with the 20 stores
    // that makes 21 rows.
    for (int i = 0; i < 20; ++i) vault.store("v", "again");
  }
  ASSERT_GT(fs::file_size(accessLogPath()), second.offset);
  // The file is longer than the old position, yet every row of it is returned, so replacement is
  // not judged by size alone.
  EXPECT_EQ(AccessLog::read(second).entries.size(), 21U);
}

TEST_F(AccessLogReading, WhatWasPlantedInTheLogsPlaceIsRefusedNeverFollowedOrWaitedOn) {
  KelmVaultManager("Agent", "Security").store("v", "k");
  const fs::path log = accessLogPath();
  const fs::path elsewhere = base / "elsewhere.log";
  // Each case replaces the genuine log, in its own way, after it has been written.
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a symbolic link", [&] { fs::rename(log, elsewhere); fs::create_symlink(elsewhere, log); }},
      {"a FIFO", [&] { fs::remove(log); ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a file others can write", [&] { ::chmod(log.c_str(), 0666); }},
  };
  for (const auto& planted : cases) {
    SCOPED_TRACE(planted.name);
    fs::remove(log);
    fs::remove(elsewhere);
    // Every case starts from a freshly written genuine log, so nothing planted earlier carries
    // over.
    KelmVaultManager("Agent", "Security").store("v", "k");
    planted.plant();
    try {
      // Opening a FIFO that has no writer for reading would block, so this call returning at all
      // shows the FIFO was refused without being opened to read.
      AccessLog::read();
      ADD_FAILURE() << "read " << planted.name;
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), VaultError::Code::storage);
      // The message names the log's path so the operator can find what was planted.
      EXPECT_NE(std::string(error.what()).find(log.string()), std::string::npos) << error.what();
    }
  }
}

using RotationState = AgentInstallation;

TEST_F(RotationState, PendingExactlyWhileARotationHoldsItsRecord) {
  // With nothing installed, the query answers false instead of failing.
  EXPECT_FALSE(KelmVaultManager::isRotationPending());  // no installation at all
  KelmVaultManager("Agent", "Security").store("v", "k");
  EXPECT_FALSE(KelmVaultManager::isRotationPending());
  EXPECT_EQ(KelmVaultManager::rotationBackupPath(), vaultPath().string() + ".backup");

  std::vector<bool> seen;
  // The callback samples the state at each module start, that is, in the middle of the rotation.
  KelmVaultManager::rotateVaultKeys(std::nullopt, [&](const KelmVaultManager::RotationProgress& progress) {
    if (progress.step == KelmVaultManager::RotationProgress::Step::moduleStarted) {
      seen.push_back(KelmVaultManager::isRotationPending());
      seen.push_back(fs::is_directory(KelmVaultManager::rotationBackupPath()));
    }
  });
  // Guards against a pass with nothing checked if no module start was reported.
  ASSERT_FALSE(seen.empty());
  for (const bool pending : seen) EXPECT_TRUE(pending);
  // Once the rotation ends, its record is gone and nothing is pending.
  EXPECT_FALSE(KelmVaultManager::isRotationPending());
}

TEST_F(RotationState, ARecordAnotherHandCouldHaveMadeIsRefused) {
  KelmVaultManager("Agent", "Security").store("v", "k");
  // The record whose presence means a rotation is pending sits beside the vault with a ".rotating"
  // suffix.
  const fs::path record = vaultPath().string() + ".rotating";
  { std::ofstream(record) << "planted"; }
  ::chmod(record.c_str(), 0666);
  try {
    KelmVaultManager::isRotationPending();
    ADD_FAILURE() << "a world-writable record was taken";
  } catch (const VaultError& error) {
    EXPECT_EQ(error.code(), VaultError::Code::storage);
    EXPECT_NE(std::string(error.what()).find("writable by group or others"), std::string::npos) << error.what();
  }
  ::chmod(record.c_str(), 0600);
  // The same file at owner-only mode is accepted even though it contains only "planted", so the
  // refusal above came from the mode alone.
  EXPECT_TRUE(KelmVaultManager::isRotationPending());
}

class SecretFile : public ::testing::Test {
 protected:
  Testing::TempDirectory directory;
};

TEST_F(SecretFile, ReplacesARegularFileWithAnOwnerOnlyOne) {
  const fs::path out = directory / "out";
  { std::ofstream(out) << "old content, longer than the new"; }
  ::chmod(out.c_str(), 0644);
  // An explicit length of nine keeps the embedded NUL and the bytes after it.
  writeSecretFile(out.string(), std::string_view("new\0bytes", 9));
  // The old, longer content is entirely gone, not merely overwritten at the front.
  EXPECT_EQ(Testing::readFileText(out), std::string("new\0bytes", 9));
  // The mode ends as owner read and write, although the replaced file was 0644.
  EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the written file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory.path()), fs::directory_iterator()), 1);
}

TEST_F(SecretFile, RefusesWhatIsNotARegularFileAndLeavesItWithOneLineNamingIt) {
  const fs::path target = directory / "target";
  { std::ofstream(target) << "kept"; }
  const fs::path link = directory / "link";
  fs::create_symlink(target, link);
  const fs::path fifo = directory / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each case pairs a path with a fragment its error must contain; the missing parent makes the
  // path unwritable.
  for (const auto& [path, problem] : {std::pair{link, "symbolic link"}, std::pair{fifo, "not a regular file"},
                                      std::pair{directory / "missing" / "out", "No such file"}}) {
    SCOPED_TRACE(path.string());
    try {
      writeSecretFile(path.string(), "secret");
      ADD_FAILURE() << "written";
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(path.string()), std::string::npos) << what;
      EXPECT_NE(what.find(problem), std::string::npos) << what;
      // The error must not echo the data being written, and it must fit on one line.
      EXPECT_EQ(what.find("secret"), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  // After every refusal, the link is still a link, its target still reads "kept" and the FIFO is
  // still a FIFO.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Testing::readFileText(target), "kept");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The what() of the error readSecretFile throws, or a text saying it read.
std::string readRefusal(const fs::path& path) {
  // Returning a text instead of throwing lets a read that was expected to fail show up as a
  // readable mismatch in EXPECT_EQ.
  try {
    const std::string content = readSecretFile(path.string());
    return "read " + std::to_string(content.size()) + " bytes";
  } catch (const std::runtime_error& error) {
    return error.what();
  }
}

TEST_F(SecretFile, ReadsAWholeRegularFileUpToTheBound) {
  const fs::path in = directory / "in";
  Testing::writeFileText(in, std::string_view("bytes\0and\nlines\n", 17));
  EXPECT_EQ(readSecretFile(in.string()), std::string("bytes\0and\nlines\n", 17));
  Testing::writeFileText(in, "");
  // An empty file reads as an empty string, not as an error.
  EXPECT_EQ(readSecretFile(in.string()), "");

  // Sparse files: the bound itself is read, a byte more is refused unread.
  const fs::path largest = directory / "largest";
  const fs::path larger = directory / "larger";
  // ftruncate makes sparse files at the bound and one byte past it, so no large data has to be
  // written.
  for (const auto& [path, size] : {std::pair{largest, maxSecretFileBytes}, std::pair{larger, maxSecretFileBytes + 1}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  EXPECT_EQ(readSecretFile(largest.string()).size(), maxSecretFileBytes);
  const std::string refusal = readRefusal(larger);
  EXPECT_EQ(refusal, "cannot read " + larger.string() + ": it is larger than 67108864 bytes, the most that is read");
}

// Whatever is not a regular file is refused by name and kind, in one line,
// without being opened to read: a FIFO nobody writes to returns at once.
TEST_F(SecretFile, ReadsNothingButARegularFile) {
  const fs::path fifo = directory / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(directory / "directory");
  const fs::path socketPath = directory / "socket";
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so the path has to be strictly shorter than the
  // field.
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  // Binding creates a socket inode at socketPath, so a socket exists on disk to be refused.
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const struct {
    fs::path path;
    std::string problem;
  } cases[] = {
      {fifo, "is a FIFO (named pipe), not a regular file"},
      {directory / "directory", "is a directory, not a regular file"},
      {socketPath, "is a socket, not a regular file"},
      {"/dev/null", "is a character device, not a regular file"},
      {directory / "missing", "No such file or directory"},
      {directory / "missing" / "below", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // Each message is matched whole: the path, then the file's kind or the system's error text for
    // a missing file or parent.
    EXPECT_EQ(readRefusal(c.path), "cannot read " + c.path.string() + ": " + c.problem);
  }
  ::close(listening);
}

}  // namespace
}  // namespace KelmCrypt
