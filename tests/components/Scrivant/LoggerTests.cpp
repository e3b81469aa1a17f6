/*
 * Tests the logging calls and the default sink. logError and logCritical take an Env, a message
 * producer and the call site. Each entry is stamped with that Env's clock and passed to that Env's
 * sink; when the Env has no sink, the entry is dropped and the producer is never called. The
 * default sink is made from settings and a clock. It appends one escaped line per entry to the
 * file named by KELMCRYPT_LOG_FILE, or writes to standard error when that setting is unset, empty
 * or names a path it refuses, first writing one line that gives the reason. Cases that could
 * terminate the process or redirect standard error run in child processes.
 */
#include "Scrivant/Logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
#include <stdexcept>

#include "ScrivantTestSupport.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Scrivant {
namespace {

using namespace std::chrono;
using Testing::CapturedLog;
using Testing::TempDirectory;

// Name of the setting the default sink reads for its log file path; tests look it up by this exact
// string.
constexpr const char* logFileSetting = "KELMCRYPT_LOG_FILE";

// The default sink made with KELMCRYPT_LOG_FILE as `logFile` (nullopt: unset).
std::shared_ptr<LogSink> defaultSinkWith(std::optional<std::string> logFile) {
  // Uses the real system clock, so entries written through this sink carry the current time and
  // not a fixed one.
  return makeDefaultSink(Testing::settingsWith({{logFileSetting, std::move(logFile)}}), Platform::Env::systemClock());
}

TEST(LoggerTest, EntriesCarryLevelMessageCallSiteAndTime) {
  CapturedLog log;
  const auto before = system_clock::now();
  // Messages are passed as producers (lambdas) rather than strings, so the logger can skip
  // building them.
  logError(log.env(), [] { return Logger::Message::stringLiteral("cannot decrypt"); },
           "/build/src/KelmCrypt/KelmCryptor.cpp", "decrypt(_:usingPassword:salt:withAlgorithm:)", 46);
  logCritical(log.env(), [] { return Logger::Message().append("table ").append("missing"); },
              "SecureKeyGenerator.cpp", "fetchServerSalt()", std::uint64_t{1} << 40);
  const auto after = system_clock::now();

  const std::vector<LogEntry> entries = log.entries();
  // Both calls must produce entries; error and critical are not filtered out by level here.
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].level, Level::error);
  EXPECT_EQ(entries[0].message, "cannot decrypt");
  EXPECT_EQ(entries[0].file, "/build/src/KelmCrypt/KelmCryptor.cpp");
  // fileName drops the directories and the ".cpp" extension of the stored full path.
  EXPECT_EQ(entries[0].fileName(), "KelmCryptor");
  EXPECT_EQ(entries[0].function, "decrypt(_:usingPassword:salt:withAlgorithm:)");
  EXPECT_EQ(entries[0].line, 46U);
  EXPECT_EQ(entries[1].level, Level::critical);
  EXPECT_EQ(entries[1].message, "table missing");
  EXPECT_EQ(entries[1].fileName(), "SecureKeyGenerator");
  EXPECT_EQ(entries[1].function, "fetchServerSalt()");
  EXPECT_EQ(entries[1].line, std::uint64_t{1} << 40);
  for (const LogEntry& entry : entries) {
    // The time comes from the Env's clock at the moment of the call, so it falls between the two
    // readings taken around the calls.
    EXPECT_LE(before, entry.time);
    EXPECT_LE(entry.time, after);
  }
  EXPECT_EQ(levelName(Level::error), "ERROR");
  EXPECT_EQ(levelName(Level::critical), "CRITICAL");
}

TEST(LoggerTest, FileNameIsTheLastComponentLessItsExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/builder/src/KelmCrypt/KelmCryptor.cpp", "KelmCryptor"},
      {"KelmModuleCryptor.cpp", "KelmModuleCryptor"},
      {"../KelmCrypt/SecureKeyGenerator.mm", "SecureKeyGenerator"},
      {"dir.d/archive.tar.gz", "archive.tar"},
      {"dir.d/noextension", "noextension"},
      {"/src/.hidden", ".hidden"},
      {"", ""},
  };
  // In the table, only the last extension is cut ("archive.tar.gz" gives "archive.tar"). A name
  // that starts with a dot and has no other dot is kept whole (".hidden"), and an empty path gives
  // an empty name.
  for (const auto& [file, name] : cases) {
    LogEntry entry;
    entry.file = file;
    EXPECT_EQ(entry.fileName(), name) << file;
  }
}

// Counts the entries it receives. The counter is atomic, so the sink can be read or written from
// any thread.
class CountingSink final : public LogSink {
 public:
  void write(const LogEntry&) override { ++count; }
  std::atomic<int> count{0};
};

