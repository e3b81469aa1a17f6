// Writers, openers and rotations in step: no write that was acknowledged is
// lost to a rotation, a rollback, a recovery or a restore, whatever runs at
// the same time in other processes; reads create nothing; waits are bounded
// and say why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/FileManager.h"
#include "Platform/TrustedFiles.h"
#include "Tollvane/DirectoryLock.h"
#include "Tollvane/VaultDirectory.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "support/FaultyVaultStore.h"
#include "support/SlowSyncFiles.h"
#include "tests/KelmCrypt/VaultTestSupport.h"

namespace KelmCrypt {
namespace {

namespace fs = std::filesystem;
using Testing::FaultyVaultStore;
using Tollvane::VaultCredentials;
using Tollvane::VaultError;
using Progress = KelmVaultManager::RotationProgress;
using Step = KelmVaultManager::RotationProgress::Step;

// A forked process running `body`, which it leaves with _exit(body()) (124
// when body throws, after printing why).
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) : pid_(Testing::forkChild(body)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // The exit status (128 + signal when killed), once the child has ended.
  int wait() {
    if (!status_) status_ = Testing::waitForChild(pid_);
    return *status_;
  }

  // The exit status if the child ends within `limit`, nothing otherwise.
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  void kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// How long a child that must be waiting is given to show that it is not:
// far longer than any of these stores takes when nothing holds it up.
constexpr std::chrono::milliseconds blockedLongEnough{1500};

class VaultCoordination : public Testing::AgentInstallation {
 protected:
  void SetUp() override {
    AgentInstallation::SetUp();
    KelmVaultManager("Agent", "Security").store("approval", "ApprovalKey");
    KelmVaultManager("Agent", "KeyShare").store("som", "SOM");
    KelmVaultManager("Tools", "Main").store("tool", "Setting");
  }

  void expectOriginalValues() {
    EXPECT_EQ(KelmVaultManager("Agent", "Security").retrieveValue("ApprovalKey"), "approval");
    EXPECT_EQ(KelmVaultManager("Agent", "KeyShare").retrieveValue("SOM"), "som");
    EXPECT_EQ(KelmVaultManager("Tools", "Main").retrieveValue("Setting"), "tool");
  }

  std::string valueIn(const std::string& module, const std::string& container, const std::string& key) {
    return KelmVaultManager(module, container, KelmVaultManager::ExistingOnly{}).retrieveValue(key);
  }

  static FaultyVaultStore::Fault failRekeying(const std::string& vault) {
    return FaultyVaultStore::Fault::on(FaultyVaultStore::Operation::rotateVaultKays, vault);
  }

  std::shared_ptr<Tollvane::VaultDirectory> directory() const {
    return Tollvane::VaultDirectory::open(Testing::realEnv(), vaultPath().string(), Platform::Creation::existingOnly);
  }

  // A child that holds the vault directory's lock exclusively, marked as a
  // rotation's when `busy`, until it is killed: returned once it holds it.
  std::unique_ptr<ChildProcess> childHoldingTheLock(bool busy) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    auto holder = std::make_unique<ChildProcess>([&] {
      const auto held = directory();
      const auto guard = held->lock().exclusive(Platform::Env::processDefault());
      if (busy) held->lock().markBusy(true);
      const char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) return 1;
      ::pause();
      return 0;
    });
    char byte = 0;
    const bool holds = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    if (!holds) throw std::runtime_error("the child did not take the directory lock");
    return holder;
  }
};

