// Another local user plants files where a root agent keeps its own: in a
// base path that user may write to (made sticky and world-writable, as /tmp
// is), a child running as uid 65534 puts directories, databases, lock files,
// links, FIFOs and binding files in place. The library, as root, must refuse
// each with an error naming the path and the problem: never use, follow,
// write or wait on what it did not make. Every library call runs in a child
// with a time bound, so that a hang fails the case instead of the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "KelmCrypt/MachineBinding.h"
#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "Scrivant/Logger.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

namespace fs = std::filesystem;
using Tollvane::VaultError;
using Code = VaultError::Code;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Type, mode, owner and bytes of every entry at and below `path`, links not
// followed.
std::map<std::string, std::string> snapshot(const fs::path& path) {
  std::map<std::string, std::string> tree;
  const auto describe = [&](const fs::path& entry) {
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) return;
    std::string text = std::to_string(status.st_mode) + " uid " + std::to_string(status.st_uid);
    if (S_ISREG(status.st_mode)) text += " " + Testing::readFileText(entry);
    if (S_ISLNK(status.st_mode)) text += " -> " + fs::read_symlink(entry).string();
    tree[entry.string()] = text;
  };
  describe(path);
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) describe(entry.path());
  }
  return tree;
}

// The error a vault call throws: its code (-1 for none) and text.
struct Outcome {
  int code = -1;
  std::string what;
};

Outcome outcomeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const VaultError& error) {
    return {static_cast<int>(error.code()), error.what()};
  } catch (const std::exception& error) {
    return {-2, error.what()};
  }
  return {};
}

class PlantedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root, to run a child as another user (uid 65534)";
    fs::permissions(root.path(), fs::perms::others_exec, fs::perm_options::add);
    // The machine binding both users know: the worst case, in which the
    // other user could derive the master credentials of root's vaults.
    Testing::writeFileText(root / "uuid", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n");
  }

  // A directory the other user may write to, as /tmp: root's, mode 1777.
  fs::path shared(const fs::path& path) const {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::all | fs::perms::sticky_bit);
    return path;
  }

  // Runs `body` as the other user; fails the test when it does not succeed.
  void asOtherUser(const std::function<bool()>& body) const {
    const int status = Testing::runAsOtherUser([&] { return body() ? 0 : 1; }, 30);
    ASSERT_EQ(status, 0) << "the other user's planting failed";
  }

  // Runs `body` as the library's user (root) in a bounded child, with the
  // agent installed at `base`; `body` returns 0 when all is as expected.
  int asAgent(const fs::path& base, const std::function<int()>& body,
              std::optional<std::string> bindingFile = std::nullopt) const {
    return Testing::runInBoundedChildProcess(
        [&] {
          const Testing::ScopedEnvironment uuid(detail::platformUuidFileSetting,
                                                bindingFile ? std::nullopt : std::optional((root / "uuid").string()));
          const Testing::ScopedEnvironment binding(detail::bindingFileSetting, bindingFile);
          KelmAgent::setBasePath(base.string());
          return body();
        },
        30);
  }

  // Root's library call must fail with `code`, naming `path` and `problem`.
  int refusedWith(const std::function<void()>& call, Code code, const fs::path& path, const std::string& problem) const {
    const Outcome outcome = outcomeOf(call);
    if (outcome.code != static_cast<int>(code) || !contains(outcome.what, path.string() + ": ") ||
        !contains(outcome.what, problem)) {
      std::fprintf(stderr, "expected code %d naming %s and \"%s\", got %d: %s\n", static_cast<int>(code),
                   path.c_str(), problem.c_str(), outcome.code, outcome.what.c_str());
      return 1;
    }
    return 0;
  }

  // What a child of root's printed on standard error after logging one
  // entry ("an entry of root's") with KELMCRYPT_LOG_FILE naming `log`; empty
  // when the child could not run.
  std::string stderrOfAnEntryLoggedTo(const fs::path& log) const {
    const fs::path captured = root / "stderr.txt";
    const int status = Testing::runInBoundedChildProcess(
        [&] {
          const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 2;
          // The default sink of an Env reads the setting of that Env.
          const Platform::Env env = Testing::envWithSettings({{"KELMCRYPT_LOG_FILE", log.string()}});
          Scrivant::logError(env, [] { return Scrivant::Logger::Message("an entry of root's"); }, __FILE__, "test", 1);
          return 0;
        },
        30);
    EXPECT_EQ(status, 0);
    return status == 0 ? Testing::readFileText(captured) : std::string();
  }

  Testing::TempDirectory root;
};

