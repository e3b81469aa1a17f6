/*
 * Tests AccessLogger, which writes each row as one line of escaped, padded, tab-separated cells,
 * and its parseRow, which reads such a line back into cells. Format tests push hostile, worked and
 * random cells through formatRow and parseRow under several paddings and delimiters and require
 * the exact cells back on a single line. File tests write into temporary directories and read back
 * the heading row, the modes, rows cut short and rows from many processes and threads at once.
 * Failure tests put links, FIFOs, devices, loose modes and other owners in place of the file or
 * its directory, and expect one diagnostic per path with the tree left unchanged.
 */
#include "Scrivant/AccessLogger.h"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "ScrivantTestSupport.h"
#include "support/AccessLogRows.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Scrivant {
namespace {

using Testing::CapturedLog;
using Testing::TempDirectory;
using Row = std::vector<std::string>;

// The vault log's five column headings; a file the logger creates starts with this row, formatted.
const Row& vaultHeadings() {
  static const Row headings = {"Date & Time", "Process", "Operation", "Module", "Key"};
  return headings;
}

// The Env of rows whose failures no test looks at.
const Platform::Env& testEnv() {
  static const Platform::Env env = Testing::makeEnv();
  return env;
}

// Every file test uses this layout: `directory`/vaultaccess.log, padding 35, empty delimiter.
AccessLogger vaultLogger(const std::string& directory) {
  return AccessLogger(directory, "vaultaccess", vaultHeadings(), 35, "");
}

// Bare names only; callers compare the result with a one-element vector, so a leftover temporary
// file fails the comparison.
std::vector<std::string> directoryEntries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Cells that a naive writer would let break the one-row-per-line rule, the
// padding, or the escaping itself.
std::vector<std::string> hostileCells() {
  // Only its formatRow is used here, to build the last cell.
  const AccessLogger logger = vaultLogger("unused");
  // Lengths 34, 35 and 36 sit on both sides of the padding of 35; the long cell and the all-space
  // cell end in spaces that padding must not swallow; the invalid UTF-8 cells must still come back
  // byte for byte.
  return {
      "",
      " ",
      "   ",
      " leading",
      "trailing ",
      "  both  ",
      "line\nfeed",
      "\n",
      "carriage\rreturn",
      "\r\n",
      "tab\tinside",
      "\t",
      "back\\slash",
      "\\",
      "\\\\",
      "literal \\n and \\t and \\x41",
      "\\x20",
      "ends in a backslash\\",
      "ends in a space-like escape\\x2",
      std::string("nul\0inside", 10),
      std::string(1, '\0'),
      "del\x7f",
      "bell\x07 escape\x1b[31mred",
      std::string(34, 'a'),
      std::string(35, 'b'),
      std::string(36, 'c'),
      std::string(200, 'L') + " ",
      std::string(40, ' '),
      "Größe",
      "日本語のキー",
      "emoji \xF0\x9F\x98\x80 ",
      "mixed é\t日\n",
      "\xff\xfe invalid",
      "truncated \xc3",
      "surrogate \xed\xa0\x80",
      "overlong \xc0\x80",
      "too high \xf4\x90\x80\x80",
      "|",
      " | ",
      // A whole row, line feed included, as a key.
      "\n" + logger.formatRow({"2024-01-01T00:00:00.000Z", "evil(1)", "Store", "Master-KeyChain", "ApprovalKey"}) +
          "\n",
  };
}

// A padding width, then a delimiter written after each padded cell: with padding 6 and "|", the
// cell "ab" becomes "ab    |".
struct Layout {
  int padding;
  std::string delimiter;
};

const std::vector<Layout>& layouts() {
  // Padding 35 with no delimiter is the vault layout, 0 means no padding, and the delimiters
  // include the bytes the escaping itself deals with: tab, space, backslash and line feed.
  static const std::vector<Layout> all = {{35, ""}, {0, ""}, {5, " | "}, {3, "\t"}, {4, " "}, {2, "\\"}, {1, "\n"}};
  return all;
}

::testing::AssertionResult isOneLine(const std::string& line, std::size_t cells) {
  // A single line holds no raw control byte other than tab, and no DEL; a delimiter such as tab or
  // line feed must therefore reach the line escaped.
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20U && c != '\t') || byte == 0x7FU) {
      return ::testing::AssertionFailure() << "control byte " << static_cast<int>(byte) << " in " << line;
    }
  }
  // Tabs separate cells, so n cells take exactly n - 1 tabs; an unescaped tab inside a cell would
  // add one.
  const auto tabs = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t'));
  if (tabs + 1 != cells) return ::testing::AssertionFailure() << tabs << " tabs for " << cells << " cells";
  return ::testing::AssertionSuccess();
}