// A container whose opening read its module's record just before a rotation
// replaced it must not be sealed under that record: the opening starts again
// with the new one, and the value stored in it reads back, also after the
// next rotation.
TEST_F(VaultCoordination, AContainerCreatedWhileARotationRunsIsSealedUnderTheNewRecord) {
  // Opens with the SQLite store, but first, at the first opening of the new
  // container (its record just read), has another process rotate.
  class RotatingFirst final : public Tollvane::VaultStore {
   public:
    std::unique_ptr<Tollvane::VaultManager> open(const Platform::Env& env, const Tollvane::VaultDetails& details,
                                                 const Tollvane::OpenOptions& options) const override {
      if (details.name == "Tools" && details.container == "Second" && !rotated) {
        rotated = true;
        ChildProcess rotation([] {
          KelmVaultManager::rotateVaultKeys(std::nullopt);
          return 0;
        });
        EXPECT_EQ(rotation.wait(), 0);
      }
      return Tollvane::openSqliteVault(env, details, options);
    }
    mutable bool rotated = false;
  };
  const auto store = std::make_shared<RotatingFirst>();
  const Platform::Env env = Testing::makeEnv([&](Platform::Env::Parts& parts) { parts.vaults = store; });
  Testing::vaultIn(env, "Tools", "Second")->store("made during a rotation", "Key");
  ASSERT_TRUE(store->rotated);

  EXPECT_EQ(valueIn("Tools", "Second", "Key"), "made during a rotation");
  KelmVaultManager::rotateVaultKeys(std::nullopt);
  EXPECT_EQ(valueIn("Tools", "Second", "Key"), "made during a rotation");
  expectOriginalValues();
}

// Another process's write that arrives after the backup was taken waits for
// the rotation, which then fails and puts the backup back; the write lands
// afterwards and is kept.
TEST_F(VaultCoordination, AWriteDuringARotationThatRollsBackWaitsAndIsKept) {
  std::unique_ptr<ChildProcess> writer;
  bool waited = false;
  {
    const FaultyVaultStore fault(failRekeying("Tools"));
    EXPECT_THROW(detail::KelmVaultManagerAccess::rotateVaultKeys(fault.env(Testing::realEnv()), std::nullopt,
                                                   [&](const Progress& progress) {
                                                     if (progress.step != Step::backedUp) return;
                                                     writer = std::make_unique<ChildProcess>([] {
                                                       KelmVaultManager("Agent", "Security")
                                                           .store("written during the rotation", "Late");
                                                       KelmVaultManager("Fresh", "New").store("new module", "Key");
                                                       return 0;
                                                     });
                                                     waited = !writer->waitFor(blockedLongEnough).has_value();
                                                   }),
                 VaultError);
  }
  ASSERT_TRUE(writer);
  EXPECT_TRUE(waited) << "the write went ahead during the rotation";
  EXPECT_EQ(writer->wait(), 0);
  EXPECT_EQ(valueIn("Agent", "Security", "Late"), "written during the rotation");
  EXPECT_EQ(valueIn("Fresh", "New", "Key"), "new module");
  expectOriginalValues();
}