// The reproduction: another user made the vault tree (with the master
// credentials the shared binding gives) in a base path they may write to.
// Root's store is refused, so the value never reaches their files, and what
// they read back is only their own.
TEST_F(PlantedFiles, RootNeverStoresIntoAVaultAnotherUserMade) {
  const fs::path base = shared(root / "agent");
  asOtherUser([&] {
    const Testing::ScopedEnvironment uuid(detail::platformUuidFileSetting, (root / "uuid").string());
    KelmAgent::setBasePath(base.string());
    KelmVaultManager("Agent", "Security").store("bait", "Bait");
    return fs::exists(base / "data" / "vault" / "Agent");
  });
  EXPECT_EQ(asAgent(base,
                    [&] {
                      return refusedWith([] { KelmVaultManager("Agent", "Security").store("root's secret", "ApprovalKey"); },
                                         Code::storage, base / "data", "is owned by uid 65534");
                    }),
            0);
  asOtherUser([&] {
    const Testing::ScopedEnvironment uuid(detail::platformUuidFileSetting, (root / "uuid").string());
    KelmAgent::setBasePath(base.string());
    KelmVaultManager vault("Agent", "Security", KelmVaultManager::ExistingOnly{});
    const Outcome read = outcomeOf([&] { vault.retrieveValue("ApprovalKey"); });
    return read.code == static_cast<int>(Code::notFound) && vault.listKeys() == std::vector<std::string>{"Bait"};
  });
}

// The path above an installation counts too: a directory on the way that
// another user owns, or that others can write without the sticky bit, lets
// them put another tree in the place of everything below it (swap two
// installations, move data/ aside). Root's vault calls refuse such a path,
// naming the directory, and change nothing; a sticky directory such as
// /tmp is fine.
TEST_F(PlantedFiles, AnInstallationBelowADirectoryOthersCanChangeIsRefused) {
  struct Case {
    const char* name;
    // Makes the base path below `above`, which the case shapes; returns
    // the directory the refusal must name, or nothing when the
    // installation is to be used.
    std::function<std::optional<fs::path>(const fs::path& above, const fs::path& base)> shape;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"a directory above owned by another user",
       [](const fs::path& above, const fs::path&) -> std::optional<fs::path> {
         EXPECT_EQ(::chown(above.c_str(), Testing::otherUser, Testing::otherUser), 0);
         return above;
       },
       "is owned by uid 65534"},
      {"a directory above writable by its group",
       [](const fs::path& above, const fs::path&) -> std::optional<fs::path> {
         fs::permissions(above, fs::perms::group_write, fs::perm_options::add);
         return above;
       },
       "is writable by group or others and not sticky"},
      {"a base path writable by others, its data directory made before",
       [](const fs::path&, const fs::path& base) -> std::optional<fs::path> {
         fs::create_directory(base / "data");
         fs::permissions(base, fs::perms::all);
         return base;
       },
       "is writable by group or others"},
      {"a sticky directory above writable by all, as /tmp",
       [](const fs::path& above, const fs::path&) -> std::optional<fs::path> {
         fs::permissions(above, fs::perms::all | fs::perms::sticky_bit);
         return std::nullopt;
       },
       ""},
  };
  int index = 0;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const fs::path above = root / ("above-" + std::to_string(index++));
    const fs::path base = above / "agent";
    fs::create_directories(base);
    fs::permissions(above, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(base, fs::perms::owner_all);
    const std::optional<fs::path> refused = testCase.shape(above, base);
    const auto before = snapshot(above);
    EXPECT_EQ(asAgent(base,
                      [&] {
                        if (!refused) {
                          KelmVaultManager("Agent", "Security").store("root's secret", "ApprovalKey");
                          return 0;
                        }
                        return refusedWith([] { KelmVaultManager("Agent", "Security").store("root's secret", "ApprovalKey"); },
                                           Code::storage, *refused, testCase.problem);
                      }),
              0);
    if (refused) {
      EXPECT_EQ(snapshot(above), before) << "something was made below a path others can change";
    }
  }
}

