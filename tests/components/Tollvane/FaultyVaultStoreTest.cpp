/*
 * Tests vault stores chosen per Env. VaultManager::open goes through the store in the Env's parts,
 * so a counting store or a FaultyVaultStore affects only the Envs built with it, while the real
 * Env opens the same files directly. A FaultyVaultStore wraps an Env and throws a chosen
 * VaultError code and description on a chosen operation, and can be narrowed to one vault, one
 * container and one call. It counts matching calls and thrown faults. Each fault is thrown before
 * the real operation runs, so a failed call leaves the vault unchanged.
 */
#include "support/FaultyVaultStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "Tollvane/VaultManager.h"
#include "components/Tollvane/VaultTestHelpers.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

namespace fs = std::filesystem;
using Tollvane::VaultDetails;
using Tollvane::VaultError;
using Tollvane::VaultManager;
using Operation = FaultyVaultStore::Operation;

// A vault store that counts its openings and passes them to the SQLite store.
class CountingStore final : public Tollvane::VaultStore {
 public:
  // Counts the call, then opens the real SQLite vault with the same Env, details and options.
  std::unique_ptr<VaultManager> open(const Platform::Env& env, const VaultDetails& details,
                                     const Tollvane::OpenOptions& options) const override {
    ++calls;
    return Tollvane::openSqliteVault(env, details, options);
  }
  // Declared mutable because open is const; atomic so that a count can be read and changed from
  // any thread.
  mutable std::atomic<int> calls{0};
};

TEST(VaultStoreOfAnEnv, OpenGoesThroughTheStoreOfTheEnvItIsGiven) {
  TempDirectory directory;
  const auto counting = std::make_shared<CountingStore>();
  const Platform::Env env = makeEnv([&](Platform::Env::Parts& parts) { parts.vaults = counting; });
  VaultManager::open(env, vaultDetails(directory / "vault"))->store("value", "key");
  EXPECT_EQ(counting->calls, 1);
  EXPECT_EQ(VaultManager::open(realEnv(), vaultDetails(directory / "vault"))->retrieveValue("key"), "value");
  // Opening through the real Env does not go through the counting store, yet it reads the value
  // that store wrote, because both open the same file.
  EXPECT_EQ(counting->calls, 1);
}

// What process-wide seams could not do: two Envs in one process, each with
// its own fault, side by side; neither sees the other's, and an Env of the
// real store sees none.
TEST(VaultStoreOfAnEnv, TwoFaultyStoresSideBySideFailOnlyTheirOwnEnvs) {
  TempDirectory directory;
  const FaultyVaultStore failingStores(
      FaultyVaultStore::Fault::on(Operation::store).thrown(VaultError::Code::storage, "stores fail here"));
  const FaultyVaultStore failingReads(
      FaultyVaultStore::Fault::on(Operation::retrieveValue).thrown(VaultError::Code::corruptData, "reads fail here"));
  const Platform::Env storesFail = failingStores.env(realEnv());
  const Platform::Env readsFail = failingReads.env(realEnv());

  std::string description;
  EXPECT_EQ(vaultErrorCode([&] { VaultManager::open(storesFail, vaultDetails(directory / "vault"))->store("v", "k"); },
                           &description),
            VaultError::Code::storage);
  EXPECT_EQ(description, "stores fail here");
  // The store succeeds: this Env's fault is only on retrieveValue.
  VaultManager::open(readsFail, vaultDetails(directory / "vault"))->store("v", "k");
  EXPECT_EQ(VaultManager::open(storesFail, vaultDetails(directory / "vault"))->retrieveValue("k"), "v");
  EXPECT_EQ(vaultErrorCode([&] { VaultManager::open(readsFail, vaultDetails(directory / "vault"))->retrieveValue("k"); },
                           &description),
            VaultError::Code::corruptData);
  EXPECT_EQ(description, "reads fail here");
  EXPECT_EQ(VaultManager::open(realEnv(), vaultDetails(directory / "vault"))->retrieveValue("k"), "v");
  // Each store threw once: the Env of the other store and the real Env never reached it.
  EXPECT_EQ(failingStores.faultsThrown(), 1U);
  EXPECT_EQ(failingReads.faultsThrown(), 1U);
}

