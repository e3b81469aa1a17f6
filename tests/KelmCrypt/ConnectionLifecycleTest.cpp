// What a process keeps between calls (its connections to vault files, their
// descriptors and write-ahead logs) has a lifecycle of its own: nothing
// crosses a fork, the number kept is bounded and given back, and a secret
// reported as stored reads back whatever the process does afterwards
// (docs/vault-store.md, "Connections"). Every case runs real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Pellarium/Database.h"
#include "Tollvane/Connections.h"
#include "Tollvane/VaultDirectory.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "tests/KelmCrypt/VaultTestSupport.h"

namespace KelmCrypt {
namespace {

namespace fs = std::filesystem;
using Tollvane::VaultError;

// A one-way channel between two processes of a test: one byte per message,
// and the end of the file once every writer has gone (a process that exits
// closes its end).
class Channel {
 public:
  Channel() { EXPECT_EQ(::pipe(ends_), 0); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    closeReading();
    closeWriting();
  }

  void send(char message) const {
    if (::write(ends_[1], &message, 1) != 1) std::abort();
  }
  // The next message, or 0 at the end of the file.
  char receive() const {
    char message = 0;
    ssize_t got = 0;
    while ((got = ::read(ends_[0], &message, 1)) < 0 && errno == EINTR) {
    }
    return got == 1 ? message : 0;
  }
  void closeReading() noexcept { closeEnd(0); }
  void closeWriting() noexcept { closeEnd(1); }

