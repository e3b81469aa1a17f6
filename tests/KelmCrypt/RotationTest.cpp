// Rotation of every vault's credentials: the rows, the records, the backup
// that is put back when a step fails, the record that lets an interrupted
// rotation be finished, and rotations killed at random points in real
// processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Pellarium/DatabaseCopy.h"
#include "Platform/FileDescriptor.h"
#include "Platform/FileManager.h"
#include "Platform/TrustedFiles.h"
#include "Tollvane/VaultDirectory.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "support/FaultyVaultStore.h"
#include "tests/KelmCrypt/VaultTestSupport.h"

namespace KelmCrypt {
namespace {

namespace fs = std::filesystem;
using Testing::FaultyVaultStore;
using Testing::Row;
using Tollvane::VaultCredentials;
using Tollvane::VaultError;
using Progress = KelmVaultManager::RotationProgress;
using Step = KelmVaultManager::RotationProgress::Step;

// ---- Helpers ----------------------------------------------------------------

// A file manager that fails chosen calls with EIO and passes every other
// call to the real one. A call matches a fault by its operation and its
// first name ("vault", "vault.backup", "vault.rotating", ...).
class FaultyFileManager final : public Platform::FileManager {
 public:
  enum class Operation { copy, remove, move, write };
  struct Fault {
    Operation operation;
    std::string name;
    std::size_t onCall = 0;  // 0: every matching call; n: only the n-th
  };

  explicit FaultyFileManager(std::vector<Fault> faults) : faults_(std::move(faults)), seen_(faults_.size()) {}

  void copyItem(const Platform::TrustedDirectory& directory, std::string_view from, std::string_view to,
                const FileCopier& copier) override {
    check(Operation::copy, directory, from);
    Platform::FileManager::copyItem(directory, from, to, copier);
  }
  bool removeItem(const Platform::TrustedDirectory& directory, std::string_view name) override {
    check(Operation::remove, directory, name);
    return Platform::FileManager::removeItem(directory, name);
  }
  void moveItem(const Platform::TrustedDirectory& directory, std::string_view from, std::string_view to) override {
    check(Operation::move, directory, from);
    Platform::FileManager::moveItem(directory, from, to);
  }
  void writeFileAtomically(const Platform::TrustedDirectory& directory, std::string_view name,
                           std::string_view content, mode_t mode) override {
    check(Operation::write, directory, name);
    Platform::FileManager::writeFileAtomically(directory, name, content, mode);
  }

 private:
  void check(Operation operation, const Platform::TrustedDirectory& directory, std::string_view name) {
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      if (faults_[i].operation != operation || name != faults_[i].name) continue;
      ++seen_[i];
      if (faults_[i].onCall == 0 || faults_[i].onCall == seen_[i]) {
        throw fs::filesystem_error("injected file fault", directory.pathOf(name),
                                   std::make_error_code(std::errc::io_error));
      }
    }
  }

  std::vector<Fault> faults_;
  std::vector<std::size_t> seen_;
};

// For test names and messages: the operation and the file it fails on.
void PrintTo(const FaultyFileManager::Fault& fault, std::ostream* out) {
  const char* operations[] = {"copy", "remove", "move", "write"};
  *out << operations[static_cast<int>(fault.operation)] << " " << fault.name;
}

// The Env of a rotation whose file system fails as `fileFaults` say (none:
// the real one) and whose vaults are opened through `vaultFaults` (when
// given); everything else is real. Nothing else in the process sees either.
Platform::Env rotationEnv(std::vector<FaultyFileManager::Fault> fileFaults,
                          const FaultyVaultStore* vaultFaults = nullptr) {
  return Testing::makeEnv([&](Platform::Env::Parts& parts) {
    if (!fileFaults.empty()) parts.files = std::make_shared<FaultyFileManager>(std::move(fileFaults));
    if (vaultFaults != nullptr) parts.vaults = vaultFaults->store();
  });
}

// The library's rotations, run in `env`.
void rotateIn(const Platform::Env& env, const KelmVaultManager::RotationObserver& observer = {}) {
  detail::KelmVaultManagerAccess::rotateVaultKeys(env, std::nullopt, observer);
}

FaultyVaultStore::Fault vaultFault(FaultyVaultStore::Operation operation, std::string vaultName,
                                   std::size_t onCall = 0) {
  return FaultyVaultStore::Fault::on(operation, std::move(vaultName), std::nullopt, onCall);
}

bool isInjectedFileFault(const std::exception& error) {
  const auto* fileError = dynamic_cast<const fs::filesystem_error*>(&error);
  return fileError != nullptr && fileError->code() == std::errc::io_error &&
         std::string(fileError->what()).find("injected file fault") != std::string::npos;
}

// Every entry under `root`, by relative path: its type, permission bits and,
// for a file, its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The connections this process keeps open hold write-ahead logs beside
  // their files; the tree is compared as it stands with none open.
  Tollvane::VaultDirectory::closeIdleConnections();
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  const auto describe = [](const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    std::string text = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_regular_file(status)) return text + "file " + Testing::readFileText(path);
    if (fs::is_directory(status)) return text + "directory";
    return text + "other";
  };
  tree["."] = describe(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    tree[fs::relative(entry.path(), root).string()] = describe(entry.path());
  }
  return tree;
}