// A manager opened before a rotation writes during it: the write waits
// until the rotation has committed, then goes on, and is kept.
TEST_F(VaultCoordination, AWriteThroughAnOpenManagerWaitsForTheRotationToCommit) {
  int go[2];
  int ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  ChildProcess writer([&] {
    KelmVaultManager master{KelmVaultManager::MasterVault{}};
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) return 2;
    master.store(VaultCredentials("written", "during the rotation", Quarnel::CipherAlgorithm::blake2b), "Extra");
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  bool waited = false;
  KelmVaultManager::rotateVaultKeys(std::nullopt, [&](const Progress& progress) {
    if (progress.step != Step::backedUp) return;
    const char signal = 'g';
    ASSERT_EQ(::write(go[1], &signal, 1), 1);
    waited = !writer.waitFor(blockedLongEnough).has_value();
  });
  for (const int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
  EXPECT_TRUE(waited) << "the write went ahead during the rotation";
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(KelmVaultManager(KelmVaultManager::MasterVault{}).retrieve<VaultCredentials>("Extra").salt,
            "during the rotation");
  expectOriginalValues();
}

// A rotation killed half-way leaves its record; the next opening, in any
// process, puts the backup back before it writes, so a later recovery has
// nothing to undo and every write after the kill is kept.
TEST_F(VaultCoordination, AKilledRotationIsPutBackBeforeTheNextWrite) {
  ChildProcess rotation([] {
    KelmVaultManager::rotateVaultKeys(std::nullopt, [](const Progress& progress) {
      if (progress.step == Step::containerRekeyed) ::raise(SIGKILL);
    });
    return 0;
  });
  ASSERT_EQ(rotation.wait(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(vaultPath().string() + ".rotating"));

  const Testing::CapturedLog log;
  Testing::vaultIn(log.env(), "Agent", "Security")->store("after the kill", "Late");
  EXPECT_FALSE(fs::exists(vaultPath().string() + ".rotating"));
  ASSERT_EQ(log.entries().size(), 1U);
  EXPECT_NE(log.entries()[0].message.find("interrupted"), std::string::npos);

  EXPECT_FALSE(KelmVaultManager::recoverInterruptedRotation());
  EXPECT_EQ(valueIn("Agent", "Security", "Late"), "after the kill");
  expectOriginalValues();
}

// A file manager that, once the vault directory has been moved aside during
// a restore, runs `between` before the backup is moved into its place.
class PausingRestore final : public Platform::FileManager {
 public:
  explicit PausingRestore(std::function<void()> between) : between_(std::move(between)) {}
  void moveItem(const Platform::TrustedDirectory& directory, std::string_view from, std::string_view to) override {
    Platform::FileManager::moveItem(directory, from, to);
    if (from == "vault" && to == "vault.discard" && between_) std::exchange(between_, {})();
  }

 private:
  std::function<void()> between_;
};

// The moment between the two renames of a restore: an opening then must
// neither make a new vault directory (which would stop the backup from
// going back) nor see an empty one or none at all. It waits, whether it may
// create or opens only what exists, and goes on afterwards.
TEST_F(VaultCoordination, ARestoreIsNeverSeenHalfDone) {
  struct Case {
    const char* name;
    std::function<int()> open;  // run in another process: 0 when it read the backup's values
  };
  const Case cases[] = {
      {"an opening that creates",
       [] {
         KelmVaultManager("Fresh", "New").store("opened during the restore", "Key");
         return KelmVaultManager("Agent", "Security").retrieveValue("ApprovalKey") == "approval" ? 0 : 1;
       }},
      // It finds the record beside a missing directory: the directory
      // exists for it, and is only being put back.
      {"an opening of what exists",
       [] {
         const std::string value =
             KelmVaultManager("Agent", "Security", KelmVaultManager::ExistingOnly{}).retrieveValue("ApprovalKey");
         return value == "approval" ? 0 : 1;
       }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::unique_ptr<ChildProcess> opener;
    bool waited = false;
    const auto files = std::make_shared<PausingRestore>([&] {
      opener = std::make_unique<ChildProcess>(testCase.open);
      waited = !opener->waitFor(blockedLongEnough).has_value();
    });
    {
      const FaultyVaultStore fault(failRekeying("Tools"));
      Platform::Env::Parts parts = fault.env(Testing::realEnv()).parts();
      parts.files = files;
      try {
        detail::KelmVaultManagerAccess::rotateVaultKeys(Platform::Env(std::move(parts)), std::nullopt);
        ADD_FAILURE() << "the rotation succeeded";
      } catch (const VaultError& error) {
        EXPECT_NE(std::string(error.what()).find("injected vault fault"), std::string::npos) << error.what();
      }
    }
    ASSERT_TRUE(opener);
    EXPECT_TRUE(waited) << "the opening went ahead during the restore";
    EXPECT_EQ(opener->wait(), 0);
    EXPECT_FALSE(fs::exists(vaultPath().string() + ".rotating"));
    EXPECT_FALSE(fs::exists(vaultPath().string() + ".backup"));
  }
  EXPECT_EQ(valueIn("Fresh", "New", "Key"), "opened during the restore");
  expectOriginalValues();
}

// A process that holds the directory lock shared (an opening waiting out a
// rotation, a write run again under it) keeps a rotation from starting: the
// rotation waits, up to the lock timeout, then fails saying why and having
// changed nothing; with time enough it runs as soon as that process lets
// go.
TEST_F(VaultCoordination, ARotationWaitsForAnotherProcessHoldingTheDirectoryLockShared) {
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ChildProcess holder([&] {
    const auto held = directory();
    const auto guard = held->lock().shared(Platform::Env::processDefault());
    char byte = 'h';
    if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) return 2;
    return 0;
  });
  // Only the child's ends stay open: a child that dies gives end of file.
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  std::vector<Step> steps;
  {
    const Testing::ScopedEnvironment timeout("KELMCRYPT_LOCK_TIMEOUT", "1");
    try {
      KelmVaultManager::rotateVaultKeys(std::nullopt,
                                        [&](const Progress& progress) { steps.push_back(progress.step); });
      ADD_FAILURE() << "the rotation went ahead while another process held the directory lock";
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), VaultError::Code::storage);
      EXPECT_NE(std::string(error.what()).find(vaultPath().string() + " is locked by another process"),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_TRUE(steps.empty()) << "the rotation got past taking the lock";
  EXPECT_FALSE(fs::exists(vaultPath().string() + ".backup"));
  EXPECT_FALSE(fs::exists(vaultPath().string() + ".rotating"));

  ChildProcess rotation([] {
    KelmVaultManager::rotateVaultKeys(std::nullopt);
    return 0;
  });
  EXPECT_FALSE(rotation.waitFor(blockedLongEnough).has_value()) << "the rotation did not wait for the holder";
  const char signal = 'g';
  ASSERT_EQ(::write(go[1], &signal, 1), 1);
  ::close(go[1]);
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(rotation.wait(), 0);
  expectOriginalValues();
}

// A manager kept open while its file was replaced (a restore) or removed
// never acknowledges a write into the file nobody will open again; its reads
// give what the directory holds now.
TEST_F(VaultCoordination, AManagerWhoseFileWentAwayNeverAcknowledgesAWrite) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool readable;  // the value can still be read afterwards
  };
  const Case cases[] = {
      {"a rotation put back",
       [] {
         const FaultyVaultStore fault(failRekeying("Tools"));
         EXPECT_THROW(detail::KelmVaultManagerAccess::rotateVaultKeys(fault.env(Testing::realEnv()), std::nullopt),
                      VaultError);
       },
       true},
      {"the vault directory removed", [this] { fs::remove_all(vaultPath()); }, false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    KelmVaultManager("Agent", "Security").store("approval", "ApprovalKey");
    KelmVaultManager kept("Agent", "Security");
    testCase.change();
    try {
      kept.store("lost?", "Late");
      ADD_FAILURE() << "a write into a discarded file was acknowledged";
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), VaultError::Code::storage);
      EXPECT_NE(std::string(error.what()).find("open it again"), std::string::npos) << error.what();
    }
    if (testCase.readable) {
      EXPECT_EQ(kept.retrieveValue("ApprovalKey"), "approval");
      EXPECT_EQ(kept.listKeys(), std::vector<std::string>{"ApprovalKey"});
    } else {
      EXPECT_THROW(kept.retrieveValue("ApprovalKey"), VaultError);
    }
  }
}

// A process that read its vaults, and so keeps their connections and
// container keys, while another process re-keyed every vault or put a
// backup back: it reads what the directory holds now, and what it stores
// afterwards is what a third process reads.
TEST_F(VaultCoordination, ConnectionsKeptWhileAnotherProcessRotatesOrRestoresAreNeverUsedAgain) {
  struct Case {
    const char* name;
    bool committed;  // the rotation stands; otherwise it fails and puts the backup back
  };
  const Case cases[] = {{"a rotation that committed", true}, {"a rotation that failed and was put back", false}};
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    expectOriginalValues();  // every vault read here, so kept by this process
    ChildProcess rotator([&] {
      if (testCase.committed) {
        KelmVaultManager::rotateVaultKeys(std::nullopt);
        return 0;
      }
      const FaultyVaultStore fault(failRekeying("Tools"));
      try {
        detail::KelmVaultManagerAccess::rotateVaultKeys(fault.env(Testing::realEnv()), std::nullopt);
      } catch (const VaultError&) {
        return 0;
      }
      return 1;  // the fault was not met: the case would test nothing
    });
    ASSERT_EQ(rotator.wait(), 0);
    const std::string stored = std::string("stored after ") + testCase.name;
    try {
      expectOriginalValues();
      KelmVaultManager("Agent", "Security").store(stored, "Late");
      KelmVaultManager("Tools", "Main").store(stored, "Late");
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
      continue;
    }
    ChildProcess reader([&] {
      return valueIn("Agent", "Security", "Late") == stored && valueIn("Tools", "Main", "Late") == stored ? 0 : 1;
    });
    EXPECT_EQ(reader.wait(), 0) << "a value this process stored is not what another process reads";
  }
}