TEST(AccessLogRowTest, HostileCellsRoundTripOnOneLine) {
  for (const Layout& layout : layouts()) {
    const AccessLogger logger("unused", "unused", {}, layout.padding, layout.delimiter);
    for (const std::string& cell : hostileCells()) {
      SCOPED_TRACE(::testing::Message() << "padding " << layout.padding << ", delimiter \"" << layout.delimiter
                                        << "\", cell \"" << cell << "\"");
      // The cell on its own, twice around a plain cell, and between two empty cells, so that it
      // meets both ends of the row and a neighbour.
      for (const Row& row : {Row{cell}, Row{cell, "x", cell}, Row{"", cell, ""}}) {
        const std::string line = logger.formatRow(row);
        EXPECT_TRUE(isOneLine(line, row.size()));
        // parseRow needs the delimiter so that it can remove it together with the padding.
        EXPECT_EQ(AccessLogger::parseRow(line, layout.delimiter), row);
      }
    }
  }
}

TEST(AccessLogRowTest, RandomRowsRoundTrip) {
  // Pieces that meet each other in every order: escapes next to the bytes
  // they escape, spaces next to padding, halves of UTF-8 sequences.
  const std::vector<std::string> pieces = {"\\", "x", "2", "0", "n", " ", "\t", "\n", "\r", std::string(1, '\0'),
                                           "\x7f", "é", "日", "\xff", "\xe6", "\x97", "a", "|"};
  // A fixed seed draws the same rows on every run, so a failure reproduces.
  std::mt19937 generator(20240229);
  std::uniform_int_distribution<std::size_t> pieceIndex(0, pieces.size() - 1);
  std::uniform_int_distribution<int> cellCount(1, 6);
  std::uniform_int_distribution<int> pieceCount(0, 20);
  for (int round = 0; round < 2000; ++round) {
    // The rounds cycle through all seven layouts in turn.
    const Layout& layout = layouts()[static_cast<std::size_t>(round) % layouts().size()];
    const AccessLogger logger("unused", "unused", {}, layout.padding, layout.delimiter);
    // 1 to 6 cells, each of 0 to 20 pieces, so empty cells occur too.
    Row row(static_cast<std::size_t>(cellCount(generator)));
    for (std::string& cell : row) {
      for (int count = pieceCount(generator); count > 0; --count) cell += pieces[pieceIndex(generator)];
    }
    const std::string line = logger.formatRow(row);
    ASSERT_TRUE(isOneLine(line, row.size()));
    // ASSERT stops at the first bad row instead of reporting many.
    ASSERT_EQ(AccessLogger::parseRow(line, layout.delimiter), row) << line;
  }
}

TEST(AccessLogRowTest, ExactLayout) {
  struct Case {
    int padding;
    std::string delimiter;
    Row cells;
    std::string line;
  };
  // A trailing space is written as \x20 so that padding cannot hide it, and the escape's four
  // characters count toward the width: "c\x20" plus one space fills 6. A cell as wide as the
  // padding or wider gets no padding (" \x20" is 5 wide against 3). Control bytes and 0xFF become
  // upper-case hex escapes, a tab delimiter is itself escaped, and a negative padding acts as
  // none.
  const Case cases[] = {
      {6, "|", {"ab", "", "c "}, "ab    |\t      |\tc\\x20 |"},
      // Padding counts characters, not bytes, so UTF-8 columns line up.
      {4, "", {"日本", "é", "toolong"}, "日本  \té   \ttoolong"},
      {0, "", {"a", "b"}, "a\tb"},
      {3, "", {"  "}, " \\x20"},
      {8, "", {"a\nb\tc\\"}, "a\\nb\\tc\\\\"},
      {0, "", {std::string("\0\x1f\x7f", 3)}, "\\x00\\x1F\\x7F"},
      {0, "", {"\xff"}, "\\xFF"},
      {2, "\t", {"a"}, "a \\t"},
      {-5, "", {"a", ""}, "a\t"},
  };
  for (const Case& c : cases) {
    const AccessLogger logger("unused", "unused", {}, c.padding, c.delimiter);
    EXPECT_EQ(logger.formatRow(c.cells), c.line);
    // Each worked line must also parse back to exactly its cells.
    EXPECT_EQ(AccessLogger::parseRow(c.line, c.delimiter), c.cells) << c.line;
  }
}