// Names the entries that differ, instead of printing whole databases.
void expectSameTree(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
  for (const auto& [path, description] : before) {
    const auto found = after.find(path);
    if (found == after.end()) {
      ADD_FAILURE() << path << " is gone";
    } else if (found->second != description) {
      ADD_FAILURE() << path << " differs";
    }
  }
  for (const auto& entry : after) {
    if (!before.contains(entry.first)) ADD_FAILURE() << entry.first << " is new";
  }
}

struct Entry {
  std::string module;
  std::string container;
  std::string key;
  std::string value;
};

class Rotation : public Testing::AgentInstallation {
 protected:
  fs::path beside(std::string_view suffix) const { return vaultPath().string() + std::string(suffix); }

  // Stores `perContainer` values in each container of each module.
  std::vector<Entry> populate(const std::vector<std::pair<std::string, std::vector<std::string>>>& modules,
                              int perContainer) {
    std::vector<Entry> entries;
    for (const auto& [module, containers] : modules) {
      for (const std::string& container : containers) {
        KelmVaultManager vault(module, container);
        for (int i = 0; i < perContainer; ++i) {
          char key[16];
          std::snprintf(key, sizeof key, "key%05d", i);
          Entry entry{module, container, key, module + "/" + container + "/value " + std::to_string(i)};
          vault.store(entry.value, entry.key);
          entries.push_back(std::move(entry));
        }
      }
    }
    return entries;
  }

  // Two modules, three containers, and the common credential "Utility",
  // which has a record but no database.
  std::vector<Entry> populateAgentAndTools() {
    std::vector<Entry> entries = populate({{"Agent", {"Security", "KeyShare"}}, {"Tools", {"Main"}}}, 3);
    std::string agentKey = SecureKeyGenerator().fetchAgentKey();
    EXPECT_EQ(agentKey.size(), 32U);
    Tollvane::secureWipe(agentKey);
    newRows();
    return entries;
  }

  // Every value reads back through the vault manager.
  void expectValues(const std::vector<Entry>& entries) {
    std::unique_ptr<KelmVaultManager> vault;
    for (const Entry& entry : entries) {
      if (!vault || vault->module() != entry.module || vault->subModule() != entry.container) {
        vault.reset();
        vault = std::make_unique<KelmVaultManager>(entry.module, entry.container);
      }
      EXPECT_EQ(vault->retrieveValue(entry.key), entry.value) << entry.module << "/" << entry.container;
    }
    newRows();
  }

  VaultCredentials masterRecord(const std::string& key) {
    KelmVaultManager master{KelmVaultManager::MasterVault{}};
    VaultCredentials record = master.retrieve<VaultCredentials>(key);
    newRows();
    return record;
  }

  // Opens a vault through the vault store itself, with given credentials.
  std::unique_ptr<Tollvane::VaultManager> openDirectly(const std::string& name, const std::string& container,
                                                        const VaultCredentials& credentials) {
    return Tollvane::VaultManager::open(Testing::realEnv(), {vaultPath().string(), name, container, credentials});
  }

  VaultCredentials derivedMasterCredentials() const {
    const SecureKeyGenerator generator;
    return {generator.fetchMasterKey(), generator.fetchAgentSalt(), Quarnel::CipherAlgorithm::blake2b};
  }

  void expectNoLeftovers() {
    for (const char* suffix : {".backup", ".backup.partial", ".rotating", ".rotating.new", ".discard"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(beside(suffix)))) << suffix;
    }
  }

  KelmVaultManager::RotationObserver recorder() {
    return [this](const Progress& progress) {
      std::string text = stepName(progress.step);
      if (!progress.module.empty()) text += " " + std::string(progress.module);
      if (!progress.container.empty()) text += "/" + std::string(progress.container);
      if (progress.moduleCount != 0) {
        text += " " + std::to_string(progress.moduleIndex) + "/" + std::to_string(progress.moduleCount);
      }
      events.push_back(text);
    };
  }

  static std::string stepName(Step step) {
    switch (step) {
      case Step::restoredInterrupted: return "restoredInterrupted";
      case Step::backedUp: return "backedUp";
      case Step::moduleStarted: return "moduleStarted";
      case Step::containerRekeyed: return "containerRekeyed";
      case Step::moduleUnchanged: return "moduleUnchanged";
      case Step::masterRekeyed: return "masterRekeyed";
      case Step::committed: return "committed";
      case Step::rolledBack: return "rolledBack";
    }
    return "?";
  }

  std::vector<std::string> events;
};

// ---- Successful rotations ---------------------------------------------------