// Each thing the other user can put on the way to root's vaults, lock file,
// access log or binding secret.
TEST_F(PlantedFiles, EachPlantedEntryIsRefusedWithItsPathAndNeverUsed) {
  struct Case {
    const char* name;
    // Prepares root's side in `base` and plants as the other user; returns
    // the paths whose state must not change.
    std::function<std::vector<fs::path>(const fs::path& base)> plant;
    // Root's call and what it must say (run in the agent's child).
    std::function<int(const fs::path& base)> check;
    std::optional<std::string> bindingFile = std::nullopt;
  };
  const auto openVault = [] { KelmVaultManager("Agent", "Security").store("root's secret", "ApprovalKey"); };
  const fs::path theirs = shared(root / "theirs");
  const fs::path rootOnly = root / "root-only";
  fs::create_directory(rootOnly);
  Testing::writeFileText(rootOnly / "file", "root's file\n");
  const auto vaultRefused = [&](const fs::path& path, const std::string& problem) {
    return [=, this](const fs::path&) { return refusedWith(openVault, Code::storage, path, problem); };
  };
  // The vault works; the access-log row is dropped with one entry naming
  // `path` and `problem`.
  const auto rowDropped = [&](const fs::path& path, const std::string& problem) {
    return [=](const fs::path& base) {
      Testing::CapturedLog log;
      detail::KelmVaultManagerAccess::open(log.env(), "Agent", "Security", Platform::Creation::createMissing)
          ->store("root's secret", "ApprovalKey");
      const auto entries = log.entries();
      const std::string logFile = (base / "logs" / "UserLogs" / "vaultaccess.log").string();
      if (entries.size() != 1 || !contains(entries[0].message, logFile) ||
          !contains(entries[0].message, path.string() + ": " + problem)) {
        for (const auto& entry : entries) std::fprintf(stderr, "entry: %s\n", entry.message.c_str());
        return 1;
      }
      return 0;
    };
  };
  const Case cases[] = {
      {"their directory in place of data",
       [&](const fs::path& base) {
         shared(base);
         asOtherUser([&] { return fs::create_directory(base / "data"); });
         return std::vector{base / "data"};
       },
       [&](const fs::path& base) { return vaultRefused(base / "data", "is owned by uid 65534")(base); }},
      {"their link in place of data, to a directory of root's",
       [&](const fs::path& base) {
         shared(base);
         asOtherUser([&] {
           fs::create_directory_symlink(rootOnly, base / "data");
           return true;
         });
         return std::vector{base / "data", rootOnly};
       },
       [&](const fs::path& base) {
         return vaultRefused(base / "data", "is a symbolic link owned by uid 65534")(base);
       }},
      {"their vault directory",
       [&](const fs::path& base) {
         shared(base / "data");
         asOtherUser([&] {
           fs::create_directory(base / "data" / "vault");
           fs::permissions(base / "data" / "vault", fs::perms::all);
           return true;
         });
         return std::vector{base / "data" / "vault"};
       },
       [&](const fs::path& base) { return vaultRefused(base / "data" / "vault", "is owned by uid 65534")(base); }},
      {"their link in place of the vault directory",
       [&](const fs::path& base) {
         shared(base / "data");
         asOtherUser([&] {
           fs::create_directory(theirs / "vault");
           fs::create_directory_symlink(theirs / "vault", base / "data" / "vault");
           return true;
         });
         return std::vector{base / "data" / "vault", theirs / "vault"};
       },
       [&](const fs::path& base) { return vaultRefused(base / "data" / "vault", "is a symbolic link")(base); }},
      {"a vault directory they can write, with their database in it",
       [&](const fs::path& base) {
         shared(base / "data" / "vault");
         asOtherUser([&] {
           Testing::writeFileText(base / "data" / "vault" / "Agent", "");
           return true;
         });
         return std::vector{base / "data" / "vault"};
       },
       [&](const fs::path& base) {
         return vaultRefused(base / "data" / "vault", "is writable by group or others")(base);
       }},
      {"their lock file",
       [&](const fs::path& base) {
         shared(base / "data");
         asOtherUser([&] {
           Testing::writeFileText(base / "data" / "vault.lock", std::string("KelmCrypt lock 1") + std::string(4080, '\0'));
           return true;
         });
         return std::vector{base / "data" / "vault.lock"};
       },
       [&](const fs::path& base) { return vaultRefused(base / "data" / "vault.lock", "is owned by uid 65534")(base); }},
      {"a FIFO as the lock file",
       [&](const fs::path& base) {
         shared(base / "data");
         asOtherUser([&] { return ::mkfifo((base / "data" / "vault.lock").c_str(), 0666) == 0; });
         return std::vector{base / "data" / "vault.lock"};
       },
       [&](const fs::path& base) { return vaultRefused(base / "data" / "vault.lock", "is not a regular file")(base); }},
      {"their link as the lock file, to a file of root's",
       [&](const fs::path& base) {
         shared(base / "data");
         asOtherUser([&] {
           fs::create_symlink(rootOnly / "file", base / "data" / "vault.lock");
           return true;
         });
         return std::vector{base / "data" / "vault.lock", rootOnly};
       },
       [&](const fs::path& base) { return vaultRefused(base / "data" / "vault.lock", "is a symbolic link")(base); }},
      {"their link in place of logs",
       [&](const fs::path& base) {
         shared(base);
         asOtherUser([&] {
           fs::create_directory(theirs / "logs");
           fs::create_directory_symlink(theirs / "logs", base / "logs");
           return true;
         });
         return std::vector{base / "logs", theirs / "logs"};
       },
       [&](const fs::path& base) { return rowDropped(base / "logs", "is a symbolic link owned by uid 65534")(base); }},
      {"their link in place of the log directory",
       [&](const fs::path& base) {
         shared(base / "logs");
         asOtherUser([&] {
           fs::create_directory(theirs / "UserLogs");
           fs::create_directory_symlink(theirs / "UserLogs", base / "logs" / "UserLogs");
           return true;
         });
         return std::vector{base / "logs" / "UserLogs", theirs / "UserLogs"};
       },
       [&](const fs::path& base) { return rowDropped(base / "logs" / "UserLogs", "is a symbolic link")(base); }},
      {"their log directory with a FIFO as the log",
       [&](const fs::path& base) {
         shared(base / "logs");
         asOtherUser([&] {
           fs::create_directory(base / "logs" / "UserLogs");
           fs::permissions(base / "logs" / "UserLogs", fs::perms::all);
           return ::mkfifo((base / "logs" / "UserLogs" / "vaultaccess.log").c_str(), 0666) == 0;
         });
         return std::vector{base / "logs" / "UserLogs"};
       },
       [&](const fs::path& base) { return rowDropped(base / "logs" / "UserLogs", "is owned by uid 65534")(base); }},
      {"their directory in place of the binding secret's",
       [&](const fs::path&) {
         asOtherUser([&] {
           fs::create_directory(theirs / "machine");
           Testing::writeFileText(theirs / "machine" / "binding", std::string(32, 'x'));
           fs::permissions(theirs / "machine" / "binding", fs::perms::owner_read);
           return true;
         });
         return std::vector{theirs / "machine"};
       },
       [&](const fs::path&) {
         return refusedWith([] { KelmVaultManager("Agent", "Security"); }, Code::bindingUnreadable, theirs / "machine",
                            "is owned by uid 65534");
       },
       (theirs / "machine" / "binding").string()},
      {"their link in place of the binding secret's directory",
       [&](const fs::path&) {
         asOtherUser([&] {
           fs::create_directory(theirs / "their-machine");
           fs::create_directory_symlink(theirs / "their-machine", theirs / "linked-machine");
           return true;
         });
         return std::vector{theirs / "their-machine", theirs / "linked-machine"};
       },
       [&](const fs::path&) {
         return refusedWith([] { KelmVaultManager("Agent", "Security"); }, Code::bindingUnreadable,
                            theirs / "linked-machine", "is a symbolic link");
       },
       (theirs / "linked-machine" / "binding").string()},
      {"root's binding directory below one of theirs",
       [&](const fs::path&) {
         asOtherUser([&] { return fs::create_directory(theirs / "above"); });
         // Root's own directories inside theirs: they can rename them away
         // and put others in their place.
         fs::create_directories(theirs / "above" / "lib" / "machine");
         fs::permissions(theirs / "above" / "lib" / "machine", fs::perms::owner_all);
         return std::vector{theirs / "above"};
       },
       [&](const fs::path&) {
         return refusedWith([] { KelmVaultManager("Agent", "Security"); }, Code::bindingUnreadable, theirs / "above",
                            "is owned by uid 65534");
       },
       (theirs / "above" / "lib" / "machine" / "binding").string()},
  };
  int index = 0;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const fs::path base = root / ("agent-" + std::to_string(index++));
    if (testCase.bindingFile && ::access(detail::productUuidFile, R_OK) == 0) {
      std::printf("[ skipped  ] %s: the firmware's product UUID comes before a binding secret here\n", testCase.name);
      continue;
    }
    const std::vector<fs::path> watched = testCase.plant(base);
    // The installation's base path exists, unless the case planted
    // something in its place: the library makes no installation.
    if (!fs::exists(fs::symlink_status(base))) fs::create_directory(base);
    std::map<std::string, std::string> before;
    for (const fs::path& path : watched) before.merge(snapshot(path));
    EXPECT_EQ(asAgent(base, [&] { return testCase.check(base); }, testCase.bindingFile), 0);
    std::map<std::string, std::string> after;
    for (const fs::path& path : watched) after.merge(snapshot(path));
    EXPECT_EQ(after, before) << "a planted entry, or what it leads to, changed";
  }
}

