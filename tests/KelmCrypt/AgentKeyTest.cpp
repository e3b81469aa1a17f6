/*
 * Tests for the agent key that SecureKeyGenerator keeps as the "Utility" credential in the master
 * vault. The first fetch stores a new credential, and later fetches read the same key back. Faults
 * are injected through a FaultyVaultStore that is placed in a CapturedLog's environment. With a
 * fault, the fetch returns an empty key, writes exactly one error entry, records lastFailure and
 * adds no access-log rows. Secret forms must match the string forms and sit in guarded memory, and
 * eight processes racing on first use must end up with one key.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelmcrypt/Failure.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/Secret.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "support/FaultyVaultStore.h"
#include "tests/KelmCrypt/VaultTestSupport.h"

namespace KelmCrypt {
namespace {

using Testing::FaultyVaultStore;
using Testing::Row;
using Tollvane::VaultCredentials;
using Tollvane::VaultError;

// Throws a storage VaultError on the given operation against "Master"; the description is what the
// log message and lastFailure are then expected to carry.
FaultyVaultStore::Fault masterFault(FaultyVaultStore::Operation operation, std::string description) {
  return FaultyVaultStore::Fault::on(operation, "Master").thrown(VaultError::Code::storage, std::move(description));
}

class AgentKey : public Testing::AgentInstallation {
 protected:
  // The single log entry of a failed fetch, checked field by field.
  void expectOneFailureEntry(const Testing::CapturedLog& log, const std::string& reason) {
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].level, Scrivant::Level::error);
    EXPECT_EQ(entries[0].message, "Error fetching Common Credential - " + reason);
    EXPECT_EQ(entries[0].function, "fetchAgentKey()");
    // Pins the source position the entry records, so moving the logging call inside fetchAgentKey
    // changes this expectation.
    EXPECT_EQ(entries[0].line, 158U);
    EXPECT_EQ(entries[0].fileName(), "SecureKeyGenerator");
  }
};

TEST_F(AgentKey, FirstUseCreatesTheCommonCredentialAndLaterUsesReadIt) {
  const SecureKeyGenerator generator;
  const std::string key = generator.fetchAgentKey();
  // A fresh installation has no credential yet, so this call creates one: a 32-byte key and a
  // single Store row for "Utility".
  EXPECT_EQ(key.size(), 32U);
  EXPECT_EQ(newRows(), (std::vector<Row>{{"Store", "Master-KeyChain", "Utility"}}));

  {
    // Reads the stored credential directly: the password is the key itself, beside a 20-byte salt
    // and the blake2b algorithm.
    KelmVaultManager master{KelmVaultManager::MasterVault{}};
    const auto credential = master.retrieve<VaultCredentials>("Utility");
    EXPECT_EQ(credential.password, key);
    EXPECT_EQ(credential.salt.size(), 20U);
    EXPECT_EQ(credential.algorithm, Quarnel::CipherAlgorithm::blake2b);
  }
  // Discards the Retrieve row this direct check just caused, so the next expectation sees only the
  // generator's own row.
  newRows();

  // A second generator gets the same key and only reads it: one Retrieve row, no new Store.
  EXPECT_EQ(SecureKeyGenerator().fetchAgentKey(), key);
  EXPECT_EQ(newRows(), (std::vector<Row>{{"Retrieve", "Master-KeyChain", "Utility"}}));
}

// The Secret forms give what the string forms give, in guarded memory, and
// fail the same way.
TEST_F(AgentKey, SecretFormsGiveTheStringFormsKeysInGuardedMemory) {
  {
    // Opening the master vault fails, so the Secret form must fail as the string form does: an
    // empty Secret, one error entry and a lastFailure carrying the reason.
    const FaultyVaultStore faults(masterFault(FaultyVaultStore::Operation::open, "master vault locked"));
    const Testing::CapturedLog log([&](Platform::Env::Parts& parts) { parts.vaults = faults.store(); });
    EXPECT_TRUE(Testing::keyGeneratorIn(log.env())->fetchAgentKeySecret().empty());
    expectOneFailureEntry(log, "master vault locked");
    ASSERT_TRUE(lastFailure().has_value());
    EXPECT_NE(lastFailure()->description.find("master vault locked"), std::string::npos);
  }

  const SecureKeyGenerator generator;
  struct Form {
    const char* name;
    // Member-function pointers pair each Secret getter with its string getter, so one loop
    // compares all three.
    Secret (SecureKeyGenerator::*secret)() const;
    std::string (SecureKeyGenerator::*string)() const;
  };
  const Form forms[] = {
      {"master key", &SecureKeyGenerator::fetchMasterKeySecret, &SecureKeyGenerator::fetchMasterKey},
      {"agent key", &SecureKeyGenerator::fetchAgentKeySecret, &SecureKeyGenerator::fetchAgentKey},
      {"agent salt", &SecureKeyGenerator::fetchAgentSaltSecret, &SecureKeyGenerator::fetchAgentSalt},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const Secret secret = (generator.*form.secret)();
    EXPECT_FALSE(secret.empty());
    // Both calls go to the same generator, so equality shows that the Secret form yields the very
    // key, not a fresh one.
    EXPECT_EQ(secret, (generator.*form.string)());
    EXPECT_EQ(secret.memory(), Secret::Memory::guarded);
  }
  // A new key is random, so only its size and memory kind can be checked.
  const Secret newKey = generator.generateNewKeySecret();
  EXPECT_EQ(newKey.size(), 32U);
  EXPECT_EQ(newKey.memory(), Secret::Memory::guarded);

  // No server information file in this installation: empty, with the
  // reason, as the string form.
  EXPECT_TRUE(generator.fetchServerSaltSecret().empty());
  EXPECT_TRUE(lastFailure().has_value());
}

// A subclass's override is what the Secret form hands over.
TEST(KeyGeneratorSecretForms, GoThroughTheOverridesOfTheObject) {
  // Only the string forms are overridden; equal Secret results show that the Secret forms call
  // them virtually.
  class Scripted final : public SecureKeyGenerator {
   public:
    std::string fetchAgentKey() const override { return "scripted agent key"; }
    std::string fetchAgentSalt() const override { return "scripted agent salt"; }
    std::string generateNewKey() const override { return "scripted new key"; }
  };
  const Scripted generator;
  EXPECT_EQ(generator.fetchAgentKeySecret(), "scripted agent key");
  EXPECT_EQ(generator.fetchAgentSaltSecret(), "scripted agent salt");
  EXPECT_EQ(generator.generateNewKeySecret(), "scripted new key");
}

// No random stand-in: a key nobody could reproduce would lose whatever it
// sealed. The empty key makes every agent-key operation fail visibly.
TEST_F(AgentKey, WithoutTheMasterVaultTheKeyIsEmptyAndEachCallLogsOnce) {
  // One fault object serves both calls, and each call gets its own CapturedLog, so every failed
  // fetch logs again rather than failing silently after the first.
  const FaultyVaultStore faults(masterFault(FaultyVaultStore::Operation::open, "master vault locked"));
  for (int call = 0; call < 2; ++call) {
    const Testing::CapturedLog log([&](Platform::Env::Parts& parts) { parts.vaults = faults.store(); });
    EXPECT_EQ(Testing::keyGeneratorIn(log.env())->fetchAgentKey(), "");
    expectOneFailureEntry(log, "master vault locked");
  }
  // The master vault is never opened, so not even a Retrieve row reaches the access log.
  EXPECT_TRUE(rows().empty());
}

TEST_F(AgentKey, AFailedStoreOfANewCredentialLogsTheStoreError) {
  // The read finds no credential, but storing the new one fails, so the fetch returns empty and
  // the store error is what gets logged.
  const FaultyVaultStore faults(masterFault(FaultyVaultStore::Operation::storeEncodedIfAbsent, "no space left"));
  const Testing::CapturedLog log([&](Platform::Env::Parts& parts) { parts.vaults = faults.store(); });
  EXPECT_EQ(Testing::keyGeneratorIn(log.env())->fetchAgentKey(), "");
  expectOneFailureEntry(log, "no space left");
  EXPECT_TRUE(rows().empty());
}

// A "Utility" entry that is not a credential is reported and left alone,
// never overwritten: whatever was sealed under the old key stays openable
// once the record is repaired.
TEST_F(AgentKey, AnUndecodableCredentialIsAnErrorAndIsKept) {
  {
    KelmVaultManager master{KelmVaultManager::MasterVault{}};
    // store takes the value first and the key second: plain text goes under "Utility".
    master.store("not a credential", "Utility");
  }
  newRows();
  const Testing::CapturedLog log;
  EXPECT_EQ(Testing::keyGeneratorIn(log.env())->fetchAgentKey(), "");
  ASSERT_EQ(log.entries().size(), 1U);
  // rfind at position zero checks only the prefix; the decode reason itself is not pinned.
  EXPECT_EQ(log.entries()[0].message.rfind("Error fetching Common Credential - ", 0), 0U);
  EXPECT_TRUE(newRows().empty());
  KelmVaultManager master{KelmVaultManager::MasterVault{}};
  // The undecodable value survives the failed fetch unchanged.
  EXPECT_EQ(master.retrieveValue("Utility"), "not a credential");
}

TEST_F(AgentKey, ATransientReadFailureDoesNotReplaceTheCredential) {
  const std::string key = SecureKeyGenerator().fetchAgentKey();
  ASSERT_FALSE(key.empty());
  {
    const FaultyVaultStore faults(masterFault(FaultyVaultStore::Operation::retrieveEncoded, "database is locked"));
    const Testing::CapturedLog log([&](Platform::Env::Parts& parts) { parts.vaults = faults.store(); });
    EXPECT_EQ(Testing::keyGeneratorIn(log.env())->fetchAgentKey(), "");
    expectOneFailureEntry(log, "database is locked");
    // A failed read must not be taken as "absent": no store is attempted, so the existing
    // credential cannot be replaced.
    EXPECT_EQ(faults.calls(FaultyVaultStore::Operation::storeEncodedIfAbsent), 0U);
  }
  // Once the fault is gone, the original key comes back.
  EXPECT_EQ(SecureKeyGenerator().fetchAgentKey(), key);
}

TEST_F(AgentKey, ConcurrentFirstUsesInSeparateProcessesAgreeOnOneKey) {
  constexpr int processes = 8;
  // Each child runs in its own process and cannot share memory with the parent, so it hands its
  // key over through a file; exit status 1 marks an empty key.
  const std::vector<int> statuses = Testing::runGatedChildren(processes, [&](int index) {
    const std::string key = SecureKeyGenerator().fetchAgentKey();
    Testing::writeFileText(base / ("key-" + std::to_string(index)), key);
    return key.empty() ? 1 : 0;
  });
  ASSERT_EQ(statuses, std::vector<int>(processes, 0));
  std::set<std::string> keys;
  for (int index = 0; index < processes; ++index) {
    keys.insert(Testing::readFileText(base / ("key-" + std::to_string(index))));
  }
  // Exactly one distinct key among all eight, and a later fetch in this process agrees with it.
  ASSERT_EQ(keys.size(), 1U);
  EXPECT_EQ(SecureKeyGenerator().fetchAgentKey(), *keys.begin());
}

}  // namespace
}  // namespace KelmCrypt