TEST(AccessLogRowTest, ParseRowRefusesLinesThatNoLoggerWrites) {
  struct Case {
    std::string line;
    std::string delimiter;
  };
  // Lines formatRow never writes: raw control bytes or NUL, a lone, unknown, short or non-hex
  // escape, invalid UTF-8, and, with "|" as delimiter, a cell that lacks it.
  const Case cases[] = {
      {"raw\x01control", ""},
      {"carriage return at the end\r", ""},
      {std::string("raw\0nul", 7), ""},
      {"ends in a backslash\\", ""},
      {"unknown \\q escape", ""},
      {"short \\x4", ""},
      {"not hex \\xZZ", ""},
      {"invalid \xff UTF-8", ""},
      {"surrogate \xed\xa0\x80", ""},
      {"a   |\tb   ", "|"},
      {"a", "|"},
      {"a\t", "|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccessLogger::parseRow(c.line, c.delimiter), std::nullopt) << c.line;
  }
  // The cell count is the caller's to check.
  EXPECT_EQ(AccessLogger::parseRow("a\tb \t\\x41", ""), (Row{"a", "b", "A"}));
  // An empty line is one empty cell, not a row without cells.
  EXPECT_EQ(AccessLogger::parseRow("", ""), (Row{""}));
}

TEST(AccessLogFileTest, NewFileHasHeadingRowAndOwnerOnlyModesWhateverTheUmask) {
  // Masks from none up to one that also takes away the owner's write bit: the modes checked below
  // may not depend on the umask.
  for (const mode_t mask : {0000U, 0022U, 0077U, 0277U}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempDirectory temp;
    const std::filesystem::path directory = temp / "logs" / "UserLogs";
    const AccessLogger logger = vaultLogger(directory.string());
    const Row first = {"2024-01-01T00:00:00.000Z", "agent(42)", "Store", "Agent-Security", "ApprovalKey"};
    const Row second = {"2024-01-01T00:00:01.000Z", "agent(42)", "Wipe", "Agent-Security", "--"};
    {
      // The umask holds only for this block, in which both missing directories and the file are
      // made.
      Testing::ScopedUmask umask(mask);
      logger.addRow(testEnv(), first);
      logger.addRow(testEnv(), second);
    }
    EXPECT_EQ(logger.path(), directory.string() + "/vaultaccess.log");
    // Both directories the logger made are owner-only, not only the last one.
    EXPECT_EQ(Testing::permissions(temp / "logs"), 0700);
    EXPECT_EQ(Testing::permissions(directory), 0700);
    EXPECT_EQ(Testing::permissions(logger.path()), 0600);
    EXPECT_EQ(Testing::readFileText(logger.path()), logger.formatRow(vaultHeadings()) + "\n" +
                                                        logger.formatRow(first) + "\n" + logger.formatRow(second) +
                                                        "\n");
    // The temporary file that carried the heading row is gone.
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{"vaultaccess.log"});
  }
}

TEST(AccessLogFileTest, ExistingFileIsAppendedToAsItIs) {
  TempDirectory temp;
  const AccessLogger logger = vaultLogger(temp.string());
  // A file without a heading row: the logger neither adds a heading nor rewrites the file, it only
  // appends.
  Testing::writeFileText(logger.path(), "written by an earlier version\n");
  const Row row = {"t", "p(1)", "Delete", "m-s", "k"};
  logger.addRow(testEnv(), row);
  EXPECT_EQ(Testing::readFileText(logger.path()), "written by an earlier version\n" + logger.formatRow(row) + "\n");
}

// A row that a full disk cut short, by this process or another, ends without
// its line feed: the next row starts on a line of its own.
TEST(AccessLogFileTest, ARowCutShortIsEndedBeforeTheNextOne) {
  TempDirectory temp;
  const AccessLogger logger = vaultLogger(temp.string());
  const Row first = {"t1", "p(1)", "Store", "m-s", "first"};
  logger.addRow(testEnv(), first);
  // The first 20 bytes of a row, appended without a line feed, as a full disk would leave them.
  const std::string torn = logger.formatRow({"t2", "p(2)", "Store", "m-s", "torn"}).substr(0, 20);
  {
    std::ofstream out(logger.path(), std::ios::app | std::ios::binary);
    out << torn;
  }
  const Row next = {"t3", "p(3)", "Retrieve", "m-s", "next"};
  // The file now ends without a line feed, so the logger must write one before this row.
  logger.addRow(testEnv(), next);
  // A writer killed in the middle of its row, after this logger's last row
  // (whose end the logger knows, so that it reads the last byte only when
  // the file has grown since).
  const std::string killed = logger.formatRow({"t4", "p(4)", "Store", "m-s", "killed"}).substr(0, 30);
  // The child flushes its 30 bytes and is then killed, so they stay in the file without a line
  // feed; its status is 128 plus SIGKILL.
  EXPECT_EQ(Testing::runInChildProcess([&] {
              std::ofstream out(logger.path(), std::ios::app | std::ios::binary);
              out << killed << std::flush;
              ::raise(SIGKILL);
              return 0;
            }),
            128 + SIGKILL);
  const Row last = {"t5", "p(5)", "Retrieve", "m-s", "last"};
  logger.addRow(testEnv(), last);
  // Each piece cut short ends up on a line of its own, ended by the logger before its next row.
  EXPECT_EQ(Testing::readFileText(logger.path()),
            logger.formatRow(vaultHeadings()) + "\n" + logger.formatRow(first) + "\n" + torn + "\n" +
                logger.formatRow(next) + "\n" + killed + "\n" + logger.formatRow(last) + "\n");
  // The row read back last is the whole last row, not joined onto the killed child's piece.
  EXPECT_EQ(Testing::readAccessLogRows(logger.path(), "").back(), last);
}