// Each entry goes to the sink of the Env it is written in, stamped with that
// Env's clock; replacing one Env's sink leaves every other Env's alone.
TEST(LoggerTest, EntriesGoToTheSinkAndClockOfTheirEnv) {
  const auto first = std::make_shared<CountingSink>();
  const auto second = std::make_shared<CountingSink>();
  const system_clock::time_point fixed = sys_days{2001y / January / 2} + 3h;
  // This Env keeps its default captured sink but replaces its clock with one that always returns
  // `fixed`.
  CapturedLog stamped([&](Platform::Env::Parts& parts) { parts.clock = [fixed] { return fixed; }; });
  const Platform::Env one = Testing::makeEnv([&](Platform::Env::Parts& parts) { parts.sink = first; });
  const Platform::Env other = Testing::makeEnv([&](Platform::Env::Parts& parts) { parts.sink = second; });
  const auto log = [](const Platform::Env& env) { logError(env, [] { return Logger::Message("m"); }, "f.cpp", "f()", 1); };

  log(one);
  log(other);
  log(stamped.env());
  // replaceSink returns the sink it replaced. Only `one` changes; `other` still writes to
  // `second`.
  EXPECT_EQ(one.replaceSink(second), first);
  log(one);
  EXPECT_EQ(first->count, 1);
  // `second` receives two entries: one through `other`, and one through `one` after the
  // replacement. `first` receives only the write made before the replacement.
  EXPECT_EQ(second->count, 2);
  ASSERT_EQ(stamped.entries().size(), 1U);
  EXPECT_EQ(stamped.entries()[0].time, fixed);

  // An Env without a sink drops entries without making their messages.
  EXPECT_EQ(one.replaceSink(nullptr), second);
  bool asked = false;
  logError(one, [&] { asked = true; return Logger::Message("m"); }, "f.cpp", "f()", 1);
  // The producer was never called, and no sink got the entry.
  EXPECT_FALSE(asked);
  EXPECT_EQ(second->count, 2);
}

// Throws from every write, to check that logging does not pass a sink failure on to its caller.
class ThrowingSink final : public LogSink {
 public:
  void write(const LogEntry&) override { throw std::runtime_error("sink is down"); }
};

// The child returns 0 only if both calls return normally and the throwing producer left no entry
// in the captured log.
TEST(LoggerTest, FailingSinkOrProducerNeverReachesTheCaller) {
  // An exception escaping a noexcept function terminates the process, so the
  // child reports it as a signal instead of taking the test run down.
  EXPECT_EQ(Testing::runInChildProcess([] {
              const Platform::Env throwing =
                  Testing::makeEnv([](Platform::Env::Parts& parts) { parts.sink = std::make_shared<ThrowingSink>(); });
              logError(throwing, [] { return Logger::Message("m"); }, "f.cpp", "f()", 1);
              CapturedLog log;
              // A producer that throws bad_alloc: the entry is dropped rather than written with an
              // empty message.
              logCritical(log.env(), []() -> Logger::Message { throw std::bad_alloc(); }, "f.cpp", "f()", 2);
              return log.entries().empty() ? 0 : 1;
            }),
            0);
}

// The entry exercises every escaping rule at once: spaces in the path and the function, a tab, and
// in the message a line feed, a backslash, a control byte, valid UTF-8, an invalid byte and a
// trailing space.
LogEntry sampleEntry() {
  LogEntry entry;
  entry.level = Level::critical;
  // The 123456 microseconds appear as ".123" in the line: the time is cut to milliseconds and
  // written in UTC.
  entry.time = sys_days{2009y / February / 13} + 23h + 31min + 30s + 123456us;
  entry.file = "/src/Kelm Crypt/Key Generator.cpp";
  entry.function = "fetch\tsalt() now";
  entry.line = 105;
  entry.message = "first\nsecond\\third \x01 é\xff end ";
  return entry;
}

// Fields are separated by one space. In the file name and the function, a space becomes \x20. In
// the message, spaces stay as they are, while the line feed, the backslash and the bytes 0x01 and
// 0xFF are escaped. The "é" stays as it is.
const char* const sampleLine =
    "2009-02-13T23:31:30.123Z CRITICAL Key\\x20Generator fetch\\tsalt()\\x20now 105 "
    "first\\nsecond\\\\third \\x01 é\\xFF end \n";