// A manager opened before a rotation reads on under the module's new record
// by itself, and never writes under the old one.
TEST_F(VaultCoordination, AManagerOpenedBeforeARotationReadsUnderTheNewRecordAndNeverWritesUnderTheOld) {
  KelmVaultManager kept("Agent", "Security");
  KelmVaultManager master{KelmVaultManager::MasterVault{}};
  const VaultCredentials before = master.retrieve<VaultCredentials>("Agent");
  KelmVaultManager::rotateVaultKeys(std::nullopt);
  EXPECT_FALSE(master.retrieve<VaultCredentials>("Agent") == before);

  EXPECT_EQ(kept.retrieveValue("ApprovalKey"), "approval");
  try {
    KelmVaultManager stale("Tools", "Main");
    KelmVaultManager::rotateVaultKeys(std::nullopt);
    stale.store("under the old record", "Setting");
    ADD_FAILURE() << "a write under a retired record was acknowledged";
  } catch (const VaultError& error) {
    EXPECT_EQ(error.code(), VaultError::Code::wrongCredentials) << error.what();
  }
  KelmVaultManager("Tools", "Main").store("under the new record", "Setting");
  EXPECT_EQ(valueIn("Tools", "Main", "Setting"), "under the new record");
}

// A rotation that holds the directory (here: a process that took its lock
// and then stopped) makes openings and writes wait, up to the lock timeout,
// and then fail with a reason that names the rotation. Once its holder is
// gone, the next opening clears what it left.
TEST_F(VaultCoordination, WaitsForARotationAreBoundedAndSayWhy) {
  KelmVaultManager kept("Agent", "Security");
  const std::unique_ptr<ChildProcess> holder = childHoldingTheLock(true);

  const Testing::ScopedEnvironment timeout("KELMCRYPT_LOCK_TIMEOUT", "1");
  const std::string reason = "a rotation of " + vaultPath().string() + " is in progress";
  for (const auto& [name, operation] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"opening", [] { KelmVaultManager("Agent", "KeyShare"); }},
           {"writing through an open manager", [&] { kept.store("x", "Late"); }},
       }) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    try {
      operation();
      ADD_FAILURE() << "went ahead during a rotation";
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), VaultError::Code::storage);
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // Reads of an open vault are not held up.
  EXPECT_EQ(kept.retrieveValue("ApprovalKey"), "approval");

  holder->kill();
  holder->wait();
  KelmVaultManager("Agent", "KeyShare").store("after", "Late");
  EXPECT_FALSE(directory()->lock().busy());
  expectOriginalValues();
}