// A database the other user made (a real vault of theirs), moved into root's
// own vault directory as a copy keeping its owner would be: refused by name.
TEST_F(PlantedFiles, TheirDatabaseInRootsVaultDirectoryIsRefused) {
  const fs::path base = root / "agent";
  fs::create_directory(base);
  ASSERT_EQ(asAgent(base,
                    [] {
                      KelmVaultManager("Tools", "Main").store("root's", "Key");
                      return 0;
                    }),
            0);
  const fs::path theirBase = shared(root / "theirs");
  asOtherUser([&] {
    const Testing::ScopedEnvironment uuid(detail::platformUuidFileSetting, (root / "uuid").string());
    KelmAgent::setBasePath(theirBase.string());
    KelmVaultManager("Agent", "Security").store("bait", "Bait");
    return true;
  });
  const fs::path database = base / "data" / "vault" / "Agent";
  fs::rename(theirBase / "data" / "vault" / "Agent", database);
  const auto before = snapshot(database);
  EXPECT_EQ(asAgent(base,
                    [&] {
                      return refusedWith([] { KelmVaultManager("Agent", "Security").store("root's secret", "ApprovalKey"); },
                                         Code::storage, database, "is owned by uid 65534");
                    }),
            0);
  EXPECT_EQ(snapshot(database), before);
}