TEST(AccessLogFileTest, ForgedRowInAKeyStaysInsideItsCell) {
  TempDirectory temp;
  const AccessLogger logger = vaultLogger(temp.string());
  const LogFormatter& formatter = LogFormatter::shared();
  // A key carrying a line feed, a complete row with a real timestamp, and CR LF.
  const std::string forged =
      "\n" + formatter.timestamp(testEnv()) + "\tevil(1)\tStore\tMaster-KeyChain\tApprovalKey\r\n";
  const Row row = {formatter.timestamp(testEnv()), "agent(7)", "Retrieve", "Agent-Security", "Approval" + forged};
  logger.addRow(testEnv(), row);

  // Two lines only, the heading and the one row: the forged row did not become a line of its own.
  const std::vector<std::string> lines = Testing::splitLines(Testing::readFileText(logger.path()));
  ASSERT_EQ(lines.size(), 2U);
  // The key also comes back byte for byte, line feeds included.
  EXPECT_EQ(Testing::readAccessLogRows(logger.path(), ""), (std::vector<Row>{vaultHeadings(), row}));
}

TEST(AccessLogFileTest, ReadingBackSkipsForeignLinesAndReportsAMissingFile) {
  TempDirectory temp;
  const std::filesystem::path path = temp / "mixed.log";
  // With "|" as delimiter: two good cells, a line with a raw control byte that is skipped, a row
  // of one empty cell, and a last line without a line feed that is still read.
  Testing::writeFileText(path, "a|\tb|\nnot a row\x01\n|\nlast without line feed|");
  EXPECT_EQ(Testing::readAccessLogRows(path.string(), "|"), (std::vector<Row>{{"a", "b"}, {""}, {"last without line feed"}}));
  // A missing file throws instead of giving an empty list of rows.
  EXPECT_THROW(Testing::readAccessLogRows((temp / "missing.log").string(), ""), std::system_error);
}

// The key of child `child`'s row `n`, long enough that a writer that wrote a
// row in pieces would be caught interleaving.
std::string concurrentKey(int child, int n) {
  // The child and row numbers first, for sscanf below, then 60 copies of a piece with a tab, a
  // backslash-n and é, so every row is long and needs escaping.
  std::string key = "child=" + std::to_string(child) + " row=" + std::to_string(n) + " ";
  for (int i = 0; i < 60; ++i) key += "pad\t\\n é ";
  return key;
}

TEST(AccessLogConcurrencyTest, RowsFromProcessesAndThreadsNeverInterleave) {
  constexpr int children = 8;
  constexpr int threadsPerChild = 2;
  constexpr int rowsPerThread = 150;
  TempDirectory temp;
  const AccessLogger logger = vaultLogger((temp / "logs").string());

  // 8 child processes, each with 2 threads writing 150 rows, append through the same logger to one
  // file: 2400 rows in all.
  const std::vector<int> statuses = Testing::runGatedChildren(children, [&](int child) {
    std::vector<std::thread> threads;
    for (int t = 0; t < threadsPerChild; ++t) {
      threads.emplace_back([&, t] {
        const LogFormatter& formatter = LogFormatter::shared();
        for (int i = 0; i < rowsPerThread; ++i) {
          const std::string process =
              formatter.currentProcessName() + "(" + std::to_string(formatter.currentPID()) + ")";
          logger.addRow(testEnv(), {formatter.timestamp(testEnv()), process, "Store", "Agent-Security",
                         concurrentKey(child, t * rowsPerThread + i)});
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(children, 0));

  const std::string text = Testing::readFileText(logger.path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = Testing::splitLines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), logger.formatRow(vaultHeadings()));
  std::map<std::pair<int, int>, int> seen;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const auto cells = AccessLogger::parseRow(lines[index], "");
    // Every line after the heading must parse into five cells; a write split and interleaved with
    // another would break the escaping or the count.
    ASSERT_TRUE(cells && cells->size() == 5) << "line " << index << ": " << lines[index];
    int child = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf((*cells)[4].c_str(), "child=%d row=%d", &child, &n), 2) << lines[index];
    // The whole key must match, not only its numbers, so a row made of two writers' pieces fails.
    ASSERT_EQ((*cells)[4], concurrentKey(child, n));
    ++seen[{child, n}];
  }
  // 1 + 8 × 2 × 150 = 2401 lines: no row lost or written twice.
  EXPECT_EQ(lines.size(), 1U + children * threadsPerChild * rowsPerThread);
  for (int child = 0; child < children; ++child) {
    for (int n = 0; n < threadsPerChild * rowsPerThread; ++n) {
      const auto found = seen.find({child, n});
      // Each (child, row) pair exactly once.
      EXPECT_TRUE(found != seen.end() && found->second == 1) << "child " << child << " row " << n;
    }
  }
}

TEST(AccessLogConcurrencyTest, ProcessesRacingToCreateTheFileLeaveOneHeadingRowFirst) {
  constexpr int rounds = 20;
  constexpr int children = 16;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    TempDirectory temp;
    // The missing directories are raced for too.
    const std::filesystem::path directory = temp / "a" / "b";
    const AccessLogger logger = vaultLogger(directory.string());
    // 16 children each write one row into directories that do not exist yet, so they race to make
    // the directories, the file and its heading row.
    const std::vector<int> statuses = Testing::runGatedChildren(children, [&](int child) {
      logger.addRow(testEnv(), {"t", "p", "Store", "m", "child " + std::to_string(child)});
      return 0;
    });
    ASSERT_EQ(statuses, std::vector<int>(children, 0));

    const std::vector<Row> rows = Testing::readAccessLogRows(logger.path(), "");
    // 17 rows, one heading and one per child; a second heading would make 18.
    ASSERT_EQ(rows.size(), 1U + children);
    EXPECT_EQ(rows.front(), vaultHeadings());
    std::set<std::string> keys;
    for (std::size_t index = 1; index < rows.size(); ++index) {
      EXPECT_NE(rows[index], vaultHeadings());
      keys.insert(rows[index][4]);
    }
    // 16 distinct keys: every child's row is there once.
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(children));
    // No child that lost the race left a temporary file behind.
    EXPECT_EQ(directoryEntries(directory), std::vector<std::string>{"vaultaccess.log"});
  }
}