// A wait for the directory lock runs on the clock and the timeout of the
// Env it is given: with a monotonic clock that moves a minute at every look,
// a 30-second timeout is over at the first look after the lock is refused,
// and the message says how long that clock says the wait took (on the
// steady clock it would take and say 30 s).
TEST_F(VaultCoordination, AWaitForTheDirectoryLockRunsOnTheClockAndTimeoutOfItsEnv) {
  const std::unique_ptr<ChildProcess> holder = childHoldingTheLock(false);

  const auto start = std::chrono::steady_clock::time_point{};
  auto looks = std::make_shared<std::atomic<int>>(0);
  const Platform::Env env =
      Testing::envWithSettings({{"KELMCRYPT_LOCK_TIMEOUT", "30"}}, [&](Platform::Env::Parts& parts) {
        parts.monotonic = [looks, start] { return start + std::chrono::minutes(looks->fetch_add(1)); };
      });
  const auto opened = directory();
  try {
    const auto guard = opened->lock().shared(env);
    ADD_FAILURE() << "took the lock another process holds exclusively";
  } catch (const VaultError& error) {
    EXPECT_EQ(error.code(), VaultError::Code::storage);
    // Looks: the start, the one that finds the deadline passed, the message's.
    EXPECT_NE(std::string(error.what()).find("is in progress (waited 120 s)"), std::string::npos) << error.what();
  }
  EXPECT_EQ(looks->load(), 3);
}