TEST(FaultyVaultStore, FailsOnlyTheChosenCallOfTheChosenVault) {
  TempDirectory directory;
  // Only the second store call on the Security container of the Agent vault fails.
  FaultyVaultStore faults({.operation = Operation::store,
                           .code = VaultError::Code::storage,
                           .description = "disk on fire",
                           .vaultName = "Agent",
                           .container = "Security",
                           .onCall = 2});
  const Platform::Env env = faults.env(realEnv());
  auto security = VaultManager::open(env, vaultDetails(directory / "vault", "Agent", "Security"));
  auto keyShare = VaultManager::open(env, vaultDetails(directory / "vault", "Agent", "KeyShare"));
  security->store("one", "first");
  // Not counted: its container differs from the one the fault names.
  keyShare->store("not counted", "other");
  std::string description;
  EXPECT_EQ(vaultErrorCode([&] { security->store("two", "second"); }, &description), VaultError::Code::storage);
  EXPECT_EQ(description, "disk on fire");
  // The fault is thrown once; the third call stores normally.
  security->store("three", "third");

  // Three store calls on Security, including the failed one; the KeyShare store is not counted.
  EXPECT_EQ(faults.calls(Operation::store), 3u);
  EXPECT_EQ(faults.faultsThrown(), 1u);
  EXPECT_EQ(security->retrieveValue("first"), "one");
  // The failed store wrote nothing.
  EXPECT_VAULT_ERROR(Code::notFound, security->retrieveValue("second"));
  EXPECT_EQ(security->retrieveValue("third"), "three");
}

TEST(FaultyVaultStore, EveryOperationCanBeMadeToFail) {
  const std::vector<std::pair<Operation, std::function<void(VaultManager&)>>> operations = {
      {Operation::store, [](VaultManager& vault) { vault.store("v", "k"); }},
      {Operation::retrieveValue, [](VaultManager& vault) { vault.retrieveValue("k"); }},
      {Operation::storeEncoded, [](VaultManager& vault) { vault.store(vaultCredentials(), "c"); }},
      {Operation::retrieveEncoded, [](VaultManager& vault) { vault.retrieve<Tollvane::VaultCredentials>("c"); }},
      {Operation::storeEncodedIfAbsent, [](VaultManager& vault) { vault.storeIfAbsent(vaultCredentials(), "c"); }},
      {Operation::remove, [](VaultManager& vault) { vault.remove("k"); }},
      {Operation::wipeAll, [](VaultManager& vault) { vault.wipeAll(); }},
      {Operation::rotateVaultKays,
       [](VaultManager& vault) { vault.rotateVaultKays(vaultCredentials("new password")); }},
  };
  for (const auto& [operation, call] : operations) {
    SCOPED_TRACE(static_cast<int>(operation));
    TempDirectory directory;
    {
      auto vault = VaultManager::open(realEnv(), vaultDetails(directory / "vault"));
      vault->store("v", "k");
      // Both a plain value and an encoded one exist, so every read and remove operation has a
      // target.
      vault->store(vaultCredentials(), "c");
    }
    // Only the operation and the code are set; every other field keeps its default.
    FaultyVaultStore::Fault fault;
    fault.operation = operation;
    fault.code = VaultError::Code::corruptData;
    FaultyVaultStore faults(fault);
    auto vault = VaultManager::open(faults.env(realEnv()), vaultDetails(directory / "vault"));
    // An init-capture: clang 14 cannot capture a structured binding.
    EXPECT_EQ(vaultErrorCode([&, &call = call] { call(*vault); }), VaultError::Code::corruptData);
    // The fault comes before the real operation: nothing changed.
    EXPECT_EQ(vault->retrieveKeys(), (std::vector<std::string>{"c", "k"}));
  }
}

TEST(FaultyVaultStore, AnOpenFaultCreatesNothingAndStaysInItsEnv) {
  TempDirectory directory;
  {
    FaultyVaultStore::Fault fault;
    // With no vault name or container given, the fault applies to any vault opened through this
    // Env.
    fault.code = VaultError::Code::wrongCredentials;  // the operation defaults to open
    FaultyVaultStore faults(fault);
    EXPECT_VAULT_ERROR(Code::wrongCredentials,
                       VaultManager::open(faults.env(realEnv()), vaultDetails(directory / "vault")));
    // The failed open made no directory, since the fault is thrown before the real store runs.
    EXPECT_FALSE(fs::exists(directory / "vault"));
  }
  // The fault's Env went out of scope above; the real Env opens the vault and creates the
  // directory and the "Agent" file.
  VaultManager::open(realEnv(), vaultDetails(directory / "vault"))->store("value", "key");
  EXPECT_TRUE(fs::exists(directory / "vault" / "Agent"));
}

}  // namespace
}  // namespace KelmCrypt::Testing