TEST(DefaultSinkTest, AppendsOneEscapedLinePerEntryToTheConfiguredFile) {
  TempDirectory temp;
  const std::filesystem::path path = temp / "diagnostics.log";
  // Settings whose answer the test changes after the sink is made.
  auto logFile = std::make_shared<std::string>(path.string());
  const std::shared_ptr<LogSink> sink = makeDefaultSink(
      [logFile](std::string_view name) -> std::optional<std::string> {
        // The setting is read through the shared string, so the change made below is visible to
        // any later read.
        if (name == logFileSetting) return *logFile;
        return std::nullopt;
      },
      Platform::Env::systemClock());
  // The setting counts as it was when the sink was made.
  *logFile = (temp / "other.log").string();
  {
    // A umask of 0277 would clear the owner's write bit and all group and other bits. The expected
    // mode 0600 therefore shows that the file's mode is set explicitly, not left to the umask.
    Testing::ScopedUmask umask(0277);
    sink->write(sampleEntry());
  }
  LogEntry plain;
  // A time before the epoch must still format to the right calendar second and millisecond.
  plain.time = sys_days{1969y / December / 31} + 23h + 59min + 59s + 999ms;
  plain.line = 0;
  sink->write(plain);

  // The default-constructed entry shows the empty fields. Its level prints as ERROR, and the empty
  // file name and function leave three spaces before the line number 0; the empty message leaves a
  // trailing space.
  EXPECT_EQ(Testing::readFileText(path), std::string(sampleLine) + "1969-12-31T23:59:59.999Z ERROR   0 \n");
  EXPECT_EQ(Testing::permissions(path), 0600);
  EXPECT_FALSE(std::filesystem::exists(temp / "other.log"));
}

TEST(DefaultSinkTest, WritesToStandardErrorWithoutAUsableFile) {
  TempDirectory temp;
  Testing::writeFileText(temp / "blocker", "not a directory");
  // Three cases: unset, empty, and a path whose parent is a regular file, so the log file cannot
  // be created.
  const std::optional<std::string> settings[] = {std::nullopt, "", (temp / "blocker" / "x.log").string()};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    const std::filesystem::path captured = temp / "stderr.txt";
    std::filesystem::remove(captured);
    const int status = Testing::runInChildProcess([&] {
      // Standard error of the child is sent to a file the parent can read. The child returns 2 if
      // that redirection fails.
      const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 2;
      defaultSinkWith(setting)->write(sampleEntry());
      return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string text = Testing::readFileText(captured);
    // Only a non-empty setting that fails produces a reason line. An unset or empty setting writes
    // the entry alone.
    if (setting && !setting->empty()) {
      // After one line that says why the file is not used.
      const std::vector<std::string> lines = Testing::splitLines(text);
      ASSERT_EQ(lines.size(), 2U) << text;
      EXPECT_NE(lines[0].find((temp / "blocker").string() + ": is not a directory"), std::string::npos) << lines[0];
      EXPECT_EQ(lines[1] + "\n", sampleLine);
    } else {
      EXPECT_EQ(text, sampleLine);
    }
  }
}

// A log file the sink did not make and that is not safely its own: never
// followed, waited on, written or re-moded. Entries go to standard error
// after one line that says why.
TEST(DefaultSinkTest, APlantedLogFileIsRefusedAndEntriesGoToStandardError) {
  namespace fs = std::filesystem;
  // Each case names a planted object, says whether building it needs root, and gives the text the
  // reason line must contain.
  struct Case {
    const char* name;
    bool needsRoot;
    // Plants in `d` and returns the log file's path and the path at fault.
    std::function<std::pair<fs::path, fs::path>(const fs::path& d)> plant;
    const char* problem;
  };
  // Plants a regular file with the given mode. The log file is itself the path at fault.
  const auto file = [](const fs::path& d, fs::perms perms) {
    Testing::writeFileText(d / "log", "planted\n");
    fs::permissions(d / "log", perms);
    return std::pair{d / "log", d / "log"};
  };
  const Case cases[] = {
      {"a link to a file", false,
       [](const fs::path& d) {
         Testing::writeFileText(d / "elsewhere", "planted\n");
         fs::create_symlink(d / "elsewhere", d / "log");
         return std::pair{d / "log", d / "log"};
       },
       "is a symbolic link"},
      {"a FIFO", false,
       [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "log").c_str(), 0600), 0);
         return std::pair{d / "log", d / "log"};
       },
       "is not a regular file"},
      {"a directory", false,
       [](const fs::path& d) {
         fs::create_directory(d / "log");
         return std::pair{d / "log", d / "log"};
       },
       "is not a regular file"},
      {"the null device", false, [](const fs::path&) { return std::pair{fs::path("/dev/null"), fs::path("/dev/null")}; },
       "is not a regular file"},
      {"a file of ours others can write", false,
       [&](const fs::path& d) {
         return file(d, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write |
                            fs::perms::others_read | fs::perms::others_write);
       },
       "is writable by group or others"},
      {"another user's file", true,
       [&](const fs::path& d) {
         const auto paths = file(d, fs::perms::owner_read | fs::perms::owner_write);
         EXPECT_EQ(::chown(paths.first.c_str(), Testing::otherUser, Testing::otherUser), 0);
         return paths;
       },
       "is owned by uid 65534"},
      {"a directory others can rearrange", false,
       [](const fs::path& d) {
         fs::create_directory(d / "open");
         fs::permissions(d / "open", fs::perms::all);
         return std::pair{d / "open" / "log", d / "open"};
       },
       "is writable by group or others and not sticky"},
  };
  // Takes a snapshot of the path without following a final link: its mode, its owner and, for a
  // regular file, its contents. If lstat fails it returns "missing". Comparing snapshots taken
  // before and after shows whether the sink touched the path.
  const auto describe = [](const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::string("missing");
    std::string text = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid);
    if (S_ISREG(status.st_mode)) text += " " + Testing::readFileText(path);
    return text;
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The case that chowns a file to another user is skipped when the test does not run as root.
    if (Testing::skipsForWantOfRoot(testCase.needsRoot, testCase.name)) continue;
    TempDirectory temp;
    // Not a structured binding: clang 14 does not let lambdas capture those.
    const auto planted = testCase.plant(temp.path());
    const auto& logPath = planted.first;
    const auto& atFault = planted.second;
    const std::string before = describe(logPath);
    const std::string elsewhere = describe(temp / "elsewhere");
    const fs::path captured = temp / "stderr.txt";
    // Opening a FIFO for writing blocks while nothing reads it. This child therefore runs with a
    // bound, unlike the others in this file.
    const int status = Testing::runInBoundedChildProcess(
        [&] {
          const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 2;
          const std::shared_ptr<LogSink> sink = defaultSinkWith(logPath.string());
          sink->write(sampleEntry());
          // Two writes check that the reason is given once, not once per entry.
          sink->write(sampleEntry());
          return 0;
        },
        10);
    EXPECT_EQ(status, 0);
    const std::vector<std::string> lines = Testing::splitLines(Testing::readFileText(captured));
    EXPECT_EQ(describe(logPath), before) << "the planted file changed";
    EXPECT_EQ(describe(temp / "elsewhere"), elsewhere) << "the link was followed";
    // Any count other than three lines means the reason was repeated, was missing, or entries were
    // lost. The case stops here so that the index checks below do not read out of range.
    if (lines.size() != 3U) {
      ADD_FAILURE() << "expected a line saying why and the two entries, got:\n" << Testing::readFileText(captured);
      continue;
    }
    // The reason line has the shape of a log entry: level ERROR, with "Logger" as its file name.
    EXPECT_NE(lines[0].find(" ERROR Logger "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(atFault.string() + ": " + testCase.problem), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; entries go to standard error")) << lines[0];
    EXPECT_EQ(lines[1] + "\n", sampleLine);
    EXPECT_EQ(lines[2] + "\n", sampleLine);
  }
}