// Four processes store into one vault without pause for 3 s, each flush
// taking 2 ms as on a disk (on a RAM disk too). Each store waits for the
// vault file's write lock in turn (docs/vault-store.md, "Concurrency and
// locking"): every writer gets a share of the stores, and none waits
// anywhere near 2 s. (Waiting as SQLite itself does, one writer took nearly
// every turn while the others waited as long as it went on.)
TEST_F(VaultCoordination, WritersThatNeverPauseEachGetTheirTurn) {
  constexpr int writers = 4;
  struct Record {
    int stores;
    std::chrono::steady_clock::duration longest;
  };
  KelmVaultManager("Shared", "Box").store("first", "Made");
  const Testing::SharedMemory<std::array<Record, writers>> records;
  const std::vector<int> statuses = Testing::runGatedChildren(writers, [&](int writer) {
    Record& record = (*records)[static_cast<std::size_t>(writer)];
    Testing::makeEverySyncTake(std::chrono::milliseconds(2));
    KelmVaultManager vault("Shared", "Box");
    const std::string value(64, static_cast<char>('a' + writer));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (auto now = std::chrono::steady_clock::now(); now < end;) {
      vault.store(value, "Writer" + std::to_string(writer) + "-" + std::to_string(record.stores % 8));
      const auto stored = std::chrono::steady_clock::now();
      record.longest = std::max(record.longest, stored - now);
      ++record.stores;
      now = stored;
    }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(writers, 0));
  int total = 0;
  for (const Record& record : *records) total += record.stores;
  for (int writer = 0; writer < writers; ++writer) {
    SCOPED_TRACE("writer " + std::to_string(writer));
    const Record& record = (*records)[static_cast<std::size_t>(writer)];
    EXPECT_GE(record.stores * 10, total) << "less than a tenth of " << total << " stores";
    EXPECT_LT(record.longest, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(record.longest).count() << " ms";
    EXPECT_EQ(KelmVaultManager("Shared", "Box").retrieveValue("Writer" + std::to_string(writer) + "-0"),
              std::string(64, static_cast<char>('a' + writer)));
  }
  // They took turns through the lock file's page: the file's slot counted
  // transactions that ended while a writer waited, and waiters let in.
  struct stat vault {};
  ASSERT_EQ(::stat((vaultPath() / "Shared").c_str(), &vault), 0);
  const std::string page = Testing::readFileText(vaultPath().string() + ".lock");
  const std::size_t slot = 32 + static_cast<std::size_t>(vault.st_ino % 64) * 32;
  ASSERT_EQ(page.size(), 4096U);
  std::uint32_t releases = 0;
  std::uint32_t grants = 0;
  std::memcpy(&releases, page.data() + slot + 24, sizeof releases);
  std::memcpy(&grants, page.data() + slot + 28, sizeof grants);
  EXPECT_GT(releases, 0U);
  EXPECT_GT(grants, 0U);
}

// The lock file beside the vault directory is used only when it is a lock
// file of this user's: anything else is refused with its path named, and
// never followed or waited on.
TEST_F(VaultCoordination, ALockFileThatIsNotOursIsRefused) {
  const fs::path lock = vaultPath().string() + ".lock";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* problem;
  };
  const Case cases[] = {
      {"a symbolic link", [&] { fs::create_symlink(base / "elsewhere", lock); }, "symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
      {"a directory", [&] { fs::create_directory(lock); }, "not a regular file"},
      {"writable by others",
       [&] {
         Testing::writeFileText(lock, std::string(4096, '\0'));
         fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
       },
       "writable by group or others"},
      {"of another size",
       [&] {
         Testing::writeFileText(lock, "short");
         fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
       },
       "bytes"},
      {"of another content",
       [&] {
         Testing::writeFileText(lock, std::string(4096, 'x'));
         fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
       },
       "not a vault lock file"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fs::remove_all(lock);
    testCase.plant();
    // A process that finds it when it first opens the directory (this one
    // keeps the directory it opened, lock file included).
    ChildProcess opening([&] {
      try {
        KelmVaultManager("Agent", "Security");
        std::fprintf(stderr, "opened with a foreign lock file\n");
        return 1;
      } catch (const VaultError& error) {
        const std::string what = error.what();
        const bool named = what.find(lock.string()) != std::string::npos;
        const bool said = what.find(testCase.problem) != std::string::npos;
        if (error.code() != VaultError::Code::storage || !named || !said) {
          std::fprintf(stderr, "unexpected refusal: %s\n", what.c_str());
          return 2;
        }
        return 0;
      }
    });
    EXPECT_EQ(opening.wait(), 0);
  }
  fs::remove_all(lock);
  expectOriginalValues();
}

// Opening only what exists creates nothing: no directory, vault, container
// or record.
// This process opened the vault directory before, and keeps it and its
// connections; another process then put a different vault directory in its
// place. The next module-vault openings read, and create, in the directory
// at the path, never in the one this process remembers.
TEST_F(VaultCoordination, AVaultDirectoryPutInPlaceOfTheOneThisProcessOpenedIsTheOneUsed) {
  expectOriginalValues();
  const fs::path old = base / "data" / "old vault";
  ChildProcess replacer([&] {
    fs::rename(vaultPath(), old);
    KelmVaultManager("Agent", "Security").store("replacement", "ApprovalKey");
    Tollvane::VaultDirectory::closeIdleConnections();
    return 0;
  });
  ASSERT_EQ(replacer.wait(), 0);

  EXPECT_EQ(KelmVaultManager("Agent", "Security").retrieveValue("ApprovalKey"), "replacement");
  try {
    valueIn("Tools", "Main", "Setting");
    ADD_FAILURE() << "read a value of the directory moved aside";
  } catch (const VaultError& error) {
    EXPECT_EQ(error.code(), VaultError::Code::notFound) << error.what();
  }
  KelmVaultManager("Tools", "Fresh").store("made after", "Key");
  EXPECT_TRUE(fs::exists(vaultPath() / "Tools"));
  EXPECT_EQ(valueIn("Tools", "Fresh", "Key"), "made after");

  // The directory moved aside is as this process left it.
  Tollvane::VaultDirectory::closeIdleConnections();
  ChildProcess reader([&] {
    fs::rename(vaultPath(), base / "data" / "replacement");
    fs::rename(old, vaultPath());
    const bool same =
        valueIn("Tools", "Main", "Setting") == "tool" && valueIn("Agent", "Security", "ApprovalKey") == "approval";
    return same ? 0 : 1;
  });
  EXPECT_EQ(reader.wait(), 0);
}

TEST_F(VaultCoordination, OpeningWhatExistsCreatesNothing) {
  using Opening = std::function<void()>;
  const auto listing = [&] {
    // Connections kept for reuse hold SQLite's own -wal and -shm files open.
    Tollvane::VaultDirectory::closeIdleConnections();
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(base.path())) {
      if (entry.path().filename() != "vaultaccess.log") entries.push_back(entry.path().string());
    }
    return entries;
  };
  const std::vector<std::string> before = listing();
  const std::vector<std::string> masterKeys = KelmVaultManager(KelmVaultManager::MasterVault{}).listKeys();
  for (const auto& [name, opening] : std::vector<std::pair<const char*, Opening>>{
           {"a module without a record",
            [] { KelmVaultManager("Unknown", "Security", KelmVaultManager::ExistingOnly{}); }},
           {"a container that does not exist",
            [] { KelmVaultManager("Agent", "Unknown", KelmVaultManager::ExistingOnly{}); }},
       }) {
    SCOPED_TRACE(name);
    try {
      opening();
      ADD_FAILURE() << "opened something that does not exist";
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), VaultError::Code::notFound) << error.what();
    }
  }
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(KelmVaultManager(KelmVaultManager::MasterVault{}).listKeys(), masterKeys);

  const Testing::TempDirectory empty;
  KelmAgent::setBasePath(empty.string());
  EXPECT_THROW(KelmVaultManager(KelmVaultManager::MasterVault{}, KelmVaultManager::ExistingOnly{}), VaultError);
  EXPECT_THROW(KelmVaultManager("Agent", "Security", KelmVaultManager::ExistingOnly{}), VaultError);
  EXPECT_TRUE(fs::is_empty(empty.path()));
  KelmAgent::setBasePath(base.string());
}

