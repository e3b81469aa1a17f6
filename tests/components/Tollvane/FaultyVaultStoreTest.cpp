#include "support/FaultyVaultStore.h"

#include <gtest/gtest.h>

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

TEST(VaultOpener, OpenGoesThroughTheInstalledOpenerUntilItIsReplaced) {
  TempDirectory directory;
  int calls = 0;
  VaultManager::Opener previous = VaultManager::exchangeOpener([&](const VaultDetails& details, const Tollvane::OpenOptions& options) {
    ++calls;
    return Tollvane::openSqliteVault(details, options);
  });
  VaultManager::open(vaultDetails(directory / "vault"))->store("value", "key");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(static_cast<bool>(VaultManager::exchangeOpener(previous)));
  EXPECT_EQ(VaultManager::open(vaultDetails(directory / "vault"))->retrieveValue("key"), "value");
  EXPECT_EQ(calls, 1);
}

TEST(FaultyVaultStore, FailsOnlyTheChosenCallOfTheChosenVault) {
  TempDirectory directory;
  FaultyVaultStore faults({.operation = Operation::store,
                           .code = VaultError::Code::storage,
                           .description = "disk on fire",
                           .vaultName = "Agent",
                           .container = "Security",
                           .onCall = 2});
  auto security = VaultManager::open(vaultDetails(directory / "vault", "Agent", "Security"));
  auto keyShare = VaultManager::open(vaultDetails(directory / "vault", "Agent", "KeyShare"));
  security->store("one", "first");
  keyShare->store("not counted", "other");
  std::string description;
  EXPECT_EQ(vaultErrorCode([&] { security->store("two", "second"); }, &description), VaultError::Code::storage);
  EXPECT_EQ(description, "disk on fire");
  security->store("three", "third");

  EXPECT_EQ(faults.calls(Operation::store), 3u);
  EXPECT_EQ(faults.faultsThrown(), 1u);
  EXPECT_EQ(security->retrieveValue("first"), "one");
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
      auto vault = VaultManager::open(vaultDetails(directory / "vault"));
      vault->store("v", "k");
      vault->store(vaultCredentials(), "c");
    }
    FaultyVaultStore::Fault fault;
    fault.operation = operation;
    fault.code = VaultError::Code::corruptData;
    FaultyVaultStore faults(fault);
    auto vault = VaultManager::open(vaultDetails(directory / "vault"));
    // An init-capture: clang 14 cannot capture a structured binding.
    EXPECT_EQ(vaultErrorCode([&, &call = call] { call(*vault); }), VaultError::Code::corruptData);
    // The fault comes before the real operation: nothing changed.
    EXPECT_EQ(vault->retrieveKeys(), (std::vector<std::string>{"c", "k"}));
  }
}

TEST(FaultyVaultStore, AnOpenFaultCreatesNothingAndGoesWithTheStore) {
  TempDirectory directory;
  {
    FaultyVaultStore::Fault fault;
    fault.code = VaultError::Code::wrongCredentials;  // the operation defaults to open
    FaultyVaultStore faults(fault);
    EXPECT_VAULT_ERROR(Code::wrongCredentials, VaultManager::open(vaultDetails(directory / "vault")));
    EXPECT_FALSE(fs::exists(directory / "vault"));
  }
  VaultManager::open(vaultDetails(directory / "vault"))->store("value", "key");
  EXPECT_TRUE(fs::exists(directory / "vault" / "Agent"));
}

}  // namespace
}  // namespace KelmCrypt::Testing