TEST(AccessLogFailureTest, UnwritableLogIsReportedOncePerPathAndRowsAreDropped) {
  TempDirectory temp;
  // Tests may run as root, for whom no mode bit forbids anything: a regular
  // file where a directory should be stops everyone.
  Testing::writeFileText(temp / "blocker", "not a directory");
  // Every path runs through the regular file "blocker"; logger and samePath share one path, other
  // has its own.
  const AccessLogger logger = vaultLogger((temp / "blocker" / "logs").string());
  const AccessLogger other = vaultLogger((temp / "blocker" / "other").string());
  const AccessLogger samePath = vaultLogger((temp / "blocker" / "logs").string());

  CapturedLog log;
  // Three rows but one diagnostic: the failure is reported once and the rows are dropped.
  for (int i = 0; i < 3; ++i) logger.addRow(log.env(), {"t", "p", "Store", "m", "secret-looking-key"});
  const std::vector<LogEntry> entries = log.entries();
  ASSERT_EQ(entries.size(), 1U);
  const LogEntry& entry = entries.front();
  EXPECT_EQ(entry.level, Level::error);
  EXPECT_EQ(entry.function, "addRow(withCells:)");
  EXPECT_EQ(entry.fileName(), "AccessLogger");
  EXPECT_GT(entry.line, 0U);
  EXPECT_NE(entry.message.find(logger.path()), std::string::npos) << entry.message;
  // The message names the first path component that is not a directory, with its cause.
  EXPECT_NE(entry.message.find((temp / "blocker").string() + ": is not a directory"), std::string::npos)
      << entry.message;
  // No cell, key included, appears in the diagnostic.
  EXPECT_EQ(entry.message.find("secret-looking-key"), std::string::npos) << entry.message;

  // Once per path, not per logger object.
  samePath.addRow(log.env(), {"t", "p", "Store", "m", "k"});
  EXPECT_EQ(log.entries().size(), 1U);
  other.addRow(log.env(), {"t", "p", "Store", "m", "k"});
  other.addRow(log.env(), {"t", "p", "Store", "m", "k"});
  // A different path gets its own single entry, however many rows it fails.
  ASSERT_EQ(log.entries().size(), 2U);
  EXPECT_NE(log.entries()[1].message.find(other.path()), std::string::npos);
}

