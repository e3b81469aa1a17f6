/*
 * Tests KelmVaultManager against a throwaway agent installation from AgentInstallation: opening a
 * module vault, which creates or reads that module's credentials record in the master vault, and
 * then the store, retrieve, remove, wipe and listing calls made on it. Each test checks both the
 * outcome and the access-log rows, which it reads through newRows(), rows() and fullRows().
 * newRows() returns only the rows written since its previous call, so tests call it to discard
 * setup rows. Faults come from a FaultyVaultStore whose env() is handed to Testing::vaultIn or
 * Testing::masterIn, so that one chosen operation on one chosen vault throws a chosen VaultError.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Scrivant/AccessLogger.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "support/FaultyVaultStore.h"
#include "tests/KelmCrypt/VaultTestSupport.h"

namespace KelmCrypt {
namespace {

using Testing::FaultyVaultStore;
using Testing::Row;
using Tollvane::VaultCredentials;
using Tollvane::VaultError;
using Operation = FaultyVaultStore::Operation;
namespace fs = std::filesystem;

// A fault of `operation` on the vault named `vaultName`.
FaultyVaultStore::Fault fault(Operation operation, VaultError::Code code, std::string vaultName,
                              std::string description = "injected vault fault") {
  // The description becomes the what() text of the thrown VaultError, and some tests compare that
  // text exactly.
  return FaultyVaultStore::Fault::on(operation, std::move(vaultName)).thrown(code, std::move(description));
}

// Opening tests; masterRecord reads straight from the master vault and so writes a Retrieve row of
// its own, which callers drain with newRows() wherever the row count matters.
class VaultOpening : public Testing::AgentInstallation {
 protected:
  // The credentials record the master vault holds for `module`.
  VaultCredentials masterRecord(const std::string& module) {
    // The MasterVault{} tag selects the constructor for the master vault instead of a module and
    // submodule pair.
    KelmVaultManager master{KelmVaultManager::MasterVault{}};
    return master.retrieve<VaultCredentials>(module);
  }
};

// The first opening stores a fresh record, one Store row in Master-KeyChain keyed by the module
// name, before the module's own store. A second opening only retrieves that record, and the value
// written under the first opening still reads back, so the record is reused and not generated
// again.
TEST_F(VaultOpening, FirstOpeningCreatesTheModuleRecordAndLaterOnesReadIt) {
  {
    KelmVaultManager vault("Agent", "Security");
    vault.store("approval", "ApprovalKey");
  }
  EXPECT_EQ(newRows(), (std::vector<Row>{{"Store", "Master-KeyChain", "Agent"},
                                         {"Store", "Agent-Security", "ApprovalKey"}}));

  KelmVaultManager again("Agent", "Security");
  EXPECT_EQ(newRows(), (std::vector<Row>{{"Retrieve", "Master-KeyChain", "Agent"}}));
  EXPECT_EQ(again.retrieveValue("ApprovalKey"), "approval");

  // The generated record has a 32-character password and a 20-character salt and names blake2b.
  const VaultCredentials record = masterRecord("Agent");
  EXPECT_EQ(record.password.size(), 32U);
  EXPECT_EQ(record.salt.size(), 20U);
  EXPECT_EQ(record.algorithm, Quarnel::CipherAlgorithm::blake2b);
}

// A value read as a Secret is the value, in ordinary memory; an absent key
// throws as retrieveValue does.
TEST_F(VaultOpening, RetrieveSecretGivesTheStoredValue) {
  KelmVaultManager vault("Agent", "Security");
  // An embedded NUL, built with an explicit length of 11, followed by 5000 more bytes: equality
  // after the round trip proves that all 5011 bytes survive and that the value is not cut at the
  // NUL.
  const std::string value = std::string("dynamic\0key", 11) + std::string(5000, 'v');
  vault.store(value, "DynamicKey");
  const Secret secret = vault.retrieveSecret("DynamicKey");
  EXPECT_EQ(secret, value);
  EXPECT_EQ(secret.memory(), Secret::Memory::ordinary);
  // An absent key must throw notFound; ADD_FAILURE reports the case where the call returns
  // instead.
  try {
    (void)vault.retrieveSecret("Absent");
    ADD_FAILURE() << "an absent key gave a value";
  } catch (const VaultError& error) {
    EXPECT_EQ(error.code(), VaultError::Code::notFound);
  }
}

// Two submodules of one module: the record is stored once and retrieved the second time. The
// master vault then lists only the module name.
TEST_F(VaultOpening, AllSubmodulesOfAModuleShareOneRecord) {
  KelmVaultManager security("Agent", "Security");
  KelmVaultManager keyShare("Agent", "KeyShare");
  EXPECT_EQ(newRows(), (std::vector<Row>{{"Store", "Master-KeyChain", "Agent"},
                                         {"Retrieve", "Master-KeyChain", "Agent"}}));
  KelmVaultManager master{KelmVaultManager::MasterVault{}};
  EXPECT_EQ(master.retrieveKeys(), (std::vector<std::string>{"Agent"}));
  // One database file for the module, with a container per submodule.
  EXPECT_TRUE(fs::is_regular_file(vaultPath() / "Agent"));
  EXPECT_TRUE(fs::is_regular_file(vaultPath() / "Master"));
}

// The loop runs once through the module-vault opener and once through the master opener, with the
// same open fault on Master. Both must rethrow the injected code and text unchanged, and neither
// may write a row or create the module's file.
TEST_F(VaultOpening, AFailingMasterVaultStopsBothInitialisersBeforeAnythingIsWritten) {
  const FaultyVaultStore faults(
      fault(Operation::open, VaultError::Code::storage, "Master", "master vault unavailable"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) {
        Testing::vaultIn(faults.env(Testing::realEnv()), "Agent", "Security");
      } else {
        Testing::masterIn(faults.env(Testing::realEnv()));
      }
      ADD_FAILURE() << "opening succeeded";
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), VaultError::Code::storage);
      EXPECT_STREQ(error.what(), "master vault unavailable");
    }
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(vaultPath() / "Agent"));
}

// A failure while storing the new record propagates, and the module's file is never created, so no
// module vault exists without a stored record.
TEST_F(VaultOpening, AFailedStoreOfANewRecordIsThrownAndTheModuleVaultIsNotOpened) {
  const FaultyVaultStore faults(fault(Operation::storeEncodedIfAbsent, VaultError::Code::storage, "Master", "disk full"));
  try {
    Testing::vaultIn(faults.env(Testing::realEnv()), "Agent", "Security");
    ADD_FAILURE() << "opening succeeded";
  } catch (const VaultError& error) {
    EXPECT_STREQ(error.what(), "disk full");
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(fs::exists(vaultPath() / "Agent"));
}

// A record that is there but cannot be read is reported, never replaced:
// replacing it would lock away every vault made under it.
TEST_F(VaultOpening, AnUnreadableRecordIsThrownAndKeptWhateverTheReason) {
  { KelmVaultManager("Agent", "Security").store("v", "k"); }
  // Snapshot the record, then drain its Retrieve row so the final check starts from no rows.
  const VaultCredentials before = masterRecord("Agent");
  newRows();
  for (const VaultError::Code code : {VaultError::Code::corruptData, VaultError::Code::storage,
                                      VaultError::Code::wrongCredentials}) {
    // Each code in turn is injected on reading the record; calls() proves storeEncodedIfAbsent was
    // never attempted, so no fresh record replaced the unreadable one.
    const FaultyVaultStore faults(fault(Operation::retrieveEncoded, code, "Master"));
    try {
      Testing::vaultIn(faults.env(Testing::realEnv()), "Agent", "Security");
      ADD_FAILURE() << "opening succeeded";
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), code);
    }
    EXPECT_EQ(faults.calls(Operation::storeEncodedIfAbsent), 0U);
  }
  // After all three faults the real record is unchanged, and the old value still opens under it.
  EXPECT_TRUE(newRows().empty());
  EXPECT_EQ(masterRecord("Agent"), before);
  EXPECT_EQ(KelmVaultManager("Agent", "Security").retrieveValue("k"), "v");
}

TEST_F(VaultOpening, ACorruptOrForeignMasterVaultIsAnErrorNeverFreshCredentials) {
  fs::create_directories(vaultPath());
  // Plain text and 4096 NUL bytes, neither of them a database: both openers must throw, and the
  // file must stay byte for byte as written, with no module file and no row.
  for (const std::string& content : {std::string("not a database at all"), std::string(4096, '\0')}) {
    Testing::writeFileText(vaultPath() / "Master", content);
    EXPECT_THROW(KelmVaultManager("Agent", "Security"), VaultError);
    EXPECT_THROW(KelmVaultManager{KelmVaultManager::MasterVault{}}, VaultError);
    EXPECT_EQ(Testing::readFileText(vaultPath() / "Master"), content);
  }
  EXPECT_FALSE(fs::exists(vaultPath() / "Agent"));
  EXPECT_TRUE(rows().empty());
}

// After setBasePath points at another directory, vaults go under data/vault and the access log
// under logs/UserLogs there. Restoring the fixture's base then reads "first", so the second store
// went to a separate vault.
TEST_F(VaultOpening, ANewBasePathMovesBothTheVaultsAndTheLog) {
  { KelmVaultManager("Agent", "Security").store("first", "k"); }
  const Testing::TempDirectory other;
  KelmAgent::setBasePath(other.string());
  { KelmVaultManager("Agent", "Security").store("second", "k"); }
  EXPECT_TRUE(fs::exists(other / "data" / "vault" / "Agent"));
  EXPECT_TRUE(fs::exists(other / "logs" / "UserLogs" / "vaultaccess.log"));
  KelmAgent::setBasePath(base.string());
  EXPECT_EQ(KelmVaultManager("Agent", "Security").retrieveValue("k"), "first");
}

// Besides names that cannot name a file, the two names the master vault
// keeps for itself: "Master" (its own database) and "Utility" (the common
// credential, whose password is the agent key).
TEST_F(VaultOpening, ModuleNamesThatCannotNameAVaultAreRefused) {
  // The NUL name is built with an explicit length of 3; each name must fail with invalidName
  // before anything is created.
  for (const std::string& module : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("x\0y", 3), std::string("Master"), std::string("Utility")}) {
    try {
      KelmVaultManager vault(module, "Security");
      ADD_FAILURE() << "opened module " << module;
    } catch (const VaultError& error) {
      EXPECT_EQ(error.code(), VaultError::Code::invalidName) << module;
    }
  }
  // Nothing was created for them, not even a credentials record.
  EXPECT_FALSE(fs::exists(vaultPath()));
  EXPECT_TRUE(rows().empty());
}

class VaultOperations : public Testing::AgentInstallation {};

TEST_F(VaultOperations, EachSuccessfulOperationWritesItsRowAfterTheStore) {
  KelmVaultManager vault("Agent", "Security");
  // Drain the row for creating the record, so only this test's operations are compared.
  newRows();
  vault.store("approval key", "ApprovalKey");
  EXPECT_EQ(vault.retrieveValue("ApprovalKey"), "approval key");
  vault.store("x", "");
  // The empty key is accepted. The listing puts it before ApprovalKey although it was stored
  // second, and listing writes no row.
  EXPECT_EQ(vault.retrieveKeys(), (std::vector<std::string>{"", "ApprovalKey"}));
  vault.remove("ApprovalKey");
  vault.store("y", "other");
  vault.wipeAll();
  EXPECT_TRUE(vault.retrieveKeys().empty());
  // Wipe logs "--" in place of a key.
  EXPECT_EQ(newRows(), (std::vector<Row>{{"Store", "Agent-Security", "ApprovalKey"},
                                         {"Retrieve", "Agent-Security", "ApprovalKey"},
                                         {"Store", "Agent-Security", ""},
                                         {"Delete", "Agent-Security", "ApprovalKey"},
                                         {"Store", "Agent-Security", "other"},
                                         {"Wipe", "Agent-Security", "--"}}));
}

TEST_F(VaultOperations, RowsCarryTimeAndProcessButNeverAValue) {
  KelmVaultManager vault("Agent", "Security");
  vault.store("the-secret-value-8841", "ApprovalKey");
  ASSERT_EQ(vault.retrieveValue("ApprovalKey"), "the-secret-value-8841");
  // Three rows: the record Store, the value Store, then the Retrieve checked below. Columns are
  // time, process as name(PID), operation, container and key.
  const auto rows = fullRows();
  ASSERT_EQ(rows.size(), 3U);
  const std::vector<std::string>& row = rows.back();
  const Scrivant::LogFormatter& formatter = Scrivant::LogFormatter::shared();
  EXPECT_EQ(row[1], formatter.currentProcessName() + "(" + std::to_string(formatter.currentPID()) + ")");
  EXPECT_EQ(row[2], "Retrieve");
  EXPECT_EQ(row[3], "Agent-Security");
  EXPECT_EQ(row[4], "ApprovalKey");
  // YYYY-MM-DDThh:mm:ss.mmmZ
  ASSERT_EQ(row[0].size(), 24U);
  EXPECT_EQ(row[0][10], 'T');
  EXPECT_EQ(row[0].back(), 'Z');
  // The secret must appear nowhere in the log file, not merely in no column.
  EXPECT_EQ(Testing::readFileText(accessLogPath()).find("the-secret-value-8841"), std::string::npos);
}

// A row's time is the clock of the manager's Env.
TEST_F(VaultOperations, ARowsTimeIsTheClockOfItsEnv) {
  // The clock always returns one instant given in milliseconds since the epoch; the row shows it
  // in UTC, with the last three digits of that count as the ".042" fraction.
  const Platform::Env stopped = Testing::makeEnv([](Platform::Env::Parts& parts) {
    parts.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(981082800042)); };
  });
  Testing::vaultIn(stopped, "Agent", "Security")->store("v", "k");
  const auto rows = fullRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()[0], "2001-02-02T03:00:00.042Z");
  EXPECT_EQ(rows.back()[2], "Store");
}

// A missing key throws notFound and writes no row.
TEST_F(VaultOperations, FailedOperationsThrowTheStoreErrorAndWriteNoRow) {
  KelmVaultManager vault("Agent", "Security");
  newRows();
  try {
    vault.retrieveValue("absent");
    ADD_FAILURE() << "retrieved an absent key";
  } catch (const VaultError& error) {
    EXPECT_EQ(error.code(), VaultError::Code::notFound);
  }
  EXPECT_TRUE(newRows().empty());

  struct Case {
    Operation operation;
    std::function<void(KelmVaultManager&)> call;
  };
  // Each case faults one store operation on the Agent vault. A fresh faulty manager is opened for
  // each case, and its opening rows are drained so the check sees only the failed call.
  const Case cases[] = {
      {Operation::store, [](KelmVaultManager& m) { m.store("v", "k"); }},
      {Operation::retrieveValue, [](KelmVaultManager& m) { m.retrieveValue("k"); }},
      {Operation::remove, [](KelmVaultManager& m) { m.remove("k"); }},
      {Operation::wipeAll, [](KelmVaultManager& m) { m.wipeAll(); }},
      {Operation::storeEncoded, [](KelmVaultManager& m) { m.store(VaultCredentials("p", "s", {}), "k"); }},
      {Operation::retrieveEncoded, [](KelmVaultManager& m) { m.retrieve<VaultCredentials>("k"); }},
  };
  for (const Case& testCase : cases) {
    const FaultyVaultStore faults(fault(testCase.operation, VaultError::Code::storage, "Agent"));
    const auto opened = Testing::vaultIn(faults.env(Testing::realEnv()), "Agent", "Security");
    KelmVaultManager& faulty = *opened;
    newRows();
    EXPECT_THROW(testCase.call(faulty), VaultError);
    EXPECT_TRUE(newRows().empty());
  }
}

// retrieveKeys() cannot throw: for a vault it cannot read it lists nothing
// and leaves the reason for lastFailure(), so that a caller who asks can
// tell that vault from an empty one; a listing that succeeds clears it.
TEST_F(VaultOperations, RetrieveKeysThatCannotReadTheVaultLeavesTheReasonForLastFailure) {
  { KelmVaultManager("Agent", "Security").store("v", "k"); }
  const FaultyVaultStore faults(
      fault(Operation::listKeys, VaultError::Code::corruptData, "Agent", "the keys do not match their digest"));
  const auto faulty = Testing::vaultIn(faults.env(Testing::realEnv()), "Agent", "Security");
  EXPECT_TRUE(faulty->retrieveKeys().empty());
  // The store's code arrives mapped to FailureCode, and the store's text is kept somewhere inside
  // the failure's description.
  const std::optional<Failure> failure = lastFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, FailureCode::corruptData);
  EXPECT_NE(failure->description.find("the keys do not match their digest"), std::string::npos)
      << failure->description;

  // A manager without the fault lists the key, and that successful listing clears the failure.
  EXPECT_EQ(KelmVaultManager("Agent", "Security").retrieveKeys(), std::vector<std::string>{"k"});
  EXPECT_FALSE(lastFailure());
}

// A VaultCredentials value goes through the encoded path and comes back equal, and its rows have
// the same form as those for string values.
TEST_F(VaultOperations, CodableValuesRoundTripAndLogLikeStrings) {
  KelmVaultManager master{KelmVaultManager::MasterVault{}};
  const VaultCredentials credentials("password", "salt", Quarnel::CipherAlgorithm::argon2id);
  master.store(credentials, "Tool");
  EXPECT_EQ(master.retrieve<VaultCredentials>("Tool"), credentials);
  EXPECT_EQ(newRows(), (std::vector<Row>{{"Store", "Master-KeyChain", "Tool"},
                                         {"Retrieve", "Master-KeyChain", "Tool"}}));
}

// Calls through the Tollvane::VaultManaging base reference write the same rows as direct calls, so
// going through the interface does not skip logging.
TEST_F(VaultOperations, TheVaultInterfaceBehavesAsTheClassRowsIncluded) {
  auto owned = std::make_unique<KelmVaultManager>("Agent", "KeyShare");
  Tollvane::VaultManaging& vault = *owned;
  newRows();
  vault.store("value", "key");
  EXPECT_EQ(vault.retrieveValue("key"), "value");
  vault.wipeAll();
  EXPECT_EQ(newRows(), (std::vector<Row>{{"Store", "Agent-KeyShare", "key"},
                                         {"Retrieve", "Agent-KeyShare", "key"},
                                         {"Wipe", "Agent-KeyShare", "--"}}));
}

// Separate processes opening a module nobody opened before agree on one
// record: every value each of them stored reads back afterwards.
TEST_F(VaultOperations, ConcurrentFirstOpeningsInSeparateProcessesAgreeOnOneRecord) {
  constexpr int processes = 8;
  // Eight children open the unseen module through runGatedChildren; a child returns 124 and prints
  // the reason on stderr if opening or storing throws.
  const std::vector<int> statuses = Testing::runGatedChildren(processes, [](int index) {
    try {
    KelmVaultManager vault("Fresh", "Values");
    vault.store("value " + std::to_string(index), "key " + std::to_string(index));
    } catch (const std::exception& e) { fprintf(stderr, "CHILD %d: %s\n", index, e.what()); return 124; }
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(processes, 0));

  KelmVaultManager vault("Fresh", "Values");
  for (int index = 0; index < processes; ++index) {
    EXPECT_EQ(vault.retrieveValue("key " + std::to_string(index)), "value " + std::to_string(index));
  }
  int stores = 0;
  // Exactly one Store of the Fresh record across all processes, and every value reads back under
  // the single record that exists afterwards.
  for (const Row& row : rows()) stores += row == Row{"Store", "Master-KeyChain", "Fresh"};
  EXPECT_EQ(stores, 1);
}

}  // namespace
}  // namespace KelmCrypt