TEST_F(Rotation, EveryContainerGetsItsModulesNewRecordWithOneRowPerRecordReadAndStored) {
  const std::vector<Entry> entries = populateAgentAndTools();
  const VaultCredentials agentBefore = masterRecord("Agent");
  const VaultCredentials toolsBefore = masterRecord("Tools");
  const VaultCredentials utilityBefore = masterRecord("Utility");
  // Leftovers of an earlier rotation that never got to need them.
  fs::create_directories(beside(".backup"));
  Testing::writeFileText(beside(".backup") / "Master", "stale");
  fs::create_directories(beside(".backup.partial"));

  KelmVaultManager::rotateVaultKeys(std::nullopt, recorder());

  EXPECT_EQ(newRows(), (std::vector<Row>{{"Retrieve", "Master-KeyChain", "Agent"},
                                         {"Store", "Master-KeyChain", "Agent"},
                                         {"Store", "Master-KeyChain", "Agent"},
                                         {"Retrieve", "Master-KeyChain", "Tools"},
                                         {"Store", "Master-KeyChain", "Tools"},
                                         {"Retrieve", "Master-KeyChain", "Utility"}}));
  EXPECT_EQ(events, (std::vector<std::string>{
                        "backedUp", "moduleStarted Agent 1/3", "containerRekeyed Agent/KeyShare 1/3",
                        "containerRekeyed Agent/Security 1/3", "moduleStarted Tools 2/3",
                        "containerRekeyed Tools/Main 2/3", "moduleStarted Utility 3/3",
                        "moduleUnchanged Utility 3/3", "committed"}));

  const VaultCredentials agentAfter = masterRecord("Agent");
  EXPECT_FALSE(agentAfter == agentBefore);
  EXPECT_FALSE(masterRecord("Tools") == toolsBefore);
  EXPECT_EQ(masterRecord("Utility"), utilityBefore);
  EXPECT_EQ(agentAfter.algorithm, Quarnel::CipherAlgorithm::blake2b);
  // Both containers of the module went to the one new record, and the old
  // one opens neither any more.
  for (const std::string container : {"Security", "KeyShare"}) {
    EXPECT_NO_THROW(openDirectly("Agent", container, agentAfter)) << container;
    try {
      openDirectly("Agent", container, agentBefore);
      ADD_FAILURE() << "the old record still opens " << container;
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), VaultError::Code::wrongCredentials);
    }
  }
  expectValues(entries);
  // The master vault keeps the credentials the library derives.
  EXPECT_NO_THROW(KelmVaultManager{KelmVaultManager::MasterVault{}});
  EXPECT_FALSE(fs::exists(vaultPath() / "Utility"));
  expectNoLeftovers();
}

TEST_F(Rotation, NewMasterCredentialsRekeyOnlyTheMasterVaultAndWriteNoRowOfTheirOwn) {
  const VaultCredentials newMaster("New master password 7781", "new master salt",
                                   Quarnel::CipherAlgorithm::blake2b);
  for (const bool populated : {false, true}) {
    for (const bool withNewMaster : {false, true}) {
      SCOPED_TRACE(std::string(populated ? "populated" : "empty") + (withNewMaster ? ", new master" : ""));
      const Testing::TempDirectory caseBase;
      KelmAgent::setBasePath(caseBase.string());
      std::vector<Entry> entries;
      if (populated) {
        entries = populate({{"Agent", {"Security"}}}, 2);
      } else {
        KelmVaultManager master{KelmVaultManager::MasterVault{}};
      }
      const auto rowsBefore = snapshot(caseBase / "logs");

      events.clear();
      if (withNewMaster) {
        KelmVaultManager::rotateMasterVault(newMaster.password, newMaster.salt, recorder());
      } else {
        KelmVaultManager::rotateVaultKeys(std::nullopt, recorder());
      }

      const std::string vault = (caseBase / "data" / "vault").string();
      const VaultCredentials opening = withNewMaster ? newMaster : derivedMasterCredentials();
      const auto master = Tollvane::VaultManager::open(Testing::realEnv(), {vault, "Master", "KeyChain", opening});
      if (withNewMaster) {
        EXPECT_EQ(events.at(events.size() - 2), "masterRekeyed");
        EXPECT_THROW(KelmVaultManager{KelmVaultManager::MasterVault{}}, VaultError);
      } else {
        EXPECT_EQ(std::count(events.begin(), events.end(), "masterRekeyed"), 0);
      }
      if (populated) {
        const VaultCredentials record = master->retrieve<VaultCredentials>("Agent");
        const auto agent = Tollvane::VaultManager::open(Testing::realEnv(), {vault, "Agent", "Security", record});
        for (const Entry& entry : entries) EXPECT_EQ(agent->retrieveValue(entry.key), entry.value);
      } else {
        EXPECT_TRUE(master->retrieveKeys().empty());
        // Nothing to re-key: not one row.
        EXPECT_EQ(snapshot(caseBase / "logs"), rowsBefore);
      }
      EXPECT_FALSE(fs::exists(vault + ".backup"));
      EXPECT_FALSE(fs::exists(vault + ".rotating"));
    }
  }
  KelmAgent::setBasePath(base.string());
}

TEST_F(Rotation, AnEmptyNewMasterPasswordIsRefusedBeforeAnythingHappens) {
  const std::vector<Entry> entries = populateAgentAndTools();
  const auto before = snapshot(vaultPath());
  try {
    KelmVaultManager::rotateMasterVault("", "salt");
    ADD_FAILURE() << "rotated to an empty master password";
  } catch (const VaultError& error) {
    EXPECT_EQ(error.code(), VaultError::Code::wrongCredentials);
  }
  expectSameTree(before, snapshot(vaultPath()));
  EXPECT_TRUE(newRows().empty());
  expectNoLeftovers();
}

// A module named "Master" keeps its containers in the master vault's own
// file. They are module vaults like any other; the master vault's container
// is not one of them.
// "Utility" is the common credential, whose password is the agent key: no
// rotation changes it, even where a database of that name exists (builds
// that let a module take the name made one), since every agent-key cipher
// text would stop decrypting.
TEST_F(Rotation, TheCommonCredentialIsNeverRekeyedEvenWithADatabaseOfItsName) {
  const std::vector<Entry> entries = populateAgentAndTools();
  const VaultCredentials utility = masterRecord("Utility");
  openDirectly("Utility", "Leftover", utility)->store("kept", "key");
  std::string agentKey = SecureKeyGenerator().fetchAgentKey();

  KelmVaultManager::rotateVaultKeys(std::nullopt, recorder());

  EXPECT_NE(std::find(events.begin(), events.end(), "moduleUnchanged Utility 3/3"), events.end());
  EXPECT_EQ(masterRecord("Utility"), utility);
  EXPECT_EQ(SecureKeyGenerator().fetchAgentKey(), agentKey);
  EXPECT_EQ(openDirectly("Utility", "Leftover", utility)->retrieveValue("key"), "kept");
  expectValues(entries);
  Tollvane::secureWipe(agentKey);
}