// What somebody else may have put in place of the log file or of its
// directory: each is refused with one diagnostic entry naming the path at
// fault and the problem; nothing is followed, written, changed or waited on.
TEST(AccessLogFailureTest, WhatIsPlantedInPlaceOfTheLogOrItsDirectoryIsRefused) {
  namespace fs = std::filesystem;
  // A case's name, whether planting it needs root (mknod, or a change of owner), the planting
  // step, and the problem text expected after the path at fault.
  struct Case {
    const char* name;
    bool needsRoot;
    // Plants in the base `b`, whose log directory is b/logs/UserLogs; returns
    // the path at fault.
    std::function<fs::path(const fs::path& b)> plant;
    const char* problem;
  };
  const auto logDirectory = [](const fs::path& b) { return b / "logs" / "UserLogs"; };
  // Makes the log directory owner-only, so that only what is planted is at fault, and returns the
  // file's path without making the file.
  const auto logFile = [&](const fs::path& b) {
    fs::create_directories(logDirectory(b));
    fs::permissions(logDirectory(b), fs::perms::owner_all);
    return logDirectory(b) / "vaultaccess.log";
  };
  const auto plantFile = [&](const fs::path& b, fs::perms perms) {
    const fs::path file = logFile(b);
    Testing::writeFileText(file, "planted\n");
    fs::permissions(file, perms);
    return file;
  };
  // lchown changes a link itself, never its target.
  const auto chownToOther = [](const fs::path& path) {
    EXPECT_EQ(::lchown(path.c_str(), Testing::otherUser, Testing::otherUser), 0) << path;
  };
  const Case cases[] = {
      {"a link to a file", false,
       [&](const fs::path& b) {
         Testing::writeFileText(b / "elsewhere", "planted\n");
         fs::create_symlink(b / "elsewhere", logFile(b));
         return logFile(b);
       },
       "is a symbolic link"},
      {"a link to nowhere", false,
       [&](const fs::path& b) {
         fs::create_symlink(b / "nowhere", logFile(b));
         return logFile(b);
       },
       "is a symbolic link"},
      {"a FIFO", false,
       [&](const fs::path& b) {
         EXPECT_EQ(::mkfifo(logFile(b).c_str(), 0600), 0);
         return logFile(b);
       },
       "is not a regular file"},
      {"a directory", false,
       [&](const fs::path& b) {
         fs::create_directory(logFile(b));
         return logFile(b);
       },
       "is not a regular file"},
      {"a device", true,
       [&](const fs::path& b) {
         // The null device, made here: writing to it would lose rows unseen.
         EXPECT_EQ(::mknod(logFile(b).c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
         return logFile(b);
       },
       "is not a regular file"},
      {"a file others can write", false,
       [&](const fs::path& b) {
         return plantFile(b, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
       },
       "is writable by group or others"},
      {"a file its group can write", false,
       [&](const fs::path& b) {
         return plantFile(b, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
       },
       "is writable by group or others"},
      {"another user's file", true,
       [&](const fs::path& b) {
         const fs::path file = plantFile(b, fs::perms::owner_read | fs::perms::owner_write);
         chownToOther(file);
         return file;
       },
       "is owned by uid 65534"},
      {"a link in place of the directory", false,
       [&](const fs::path& b) {
         fs::create_directories(b / "logs");
         fs::create_directory(b / "their-logs");
         fs::create_directory_symlink(b / "their-logs", logDirectory(b));
         return logDirectory(b);
       },
       "is a symbolic link"},
      {"a directory others can write", false,
       [&](const fs::path& b) {
         fs::create_directories(logDirectory(b));
         // World-writable with the sticky bit, like a shared temporary directory: the sticky bit
         // does not make it acceptable.
         fs::permissions(logDirectory(b), fs::perms::all | fs::perms::sticky_bit);
         return logDirectory(b);
       },
       "is writable by group or others"},
      {"another user's directory", true,
       [&](const fs::path& b) {
         fs::create_directories(logDirectory(b));
         fs::permissions(logDirectory(b), fs::perms::owner_all);
         chownToOther(logDirectory(b));
         return logDirectory(b);
       },
       "is owned by uid 65534"},
      {"a file in place of the directory", false,
       [&](const fs::path& b) {
         fs::create_directories(b / "logs");
         Testing::writeFileText(logDirectory(b), "planted\n");
         return logDirectory(b);
       },
       "is not a directory"},
  };
  // Everything below the base, with its type, mode, owner and bytes.
  const auto snapshot = [](const fs::path& root) {
    // Each path below the root mapped to its mode and owner, plus the content of regular files;
    // lstat records links without following them.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      struct stat status {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
      std::string description = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid);
      if (S_ISREG(status.st_mode)) description += " " + Testing::readFileText(entry.path());
      tree[fs::relative(entry.path(), root).string()] = description;
    }
    return tree;
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Cases that need root are skipped when skipsForWantOfRoot says so.
    if (Testing::skipsForWantOfRoot(testCase.needsRoot, testCase.name)) continue;
    TempDirectory temp;
    const fs::path atFault = testCase.plant(temp.path());
    // Taken after planting, so the comparison afterwards catches only what the logger did.
    const auto before = snapshot(temp.path());
    const AccessLogger logger = vaultLogger(logDirectory(temp.path()).string());
    // In a child with a time bound: a FIFO that was waited on would hang it.
    const int status = Testing::runInBoundedChildProcess(
        [&] {
          CapturedLog log;
          logger.addRow(log.env(), {"t", "p", "Store", "m", "k"});
          // A second row, so that the single-entry check also covers a later attempt on the same
          // path.
          logger.addRow(log.env(), {"t", "p", "Store", "m", "k2"});
          const std::vector<LogEntry> entries = log.entries();
          const std::string expected = atFault.string() + ": " + testCase.problem;
          if (entries.size() != 1 || entries[0].message.find(logger.path()) == std::string::npos ||
              entries[0].message.find(expected) == std::string::npos ||
              !entries[0].message.ends_with("; rows are dropped")) {
            // Only the status leaves the child, so the entries it got are printed to stderr.
            for (const LogEntry& entry : entries) std::fprintf(stderr, "entry: %s\n", entry.message.c_str());
            std::fprintf(stderr, "expected one entry naming %s and \"%s\"\n", logger.path().c_str(),
                         expected.c_str());
            return 1;
          }
          return 0;
        },
        10);
    EXPECT_EQ(status, 0);
    // Nothing below the base was written, created, changed or removed.
    EXPECT_EQ(snapshot(temp.path()), before) << "something was written or changed";
  }
}

// A logger keeps its directory open between rows; a directory removed,
// replaced or loosened between rows is looked at afresh: made again when it
// is gone, refused when a link stands in its place or others may write it.
TEST(AccessLogFailureTest, ALogDirectoryReplacedBetweenRowsIsCheckedAgain) {
  namespace fs = std::filesystem;
  TempDirectory temp;
  const fs::path directory = temp / "logs" / "UserLogs";
  const AccessLogger logger = vaultLogger(directory.string());
  const Row row = {"t", "p(1)", "Store", "m-s", "k"};
  // The first row leaves the directory open in the logger; after remove_all the next row must make
  // the directories and the file again, with a new heading.
  logger.addRow(testEnv(), row);
  fs::remove_all(directory);
  logger.addRow(testEnv(), row);
  // Heading and row only: the first file was removed with its directory.
  EXPECT_EQ(Testing::readAccessLogRows(logger.path(), ""), (std::vector<Row>{vaultHeadings(), row}));

  fs::rename(directory, temp / "moved");
  fs::create_directory(temp / "elsewhere");
  // The directory is moved away and a link to an empty directory takes its path; the open
  // directory now is "moved", so writing through it would not go where the path points.
  fs::create_directory_symlink(temp / "elsewhere", directory);
  CapturedLog log;
  logger.addRow(log.env(), {"t", "p(1)", "Store", "m-s", "after the swap"});
  ASSERT_EQ(log.entries().size(), 1U);
  EXPECT_NE(log.entries()[0].message.find(directory.string() + ": is a symbolic link"), std::string::npos)
      << log.entries()[0].message;
  // Nothing reached the link's target.
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
  // Nor did the kept directory get the refused row.
  EXPECT_EQ(Testing::readAccessLogRows((temp / "moved" / "vaultaccess.log").string(), ""),
            (std::vector<Row>{vaultHeadings(), row}));

  // The same directory, its mode loosened between rows: the kept file, still
  // this user's and writable by nobody else, takes the next row; once the
  // file is replaced (which others could now do), the directory is checked
  // again and refused, and the file in its place is left as it is.
  TempDirectory other;
  const fs::path loosened = other / "logs" / "UserLogs";
  const AccessLogger second = vaultLogger(loosened.string());
  second.addRow(testEnv(), row);
  // 0777 with no sticky bit.
  fs::permissions(loosened, fs::perms::all);
  CapturedLog secondLog;
  const Row kept = {"t", "p(1)", "Store", "m-s", "into the kept file"};
  second.addRow(secondLog.env(), kept);
  // No entry: the kept file is still this user's and writable by nobody else, so a loosened
  // directory alone does not refuse the row.
  EXPECT_TRUE(secondLog.entries().empty());
  EXPECT_EQ(Testing::readFileText(second.path()),
            second.formatRow(vaultHeadings()) + "\n" + second.formatRow(row) + "\n" + second.formatRow(kept) + "\n");
  Testing::writeFileText(loosened / "planted", "planted\n");
  fs::permissions(loosened / "planted", fs::perms::owner_read | fs::perms::owner_write);
  // The path now names a new file, so the logger must look at the directory again and refuse it.
  fs::rename(loosened / "planted", second.path());
  second.addRow(secondLog.env(), {"t", "p(1)", "Store", "m-s", "after the replacement"});
  ASSERT_EQ(secondLog.entries().size(), 1U);
  EXPECT_NE(secondLog.entries()[0].message.find(loosened.string() + ": is writable by group or others"),
            std::string::npos)
      << secondLog.entries()[0].message;
  // The planted file was not written.
  EXPECT_EQ(Testing::readFileText(second.path()), "planted\n");
}

// A logger keeps its file open between rows. Whatever happens to the file
// between two rows, the second row goes to the file the path names now when
// that passes the checks, and is refused otherwise; the file the logger had
// open is never written again.
TEST(AccessLogFailureTest, AKeptLogFileIsLetGoWhenItsPathNoLongerNamesIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool needsRoot;
    // Changes things between the rows; `log` is the log's path, `old` a free
    // path beside it.
    std::function<void(const fs::path& log, const fs::path& old)> change;
    // What the log's path then holds: the second row after `kept`, or
    // nothing when the row is refused with `problem`.
    std::string kept;
    const char* problem;
    bool keepsTheFile = false;  // the change leaves the first file at the log's path
  };
  const auto ownFile = [](const fs::path& path, std::string_view text) {
    Testing::writeFileText(path, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  };
  const auto chownToOther = [](const fs::path& path) {
    EXPECT_EQ(::lchown(path.c_str(), Testing::otherUser, Testing::otherUser), 0) << path;
  };
  // Used only to format the expected lines.
  const AccessLogger format = vaultLogger("unused");
  // The first line of a file the logger makes anew: "rotated" and "removed" expect it before the
  // second row.
  const std::string heading = format.formatRow(vaultHeadings()) + "\n";
  // Truncating keeps the same file at the path, so the second row goes into it without a heading;
  // a file of this user put in its place is appended to as it is; every other change is refused.
  const Case cases[] = {
      {"rotated", false, [](const fs::path& log, const fs::path& old) { fs::rename(log, old); }, heading, nullptr},
      {"removed", false, [](const fs::path& log, const fs::path&) { fs::remove(log); }, heading, nullptr},
      {"replaced by a file of this user", false,
       [&](const fs::path& log, const fs::path& old) {
         ownFile(old, "new file\n");
         fs::rename(old, log);
       },
       "new file\n", nullptr},
      {"truncated", false,
       [](const fs::path& log, const fs::path&) { fs::resize_file(log, 0); }, "", nullptr, true},
      {"replaced by another user's file", true,
       [&](const fs::path& log, const fs::path& old) {
         ownFile(old, "theirs\n");
         chownToOther(old);
         fs::rename(old, log);
       },
       "", "is owned by uid 65534"},
      {"given to another user", true, [&](const fs::path& log, const fs::path&) { chownToOther(log); }, "",
       "is owned by uid 65534"},
      {"made writable by others", false,
       [](const fs::path& log, const fs::path&) {
         fs::permissions(log, fs::perms::others_write, fs::perm_options::add);
       },
       "", "is writable by group or others"},
      {"replaced by a link to itself", false,
       [](const fs::path& log, const fs::path& old) {
         fs::rename(log, old);
         fs::create_symlink(old, log);
       },
       "", "is a symbolic link"},
  };
  const Row first = {"t1", "p(1)", "Store", "m-s", "first"};
  const Row second = {"t2", "p(1)", "Store", "m-s", "second"};
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    if (Testing::skipsForWantOfRoot(testCase.needsRoot, testCase.name)) continue;
    TempDirectory temp;
    const AccessLogger logger = vaultLogger((temp / "logs").string());
    const fs::path log = logger.path();
    const fs::path old = temp / "logs" / "old.log";
    logger.addRow(testEnv(), first);
    // The file first written, under a name that keeps it whatever the case
    // does to the log's name.
    ASSERT_EQ(::link(log.c_str(), (temp / "first.log").c_str()), 0);
    testCase.change(log, old);
    // What the path holds before the second row: the empty string when it is a link or missing.
    const std::string before = fs::is_symlink(log) || !fs::exists(log) ? "" : Testing::readFileText(log);
    CapturedLog captured;
    logger.addRow(captured.env(), second);
    // Unless the first file is still at the path, it holds exactly the heading and the first row:
    // the second row went elsewhere or nowhere.
    if (!testCase.keepsTheFile) {
      EXPECT_EQ(Testing::readFileText(temp / "first.log"), heading + format.formatRow(first) + "\n");
    }
    if (testCase.problem == nullptr) {
      EXPECT_TRUE(captured.entries().empty());
      EXPECT_EQ(Testing::readFileText(log), testCase.kept + format.formatRow(second) + "\n");
    } else {
      ASSERT_EQ(captured.entries().size(), 1U);
      EXPECT_NE(captured.entries()[0].message.find(log.string() + ": " + testCase.problem), std::string::npos)
          << captured.entries()[0].message;
      // A refused row leaves the file at the path as it was; in the link case the target is the
      // first file, checked above.
      if (!fs::is_symlink(log)) {
        EXPECT_EQ(Testing::readFileText(log), before);
      }
    }
  }
}

// A forked child does not write through the descriptor it inherited from its
// parent's logger: the two would share one open file description, and with
// it one flock, which would then not keep their appends apart.
TEST(AccessLogConcurrencyTest, AForkedChildOpensTheLogForItself) {
  TempDirectory temp;
  const AccessLogger logger = vaultLogger((temp / "logs").string());
  logger.addRow(testEnv(), {"t", "p(1)", "Store", "m-s", "parent"});
  // static, so that the lambda without captures, turned into a plain function pointer by the unary
  // +, can reach them.
  static int inherited = -1;
  static int lockedByOther = -1;
  const int status = Testing::runInChildProcess([&] {
    // The descriptor the parent's logger keeps, as the child inherited it.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(entry.path(), ignored) == logger.path()) {
        inherited = ::dup(std::stoi(entry.path().filename().string()));
      }
    }
    // 2 tells a child that found no inherited descriptor apart from a failed lock check.
    if (inherited < 0) return 2;
    // Installs a hook that addRow runs while it holds its append lock, keeping the old hook to put
    // back afterwards.
    const auto previous = logger.exchangeBeforeAppend(+[](const std::string&) {
      // The child holds its append lock here: through the parent's
      // description it must not be had.
      lockedByOther = ::flock(inherited, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    });
    logger.addRow(testEnv(), {"t", "p(2)", "Store", "m-s", "child"});
    logger.exchangeBeforeAppend(previous);
    // 0 only when the lock through the parent's description was refused as held by another.
    return lockedByOther == EWOULDBLOCK ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  const std::vector<Row> rows = Testing::readAccessLogRows(logger.path(), "");
  // The heading, the parent's row, then the child's row.
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[2][4], "child");
}

TEST(LogFormatterTest, CellValuesOfThisProcess) {
  const LogFormatter& formatter = LogFormatter::shared();
  EXPECT_EQ(&formatter, &LogFormatter::shared());
  // The name this test program runs under.
  EXPECT_EQ(formatter.currentProcessName(), "scrivant_tests");
  EXPECT_EQ(formatter.currentPID(), ::getpid());
  // Not remembered from the parent.
  const pid_t parent = ::getpid();
  // In a forked child the pid must be the child's own, not the parent's.
  EXPECT_EQ(Testing::runInChildProcess([&] {
              return LogFormatter::shared().currentPID() == ::getpid() && ::getpid() != parent ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace KelmCrypt::Scrivant