// A rotation record and a backup of the other user's beside root's vault
// directory (whose parent they may write to) would make the next rotation
// or recovery put their directory in place of root's and throw root's away.
// They are refused, and root's vault stays as it was.
TEST_F(PlantedFiles, TheirRotationRecordAndBackupNeverReplaceRootsVaults) {
  const fs::path base = root / "agent";
  const fs::path data = shared(base / "data");
  ASSERT_EQ(asAgent(base,
                    [] {
                      KelmVaultManager("Agent", "Security").store("root's secret", "ApprovalKey");
                      return 0;
                    }),
            0);
  asOtherUser([&] {
    fs::create_directory(data / "vault.backup");
    Testing::writeFileText(data / "vault.backup" / "Agent", "theirs");
    Testing::writeFileText(data / "vault.rotating", "KelmCrypt rotation in progress\n");
    return true;
  });
  const auto backupBefore = snapshot(data / "vault.backup");
  auto before = backupBefore;
  before.merge(snapshot(data / "vault.rotating"));
  const auto refusedByName = [&](const std::function<void()>& call) {
    const Outcome outcome = outcomeOf(call);
    if (outcome.code == -1 || !contains(outcome.what, (data / "vault.rotating").string() + ": is owned by uid 65534")) {
      std::fprintf(stderr, "got %d: %s\n", outcome.code, outcome.what.c_str());
      return 1;
    }
    return 0;
  };
  EXPECT_EQ(asAgent(base, [&] { return refusedByName([] { KelmVaultManager::rotateVaultKeys(std::nullopt); }); }), 0);
  EXPECT_EQ(asAgent(base, [&] { return refusedByName([] { KelmVaultManager::recoverInterruptedRotation(); }); }), 0);
  EXPECT_EQ(asAgent(base,
                    [] {
                      return KelmVaultManager("Agent", "Security", KelmVaultManager::ExistingOnly{})
                                         .retrieveValue("ApprovalKey") == "root's secret"
                                 ? 0
                                 : 1;
                    }),
            0);
  auto after = snapshot(data / "vault.backup");
  after.merge(snapshot(data / "vault.rotating"));
  EXPECT_EQ(after, before);

  // A record of root's own (a restore killed after it had moved its backup
  // into place), with their backup beside it: theirs is not put in place.
  fs::remove(data / "vault.rotating");
  Testing::writeFileText(data / "vault.rotating", "");
  EXPECT_EQ(asAgent(base,
                    [&] {
                      const Outcome outcome = outcomeOf([] { KelmVaultManager::recoverInterruptedRotation(); });
                      return contains(outcome.what, (data / "vault.backup").string() + ": is owned by uid 65534") ? 0 : 1;
                    }),
            0);
  EXPECT_EQ(asAgent(base,
                    [] {
                      fs::remove(KelmAgent::vaultPath() + ".rotating");
                      return KelmVaultManager("Agent", "Security", KelmVaultManager::ExistingOnly{})
                                         .retrieveValue("ApprovalKey") == "root's secret"
                                 ? 0
                                 : 1;
                    }),
            0);
  EXPECT_EQ(snapshot(data / "vault.backup"), backupBefore);
}