// ---- A failed step puts the backup back -------------------------------------

struct FailedStepCase {
  const char* name;
  std::optional<FaultyVaultStore::Fault> vaultFault;
  std::vector<FaultyFileManager::Fault> fileFaults;
  bool newMaster = false;
  bool brokenDatabase = false;  // a record whose database is not a vault database
  bool observerThrows = false;  // at the second container re-keyed
  std::string expected;         // part of the error's description
};

void PrintTo(const FailedStepCase& testCase, std::ostream* out) { *out << testCase.name; }

class FailedStep : public Rotation, public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(FailedStep, RestoresTheDirectoryByteForByteAndThrowsTheStepsError) {
  const FailedStepCase& testCase = GetParam();
  const std::vector<Entry> entries = populateAgentAndTools();
  if (testCase.brokenDatabase) {
    KelmVaultManager{KelmVaultManager::MasterVault{}}.store(VaultCredentials("p", "s", {}), "Broken");
    Testing::writeFileText(vaultPath() / "Broken", "not a database, but in the vault directory");
    newRows();
  }
  const auto before = snapshot(vaultPath());

  std::optional<FaultyVaultStore> vaultFaults;
  if (testCase.vaultFault) vaultFaults.emplace(*testCase.vaultFault);
  const Platform::Env env = rotationEnv(testCase.fileFaults, vaultFaults ? &*vaultFaults : nullptr);
  KelmVaultManager::RotationObserver observer = recorder();
  if (testCase.observerThrows) {
    observer = [inner = observer, rekeyed = 0](const Progress& progress) mutable {
      inner(progress);
      if (progress.step == Step::containerRekeyed && ++rekeyed == 2) throw std::runtime_error("observer gave up");
    };
  }

  try {
    if (testCase.newMaster) {
      detail::KelmVaultManagerAccess::rotateVaultKeys(
          env, VaultCredentials("new master", "new salt", Quarnel::CipherAlgorithm::blake2b), observer);
    } else {
      rotateIn(env, observer);
    }
    ADD_FAILURE() << "the rotation succeeded";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find(testCase.expected), std::string::npos) << error.what();
  }
  vaultFaults.reset();

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "rolledBack");
  expectSameTree(before, snapshot(vaultPath()));
  expectNoLeftovers();
  expectValues(entries);
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, FailedStep,
    ::testing::Values(
        FailedStepCase{.name = "RekeyingTheSecondContainerOfAModule",
                       .vaultFault = vaultFault(FaultyVaultStore::Operation::rotateVaultKays, "Agent", 2),
                       .fileFaults = {},
                       .expected = "injected vault fault"},
        FailedStepCase{.name = "OpeningTheMasterVault",
                       .vaultFault = vaultFault(FaultyVaultStore::Operation::open, "Master"),
                       .fileFaults = {},
                       .expected = "injected vault fault"},
        FailedStepCase{.name = "ReadingARecord",
                       .vaultFault = vaultFault(FaultyVaultStore::Operation::retrieveEncoded, "Master", 2),
                       .fileFaults = {},
                       .expected = "injected vault fault"},
        FailedStepCase{.name = "StoringARecord",
                       .vaultFault = vaultFault(FaultyVaultStore::Operation::storeEncoded, "Master", 3),
                       .fileFaults = {},
                       .expected = "injected vault fault"},
        FailedStepCase{.name = "OpeningAModuleVault",
                       .vaultFault = vaultFault(FaultyVaultStore::Operation::open, "Tools"),
                       .fileFaults = {},
                       .expected = "injected vault fault"},
        FailedStepCase{.name = "RekeyingTheMasterVault",
                       .vaultFault = vaultFault(FaultyVaultStore::Operation::rotateVaultKays, "Master"),
                       .fileFaults = {},
                       .newMaster = true,
                       .expected = "injected vault fault"},
        // A master vault whose keys cannot be listed would look empty and the
        // rotation like a success.
        FailedStepCase{.name = "ListingTheMasterVault",
                       .vaultFault = vaultFault(FaultyVaultStore::Operation::listKeys, "Master"),
                       .fileFaults = {},
                       .expected = "injected vault fault"},
        FailedStepCase{.name = "ListingTheContainersOfADamagedDatabase",
                       .vaultFault = std::nullopt,
                       .fileFaults = {},
                       .brokenDatabase = true,
                       .expected = "Broken"},
        FailedStepCase{.name = "TheObserver",
                       .vaultFault = std::nullopt,
                       .fileFaults = {},
                       .observerThrows = true,
                       .expected = "observer gave up"},
        FailedStepCase{.name = "ClearingTheRecordAtCommit",
                       .vaultFault = std::nullopt,
                       .fileFaults = {{FaultyFileManager::Operation::remove, "vault.rotating", 1}},
                       .expected = "injected file fault"}),
    [](const ::testing::TestParamInfo<FailedStepCase>& param) { return std::string(param.param.name); });