 private:
  void closeEnd(int which) noexcept {
    if (ends_[which] >= 0) ::close(ends_[which]);
    ends_[which] = -1;
  }
  int ends_[2] = {-1, -1};
};

std::string keyOf(const char* prefix, int index) { return std::string(prefix) + std::to_string(index); }

// Forks a process that runs `body` and leaves with exit(), as a program
// does when it ends normally (its exit handlers close what it kept). Its
// status reaches nobody but its parent.
pid_t forkExitingNormally(const std::function<int()>& body) {
  return Testing::forkChild(body, Testing::ChildExit::normally);
}

using Testing::waitForChild;

class ConnectionLifecycle : public Testing::AgentInstallation {
 protected:
  // Every key given reads back with its value in a process of its own, which
  // has inherited nothing.
  void expectStored(const std::string& module, const std::vector<std::pair<std::string, std::string>>& entries) {
    Channel missing;
    EXPECT_EQ(Testing::runInBoundedChildProcess([&] {
                missing.closeReading();
                KelmVaultManager vault(module, "Box", KelmVaultManager::ExistingOnly{});
                int lost = 0;
                for (const auto& [key, value] : entries) {
                  try {
                    if (vault.retrieveValue(key) != value) ++lost;
                  } catch (const VaultError&) {
                    ++lost;
                  }
                }
                missing.send(static_cast<char>(lost));
                return 0;
              }),
              0);
    missing.closeWriting();
    EXPECT_EQ(missing.receive(), 0) << "acknowledged writes were lost";
  }
};

// A parent opens a vault, stores, and forks; the child opens the vault
// itself and writes; the parent closes its vault and ends normally while the
// child is half way. Every write the child was told succeeded reads back.
TEST_F(ConnectionLifecycle, AChildsWritesSurviveItsParentClosingAndEndingFirst) {
  Channel result;
  std::vector<std::pair<std::string, std::string>> expected = {{"Parent", "before the fork"}};
  for (int index = 0; index < 30; ++index) expected.emplace_back(keyOf("Child", index), keyOf("value ", index));

  const int status = Testing::runInBoundedChildProcess([&] {
              result.closeReading();
              Channel halfWay;
              Channel parentAlive;
              auto box = std::make_unique<KelmVaultManager>("Shared", "Box");
              box->store("before the fork", "Parent");
              forkExitingNormally([&] {
                halfWay.closeReading();
                parentAlive.closeWriting();
                KelmVaultManager mine("Shared", "Box");
                for (int index = 0; index < 15; ++index) mine.store(keyOf("value ", index), keyOf("Child", index));
                halfWay.send('h');
                // Returns once the parent has ended.
                static_cast<void>(parentAlive.receive());
                for (int index = 15; index < 30; ++index) mine.store(keyOf("value ", index), keyOf("Child", index));
                result.send('w');
                return 0;
              });
              halfWay.closeWriting();
              result.closeWriting();
              if (halfWay.receive() != 'h') return 1;
              box.reset();
              std::exit(0);
            });
  ASSERT_EQ(status, 0);
  result.closeWriting();
  ASSERT_EQ(result.receive(), 'w') << "the child did not finish its writes";
  EXPECT_EQ(result.receive(), 0);
  expectStored("Shared", expected);
}

// The other way round: the parent lets go of what it kept right after the
// fork and opens the vault again; the child opens it itself; both write in
// turn, the child ends first, the parent writes on and ends normally.
TEST_F(ConnectionLifecycle, AChildThatEndsFirstAndItsParentWriteInTurnAndLoseNothing) {
  std::vector<std::pair<std::string, std::string>> expected = {{"Parent", "before the fork"}};
  for (int index = 0; index < 30; ++index) {
    expected.emplace_back(keyOf("Child", index), keyOf("child ", index));
    expected.emplace_back(keyOf("Parent", index), keyOf("parent ", index));
  }

  const int status = Testing::runInBoundedChildProcess([&] {
              Channel toChild;
              Channel toParent;
              KelmVaultManager("Shared", "Box").store("before the fork", "Parent");
              const pid_t child = forkExitingNormally([&] {
                toChild.closeWriting();
                toParent.closeReading();
                if (toChild.receive() != 'a') return 1;
                KelmVaultManager mine("Shared", "Box");
                for (int index = 0; index < 15; ++index) mine.store(keyOf("child ", index), keyOf("Child", index));
                toParent.send('b');
                if (toChild.receive() != 'c') return 2;
                for (int index = 15; index < 30; ++index) mine.store(keyOf("child ", index), keyOf("Child", index));
                return 0;
              });
              toChild.closeReading();
              toParent.closeWriting();
              Tollvane::VaultDirectory::closeIdleConnections();
              toChild.send('a');
              if (toParent.receive() != 'b') return 1;
              KelmVaultManager box("Shared", "Box");
              for (int index = 0; index < 15; ++index) box.store(keyOf("parent ", index), keyOf("Parent", index));
              toChild.send('c');
              if (waitForChild(child) != 0) return 2;
              for (int index = 15; index < 30; ++index) box.store(keyOf("parent ", index), keyOf("Parent", index));
              std::exit(0);
            });
  ASSERT_EQ(status, 0);
  expectStored("Shared", expected);
}

// A vault kept open across a fork: the child that uses the one it inherited
// gets it opened again in its own process, and the parent's goes on after
// the child ends.
TEST_F(ConnectionLifecycle, AVaultKeptOpenAcrossAForkServesBothSides) {
  std::vector<std::pair<std::string, std::string>> expected = {{"Parent", "before the fork"}};
  for (int index = 0; index < 30; ++index) expected.emplace_back(keyOf("Child", index), keyOf("value ", index));
  for (int index = 0; index < 10; ++index) expected.emplace_back(keyOf("After", index), keyOf("later ", index));

  const int status = Testing::runInBoundedChildProcess([&] {
              KelmVaultManager box("Shared", "Box");
              box.store("before the fork", "Parent");
              const pid_t child = forkExitingNormally([&] {
                // The parent's manager, inherited: opened again here.
                for (int index = 0; index < 10; ++index) box.store(keyOf("value ", index), keyOf("Child", index));
                KelmVaultManager mine("Shared", "Box");
                for (int index = 10; index < 30; ++index) mine.store(keyOf("value ", index), keyOf("Child", index));
                return 0;
              });
              if (waitForChild(child) != 0) return 1;
              for (int index = 0; index < 10; ++index) box.store(keyOf("later ", index), keyOf("After", index));
              if (box.retrieveValue("Child29") != "value 29") return 2;
              std::exit(0);
            });
  ASSERT_EQ(status, 0);
  expectStored("Shared", expected);
}

// A parent that keeps running, opening and closing vaults and closing what
// it keeps idle, while the children it forked write.
TEST_F(ConnectionLifecycle, ChildrenWriteWhileTheirParentOpensAndClosesTheSameVault) {
  constexpr int children = 3;
  constexpr int writes = 40;
  std::vector<std::pair<std::string, std::string>> expected;
  for (int child = 0; child < children; ++child) {
    for (int index = 0; index < writes; ++index) {
      expected.emplace_back(keyOf(keyOf("C", child).c_str(), index * 100), keyOf("value ", index));
    }
  }

  const int status = Testing::runInBoundedChildProcess([&] {
              KelmVaultManager("Shared", "Box").store("before the fork", "Parent");
              KelmVaultManager opened("Other", "Box");
              std::vector<pid_t> pids;
              for (int child = 0; child < children; ++child) {
                pids.push_back(forkExitingNormally([&, child] {
                  KelmVaultManager mine("Shared", "Box");
                  for (int index = 0; index < writes; ++index) {
                    mine.store(keyOf("value ", index), keyOf(keyOf("C", child).c_str(), index * 100));
                  }
                  return 0;
                }));
              }
              int running = children;
              std::vector<int> statuses(pids.size(), -1);
              while (running > 0) {
                // The parent reads the vault and lets go of what it keeps.
                if (KelmVaultManager("Shared", "Box").retrieveValue("Parent") != "before the fork") return 1;
                Tollvane::VaultDirectory::closeIdleConnections();
                for (std::size_t child = 0; child < pids.size(); ++child) {
                  int raw = 0;
                  if (statuses[child] < 0 && ::waitpid(pids[child], &raw, WNOHANG) == pids[child]) {
                    statuses[child] = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                    --running;
                  }
                }
              }
              for (const int childStatus : statuses) {
                if (childStatus != 0) return 2;
              }
              std::exit(0);
            });
  ASSERT_EQ(status, 0);
  expectStored("Shared", expected);
}

// A file that a connection of the parent had open at the fork, and that
// connection in use (here a connection of the parent's own, outside the
// vaults, as another thread's call would hold one): the child refuses to
// open it rather than write without locks, and says why. Other vaults open.
TEST_F(ConnectionLifecycle, AChildRefusesAFileItsParentHadInUseAtTheFork) {
  KelmVaultManager("Shared", "Box").store("kept", "Key");
  KelmVaultManager("Other", "Box").store("other", "Key");
  Tollvane::VaultDirectory::closeIdleConnections();
  const Pellarium::Database inUse((vaultPath() / "Shared").string());
  std::string message;
  Channel said;
  const int status = Testing::runInBoundedChildProcess([&] {
              said.closeReading();
              try {
                KelmVaultManager("Shared", "Box").store("written without locks", "Key");
                return 1;
              } catch (const VaultError& error) {
                const std::string what = error.what();
                for (const char c : what) said.send(c);
                if (error.code() != VaultError::Code::storage) return 2;
              }
              KelmVaultManager other("Other", "Box");
              other.store("in the child", "Child");
              return other.retrieveValue("Key") == "other" ? 0 : 3;
            });
  ASSERT_EQ(status, 0);
  said.closeWriting();
  for (char c = said.receive(); c != 0; c = said.receive()) message.push_back(c);
  EXPECT_NE(message.find("opened before fork()"), std::string::npos) << message;
  EXPECT_EQ(KelmVaultManager("Shared", "Box").retrieveValue("Key"), "kept");
  EXPECT_EQ(KelmVaultManager("Other", "Box").retrieveValue("Child"), "in the child");
}

// A vault file write-protected for a while, as when an operator chmods it or
// a process of a user who cannot write it uses it: stores fail then, saying
// which file and why; once the mode is put back every store succeeds again,
// in a process that kept a connection from the episode and in new ones,
// with no side file to delete by hand. Run as another user: root writes any
// file whatever its mode.
TEST_F(ConnectionLifecycle, AReadOnlyEpisodeEndsWhenTheFileIsWritableAgain) {
  if (!Testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to run as another user";
  const int status = Testing::runAsOtherUser([] {
              const Testing::TempDirectory own;
              ::setenv("KELMCRYPT_BINDING_FILE", (own.path() / "binding").c_str(), 1);
              fs::create_directory(own.path() / "base");
              KelmAgent::setBasePath((own.path() / "base").string());
              const fs::path vaults = own.path() / "base" / "data" / "vault";
              KelmVaultManager("Mod0", "Main").store("before", "Key");
              // Nothing kept open: the episode's process makes the side files.
              Tollvane::VaultDirectory::closeIdleConnections();
              const auto protect = [&](fs::perms mode) {
                for (const char* name : {"Master", "Mod0"}) fs::permissions(vaults / name, mode);
              };
              protect(fs::perms::owner_read);

              Channel episodeOver;
              Channel refused;
              const pid_t during = forkExitingNormally([&] {
                episodeOver.closeWriting();
                refused.closeReading();
                // Opened during the episode, and kept.
                KelmVaultManager vault("Mod0", "Main");
                try {
                  vault.store("during", "Key");
                  return 1;
                } catch (const VaultError& error) {
                  const std::string what = error.what();
                  if (what.find((vaults / "Mod0").string()) == std::string::npos ||
                      what.find("its mode is 0400") == std::string::npos) {
                    std::fprintf(stderr, "%s\n", what.c_str());
                    return 2;
                  }
                }
                refused.send('r');
                if (episodeOver.receive() != 'o') return 3;
                vault.store("after, kept", "Kept");
                return vault.retrieveValue("Key") == "before" ? 0 : 4;
              });
              episodeOver.closeReading();
              refused.closeWriting();
              if (refused.receive() != 'r') return 1;
              protect(fs::perms::owner_read | fs::perms::owner_write);
              episodeOver.send('o');
              if (waitForChild(during) != 0) return 2;
              const int fresh = Testing::runInChildProcess([] {
                KelmVaultManager("Mod0", "Main").store("after, new", "Key");
                KelmVaultManager("Mod1", "Main").store("a new module", "Key");
                return 0;
              });
              if (fresh != 0) return 3;
              {
                KelmVaultManager vault("Mod0", "Main");
                if (vault.retrieveValue("Key") != "after, new" || vault.retrieveValue("Kept") != "after, kept") return 4;
              }
              // A file this user may not even read: the message says so, and
              // which file.
              Tollvane::VaultDirectory::closeIdleConnections();
              fs::permissions(vaults / "Mod0", fs::perms::none);
              try {
                KelmVaultManager("Mod0", "Main").retrieveValue("Key");
                return 5;
              } catch (const VaultError& error) {
                const std::string what = error.what();
                if (what.find(std::strerror(EACCES)) == std::string::npos ||
                    what.find((vaults / "Mod0").string()) == std::string::npos) {
                  std::fprintf(stderr, "%s\n", what.c_str());
                  return 6;
                }
              }
              return 0;
            });
  ASSERT_EQ(status, 0);
}

// The exit status of a child that may not mount file systems here: the
// test is skipped.
constexpr int cannotMount = 77;

// Runs `body` in a child process with a mount namespace of its own, so that
// what it mounts goes with it whatever happens; cannotMount when it may not.
int inOwnMountNamespace(const std::function<int()>& body) {
  return Testing::runInBoundedChildProcess(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return cannotMount;
        }
        return body();
      },
      120);
}

// Fills the file system holding `directory` until not a byte more fits.
void fill(const fs::path& directory) {
  const int fd = ::open((directory / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(65536, 'f');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::fsync(fd);
  ::close(fd);
}

// The reads an agent makes at its start, each in a process of its own that
// kept nothing: a module's secret, the master vault's list, the agent key.
// Returns 0 when every one gives what was stored.
int readAsANewProcess() {
  return Testing::runInChildProcess([] {
    if (KelmVaultManager("Mod", "Main").retrieveValue("Key") != "value") return 1;
    KelmVaultManager master{KelmVaultManager::MasterVault{}};
    const std::vector<std::string> modules = master.listKeys();
    if (std::find(modules.begin(), modules.end(), "Mod") == modules.end()) return 2;
    if (SecureKeyGenerator().fetchAgentKey().empty()) return 3;
    return 0;
  });
}

// An agent must be able to read its secrets when its disk fills up: reads
// need no free space, and a write that cannot be made says why.
TEST_F(ConnectionLifecycle, ReadsWorkOnAFullFileSystem) {
  const int status = inOwnMountNamespace([&] {
    if (::mount("tmpfs", base.path().c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) return cannotMount;
    KelmVaultManager("Mod", "Main").store("value", "Key");
    static_cast<void>(SecureKeyGenerator().fetchAgentKey());
    // As after the last process using the vaults ended: no log, no shared
    // memory beside the files.
    Tollvane::VaultDirectory::closeIdleConnections();
    fill(base.path());
    for (int round = 0; round < 2; ++round) {
      if (const int read = readAsANewProcess(); read != 0) return 10 + read;
    }
    // This process too, and a second read by the same vault.
    KelmVaultManager vault("Mod", "Main");
    if (vault.retrieveValue("Key") != "value" || vault.retrieveValue("Key") != "value") return 20;
    try {
      vault.store("more", "Other");
      return 21;
    } catch (const VaultError& error) {
      const std::string what = error.what();
      if (what.find(std::strerror(ENOSPC)) == std::string::npos ||
          what.find((vaultPath() / "Mod").string()) == std::string::npos) {
        std::fprintf(stderr, "%s\n", error.what());
        return 22;
      }
    }
    return vault.retrieveValue("Key") == "value" ? 0 : 23;
  });
  if (status == cannotMount) GTEST_SKIP() << "this process may not mount file systems";
  EXPECT_EQ(status, 0);
}

// A vault directory on a read-only mount is read; nothing there is written,
// rotated or made, and saying so is what a write gets. Read through a second,
// read-only mount of the same files: with nothing else using them (no log,
// no shared memory), and while a process keeps them open through the
// writable path (its log and shared memory exist) and writes after.
TEST_F(ConnectionLifecycle, ReadsWorkOnAReadOnlyMount) {
  const int status = inOwnMountNamespace([&] {
    KelmVaultManager("Mod", "Main").store("value", "Key");
    static_cast<void>(SecureKeyGenerator().fetchAgentKey());
    Tollvane::VaultDirectory::closeIdleConnections();
    const Testing::TempDirectory mountPoint;
    if (::mount(base.path().c_str(), mountPoint.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, mountPoint.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return cannotMount;
    }
    const std::string writable = base.path().string();
    KelmAgent::setBasePath(mountPoint.path().string());
    if (const int read = readAsANewProcess(); read != 0) return 10 + read;

    // Another process keeps the vaults open through the writable path.
    Channel opened;
    Channel written;
    Channel done;
    const pid_t writer = forkExitingNormally([&] {
      KelmAgent::setBasePath(writable);
      KelmVaultManager vault("Mod", "Main");
      vault.store("changed", "Other");
      opened.send('o');
      if (done.receive() != 'r') return 1;
      vault.store("changed again", "Other");
      written.send('w');
      return done.receive() == 'e' ? 0 : 2;
    });
    if (opened.receive() != 'o') return 30;
    if (const int read = readAsANewProcess(); read != 0) return 30 + read;
    done.send('r');
    if (written.receive() != 'w') return 40;
    const int changed = Testing::runInChildProcess(
        [] { return KelmVaultManager("Mod", "Main").retrieveValue("Other") == "changed again" ? 0 : 1; });
    done.send('e');
    if (waitForChild(writer) != 0 || changed != 0) return 41;

    try {
      KelmVaultManager("Mod", "Main").store("refused", "Other");
      return 50;
    } catch (const VaultError& error) {
      if (std::string(error.what()).find("read-only") == std::string::npos) {
        std::fprintf(stderr, "%s\n", error.what());
        return 51;
      }
    }
    return 0;
  });
  if (status == cannotMount) GTEST_SKIP() << "this process may not mount file systems";
  EXPECT_EQ(status, 0);
}

// The descriptors of this process open on files of `directory`.
int descriptorsUnder(const fs::path& directory) {
  const std::string prefix = fs::canonical(directory).string() + "/";
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string().starts_with(prefix)) ++count;
  }
  return count;
}

// Module vaults opened, used and closed one after another, many more than
// the process may open descriptors: the connections kept are bounded, given
// back least recently used first, and their logs folded back.
TEST_F(ConnectionLifecycle, FourHundredModulesOneAfterAnotherUnderADescriptorLimitOf128) {
  const int status = Testing::runInBoundedChildProcess(
                [&] {
                  const struct rlimit limit {128, 128};
                  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
                  for (int module = 0; module < 400; ++module) {
                    KelmVaultManager vault(keyOf("Module", module), "Main");
                    vault.store(keyOf("value ", module), "Key");
                    if (vault.retrieveValue("Key") != keyOf("value ", module)) return 1;
                  }
                  const std::size_t bound = Tollvane::ConnectionCache::instance().bound();
                  const Tollvane::ConnectionCache::Counts counts = Tollvane::ConnectionCache::instance().counts();
                  if (counts.open > bound) return 2;
                  // Each kept connection holds its database, its log and its
                  // log's shared memory.
                  if (descriptorsUnder(vaultPath()) > static_cast<int>(3 * bound)) return 3;
                  std::size_t logs = 0;
                  for (const auto& entry : fs::directory_iterator(vaultPath())) {
                    if (entry.path().string().ends_with("-wal")) ++logs;
                  }
                  return logs <= bound ? 0 : 4;
                },
                300);
  ASSERT_EQ(status, 0);
  // Every module's value is on disk, read by a process that kept nothing.
  for (const int module : {0, 1, 199, 399}) {
    EXPECT_EQ(KelmVaultManager(keyOf("Module", module), "Main", KelmVaultManager::ExistingOnly{}).retrieveValue("Key"),
              keyOf("value ", module));
  }
}

// A process that has used up its descriptors itself: an opening that finds
// none free gives back the connections kept between calls and tries again.
TEST_F(ConnectionLifecycle, AnOpeningOutOfDescriptorsGivesBackKeptConnectionsAndTriesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime opens a pipe of its own to check an object's type, which a process "
                  "out of descriptors cannot do; the optimised builds run this test";
#endif
  const int status = Testing::runInBoundedChildProcess([&] {
              const struct rlimit limit {256, 256};
              if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
              // Made now, with room: it keeps up to 16 connections, for as
              // long as the limit stays.
              KelmVaultManager("Module0", "Main").store("first", "Key");
              std::vector<int> taken;
              for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
                taken.push_back(fd);
              }
              // Room for one opening at a time, not for the connections kept.
              for (int freed = 0; freed < 16 && !taken.empty(); ++freed) {
                ::close(taken.back());
                taken.pop_back();
              }
              for (int module = 1; module < 30; ++module) {
                KelmVaultManager vault(keyOf("Module", module), "Main");
                vault.store(keyOf("value ", module), "Key");
                if (vault.retrieveValue("Key") != keyOf("value ", module)) return 1;
              }
              return 0;
            });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(KelmVaultManager("Module29", "Main", KelmVaultManager::ExistingOnly{}).retrieveValue("Key"), "value 29");
}

}  // namespace
}  // namespace KelmCrypt
