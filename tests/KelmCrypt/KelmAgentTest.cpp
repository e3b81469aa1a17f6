// KelmAgent: the base path taken from the launch daemon's property list (or
// the default) on the first access, and the paths derived from it. Each test
// (and each case) starts from a fresh Env whose base path comes from the
// launch daemon's property list, as the process default's does, and points
// the setting at property lists of its own.
#include "kelmcrypt/KelmAgent.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KelmCrypt/ProcessEnv.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

constexpr const char* settingName = "KELMCRYPT_LAUNCH_DAEMON_PLIST";
constexpr const char* standardPlist = "/Library/LaunchDaemons/com.dravolen.fenwarde.fwagentservice.plist";
const std::string defaultBase = "/Library/Dravolen/Kelm_Agent";

// A launch daemon's property list with `entry` among its other keys.
std::string launchDaemonXml(const std::string& entry) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>Label</key><string>com.example.agent</string>\n"
         "<key>ProgramArguments</key><array><string>/opt/agent/bin/agentd</string></array>\n" +
         entry +
         "\n<key>RunAtLoad</key><true/>\n"
         "</dict></plist>\n";
}

std::string workingDirectory(const std::string& value) {
  return launchDaemonXml("<key>WorkingDirectory</key><string>" + value + "</string>");
}

// Counts how often a file is opened, through inotify: the kernel queues the
// event inside open(), so no waiting is needed. Closes are watched too so
// that two opens in sequence are two events rather than one merged one.
class OpenCounter {
 public:
  explicit OpenCounter(const std::filesystem::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool available() const { return fd_ >= 0; }

  // Opens since the last call.
  int opens() {
    int count = 0;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        if ((event.mask & IN_OPEN) != 0) ++count;
        at += sizeof event + event.len;
      }
    }
    return count;
  }

 private:
  int fd_;
};

class KelmAgentTest : public ::testing::Test {
 protected:
  // The setting as the test's Envs give it (nullopt: unset), changed by
  // useSetting; every other setting is the process's.
  std::shared_ptr<std::optional<std::string>> setting_ = std::make_shared<std::optional<std::string>>();

  // An Env in the never-accessed state, its base path to come from the
  // launch daemon's property list that its settings name.
  Platform::Env freshAgent() const {
    return makeEnv([setting = setting_](Platform::Env::Parts& parts) {
      parts.settings = [setting, process = parts.settings](std::string_view name) {
        return name == settingName ? *setting : process(name);
      };
      parts.basePath = [settings = parts.settings] { return detail::launchDaemonBasePath(settings); };
    });
  }

  Platform::Env agent = freshAgent();

  // Writes `content` as a property list and names it in the setting.
  std::filesystem::path useLaunchDaemonPlist(const std::string& content, const std::string& name = "daemon.plist") {
    const auto path = directory_ / name;
    writeFileText(path, content);
    useSetting(path.string());
    return path;
  }
  void useSetting(std::optional<std::string> value) { *setting_ = std::move(value); }

  TempDirectory directory_;
};

TEST_F(KelmAgentTest, DefaultWhenThereIsNoPropertyList) {
  useSetting((directory_ / "none.plist").string());
  EXPECT_EQ(agent.basePath(), "/Library/Dravolen/Kelm_Agent");
  EXPECT_EQ(detail::agentPath(agent), "/Library/Dravolen/Kelm_Agent/bin");
  EXPECT_EQ(detail::logsPath(agent), "/Library/Dravolen/Kelm_Agent/logs");
  EXPECT_EQ(detail::userLogsPath(agent), "/Library/Dravolen/Kelm_Agent/logs/UserLogs");
  EXPECT_EQ(detail::dataPath(agent), "/Library/Dravolen/Kelm_Agent/data");
  EXPECT_EQ(detail::vaultPath(agent), "/Library/Dravolen/Kelm_Agent/data/vault");
}