TEST(DefaultSinkTest, RestoredDefaultReadsTheSettingAndEntriesStayWhole) {
  // Each child makes its own default, as a fresh process would.
  constexpr int children = 4;
  constexpr int entriesPerChild = 200;
  TempDirectory temp;
  const std::filesystem::path path = temp / "diagnostics.log";
  const std::string longMessage(3000, 'm');
  // Four children each write 200 entries of over 3000 bytes each into one file. Entries that
  // interleaved or were cut short would break the line checks below.
  const std::vector<int> statuses = Testing::runGatedChildren(children, [&](int child) {
    const Platform::Env env = Testing::envWithSettings({{logFileSetting, path.string()}});
    for (int n = 0; n < entriesPerChild; ++n) {
      logError(env, [&] { return Logger::Message(std::to_string(child) + " " + std::to_string(n) + " " + longMessage); },
               __FILE__, "restore test()", 4242);
    }
    return 0;
  });
  ASSERT_EQ(statuses, std::vector<int>(children, 0));

  const std::vector<std::string> lines = Testing::splitLines(Testing::readFileText(path));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(children * entriesPerChild));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.ends_with(longMessage)) << line.substr(0, 120);
    // The first 24 characters are the timestamp, so sscanf starts parsing right after them.
    ASSERT_TRUE(Testing::isTimestampShape(line.substr(0, 24))) << line.substr(0, 120);
    int child = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 24, " ERROR LoggerTests restore\\x20test() 4242 %d %d ", &child, &n), 2)
        << line.substr(0, 120);
    // Rebuilding the line from the parsed numbers rejects any extra or missing characters that
    // sscanf's whitespace matching would let through.
    EXPECT_EQ(line, line.substr(0, 24) + " ERROR LoggerTests restore\\x20test() 4242 " + std::to_string(child) + " " +
                        std::to_string(n) + " " + longMessage);
    seen.insert({child, n});
  }
  // 800 lines with 800 distinct (child, n) pairs: no entry was duplicated. Together with the count
  // checked above, this means none was lost.
  EXPECT_EQ(seen.size(), lines.size());
}

}  // namespace
}  // namespace KelmCrypt::Scrivant