TEST_F(Rotation, RowsOfARolledBackRotationStayInTheLog) {
  populateAgentAndTools();
  const FaultyVaultStore faults(vaultFault(FaultyVaultStore::Operation::rotateVaultKays, "Agent", 2));
  EXPECT_THROW(rotateIn(rotationEnv({}, &faults)), VaultError);
  EXPECT_EQ(newRows(), (std::vector<Row>{{"Retrieve", "Master-KeyChain", "Agent"},
                                         {"Store", "Master-KeyChain", "Agent"}}));
}

// ---- The backup ----------------------------------------------------------------

TEST_F(Rotation, ABackupThatCannotBeMadeOrRecordedChangesNothing) {
  const std::vector<Entry> entries = populateAgentAndTools();
  const auto before = snapshot(vaultPath());
  for (const FaultyFileManager::Fault& fault :
       {FaultyFileManager::Fault{FaultyFileManager::Operation::copy, "vault"},
        FaultyFileManager::Fault{FaultyFileManager::Operation::write, "vault.rotating"}}) {
    SCOPED_TRACE(fault.name);
    fs::create_directories(beside(".backup"));
    try {
      rotateIn(rotationEnv({fault}));
      ADD_FAILURE() << "the rotation succeeded";
    } catch (const std::exception& error) {
      EXPECT_TRUE(isInjectedFileFault(error)) << error.what();
    }
    expectSameTree(before, snapshot(vaultPath()));
    // The stale backup went first, as it always does.
    expectNoLeftovers();
    EXPECT_TRUE(newRows().empty());
  }
  expectValues(entries);
}