TEST_F(KelmAgentTest, PathsFromTheWorkingDirectory) {
  useLaunchDaemonPlist(workingDirectory("/opt/agent/bin"));
  EXPECT_EQ(agent.basePath(), "/opt/agent");
  EXPECT_EQ(detail::agentPath(agent), "/opt/agent/bin");
  EXPECT_EQ(detail::logsPath(agent), "/opt/agent/logs");
  EXPECT_EQ(detail::userLogsPath(agent), "/opt/agent/logs/UserLogs");
  EXPECT_EQ(detail::dataPath(agent), "/opt/agent/data");
  EXPECT_EQ(detail::vaultPath(agent), "/opt/agent/data/vault");
}

TEST_F(KelmAgentTest, BasePathFromEachKindOfPropertyList) {
  const struct {
    const char* name;
    std::string content;
    std::string base;
  } cases[] = {
      {"trailing slash", workingDirectory("/opt/agent/bin/"), "/opt/agent"},
      {"repeated slashes", workingDirectory("/opt//agent//bin"), "/opt/agent"},
      {"one relative component", workingDirectory("bin"), ""},
      {"empty working directory", workingDirectory(""), ""},
      {"the root", workingDirectory("/"), "/"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + workingDirectory("/opt/agent/bin"), "/opt/agent"},
      {"key missing", launchDaemonXml(""), defaultBase},
      {"key differs in case", launchDaemonXml("<key>workingDirectory</key><string>/opt/x/bin</string>"),
       defaultBase},
      {"only a nested key",
       launchDaemonXml("<key>EnvironmentVariables</key><dict><key>WorkingDirectory</key>"
                       "<string>/opt/x/bin</string></dict>"),
       defaultBase},
      {"a number", launchDaemonXml("<key>WorkingDirectory</key><integer>42</integer>"), defaultBase},
      {"data holding a path", launchDaemonXml("<key>WorkingDirectory</key><data>L29wdC94L2Jpbg==</data>"),
       defaultBase},
      {"top level is an array",
       "<plist version=\"1.0\"><array><dict><key>WorkingDirectory</key><string>/opt/x/bin</string></dict>"
       "</array></plist>",
       defaultBase},
      {"not a property list", "WorkingDirectory=/opt/x/bin\n", defaultBase},
      {"cut short", workingDirectory("/opt/x/bin").substr(0, 200), defaultBase},
  };
  for (const auto& c : cases) {
    agent = freshAgent();
    useLaunchDaemonPlist(c.content);
    EXPECT_EQ(agent.basePath(), c.base) << c.name;
    EXPECT_EQ(detail::agentPath(agent), c.base + "/bin") << c.name;
  }
}

TEST_F(KelmAgentTest, BinaryPropertyListFromTheCorpus) {
  useSetting(testDataPath("plist/launchd_ok.bin.plist").string());
  EXPECT_EQ(agent.basePath(), "/opt/agent");
  agent = freshAgent();
  useSetting(testDataPath("plist/bin_deep_nesting.bin.plist").string());
  EXPECT_EQ(agent.basePath(), defaultBase);
}

TEST_F(KelmAgentTest, WrittenBasePathIsJoinedAsItStands) {
  useLaunchDaemonPlist(workingDirectory("/opt/agent/bin"));
  agent.setBasePath("/srv/a");
  EXPECT_EQ(detail::logsPath(agent), "/srv/a/logs");
  agent.setBasePath("/srv/a/");
  EXPECT_EQ(detail::logsPath(agent), "/srv/a//logs");
  EXPECT_EQ(detail::vaultPath(agent), "/srv/a//data/vault");
  agent.setBasePath("");
  EXPECT_EQ(detail::agentPath(agent), "/bin");
  EXPECT_EQ(agent.basePath(), "");
}

