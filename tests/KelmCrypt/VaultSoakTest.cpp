// A soak test with real processes: writers storing and reading values in
// shared and separate modules and containers, new modules and containers
// made all along, one writer that forks children which write while it goes
// on and lets go of what it keeps, a reader with few descriptors going
// through every module, a rotator whose rotations sometimes fail and roll
// back, and random SIGKILLs of writers and rotators, each followed by a
// restart. At the end every write that returned success reads back with
// its last acknowledged value.
//
// KELMCRYPT_SOAK_SECONDS sets the length (60 by default).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "Tollvane/VaultDirectory.h"
#include "support/FaultyVaultStore.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Tollvane::VaultError;

constexpr int writers = 8;
constexpr int keysPerContainer = 12;
constexpr int newModulesPerWriter = 4;

std::chrono::seconds soakLength() {
  const char* value = std::getenv("KELMCRYPT_SOAK_SECONDS");
  const int seconds = value != nullptr ? std::atoi(value) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// One line per event, appended with a single write so that a kill never
// leaves half a line: "I" before a store, "A" once it returned, "F" when it
// threw; a reader's "M" when a value read back was not the last one stored.
class Journal {
 public:
  explicit Journal(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() { ::close(fd_); }

  void add(char kind, const std::string& module, const std::string& container, const std::string& key,
           const std::string& value) {
    const std::string line = std::string(1, kind) + "\t" + module + "\t" + container + "\t" + key + "\t" + value + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }

 private:
  int fd_;
};

struct Slot {
  std::string module;
  std::string container;
};

// The forking writer's child: stores keys of its own, through the vault its
// parent had open at the fork and through another container of the same
// file that it opens itself, while the parent closes everything it kept and
// goes on; it ends with exit(), as a program does, and dies with its parent
// when that is killed.
void runForkedChild(KelmVaultManager& inherited, const std::string& prefix, const fs::path& journalDirectory) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Journal journal(journalDirectory / ("fork-" + std::to_string(::getpid())));
  int status = 0;
  try {
    KelmVaultManager own(inherited.module(), "Forked");
    for (int index = 0; index < 8; ++index) {
      KelmVaultManager& vault = index % 2 == 0 ? inherited : own;
      const std::string key = prefix + "-k" + std::to_string(index);
      const std::string value = prefix + "#" + std::to_string(index);
      journal.add('I', vault.module(), vault.subModule(), key, value);
      vault.store(value, key);
      journal.add('A', vault.module(), vault.subModule(), key, value);
    }
  } catch (const VaultError& error) {
    journal.add('F', inherited.module(), inherited.subModule(), prefix, error.what());
    status = 1;
  }
  std::exit(status);
}

// A writer: stores its own keys (each key has one writer, so its history
// is a sequence), reads them back, and opens new modules and containers
// now and then. `incarnation` tells restarted writers' values apart.
int runWriter(int index, int incarnation, const fs::path& journalDirectory, Clock::time_point deadline) {
  Journal journal(journalDirectory / ("writer-" + std::to_string(index)));
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  std::vector<Slot> slots = {{"Shared", "A"}, {"Shared", "B"}, {std::string("W") + std::to_string(index), "Main"}};
  std::map<std::string, std::string> lastStored;  // this incarnation's acknowledged values
  int made = 0;
  // Writer 0 forks: it keeps a vault open across each fork and lets go of
  // what it keeps while its children write.
  const bool forking = index == 0;
  std::optional<KelmVaultManager> kept;
  std::vector<pid_t> children;
  int forks = 0;
  for (long sequence = 0; Clock::now() < deadline; ++sequence) {
    if (forking && random() % 25 == 0) {
      // Opened afresh: a manager opened before a rotation refuses writes
      // after it (docs/rotation.md), which would leave the child little to
      // do. The writer's own module: nobody but this writer, its children
      // and the reader keep its file open.
      kept.emplace(slots[2].module, slots[2].container);
      std::string prefix = "f";
      prefix.append(std::to_string(incarnation)).append("x").append(std::to_string(forks++));
      std::fflush(nullptr);
      const pid_t child = ::fork();
      if (child == 0) runForkedChild(*kept, prefix, journalDirectory);
      children.push_back(child);
      kept.reset();
      Tollvane::VaultDirectory::closeIdleConnections();
    }
    std::erase_if(children, [](pid_t child) { return ::waitpid(child, nullptr, WNOHANG) == child; });
    if (made < newModulesPerWriter && random() % 40 == 0) {
      const std::string module = std::string("W") + std::to_string(index) + "n" + std::to_string(incarnation) + "x" +
                                 std::to_string(made++);
      slots.push_back({module, std::string("C") + std::to_string(random() % 3)});
    }
    const Slot& slot = slots[random() % slots.size()];
    const std::string key = std::string("w") + std::to_string(index) + "-k" + std::to_string(random() % keysPerContainer);
    const std::string where = slot.module + "/" + slot.container + "/" + key;
    if (random() % 3 == 0 && lastStored.contains(where)) {
      try {
        const std::string value =
            KelmVaultManager(slot.module, slot.container, KelmVaultManager::ExistingOnly{}).retrieveValue(key);
        if (value != lastStored[where]) journal.add('M', slot.module, slot.container, key, value);
      } catch (const VaultError& error) {
        journal.add('M', slot.module, slot.container, key, std::string("error: ") + error.what());
      }
      continue;
    }
    const std::string value = std::string("w") + std::to_string(index) + "." + std::to_string(incarnation) + "#" +
                              std::to_string(sequence);
    journal.add('I', slot.module, slot.container, key, value);
    try {
      KelmVaultManager(slot.module, slot.container).store(value, key);
      journal.add('A', slot.module, slot.container, key, value);
      lastStored[where] = value;
    } catch (const VaultError& error) {
      journal.add('F', slot.module, slot.container, key, error.what());
    }
  }
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  return 0;
}

// A reader with few descriptors: it goes through every module there is,
// far more files than it may keep open, and reads. Any failure but an
// absent key is written down ("E").
int runReader(const fs::path& vaults, const fs::path& journalDirectory, Clock::time_point deadline) {
  const struct rlimit limit {64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
  Journal journal(journalDirectory / "reader");
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  while (Clock::now() < deadline) {
    std::vector<std::string> modules;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(vaults, error)) {
      const std::string name = entry.path().filename().string();
      if (name != "Master" && name.find('-') == std::string::npos && name.front() != '.') modules.push_back(name);
    }
    for (const std::string& module : modules) {
      const std::string container = module == "Shared" ? "A" : module.find('n') != std::string::npos
                                                                   ? std::string("C") + std::to_string(random() % 3)
                                                                   : "Main";
      const std::string key = std::string("w") + std::to_string(random() % writers) + "-k" +
                              std::to_string(random() % keysPerContainer);
      try {
        KelmVaultManager(module, container, KelmVaultManager::ExistingOnly{}).retrieveValue(key);
      } catch (const VaultError& failure) {
        if (failure.code() != VaultError::Code::notFound) journal.add('E', module, container, key, failure.what());
      }
    }
  }
  return 0;
}

// The rotator: rotations back to back, a third of them made to fail at a
// random container and roll back.
int runRotator(const fs::path& journalDirectory, Clock::time_point deadline) {
  std::ofstream log(journalDirectory / "rotator", std::ios::app);
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  while (Clock::now() < deadline) {
    std::optional<Testing::FaultyVaultStore> fault;
    if (random() % 3 == 0) {
      fault.emplace(Testing::FaultyVaultStore::Fault::on(Testing::FaultyVaultStore::Operation::rotateVaultKays,
                                                         std::nullopt, std::nullopt, 1 + random() % 6));
    }
    try {
      detail::KelmVaultManagerAccess::rotateVaultKeys(fault ? fault->env(Testing::realEnv()) : Testing::realEnv(),
                                                      std::nullopt);
      log << "committed" << std::endl;
    } catch (const std::exception& error) {
      log << (fault ? "rolled back" : "failed") << " " << error.what() << std::endl;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
  }
  return 0;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
  return fields;
}

TEST(VaultSoak, EveryAcknowledgedWriteReadsBackThroughRotationsFailuresAndKills) {
  const Testing::TempDirectory base;
  const Testing::TempDirectory journals;
  const char* keep = std::getenv("KELMCRYPT_SOAK_JOURNALS");
  KelmAgent::setBasePath(base.string());
  KelmVaultManager("Shared", "A");  // the installation exists before anybody is killed

  const auto length = soakLength();
  const Clock::time_point deadline = Clock::now() + length;
  std::vector<pid_t> writerPids(writers);
  std::vector<int> incarnations(writers, 0);
  for (std::size_t index = 0; index < writers; ++index) {
    writerPids[index] = Testing::forkChild([&, index] { return runWriter(static_cast<int>(index), 0, journals.path(), deadline); });
  }
  pid_t rotator = Testing::forkChild([&] { return runRotator(journals.path(), deadline); });
  const pid_t reader = Testing::forkChild([&] { return runReader(base / "data" / "vault", journals.path(), deadline); });

  // Random kills, each followed by a restart, until shortly before the end.
  std::mt19937 random(12345);
  int writerKills = 0;
  int rotatorKills = 0;
  while (Clock::now() + std::chrono::seconds(2) < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 800));
    if (random() % 3 == 0) {
      ::kill(rotator, SIGKILL);
      Testing::waitForChild(rotator);
      ++rotatorKills;
      rotator = Testing::forkChild([&] { return runRotator(journals.path(), deadline); });
    } else {
      const std::size_t index = random() % writers;
      ::kill(writerPids[index], SIGKILL);
      Testing::waitForChild(writerPids[index]);
      ++writerKills;
      const int incarnation = ++incarnations[index];
      writerPids[index] = Testing::forkChild([&, index, incarnation] {
        return runWriter(static_cast<int>(index), incarnation, journals.path(), deadline);
      });
    }
  }
  for (const pid_t pid : writerPids) EXPECT_EQ(Testing::waitForChild(pid), 0);
  EXPECT_EQ(Testing::waitForChild(rotator), 0);
  EXPECT_EQ(Testing::waitForChild(reader), 0);

  // Every key's history: its last acknowledged value, and the values
  // attempted after it (a store killed or failed half-way may or may not
  // have landed).
  struct History {
    std::optional<std::string> acknowledged;
    std::set<std::string> pending;
  };
  std::map<std::tuple<std::string, std::string, std::string>, History> histories;
  long acknowledged = 0;
  long failed = 0;
  long misreads = 0;
  long forkedWrites = 0;
  long readerFailures = 0;
  for (const auto& entry : fs::directory_iterator(journals.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "rotator") continue;
    const bool forked = name.starts_with("fork-");
    std::ifstream journal(entry.path());
    for (std::string line; std::getline(journal, line);) {
      const std::vector<std::string> fields = split(line);
      ASSERT_EQ(fields.size(), 5U) << line;
      History& history = histories[{fields[1], fields[2], fields[3]}];
      if (fields[0] == "I") {
        history.pending.insert(fields[4]);
      } else if (fields[0] == "A") {
        ++acknowledged;
        if (forked) ++forkedWrites;
        history.acknowledged = fields[4];
        history.pending.clear();
      } else if (fields[0] == "F") {
        ++failed;
      } else if (fields[0] == "M") {
        ++misreads;
        ADD_FAILURE() << "a value read back was not the last one stored: " << line;
      } else if (fields[0] == "E") {
        ++readerFailures;
        ADD_FAILURE() << "the reader with few descriptors failed: " << line;
      }
    }
  }
  long lost = 0;
  long checked = 0;
  for (const auto& [where, history] : histories) {
    if (!history.acknowledged) continue;
    const auto& [module, container, key] = where;
    ++checked;
    try {
      const std::string value =
          KelmVaultManager(module, container, KelmVaultManager::ExistingOnly{}).retrieveValue(key);
      if (value != *history.acknowledged && !history.pending.contains(value)) {
        ++lost;
        ADD_FAILURE() << module << "/" << container << "/" << key << " holds " << value << ", last acknowledged "
                      << *history.acknowledged;
      }
    } catch (const VaultError& error) {
      ++lost;
      ADD_FAILURE() << module << "/" << container << "/" << key << ": " << error.what() << " (last acknowledged "
                    << *history.acknowledged << ")";
    }
  }
  std::map<std::string, int> rotations;
  {
    std::ifstream log(journals / "rotator");
    for (std::string line; std::getline(log, line);) ++rotations[line.substr(0, line.find(' '))];
  }
  std::cout << "[ soak      ] " << length.count() << " s, " << writers << " writers: writes acknowledged "
            << acknowledged << ", writes failed " << failed << ", keys checked " << checked << ", values lost "
            << lost << ", misreads " << misreads << ", of them by forked children " << forkedWrites
            << ", reader failures " << readerFailures << "; rotations committed " << rotations["committed"]
            << ", rolled back " << rotations["rolled"] << ", failed " << rotations["failed"] << "; kills: "
            << writerKills << " writers, " << rotatorKills << " rotators\n";
  if (keep != nullptr) fs::copy(journals.path(), keep, fs::copy_options::recursive);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(acknowledged, 0);
  EXPECT_GT(forkedWrites, 0);
  EXPECT_GT(rotations["committed"], 0);
}

}  // namespace
}  // namespace KelmCrypt