TEST_F(Rotation, AMissingVaultDirectoryFailsWithTheFileSystemsErrorAndCreatesNothing) {
  for (const bool withParent : {true, false}) {
    SCOPED_TRACE(withParent ? "data directory present" : "no data directory");
    if (withParent) fs::create_directories(base / "data");
    try {
      KelmVaultManager::rotateVaultKeys(std::nullopt);
      ADD_FAILURE() << "rotated a missing vault directory";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
      EXPECT_EQ(error.path1(), vaultPath());
    }
    EXPECT_FALSE(fs::exists(vaultPath()));
    expectNoLeftovers();
    fs::remove_all(base / "data");
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(Rotation, AVaultDirectoryThatIsASymbolicLinkIsRefused) {
  const std::vector<Entry> entries = populateAgentAndTools();
  const Testing::TempDirectory elsewhere;
  fs::rename(vaultPath(), elsewhere / "vault");
  fs::create_directory_symlink(elsewhere / "vault", vaultPath());
  const auto before = snapshot(elsewhere / "vault");
  try {
    KelmVaultManager::rotateVaultKeys(std::nullopt);
    ADD_FAILURE() << "rotated through a symbolic link";
  } catch (const VaultError& error) {
    EXPECT_EQ(error.code(), VaultError::Code::storage);
    EXPECT_NE(std::string(error.what()).find(vaultPath().string() + ": is a symbolic link"), std::string::npos)
        << error.what();
  }
  expectSameTree(before, snapshot(elsewhere / "vault"));
  EXPECT_TRUE(fs::is_symlink(vaultPath()));
  expectNoLeftovers();
  // (The vault store itself opens no database behind a symbolic link.)
  fs::remove(vaultPath());
  fs::rename(elsewhere / "vault", vaultPath());
  expectValues(entries);
}

// The copy is taken under the database's write lock: a writer in another
// process, committing all the while, never makes it torn. Every copy holds
// a prefix of the writer's keys, each with its value, and at least every
// commit the writer had made before the copy began: a copy that missed
// the write-ahead log would lack the newest ones.
TEST_F(Rotation, ADatabaseCopiedWhileAnotherProcessWritesIsOneCommittedState) {
  const VaultCredentials credentials("copy test password", "copy test salt", Quarnel::CipherAlgorithm::blake2b);
  const std::string location = vaultPath().string();
  { Tollvane::VaultManager::open(Testing::realEnv(), {location, "Live", "Values", credentials})->store("seed", "k000000"); }

  // Every 20 commits the writer says so and waits for the parent's go; the
  // parent gives it and takes a copy at once, so each copy runs against the
  // writer's next commits (and the checkpoints they start), at a different
  // point of the writing each time.
  int progress[2];
  int go[2];
  ASSERT_EQ(::pipe(progress), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(nullptr);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(progress[0]);
    ::close(go[1]);
    int status = 0;
    try {
      const auto vault = Tollvane::VaultManager::open(Testing::realEnv(), {location, "Live", "Values", credentials});
      // Values of four pages: the log passes SQLite's automatic checkpoint
      // (1,000 pages) twice.
      const std::string filler(16000, 'v');
      char answer;
      for (int i = 1; i <= 400; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "k%06d", i);
        vault->store(filler + key, key);
        if (i % 20 == 0 && (::write(progress[1], "+", 1) != 1 || ::read(go[0], &answer, 1) != 1)) status = 2;
      }
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  ::close(progress[1]);
  ::close(go[0]);

  const Testing::TempDirectory copies;
  int taken = 0;
  const auto takeCopy = [&] {
    const fs::path copy = copies / std::to_string(taken++);
    fs::create_directory(copy);
    const Platform::FileDescriptor from(::open(vaultPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Platform::FileDescriptor to(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(Pellarium::copyDatabaseConsistently(
        {from.get(), to.get(), "Live", (vaultPath() / "Live").string(), (copy / "Live").string()}));
  };
  char token;
  for (;;) {
    const ssize_t got = ::read(progress[0], &token, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the writer has finished
    ASSERT_EQ(::write(go[1], "+", 1), 1);
    takeCopy();
  }
  ::close(progress[0]);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  takeCopy();

  std::set<std::size_t> sizes;
  for (int i = 0; i < taken; ++i) {
    SCOPED_TRACE("copy " + std::to_string(i));
    const auto vault = Tollvane::VaultManager::open(Testing::realEnv(), {(copies / std::to_string(i)).string(), "Live", "Values",
                                                      credentials});
    const std::vector<std::string> keys = vault->retrieveKeys();
    // Copy i began after the writer's (i + 1) * 20 commits and the seed.
    const std::size_t committedBefore = i + 1 == taken ? 401U : 1U + 20U * static_cast<std::size_t>(i + 1);
    ASSERT_GE(keys.size(), committedBefore);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      char key[32];
      std::snprintf(key, sizeof key, "k%06zu", k);
      ASSERT_EQ(keys[k], key) << "a key committed before a later one is missing";
    }
    // The newest value authenticates, and a lookup that finds nothing checks
    // the digest of every key the copy holds.
    if (keys.size() > 1) {
      EXPECT_EQ(vault->retrieveValue(keys.back()), std::string(16000, 'v') + keys.back());
    }
    try {
      vault->retrieveValue("absent");
      ADD_FAILURE() << "found an absent key";
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), VaultError::Code::notFound) << error.what();
    }
    sizes.insert(keys.size());
  }
  EXPECT_EQ(*sizes.rbegin(), 401U) << "the last copy, after the writer finished, holds every key";
  std::cout << "[ copies    ] " << taken << " copies, " << sizes.size() << " different states, the first with " << *sizes.begin() << " keys\n";
}

// ---- Interrupted rotations and their recovery ---------------------------------

// A restore that fails leaves the record and what it needs; each later
// recovery that fails at the same point leaves them again, and the first
// that gets through puts the directory back exactly.
class FailedRestore : public Rotation, public ::testing::WithParamInterface<FaultyFileManager::Fault> {};

TEST_P(FailedRestore, ThrowsItsOwnErrorAndEveryLaterRecoveryCanFinishTheJob) {
  const std::vector<Entry> entries = populateAgentAndTools();
  const auto before = snapshot(vaultPath());
  {
    const FaultyVaultStore stepFault(vaultFault(FaultyVaultStore::Operation::rotateVaultKays, "Agent", 2));
    try {
      rotateIn(rotationEnv({GetParam()}, &stepFault));
      ADD_FAILURE() << "the rotation succeeded";
    } catch (const std::exception& error) {
      // The restore's error, not the step's.
      EXPECT_TRUE(isInjectedFileFault(error)) << error.what();
    }
  }
  ASSERT_TRUE(fs::exists(beside(".rotating")));
  EXPECT_EQ(fs::status(beside(".rotating")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  {
    try {
      detail::KelmVaultManagerAccess::recoverInterruptedRotation(rotationEnv({GetParam()}));
      ADD_FAILURE() << "the recovery got past the fault";
    } catch (const std::exception& error) {
      EXPECT_TRUE(isInjectedFileFault(error)) << error.what();
    }
  }
  ASSERT_TRUE(fs::exists(beside(".rotating")));

  const Testing::CapturedLog log;
  EXPECT_TRUE(detail::KelmVaultManagerAccess::recoverInterruptedRotation(log.env()));
  expectSameTree(before, snapshot(vaultPath()));
  expectNoLeftovers();
  expectValues(entries);
  const auto logged = log.entries();
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].fileName(), "VaultDirectory");
  EXPECT_NE(logged[0].message.find("interrupted"), std::string::npos);

  EXPECT_FALSE(KelmVaultManager::recoverInterruptedRotation());
}

std::string restoreFaultName(const ::testing::TestParamInfo<FaultyFileManager::Fault>& param) {
  if (param.param.operation == FaultyFileManager::Operation::remove) return "ClearingTheRecord";
  return param.param.name == "vault" ? "MovingTheVaultDirectoryAside" : "MovingTheBackupIntoPlace";
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, FailedRestore,
    ::testing::Values(FaultyFileManager::Fault{FaultyFileManager::Operation::move, "vault"},
                      FaultyFileManager::Fault{FaultyFileManager::Operation::move, "vault.backup"},
                      FaultyFileManager::Fault{FaultyFileManager::Operation::remove, "vault.rotating"}),
    restoreFaultName);

TEST_F(Rotation, TheNextRotationPutsAnInterruptedOnesBackupBackFirstAndSaysSo) {
  const std::vector<Entry> entries = populateAgentAndTools();
  const VaultCredentials agentBefore = masterRecord("Agent");
  {
    const FaultyVaultStore stepFault(vaultFault(FaultyVaultStore::Operation::rotateVaultKays, "Agent", 2));
    EXPECT_THROW(rotateIn(rotationEnv({{FaultyFileManager::Operation::move, "vault.backup"}}, &stepFault)),
                 fs::filesystem_error);
  }
  // What would be lost with the backup: the vault directory is gone.
  ASSERT_FALSE(fs::exists(vaultPath()));
  newRows();

  const Testing::CapturedLog log;
  rotateIn(log.env(), recorder());
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events[0], "restoredInterrupted");
  EXPECT_EQ(events[1], "backedUp");
  EXPECT_EQ(events.back(), "committed");
  ASSERT_EQ(log.entries().size(), 1U);
  EXPECT_NE(log.entries()[0].message.find("interrupted"), std::string::npos);
  EXPECT_FALSE(masterRecord("Agent") == agentBefore);
  expectValues(entries);
  expectNoLeftovers();
}

TEST_F(Rotation, RecoveryWithoutARecordTouchesNothingNotEvenAStaleBackup) {
  populateAgentAndTools();
  fs::create_directories(beside(".backup"));
  Testing::writeFileText(beside(".backup") / "Master", "stale");
  const auto before = snapshot(base.path());
  EXPECT_FALSE(KelmVaultManager::recoverInterruptedRotation());
  expectSameTree(before, snapshot(base.path()));
}

// Rotations in separate processes take turns on the directory lock: each
// runs whole, and every value survives all of them.
TEST_F(Rotation, ConcurrentRotationsInSeparateProcessesTakeTurns) {
  const std::vector<Entry> entries = populateAgentAndTools();
  constexpr int processes = 3;
  const std::vector<int> statuses = Testing::runGatedChildren(processes, [](int) {
    KelmVaultManager::rotateVaultKeys(std::nullopt);
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(processes, 0));
  int agentRecordsRead = 0;
  for (const Row& row : newRows()) agentRecordsRead += row == Row{"Retrieve", "Master-KeyChain", "Agent"};
  EXPECT_EQ(agentRecordsRead, processes);
  expectValues(entries);
  expectNoLeftovers();
}

// ---- Killed rotations -------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr int crashModules = 4;
constexpr int crashEntries = 50;
constexpr int crashKills = 10;
constexpr std::chrono::seconds crashTimeBound{120};
#else
constexpr int crashModules = 10;
constexpr int crashEntries = 100;
constexpr int crashKills = 20;
constexpr std::chrono::seconds crashTimeBound{60};
#endif

// Forks `body` and kills the child with SIGKILL after `delay`, unless it has
// finished by then. Returns whether the kill found it still running.
bool runAndKillAfter(const std::function<void()>& body, std::chrono::microseconds delay) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    int status = 0;
    try {
      body();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  timespec pause{};
  pause.tv_sec = static_cast<time_t>(delay.count() / 1'000'000);
  pause.tv_nsec = static_cast<long>(delay.count() % 1'000'000 * 1000);
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "a rotation that was not killed failed";
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A rotation over a large vault directory is killed at random points; after
// each kill a recovery in a fresh process (itself killed at random now and
// then, and then run again) must leave a directory from which every value
// reads back, under whichever master credentials open it.
TEST_F(Rotation, RotationsKilledAtRandomPointsLoseNothing) {
  std::vector<std::pair<std::string, std::vector<std::string>>> modules;
  for (int m = 0; m < crashModules; ++m) modules.push_back({"Module" + std::to_string(m), {"One", "Two", "Three"}});
  const std::vector<Entry> entries = populate(modules, crashEntries);
  const VaultCredentials derived = derivedMasterCredentials();

  // How long an uninterrupted rotation takes here sets the range of delays.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Testing::runInChildProcess([] {
              KelmVaultManager::rotateVaultKeys(std::nullopt);
              return 0;
            }),
            0);
  const auto rotationTime =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  std::mt19937_64 random(20240611);
  int killedRotations = 0;
  int restored = 0;
  int committedWithNewMaster = 0;
  int killedRecoveries = 0;
  const auto deadline = std::chrono::steady_clock::now() + crashTimeBound;
  int run = 0;
  for (; run < crashKills && std::chrono::steady_clock::now() < deadline; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const bool newMaster = run % 4 == 3;
    const VaultCredentials newMasterCredentials("master password of run " + std::to_string(run),
                                                "master salt " + std::to_string(run),
                                                Quarnel::CipherAlgorithm::blake2b);
    // Runs with new master credentials reach their commit more often.
    std::uniform_int_distribution<std::int64_t> delay(
        0, newMaster ? rotationTime.count() * 2 : rotationTime.count() * 6 / 5);
    killedRotations += runAndKillAfter(
        [&] {
          if (newMaster) {
            KelmVaultManager::rotateMasterVault(newMasterCredentials.password, newMasterCredentials.salt);
          } else {
            KelmVaultManager::rotateVaultKeys(std::nullopt);
          }
        },
        std::chrono::microseconds(delay(random)));

    // Recovery in a fresh process; every other time it too is killed first.
    if (run % 2 == 1) {
      std::uniform_int_distribution<std::int64_t> recoveryDelay(0, 3000);
      killedRecoveries += runAndKillAfter([] { KelmVaultManager::recoverInterruptedRotation(); },
                                          std::chrono::microseconds(recoveryDelay(random)));
    }
    const int recovery = Testing::runInChildProcess([] { return KelmVaultManager::recoverInterruptedRotation() ? 1 : 0; });
    ASSERT_TRUE(recovery == 0 || recovery == 1) << "recovery failed with " << recovery;
    restored += recovery;
    ASSERT_FALSE(fs::exists(beside(".rotating")));

    // A rotation that committed with new master credentials left a master
    // vault that only they open; the test puts the derived ones back so that
    // the next run starts from a master vault the library can open.
    bool masterOpensWithDerived = true;
    try {
      openDirectly("Master", "KeyChain", derived);
    } catch (const VaultError& error) {
      ASSERT_EQ(error.code(), VaultError::Code::wrongCredentials);
      masterOpensWithDerived = false;
    }
    if (!masterOpensWithDerived) {
      ASSERT_TRUE(newMaster) << "the master vault opens with neither credentials";
      openDirectly("Master", "KeyChain", newMasterCredentials)->rotateVaultKays(derived);
      ++committedWithNewMaster;
    }
    expectValues(entries);
    if (HasFailure()) break;
  }
  std::cout << "[ crash     ] " << run << " runs (rotation " << rotationTime.count() / 1000 << " ms): "
            << killedRotations << " rotations killed, " << restored << " restored, " << killedRecoveries
            << " recoveries killed, " << committedWithNewMaster << " committed with new master credentials\n";
  EXPECT_GT(restored, 0) << "no kill landed while a rotation was under way";
}

// ---- The file manager -------------------------------------------------------------

class FileManagerTest : public ::testing::Test {
 protected:
  Testing::TempDirectory dir;
  const Platform::TrustedDirectory opened = *Platform::TrustedDirectory::openBase(dir.string());
  Platform::FileManager files;
};

TEST_F(FileManagerTest, CopyKeepsModesAndLinksAndNeverReplaces) {
  fs::create_directories(dir / "tree" / "sub");
  Testing::writeFileText(dir / "tree" / "secret", "s");
  Testing::writeFileText(dir / "tree" / "sub" / "shared", "shared");
  fs::permissions(dir / "tree" / "secret", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir / "tree" / "sub" / "shared", fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(dir / "tree" / "sub", fs::perms::owner_all);
  fs::create_symlink("../secret", dir / "tree" / "sub" / "link");

  files.copyItem(opened, "tree", "copy");
  EXPECT_EQ(snapshot(dir / "copy"), snapshot(dir / "tree"));
  EXPECT_TRUE(fs::is_symlink(dir / "copy" / "sub" / "link"));
  EXPECT_EQ(fs::read_symlink(dir / "copy" / "sub" / "link"), "../secret");

  const auto copied = snapshot(dir / "copy");
  for (const char* destination : {"copy", "tree"}) {
    try {
      files.copyItem(opened, "tree", destination);
      ADD_FAILURE() << "copied over " << destination;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_exists);
    }
  }
  EXPECT_EQ(snapshot(dir / "copy"), copied);
}

TEST_F(FileManagerTest, MoveNeverReplacesAndRemoveOfNothingIsNoError) {
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "empty");
  try {
    files.moveItem(opened, "a", "empty");
    ADD_FAILURE() << "moved over an empty directory";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  files.moveItem(opened, "a", "b");
  EXPECT_TRUE(fs::is_directory(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(files.removeItem(opened, "b"));
  EXPECT_FALSE(files.removeItem(opened, "b"));
}

// Removal walks the tree by descriptor: a link inside it is removed, never
// followed, and what it pointed at stays.
TEST_F(FileManagerTest, RemovalNeverFollowsALink) {
  fs::create_directories(dir / "outside");
  Testing::writeFileText(dir / "outside" / "kept", "kept");
  fs::create_directories(dir / "tree" / "sub");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "link");
  fs::create_directory_symlink(dir / "outside", dir / "link");
  EXPECT_TRUE(files.removeItem(opened, "tree"));
  EXPECT_TRUE(files.removeItem(opened, "link"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(Testing::readFileText(dir / "outside" / "kept"), "kept");
}

// Every operation works in the directory opened, not at its path: when the
// directory is renamed and another put at its path meanwhile, what it copies,
// moves, writes and removes is the opened directory's, and the newcomer is
// left alone.
TEST_F(FileManagerTest, OperationsWorkInTheDirectoryOpenedNotAtItsPath) {
  fs::create_directories(dir / "place" / "tree");
  Testing::writeFileText(dir / "place" / "tree" / "file", "original");
  const Platform::TrustedDirectory place = *Platform::TrustedDirectory::openBase((dir / "place").string());
  fs::rename(dir / "place", dir / "moved");
  fs::create_directories(dir / "place" / "tree");
  Testing::writeFileText(dir / "place" / "tree" / "file", "newcomer");
  const auto newcomer = snapshot(dir / "place");

  files.copyItem(place, "tree", "copy");
  files.moveItem(place, "copy", "moved-copy");
  files.writeFileAtomically(place, "record", "written", 0600);
  EXPECT_TRUE(files.removeItem(place, "tree"));

  EXPECT_EQ(snapshot(dir / "place"), newcomer);
  EXPECT_EQ(Testing::readFileText(dir / "moved" / "moved-copy" / "file"), "original");
  EXPECT_EQ(Testing::readFileText(dir / "moved" / "record"), "written");
  EXPECT_FALSE(fs::exists(dir / "moved" / "tree"));
}

TEST_F(FileManagerTest, AtomicWritesGetExactlyTheirModeWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  files.writeFileAtomically(opened, "record", "first", 0600);
  files.writeFileAtomically(opened, "record", "second", 0600);
  ::umask(077);
  files.writeFileAtomically(opened, "open", "x", 0644);
  ::umask(previous);
  EXPECT_EQ(Testing::readFileText(dir / "record"), "second");
  EXPECT_EQ(fs::status(dir / "record").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "open").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"open", "record"})) << "a temporary file was left behind";
}

}  // namespace
}  // namespace KelmCrypt