TEST_F(KelmAgentTest, WriteAsFirstAccessReadsThePropertyListOnceAndWins) {
  const auto plist = useLaunchDaemonPlist(workingDirectory("/opt/agent/bin"));
  OpenCounter counter(plist);
  if (!counter.available()) GTEST_SKIP() << "no inotify";

  agent.setBasePath("/srv/w");
  EXPECT_EQ(counter.opens(), 1);
  // A read after the write must not run the first-access set-up again.
  EXPECT_EQ(agent.basePath(), "/srv/w");
  EXPECT_EQ(detail::vaultPath(agent), "/srv/w/data/vault");
  EXPECT_EQ(counter.opens(), 0);
}

TEST_F(KelmAgentTest, PropertyListAndSettingAreReadOnlyOnFirstAccess) {
  const auto plist = useLaunchDaemonPlist(workingDirectory("/opt/agent/bin"));
  OpenCounter counter(plist);
  if (!counter.available()) GTEST_SKIP() << "no inotify";

  EXPECT_EQ(detail::dataPath(agent), "/opt/agent/data");
  writeFileText(plist, workingDirectory("/opt/changed/bin"));
  counter.opens();  // the rewrite above
  useLaunchDaemonPlist(workingDirectory("/opt/other/bin"), "other.plist");
  EXPECT_EQ(agent.basePath(), "/opt/agent");
  EXPECT_EQ(detail::agentPath(agent), "/opt/agent/bin");
  EXPECT_EQ(counter.opens(), 0);

  agent = freshAgent();
  EXPECT_EQ(agent.basePath(), "/opt/other");
}

TEST_F(KelmAgentTest, UnsetOrEmptySettingReadsTheStandardPlace) {
  if (std::filesystem::exists(standardPlist)) GTEST_SKIP() << "an agent is installed on this machine";
  useSetting(std::nullopt);
  EXPECT_EQ(agent.basePath(), defaultBase);
  agent = freshAgent();
  useSetting("");
  EXPECT_EQ(agent.basePath(), defaultBase);
}

TEST_F(KelmAgentTest, ConcurrentFirstAccessReadsOnceAndAgrees) {
  const auto plist = useLaunchDaemonPlist(workingDirectory("/opt/agent/bin"));
  OpenCounter counter(plist);
  if (!counter.available()) GTEST_SKIP() << "no inotify";

  constexpr int threads = 8;
  // Repeated, since a race shows only when the threads happen to collide.
  for (int round = 0; round < 25; ++round) {
    agent = freshAgent();
    std::latch start(threads);
    std::vector<std::string> bases(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        start.arrive_and_wait();
        const auto index = static_cast<std::size_t>(i);
        if (i % 2 == 0) {
          bases[index] = agent.basePath();
        } else {
          const std::string vault = detail::vaultPath(agent);
          bases[index] = vault.ends_with("/data/vault") ? vault.substr(0, vault.size() - 11) : "?" + vault;
        }
      });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& base : bases) EXPECT_EQ(base, "/opt/agent") << "round " << round;
    EXPECT_EQ(counter.opens(), 1) << "round " << round;
  }
}

// The public interface is the process default's base path: what it sets
// is what the library's own objects use. In a child, which leaves this
// process's default alone.
TEST_F(KelmAgentTest, ThePublicInterfaceIsTheProcessDefaultsBasePath) {
  const auto plist = useLaunchDaemonPlist(workingDirectory("/opt/agent/bin"));
  EXPECT_EQ(runInChildProcess([&] {
              // The process default reads the process environment: the
              // public interface's own.
              const ScopedEnvironment setting(settingName, plist.string());
              if (KelmAgent::basePath() != "/opt/agent") return 1;
              KelmAgent::setBasePath("/srv/p");
              if (Platform::Env::processDefault().basePath() != "/srv/p") return 2;
              if (KelmAgent::userLogsPath() != "/srv/p/logs/UserLogs" || KelmAgent::agentPath() != "/srv/p/bin") return 3;
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace KelmCrypt::Testing