// A process killed while it made a new vault database leaves a temporary
// file; the next creation in the directory removes it, and leaves alone
// the temporary of a process that is still making one.
TEST_F(VaultCoordination, AbandonedTemporariesAreRemovedByTheNextCreation) {
  // A PID that no process has.
  pid_t dead = 1 << 22;
  while (::kill(dead, 0) == 0 || errno != ESRCH) --dead;

  const fs::path abandoned = vaultPath() / (".kelmcrypt-new-" + std::to_string(dead) + "-abcdef");
  const fs::path olderStyle = vaultPath() / ".kelmcrypt-new-ghijkl";
  const fs::path live = vaultPath() / (".kelmcrypt-new-" + std::to_string(::getppid()) + "-mnopqr");
  for (const fs::path& path : {abandoned, olderStyle, live}) {
    Testing::writeFileText(path, "half made");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  Testing::writeFileText(abandoned.string() + "-journal", "left beside it");

  KelmVaultManager("Another", "New").store("v", "k");
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(abandoned.string() + "-journal"));
  EXPECT_FALSE(fs::exists(olderStyle));
  EXPECT_TRUE(fs::exists(live)) << "the temporary of a live process was removed";
}

// Two installations side by side; while one is rotated, another process
// swaps them (each directory renamed into the other's place), at one step
// of the rotation or another. What the rotation copies, re-keys, commits or
// puts back is the installation it locked, wherever its path leads now:
// when the swap is undone, each installation holds its own values, opens
// with its own records, and carries no rotation left half done.
TEST_F(VaultCoordination, AnInstallationSwappedDuringItsRotationKeepsItsOwnValues) {
  const std::vector<Step> swapAt = {Step::backedUp, Step::moduleStarted, Step::containerRekeyed, Step::committed};
  for (const Step step : swapAt) {
    SCOPED_TRACE("swapped at step " + std::to_string(static_cast<int>(step)));
    const Testing::TempDirectory pair;
    const fs::path a = pair / "a";
    const fs::path b = pair / "b";
    const auto install = [](const fs::path& where, const std::string& value) {
      fs::create_directory(where);
      KelmAgent::setBasePath(where.string());
      KelmVaultManager("Agent", "Security").store("security " + value, "Key");
      KelmVaultManager("Tools", "Main").store("tools " + value, "Key");
      Tollvane::VaultDirectory::closeIdleConnections();
    };
    install(b, "b");
    install(a, "a");
    const auto swap = [&] {
      ChildProcess swapper([&] {
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 1;
      });
      ASSERT_EQ(swapper.wait(), 0);
    };
    bool swapped = false;
    try {
      KelmVaultManager::rotateVaultKeys(std::nullopt, [&](const Progress& progress) {
        if (progress.step != step || swapped) return;
        swapped = true;
        swap();
      });
    } catch (const std::exception& error) {
      // A rotation that found its files moved under it fails and is put back.
      std::printf("[ rotation ] failed after the swap: %s\n", error.what());
    }
    ASSERT_TRUE(swapped) << "the rotation never reached the step";
    swap();
    Tollvane::VaultDirectory::closeIdleConnections();
    // Not a structured binding: clang 14 does not let lambdas capture those.
    for (const auto& installation : {std::pair{a, std::string("a")}, std::pair{b, std::string("b")}}) {
      const fs::path& where = installation.first;
      const std::string& value = installation.second;
      SCOPED_TRACE(where.string());
      const int status = Testing::runInChildProcess([&] {
        KelmAgent::setBasePath(where.string());
        if (KelmVaultManager("Agent", "Security", KelmVaultManager::ExistingOnly{}).retrieveValue("Key") !=
            "security " + value) {
          return 1;
        }
        if (KelmVaultManager("Tools", "Main", KelmVaultManager::ExistingOnly{}).retrieveValue("Key") !=
            "tools " + value) {
          return 2;
        }
        return KelmVaultManager::isRotationPending() ? 3 : 0;
      });
      EXPECT_EQ(status, 0);
    }
  }
  KelmAgent::setBasePath(base.string());
}

}  // namespace
}  // namespace KelmCrypt