// The diagnostic log the setting names, pre-made by the other user in a
// directory they may write to: never written, waited on or re-moded; the
// entries go to standard error after one line saying why.
TEST_F(PlantedFiles, APlantedDiagnosticLogIsNotWritten) {
  const fs::path directory = shared(root / "logs");
  const fs::path fifo = directory / "fifo.log";
  const fs::path open = directory / "open.log";
  asOtherUser([&] {
    ::umask(0);
    Testing::writeFileText(open, "theirs\n");
    return ::mkfifo(fifo.c_str(), 0666) == 0;
  });
  for (const fs::path& log : {open, fifo}) {
    SCOPED_TRACE(log);
    const auto before = snapshot(log);
    const std::string text = stderrOfAnEntryLoggedTo(log);
    EXPECT_TRUE(contains(text, log.string() + ": " + (log == open ? "is owned by uid 65534" : "is not a regular file")))
        << text;
    EXPECT_TRUE(contains(text, "an entry of root's")) << text;
    EXPECT_EQ(snapshot(log), before);
  }
}

// A diagnostic log of root's own, in root's own directory, below a directory
// of the other user's: they could move root's directory away and put theirs
// in its place, so the log is not opened at all.
TEST_F(PlantedFiles, ADiagnosticLogBelowADirectoryOfAnotherUserIsNotOpened) {
  const fs::path theirs = shared(root / "theirs");
  asOtherUser([&] { return fs::create_directory(theirs / "above"); });
  const fs::path mine = theirs / "above" / "mine";
  fs::create_directory(mine);
  fs::permissions(mine, fs::perms::owner_all);
  const fs::path log = mine / "diagnostics.log";
  const std::string text = stderrOfAnEntryLoggedTo(log);
  EXPECT_TRUE(contains(text, (theirs / "above").string() + ": is owned by uid 65534")) << text;
  EXPECT_TRUE(contains(text, "an entry of root's")) << text;
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace KelmCrypt
